#!/usr/bin/env bash
# Benchmarks the patch maker and the program that applies its patches against general
# delta tools (xdelta3 default, -9 and -S none, bsdiff/bspatch, zstd --patch-from) on real
# pairs of Debian files (each from two versions the archive serves: shared libraries,
# large executables, a data file) and a synthetic 1 GiB pair. For every tool and pair it
# prints the patch size, the size of the program that applies it and the total shipped,
# the time and peak memory of making and of applying the patch, and whether the applied
# result equals NEW; at the end, a table of our patch sizes against each peer's. Every
# number in a table is measured in this run. Not a test; run it on demand, under nice:
#
#   nice -n 19 bench/maker_bench.sh
#
# The selfpatch patch is the part appended to the program; its creation includes the
# maker's replay proof, and its application makes the file durable (fsync), as the
# peers' outputs are made durable (sync). Untimed setup (inputs, the fresh copy each of
# our runs patches, each patch before it is applied) is synced before the timed step.
#
# Environment: BENCH_DIR (work folder, default a fresh one under /tmp, removed at the
# end), BENCH_PAIRS (default "libc libnode mariadb glib qemu tzdata synthetic"),
# BENCH_REPEAT (runs per small pair, default 5; pairs over 16 MiB run once),
# BENCH_JOURNAL_REPEAT (rounds of the journal's cost, default 5),
# BENCH_BSDIFF_BIG=1 to run bsdiff on the synthetic pair too (it takes about 20 minutes
# and 9 GB of memory there), BENCH_SIZES_ONLY=1 for only the table of patch sizes by
# format and compressor.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
source "$(dirname "$0")/journal_runs.sh"
ensure_packages "${BASE_PACKAGES[@]}" xdelta3 bsdiff zstd time python3
build_project build >/dev/null

MAKER=$ROOT/build/selfpatch-make
STUB=$ROOT/build/selfpatch
WORK=${BENCH_DIR:-$(mktemp -d /tmp/selfpatch-bench-XXXXXX)}
mkdir -p "$WORK"
[ -n "${BENCH_DIR:-}" ] || trap 'rm -rf "$WORK"' EXIT
PAIRS=${BENCH_PAIRS:-libc libnode mariadb glib qemu tzdata synthetic}
declare -A PATCH_SIZE  # "pair|tool" -> patch bytes, for the closing table
SUMMARY_PAIRS=()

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
  sync "$out"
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

row() { printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$@"; }

# The size of the program that applies a tool's patches: our stub, or the peer's
# decoder executable (its shared libraries not counted, as ours are not).
applier_size() {
  case $1 in
    selfpatch) size_of "$STUB" ;;
    xdelta3*) size_of "$(readlink -f "$(command -v xdelta3)")" ;;
    bsdiff) size_of "$(readlink -f "$(command -v bspatch)")" ;;
    zstd*) size_of "$(readlink -f "$(command -v zstd)")" ;;
  esac
}

# One tool on one pair: name, then the make and apply commands as strings with OLD, NEW,
# PATCH and OUT in them. The patch size is that of PATCH (for selfpatch, without the stub).
run_tool() {
  local name=$1 make=$2 apply=$3 old=$4 new=$5 pair=$6
  local patch=$WORK/patch out=$WORK/out
  rm -f "$patch" "$out"
  local make_cmd=${make//OLD/$old} && make_cmd=${make_cmd//NEW/$new} && make_cmd=${make_cmd//PATCH/$patch}
  local apply_cmd=${apply//OLD/$old} && apply_cmd=${apply_cmd//PATCH/$patch} && apply_cmd=${apply_cmd//OUT/$out}
  if ! measure "" "$make_cmd"; then
    row "$name" "failed" "" "" "" "" "" "" "" ""
    return
  fi
  local make_s=$SECONDS_TAKEN make_kb=$PEAK_KB size stub
  size=$(size_of "$patch")
  stub=$(applier_size "$name")
  [ "$name" = "selfpatch" ] && size=$((size - stub))
  PATCH_SIZE["$pair|$name"]=$size
  # The program patches in place: each run starts from a fresh copy of OLD, synced.
  local prepare="sync '$patch'"
  [ "$name" = "selfpatch" ] && prepare="cp '$old' '$out' && sync '$out' '$patch'"
  if ! measure "$prepare" "$apply_cmd"; then
    row "$name" "$size" "$stub" "$((size + stub))" "" "$make_s" "$(mib "$make_kb")" "failed" "" ""
    return
  fi
  local same=no
  cmp -s "$out" "$new" && same=yes
  row "$name" "$size" "$stub" "$((size + stub))" \
    "$(awk -v p="$size" -v n="$(size_of "$new")" 'BEGIN { printf "%.3f%%", (n > 0 ? 100 * p / n : 0) }')" \
    "$make_s" "$(mib "$make_kb")" "$SECONDS_TAKEN" "$(mib "$PEAK_KB")" "$same"
  rm -f "$patch" "$out"
}

percent() { awk -v p="$1" -v n="$2" 'BEGIN { printf "%.2f%%", 100 * p / n }'; }

# What the undo journal costs on a pair: our patch applied by a benchmark build of the
# program (build/selfpatch-bench) with the journal and without it, and the same ratio
# with nothing made durable (journal_runs, the fastest of BENCH_JOURNAL_REPEAT rounds,
# default 5); the journal's largest size next to the bytes the patch destroys, and the
# bytes written to the stash area (what moves over their own source add to the writes).
JOURNAL_ROWS=()
journal_cost() {
  local old=$1 new=$2 pair=$3 patch=$WORK/patch out=$WORK/out app=$WORK/bench-app
  "$MAKER" "$old" "$new" --patch-only -f -o "$patch" >/dev/null 2>&1 || return
  cat "$ROOT/build/selfpatch-bench" "$patch" >"$app" && chmod +x "$app" && sync "$app"
  journal_runs "$app" "$out" "cp '$old' '$out' && sync '$out'" "${BENCH_JOURNAL_REPEAT:-5}" || return
  local s=("${JOURNAL_SECONDS[@]}")
  JOURNAL_ROWS+=("$(awk -v pair="$pair" -v w="${s[0]}" -v wo="${s[1]}" -v u="${s[2]}" -v uo="${s[3]}" \
    -v p="${JOURNAL_PEAK:-0}" -v d="${JOURNAL_DESTROYED:-0}" -v st="${JOURNAL_STASH:-0}" 'BEGIN {
    printf "| %s | %.3f | %.3f | %.2f | %.2f | %d | %d | %.2f | %d |", pair, w, wo, (wo > 0 ? w / wo : 0), (uo > 0 ? u / uo : 0), p, d, (p - d) / 1048576, st }')")
  rm -f "$patch" "$out" "$app"
}

# Patch sizes only, as % of NEW: our two formats, the 2.0 commands compressed with zstd
# instead of LZMA (the same preamble and framing), and the peers at their strongest.
size_table() {
  local name=$1 title=$2
  local old=$WORK/$name.old new=$WORK/$name.new n lzma commands compressed zstd_size long=""
  n=$(size_of "$new")
  [ "$(size_of "$old")" -gt $((64 << 20)) ] && long="--long=31"
  "$MAKER" "$old" "$new" -f -o "$WORK/p1" --patch-only --format 1.0 --no-verify >/dev/null
  "$MAKER" "$old" "$new" -f -o "$WORK/p2" --patch-only --no-verify --save-commands "$WORK/commands" >/dev/null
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
  SUMMARY_PAIRS+=("$name")
  # Large inputs need windows that reach across the whole file.
  local window="" long=""
  if [ "$old_size" -gt $((64 << 20)) ]; then
    window="-B $(((old_size + (1 << 20) - 1) >> 20 << 20))"
    long="--long=31"
  fi
  echo
  echo "### $title: OLD $(size_of "$old") bytes, NEW $(size_of "$new") bytes"
  echo
  row "tool" "patch bytes" "applier bytes" "shipped bytes" "patch of NEW" "create s" "create MiB" "apply s" "apply MiB" "equals NEW"
  row "---" "---:" "---:" "---:" "---:" "---:" "---:" "---:" "---:" "---"
  # Small pairs are timed as the fastest of several runs, large ones once.
  REPEAT=${BENCH_REPEAT:-5}
  [ "$old_size" -gt $((16 << 20)) ] && REPEAT=1
  run_tool selfpatch "$MAKER OLD NEW -f -o PATCH" "PATCH OUT" "$old" "$new" "$name"
  journal_cost "$old" "$new" "$name" || echo "  the journal cost could not be measured on $name" >&2
  # selfpatch makes its result durable before it reports success; the peers' results are
  # made durable too (sync of the output file), so that the apply times compare alike.
  # The maker makes its output durable too, so the peers' patches are synced as well.
  local durable="&& sync OUT" kept="&& sync PATCH"
  run_tool "xdelta3" "xdelta3 -e -f $window -s OLD NEW PATCH $kept" "xdelta3 -d -f $window -s OLD PATCH OUT $durable" \
    "$old" "$new" "$name"
  run_tool "xdelta3 -S none" "xdelta3 -e -f -S none $window -s OLD NEW PATCH $kept" \
    "xdelta3 -d -f $window -s OLD PATCH OUT $durable" "$old" "$new" "$name"
  # At its strongest, the reference for the maker's time.
  run_tool "xdelta3 -9" "xdelta3 -e -9 -f $window -s OLD NEW PATCH $kept" \
    "xdelta3 -d -f $window -s OLD PATCH OUT $durable" "$old" "$new" "$name"
  local notes=()
  if [ "$name" != synthetic ] || [ "${BENCH_BSDIFF_BIG:-0}" = 1 ]; then
    run_tool "bsdiff" "bsdiff OLD NEW PATCH $kept" "bspatch OLD OUT PATCH $durable" "$old" "$new" "$name"
  else
    row "bsdiff" "not run" "" "" "" "" "" "" "" ""
    notes+=("bsdiff was not run on this pair; BENCH_BSDIFF_BIG=1 runs it. Estimate, not measured here: about 20 minutes and 9 GB of memory to create.")
  fi
  run_tool "zstd --patch-from" "zstd -q -f $long --patch-from=OLD NEW -o PATCH $kept" \
    "zstd -q -d -f $long --memory=2048MB --patch-from=OLD PATCH -o OUT $durable" "$old" "$new" "$name"
  echo
  echo "Different work: selfpatch edits the file in place (a fresh copy of OLD each run) and"
  echo "ships as one runnable file; the peers write a new file from OLD and the patch, and"
  echo "need their own program on the target. Applier bytes: our stub, the peers' decoder"
  echo "executable; shared libraries are counted for neither."
  for note in "${notes[@]}"; do echo "Note: $note"; done
}

# Our patch size against each peer's on every pair run (below 1.00: ours is smaller).
summary() {
  echo
  echo "### Patch size of selfpatch against each peer (selfpatch bytes / peer bytes)"
  echo
  printf '| %s | %s | %s | %s | %s | %s |\n' "pair" "selfpatch bytes" "÷ xdelta3 -S none" "÷ xdelta3" "÷ bsdiff" "÷ zstd"
  printf '| %s | %s | %s | %s | %s | %s |\n' "---" "---:" "---:" "---:" "---:" "---:"
  local pair ours tool ratios
  for pair in "${SUMMARY_PAIRS[@]}"; do
    ours=${PATCH_SIZE["$pair|selfpatch"]:-}
    ratios=()
    for tool in "xdelta3 -S none" "xdelta3" "bsdiff" "zstd --patch-from"; do
      local theirs=${PATCH_SIZE["$pair|$tool"]:-}
      if [ -n "$ours" ] && [ -n "$theirs" ] && [ "$theirs" -gt 0 ]; then
        ratios+=("$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')")
      else
        ratios+=("not run")
      fi
    done
    printf '| %s | %s | %s | %s | %s | %s |\n' "$pair" "${ours:-failed}" "${ratios[@]}"
  done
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
    mariadb)
      what=$(fetch_pair mariadb-server-core 1:10.11.18-0+deb12u1 1:10.11.19-0+deb12u1 usr/sbin/mariadbd mariadb)
      bench_pair mariadb "mariadbd, $what" ;;
    glib)
      what=$(fetch_pair libglib2.0-0 2.74.6-2+deb12u2 2.74.6-2+deb12u9 usr/lib/x86_64-linux-gnu/libglib-2.0.so.0.7400.6 glib)
      bench_pair glib "libglib-2.0.so.0, $what" ;;
    qemu)
      what=$(fetch_pair qemu-system-x86 1:7.2+dfsg-7+deb12u15 1:7.2+dfsg-7+deb12u18+b3 usr/bin/qemu-system-x86_64 qemu)
      bench_pair qemu "qemu-system-x86_64, $what" ;;
    tzdata)
      what=$(fetch_pair tzdata 2026b-0+deb12u1 2026f-0+deb12u1 usr/share/zoneinfo/tzdata.zi tzdata)
      bench_pair tzdata "tzdata.zi (time-zone text), $what" ;;
    synthetic)
      python3 "$ROOT/bench/synthetic_pair.py" "$WORK/synthetic.old" "$WORK/synthetic.new"
      bench_pair synthetic "synthetic 1 GiB pair" ;;
  esac
  rm -f "$WORK/$pair.old" "$WORK/$pair.new"
done
summary
if [ ${#JOURNAL_ROWS[@]} -gt 0 ]; then
  echo
  echo "### What the undo journal costs (benchmark build; the shipped program always journals)"
  echo
  echo "| pair | apply s, journal | apply s, no journal | ratio (target <= 1.3) | ratio, nothing made durable | journal peak bytes | destroyed bytes | peak - destroyed MiB (target <= 2) | stash bytes written |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
  printf '%s\n' "${JOURNAL_ROWS[@]}"
fi
