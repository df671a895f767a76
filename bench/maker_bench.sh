#!/usr/bin/env bash
# Benchmarks the patch maker and the program that applies its patches against general
# delta tools (xdelta3 default and -S none, bsdiff/bspatch, zstd --patch-from) on two
# real pairs of Debian libraries and a synthetic 1 GiB pair. For every tool and pair it
# prints the patch size, the time and peak memory of making and of applying the patch,
# and whether the applied result equals NEW. The selfpatch patch is the part appended to
# the program; its creation includes the maker's replay proof, and its application
# makes the file durable (fsync), as the peers' outputs are made durable (sync). Not a test;
# run it on demand, under nice:
#
#   nice -n 19 bench/maker_bench.sh
#
# Environment: BENCH_DIR (work folder, default a fresh one under /tmp, removed at the
# end), BENCH_PAIRS (default "libc libnode synthetic"), BENCH_BSDIFF_BIG=1 to run bsdiff
# on the synthetic pair too (it takes about 20 minutes and 9 GB of memory there),
# BENCH_SIZES_ONLY=1 for only the table of patch sizes by format and compressor.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
ensure_packages "${BASE_PACKAGES[@]}" xdelta3 bsdiff zstd time python3
build_project build >/dev/null

MAKER=$ROOT/build/selfpatch-make
STUB=$ROOT/build/selfpatch
WORK=${BENCH_DIR:-$(mktemp -d /tmp/selfpatch-bench-XXXXXX)}
mkdir -p "$WORK"
[ -n "${BENCH_DIR:-}" ] || trap 'rm -rf "$WORK"' EXIT
PAIRS=${BENCH_PAIRS:-libc libnode synthetic}

size_of() { stat -c %s "$1"; }
mib() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

# Runs a command REPEAT times under /usr/bin/time, after the preparation command given
# (untimed) before each run; sets SECONDS_TAKEN (the fastest run, in seconds with three
# decimals) and PEAK_KB (the largest peak resident memory). False on failure.
measure() {
  local prepare=$1 command=$2 best="" peak=0 start end elapsed kb
  for ((run = 0; run < REPEAT; run++)); do
    [ -z "$prepare" ] || bash -c "$prepare"
    start=$(date +%s%N)
    if ! /usr/bin/time -f "%M" -o "$WORK/time.txt" bash -c "$command" >"$WORK/cmd.out" 2>"$WORK/cmd.err"; then
      echo "  failed: $command ($(tail -c 300 "$WORK/cmd.err" | tr '\n' ' '))" >&2
      return 1
    fi
    end=$(date +%s%N)
    elapsed=$((end - start))
    kb=$(tail -1 "$WORK/time.txt")
    if [ -z "$best" ] || [ "$elapsed" -lt "$best" ]; then best=$elapsed; fi
    if [ "$kb" -gt "$peak" ]; then peak=$kb; fi
  done
  SECONDS_TAKEN=$(awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e9 }')
  PEAK_KB=$peak
}

# Fetches one file of a Debian package version: package, version, path inside it, out.
# When that version cannot be downloaded, says so and fails.
fetch() {
  local package=$1 version=$2 inner=$3 out=$4
  local dir=$WORK/deb-$package-$version
  mkdir -p "$dir"
  if ! (cd "$dir" && apt-get download -qq "$package=$version" >/dev/null 2>&1); then
    echo "cannot download $package $version" >&2
    return 1
  fi
  dpkg-deb -x "$dir"/*.deb "$dir/x"
  cp "$dir/x/$inner" "$out"
  rm -rf "$dir"
}

# Fetches OLD and NEW of a real pair; falls back to the two newest versions available.
fetch_pair() {
  local package=$1 old_version=$2 new_version=$3 inner=$4 name=$5
  if fetch "$package" "$old_version" "$inner" "$WORK/$name.old" && fetch "$package" "$new_version" "$inner" "$WORK/$name.new"; then
    echo "$package $old_version -> $new_version"
    return
  fi
  mapfile -t versions < <(apt-cache madison "$package" | awk '{print $3}' | sort -V | tail -2)
  echo "using the nearest available versions instead: $package ${versions[0]} -> ${versions[1]}" >&2
  fetch "$package" "${versions[0]}" "$inner" "$WORK/$name.old"
  fetch "$package" "${versions[1]}" "$inner" "$WORK/$name.new"
  echo "$package ${versions[0]} -> ${versions[1]} (nearest available)"
}

row() { printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$@"; }

# One tool on one pair: name, then the make and apply commands as strings with OLD, NEW,
# PATCH and OUT in them. The patch size is that of PATCH.
run_tool() {
  local name=$1 make=$2 apply=$3 old=$4 new=$5
  local patch=$WORK/patch out=$WORK/out
  rm -f "$patch" "$out"
  local make_cmd=${make//OLD/$old} && make_cmd=${make_cmd//NEW/$new} && make_cmd=${make_cmd//PATCH/$patch}
  local apply_cmd=${apply//OLD/$old} && apply_cmd=${apply_cmd//PATCH/$patch} && apply_cmd=${apply_cmd//OUT/$out}
  if ! measure "" "$make_cmd"; then
    row "$name" "failed" "" "" "" "" "" ""
    return
  fi
  local make_s=$SECONDS_TAKEN make_kb=$PEAK_KB size
  size=$(size_of "$patch")
  [ "$name" = "selfpatch" ] && size=$((size - $(size_of "$STUB")))
  # The program patches in place: each run starts from a fresh copy of OLD.
  local prepare=""
  [ "$name" = "selfpatch" ] && prepare="cp '$old' '$out'"
  if ! measure "$prepare" "$apply_cmd"; then
    row "$name" "$size" "" "$make_s" "$(mib "$make_kb")" "failed" "" ""
    return
  fi
  local same=no
  cmp -s "$out" "$new" && same=yes
  row "$name" "$size" "$(awk -v p="$size" -v n="$(size_of "$new")" 'BEGIN { printf "%.3f%%", 100 * p / n }')" \
    "$make_s" "$(mib "$make_kb")" "$SECONDS_TAKEN" "$(mib "$PEAK_KB")" "$same"
  rm -f "$patch" "$out"
}

percent() { awk -v p="$1" -v n="$2" 'BEGIN { printf "%.2f%%", 100 * p / n }'; }

# Patch sizes only, as % of NEW: our two formats, the 2.0 commands compressed with zstd
# instead of LZMA (the same preamble and framing), and the peers at their strongest.
size_table() {
  local name=$1 title=$2
  local old=$WORK/$name.old new=$WORK/$name.new n lzma commands compressed zstd_size long=""
  n=$(size_of "$new")
  [ "$(size_of "$old")" -gt $((64 << 20)) ] && long="--long=31"
  "$MAKER" "$old" "$new" -o "$WORK/p1" --patch-only --format 1.0 --no-verify
  "$MAKER" "$old" "$new" -o "$WORK/p2" --patch-only --no-verify --save-commands "$WORK/commands"
  lzma=$(size_of "$WORK/p2")
  commands=$(size_of "$WORK/commands")
  compressed=$("$MAKER" inspect "$WORK/p2" | sed -n 's/.*LZMA-compressed to \([0-9]*\).*/\1/p')
  zstd -19 -q -f "$WORK/commands" -o "$WORK/commands.zst"
  zstd_size=$((lzma - compressed + $(size_of "$WORK/commands.zst")))
  xdelta3 -e -9 -f -s "$old" "$new" "$WORK/x3"
  if [ "$name" != synthetic ] || [ "${BENCH_BSDIFF_BIG:-0}" = 1 ]; then
    bsdiff "$old" "$new" "$WORK/bs"
  else
    : >"$WORK/bs"  # not run: see BENCH_BSDIFF_BIG
  fi
  zstd -19 -q -f $long --patch-from="$old" "$new" -o "$WORK/zp"
  echo
  echo "### patch sizes, $title: NEW $n bytes"
  echo
  echo "| 1.0 | 2.0 uncompressed commands | 2.0 LZMA | 2.0 with zstd -19 | xdelta3 -9 | bsdiff | zstd -19 --patch-from |"
  echo "|---:|---:|---:|---:|---:|---:|---:|"
  echo "| $(percent "$(size_of "$WORK/p1")" "$n") | $(percent "$commands" "$n") | $(percent "$lzma" "$n") ($lzma) |" \
    "$(percent "$zstd_size" "$n") | $(percent "$(size_of "$WORK/x3")" "$n") | $(percent "$(size_of "$WORK/bs")" "$n") ($(size_of "$WORK/bs")) |" \
    "$(percent "$(size_of "$WORK/zp")" "$n") |"
  rm -f "$WORK/p1" "$WORK/p2" "$WORK/commands" "$WORK/commands.zst" "$WORK/x3" "$WORK/bs" "$WORK/zp"
}

bench_pair() {
  local name=$1 title=$2
  if [ "${BENCH_SIZES_ONLY:-0}" = 1 ]; then
    size_table "$name" "$title"
    return
  fi
  local old=$WORK/$name.old new=$WORK/$name.new
  local old_size
  old_size=$(size_of "$old")
  # Large inputs need windows that reach across the whole file.
  local window="" long=""
  if [ "$old_size" -gt $((64 << 20)) ]; then
    window="-B $(((old_size + (1 << 20) - 1) >> 20 << 20))"
    long="--long=31"
  fi
  echo
  echo "### $title: OLD $(size_of "$old") bytes, NEW $(size_of "$new") bytes"
  echo
  row "tool" "patch bytes" "of NEW" "create s" "create MiB" "apply s" "apply MiB" "equals NEW"
  row "---" "---:" "---:" "---:" "---:" "---:" "---:" "---"
  # Small pairs are timed as the fastest of five runs, the synthetic pair once.
  REPEAT=5
  [ "$old_size" -gt $((256 << 20)) ] && REPEAT=1
  run_tool selfpatch "$MAKER OLD NEW -o PATCH" "PATCH OUT" "$old" "$new"
  # selfpatch makes its result durable before it reports success; the peers' results are
  # made durable too (sync of the output file), so that the apply times compare alike.
  local durable="&& sync OUT"
  run_tool "xdelta3" "xdelta3 -e -f $window -s OLD NEW PATCH" "xdelta3 -d -f $window -s OLD PATCH OUT $durable" "$old" "$new"
  run_tool "xdelta3 -S none" "xdelta3 -e -f -S none $window -s OLD NEW PATCH" \
    "xdelta3 -d -f $window -s OLD PATCH OUT $durable" "$old" "$new"
  if [ "$name" != synthetic ] || [ "${BENCH_BSDIFF_BIG:-0}" = 1 ]; then
    run_tool "bsdiff" "bsdiff OLD NEW PATCH" "bspatch OLD OUT PATCH $durable" "$old" "$new"
  else
    row "bsdiff" "not run (BENCH_BSDIFF_BIG=1 runs it: ~20 min, ~9 GB)" "" "" "" "" "" ""
  fi
  run_tool "zstd --patch-from" "zstd -q -f $long --patch-from=OLD NEW -o PATCH" \
    "zstd -q -d -f $long --memory=2048MB --patch-from=OLD PATCH -o OUT $durable" "$old" "$new"
}

echo "selfpatch-make benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
for pair in $PAIRS; do
  case $pair in
    libc)
      what=$(fetch_pair libc6 2.36-9+deb12u14 2.36-9+deb12u15 lib/x86_64-linux-gnu/libc.so.6 libc)
      bench_pair libc "libc.so.6, $what" ;;
    libnode)
      what=$(fetch_pair libnode108 18.20.4+dfsg-1~deb12u2 18.20.4+dfsg-1~deb12u3 usr/lib/x86_64-linux-gnu/libnode.so.108 libnode)
      bench_pair libnode "libnode.so.108, $what" ;;
    synthetic)
      python3 "$ROOT/bench/synthetic_pair.py" "$WORK/synthetic.old" "$WORK/synthetic.new"
      bench_pair synthetic "synthetic 1 GiB pair" ;;
  esac
  rm -f "$WORK/$pair.old" "$WORK/$pair.new"
done
