#!/usr/bin/env bash
# Patch sizes over a wide corpus of real file pairs: the old and the new version of one
# file, each from two versions of the same Debian package that the machine's apt sources
# serve (most often the version in bookworm's main and the newer one in security or
# updates, so two releases in a row as far as these sources go; where the sources skip
# releases, the pair spans them, as the table says). The kinds are those a shipper
# patches: native C/C++ libraries and executables, Go and Rust binaries, PE (UEFI)
# images, JVM and zip containers, a database, data files (ICU data, a resource pack, a
# class-data archive) and text. Every number printed is measured in this run, on the
# same pairs for every tool:
#
#   ours     build-bench/selfpatch-make OLD NEW --patch-only -o P, in the default 2.0
#            format (timed, with its peak memory; it proves the patch by replaying it,
#            as it does by default) and with --format 1.0;
#   bsdiff   bsdiff OLD NEW P (Debian's bsdiff), under `timeout BENCH_BSDIFF_TIMEOUT`;
#   xdelta3  xdelta3 -e -9 -S djw -s OLD NEW P (-B large enough to hold OLD when it
#            exceeds xdelta3's default 64 MiB source window);
#   zstd     zstd -19 --long=31 --patch-from=OLD NEW -o P.
#
# A second table gives what making each patch costs, in CPU seconds (user and system)
# and peak resident memory, for ours (with its replay proof, as a shipper runs it),
# bsdiff and xdelta3.
#
# "in place vs not" is what running in place costs our 2.0 patch: its size against the
# same matches encoded without the in-place order (selfpatch-make --in-place-cost),
# which only an applier that reads a pristine OLD could run.
#
# HDiffPatch is left out: Debian does not package it. Fonts are missing from the corpus:
# every font file in the packages that these sources serve in two versions is the same
# in both (opensymbol, glyphicons, GRUB's unicode.pf2, Firefox's emoji font).
#
# Each of our patches is applied, not only proven by the maker: the program the maker
# makes without --patch-only (holding, as checked, the very patch measured) is run on a
# copy of OLD and must leave NEW. The peers' patches are decoded by their own tools and
# compared with NEW too. A pair that cannot be downloaded, or whose two files are equal,
# is reported and left out; a tool that fails or times out on a pair is shown in its row,
# and the sums then cover only the pairs every tool finished (the pairs left out are
# named).
#
# Not a test; run it on demand, under nice:
#
#   nice -n 19 bench/corpus_bench.sh
#
# Environment: BENCH_CORPUS_DIR (the cache of downloaded packages and extracted files,
# kept between runs so that a second run downloads nothing; default
# ${TMPDIR:-/tmp}/selfpatch-corpus; each run's raw numbers are also written there, in
# results/), BENCH_PAIRS (names of pairs to run, default all), BENCH_BSDIFF_TIMEOUT
# (seconds, default 900).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
ensure_packages "${BASE_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
# A build folder of the benchmark's own, so that another build in progress in the shared
# one does not change the maker under measurement.
build_targets build-bench selfpatch selfpatch-make >/dev/null

MAKER=$ROOT/build-bench/selfpatch-make
STUB=$ROOT/build-bench/selfpatch
CACHE=${BENCH_CORPUS_DIR:-${TMPDIR:-/tmp}/selfpatch-corpus}
BSDIFF_TIMEOUT=${BENCH_BSDIFF_TIMEOUT:-900}
mkdir -p "$CACHE/debs" "$CACHE/files" "$CACHE/results"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/selfpatch-corpus-run-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# One pair a line: name | kind | package | old version | new version | path inside the
# .deb (a symlink there is followed). The pairs were picked by kind and by what the
# sources serve in two versions whose files differ, not by any tool's result.
PAIRS_TABLE='
libc.so.6|native|libc6|2.36-9+deb12u14|2.36-9+deb12u15|lib/x86_64-linux-gnu/libc.so.6
libcrypto.so.3|native|libssl3|3.0.20-1~deb12u2|3.0.22-1~deb12u2|usr/lib/x86_64-linux-gnu/libcrypto.so.3
mariadbd|native|mariadb-server-core|1:10.11.18-0+deb12u1|1:10.11.19-0+deb12u1|usr/sbin/mariadbd
postgres|native|postgresql-15|15.18-0+deb12u1|15.20-0+deb12u1|usr/lib/postgresql/15/bin/postgres
containerd-shim-runc-v2|go|containerd|1.6.20~ds1-1+deb12u2|1.6.20~ds1-1+deb12u3|usr/bin/containerd-shim-runc-v2
docker|go|docker.io|20.10.24+dfsg1-1+deb12u1+b6|20.10.24+dfsg1-1+deb12u2|usr/bin/docker
rsvg-convert|rust|librsvg2-bin|2.54.7+dfsg-1~deb12u1|2.54.7+dfsg-1~deb12u2|usr/bin/rsvg-convert
cargo|rust|cargo-web|1.85.0+dfsg3-1~deb12u3|1.96.0+dfsg1-1~deb12u2|usr/bin/cargo
grubx64.efi.signed|pe-uefi|grub-efi-amd64-signed|1+2.06+13+deb12u1|1+2.06+13+deb12u2|usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed
systemd-bootx64.efi|pe-uefi|systemd-boot-efi|252.38-1~deb12u1|252.39-1~deb12u2|usr/lib/systemd/boot/efi/systemd-bootx64.efi
OVMF_CODE_4M.fd|pe-uefi|ovmf|2022.11-6+deb12u1|2022.11-6+deb12u2|usr/share/OVMF/OVMF_CODE_4M.fd
tomcat10-catalina.jar|container|libtomcat10-java|10.1.55-1~deb12u1|10.1.60-1~deb12u1|usr/share/java/tomcat10-catalina.jar
java.base.jmod|container|openjdk-17-jdk-headless|17.0.19+10-1~deb12u2|17.0.21.1+2-1~deb12u1|usr/lib/jvm/java-17-openjdk-amd64/jmods/java.base.jmod
omni.ja|container|firefox-esr|140.12.0esr-1~deb12u1|153.9.0esr-1~deb12u1|usr/lib/firefox-esr/omni.ja
tzdb.dat|database|openjdk-17-jre-headless|17.0.19+10-1~deb12u2|17.0.21.1+2-1~deb12u1|usr/lib/jvm/java-17-openjdk-amd64/lib/tzdb.dat
icudtl.dat|data|chromium-common|150.0.7871.100-1~deb12u1|156.0.8078.159-1~deb12u1|usr/lib/chromium/icudtl.dat
resources.pak|data|chromium-common|150.0.7871.100-1~deb12u1|156.0.8078.159-1~deb12u1|usr/lib/chromium/resources.pak
classes.jsa|data|openjdk-17-jre-headless|17.0.19+10-1~deb12u2|17.0.21.1+2-1~deb12u1|usr/lib/jvm/java-17-openjdk-amd64/lib/server/classes.jsa
postgres.bki|text|postgresql-15|15.18-0+deb12u1|15.20-0+deb12u1|usr/share/postgresql/15/postgres.bki
tzdata.zi|text|tzdata|2026b-0+deb12u1|2026f-0+deb12u1|usr/share/zoneinfo/tzdata.zi
http-client.py|text|libpython3.11-stdlib|3.11.2-6+deb12u8|3.11.2-6+deb12u9|usr/lib/python3.11/http/client.py
'
KIND_TITLES=(
  "native:C/C++ libraries and executables (ELF)"
  "go:Go binaries"
  "rust:Rust binaries"
  "pe-uefi:PE images and UEFI firmware"
  "container:JVM and zip containers (.jar, .jmod, omni.ja)"
  "database:database (Java's compiled time-zone database)"
  "data:data files (ICU data, resource pack, JVM class-data archive)"
  "text:text"
)
TOOLS=(ours2 ours1 bsdiff xdelta3 zstd)
declare -A TOOL_TITLE=([ours2]="ours 2.0" [ours1]="ours 1.0" [bsdiff]="bsdiff" [xdelta3]="xdelta3 -9 -S djw" [zstd]="zstd -19 --long=31")

size_of() { stat -c %s "$1"; }
percent() { awk -v p="$1" -v n="$2" 'BEGIN { printf "%.3f%%", (n > 0 ? 100 * p / n : 0) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
note() { NOTES+=("$1"); echo "  $1" >&2; }

# Sets CACHED to the file at PATH in PACKAGE's VERSION, downloading the package into the
# cache (once) and extracting the file (once). On failure sets FETCH_ERROR and fails.
fetch_file() {
  local package=$1 version=$2 inner=$3
  local key=${package}_${version//:/%3a}
  CACHED=$CACHE/files/$key/$inner
  [ -f "$CACHED" ] && return 0
  local deb=$CACHE/debs/$key.deb
  if [ ! -s "$deb" ]; then
    local dl=$WORK/download
    rm -rf "$dl" && mkdir -p "$dl"
    if ! (cd "$dl" && apt-get download -qq "$package=$version") >"$WORK/apt.log" 2>&1; then
      FETCH_ERROR="cannot download $package $version: $(grep -m1 '^E:' "$WORK/apt.log" || tail -1 "$WORK/apt.log")"
      return 1
    fi
    mv "$dl"/*.deb "$deb.part" && mv "$deb.part" "$deb"
  fi
  local x=$WORK/extract
  rm -rf "$x" && mkdir -p "$x"
  if ! dpkg-deb -x "$deb" "$x" 2>"$WORK/dpkg.log" || [ ! -f "$x/$inner" ]; then
    FETCH_ERROR="no file $inner in $package $version"
    rm -rf "$x"
    return 1
  fi
  mkdir -p "$(dirname "$CACHED")"
  cp -L "$x/$inner" "$CACHED.part" && mv "$CACHED.part" "$CACHED"
  rm -rf "$x"
}

# Runs a command under GNU time; sets RUN_S (seconds), RUN_KB (peak resident memory) and
# RUN_CPU (user and system seconds) and returns the command's status. Its output goes to
# WORK/out and WORK/err.
timed() {
  local status=0 user system
  /usr/bin/time -f "%e %M %U %S" -o "$WORK/time" "$@" >"$WORK/out" 2>"$WORK/err" || status=$?
  read -r RUN_S RUN_KB user system < <(tail -1 "$WORK/time")
  RUN_CPU=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
  return $status
}

last_error() { tail -c 300 "$WORK/err" | tr '\n' ' '; }

# Our patch in FORMAT applied as a shipper's user would get it: the program the maker
# writes without --patch-only, run on a copy of OLD. Also checks that the program carries
# the very patch that was measured (PATCH right after the stub). Prints "ok" or why not.
apply_ours() {
  local format=$1 old=$2 new=$3 patch=$4 app=$WORK/app target=$WORK/target stub_size
  rm -f "$app" "$target" "$target.selfpatch-journal"
  if ! "$MAKER" "$old" "$new" --format "$format" --no-verify -f -o "$app" >"$WORK/out" 2>"$WORK/err"; then
    echo "maker failed to write the program: $(last_error)"
    return
  fi
  stub_size=$(size_of "$STUB")
  if ! cmp -s <(tail -c +$((stub_size + 1)) "$app" | head -c "$(size_of "$patch")") "$patch"; then
    echo "the program does not carry the measured patch"
    return
  fi
  cp "$old" "$target"
  if ! "$app" "$target" >"$WORK/out" 2>"$WORK/err"; then
    echo "the program failed: $(grep -m2 'ERROR' "$WORK/out" | tr '\n' ' ')"
  elif ! cmp -s "$target" "$new"; then
    echo "the program reported success but the result differs from NEW"
  else
    echo ok
  fi
  rm -f "$app" "$target"
}

# A peer's patch decoded by its own tool must give NEW; prints "ok" or why not.
check_peer() {
  local tool=$1 old=$2 new=$3 patch=$4 window=$5 out=$WORK/decoded
  rm -f "$out"
  case $tool in
    bsdiff) bspatch "$old" "$out" "$patch" ;;
    xdelta3) xdelta3 -d -f $window -s "$old" "$patch" "$out" ;;
    zstd) zstd -q -d -f --long=31 --patch-from="$old" "$patch" -o "$out" ;;
  esac >/dev/null 2>"$WORK/err" || { echo "decoding failed: $(last_error)"; return; }
  if cmp -s "$out" "$new"; then echo ok; else echo "decoded file differs from NEW"; fi
  rm -f "$out"
}

declare -A SIZE STATE MAKE_S MAKE_KB NEW_SIZE KIND CHECKED FREE_SIZE IN_PLACE_SIZE CPU PEAK_KB
MEASURED=()
NOTES=()
START=$(date +%s)
mapfile -t LINES < <(grep -v '^$' <<<"$PAIRS_TABLE")
SELECTED=${BENCH_PAIRS:-}
index=0
for line in "${LINES[@]}"; do
  IFS='|' read -r name kind package old_version new_version inner <<<"$line"
  index=$((index + 1))
  if [ -n "$SELECTED" ] && ! tr ' ' '\n' <<<"$SELECTED" | grep -qxF -- "$name"; then continue; fi
  echo "[$index/${#LINES[@]}] $name ($package $old_version -> $new_version)" >&2
  if ! fetch_file "$package" "$old_version" "$inner"; then note "$name: skipped, $FETCH_ERROR"; continue; fi
  old=$CACHED
  if ! fetch_file "$package" "$new_version" "$inner"; then note "$name: skipped, $FETCH_ERROR"; continue; fi
  new=$CACHED
  if cmp -s "$old" "$new"; then note "$name: skipped, the file is the same in both versions"; continue; fi
  MEASURED+=("$name")
  KIND[$name]=$kind
  NEW_SIZE[$name]=$(size_of "$new")
  old_size=$(size_of "$old")
  # xdelta3 finds matches only within its source window, 64 MiB by default.
  window=""
  [ "$old_size" -gt $((64 << 20)) ] && window="-B $(((old_size + (1 << 20) - 1) >> 20 << 20))"
  checks=()

  for tool in "${TOOLS[@]}"; do
    patch=$WORK/patch.$tool
    rm -f "$patch"
    status=0
    case $tool in
      ours2) timed "$MAKER" "$old" "$new" --patch-only -f -o "$patch" || status=$? ;;
      ours1) timed "$MAKER" "$old" "$new" --patch-only --format 1.0 -f -o "$patch" || status=$? ;;
      bsdiff) timed timeout "$BSDIFF_TIMEOUT" bsdiff "$old" "$new" "$patch" || status=$? ;;
      xdelta3) timed xdelta3 -e -9 -S djw -f $window -s "$old" "$new" "$patch" || status=$? ;;
      zstd) timed zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$patch" || status=$? ;;
    esac
    if [ "$status" -eq 124 ] && [ "$tool" = bsdiff ]; then
      STATE[$name|$tool]="timeout ${BSDIFF_TIMEOUT}s"
      note "$name: bsdiff did not finish within ${BSDIFF_TIMEOUT} s"
      continue
    elif [ "$status" -ne 0 ] || [ ! -f "$patch" ]; then
      STATE[$name|$tool]="failed"
      note "$name: ${TOOL_TITLE[$tool]} failed (exit $status): $(last_error)"
      continue
    fi
    SIZE[$name|$tool]=$(size_of "$patch")
    STATE[$name|$tool]=done
    CPU[$name|$tool]=$RUN_CPU
    PEAK_KB[$name|$tool]=$RUN_KB
    echo "  ${TOOL_TITLE[$tool]}: ${SIZE[$name|$tool]} bytes, ${RUN_S} s" >&2
    case $tool in
      ours2 | ours1)
        if [ "$tool" = ours2 ]; then MAKE_S[$name]=$RUN_S && MAKE_KB[$name]=$RUN_KB; fi
        format=2.0 && [ "$tool" = ours1 ] && format=1.0
        result=$(apply_ours "$format" "$old" "$new" "$patch")
        ;;
      *) result=$(check_peer "$tool" "$old" "$new" "$patch" "$window") ;;
    esac
    if [ "$result" != ok ]; then
      checks+=("${TOOL_TITLE[$tool]} WRONG")
      note "$name: ${TOOL_TITLE[$tool]}: $result"
    fi
    rm -f "$patch"
  done
  # What running in place costs: the same matches encoded without the in-place order
  # (a patch only an applier reading a pristine OLD could run), beside ours.
  if "$MAKER" "$old" "$new" --patch-only --no-verify --in-place-cost -f -o "$WORK/in-place" >"$WORK/out" 2>"$WORK/err"; then
    FREE_SIZE[$name]=$(sed -n 's/.*without the in-place order: \([0-9]*\) bytes.*/\1/p' "$WORK/out")
    IN_PLACE_SIZE[$name]=$(sed -n 's/^in place: patch \([0-9]*\) bytes.*/\1/p' "$WORK/out")
  else
    note "$name: the in-place cost could not be measured: $(last_error)"
  fi
  rm -f "$WORK/in-place"
  if [ ${#checks[@]} -eq 0 ]; then CHECKED[$name]="all"; else CHECKED[$name]=$(IFS=,; echo "${checks[*]}"); fi
done
ELAPSED=$(($(date +%s) - START))

# A cell: the tool's patch as % of NEW, or what became of it.
cell() {
  local name=$1 tool=$2
  if [ "${STATE[$name|$tool]:-}" = done ]; then percent "${SIZE[$name|$tool]}" "${NEW_SIZE[$name]}"; else echo "${STATE[$name|$tool]:-not run}"; fi
}
complete() {
  local tool
  for tool in "${TOOLS[@]}"; do [ "${STATE[$1|$tool]:-}" = done ] || return 1; done
}

versions=$(dpkg-query -W -f='${Package} ${Version}, ' bsdiff xdelta3 zstd | sed 's/, $//')
echo "## Patch sizes over real Debian file pairs"
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; maker at $(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo unknown); $versions; the run took ${ELAPSED} s."
echo "Patch sizes as % of NEW. Make s and MiB: our maker in the 2.0 format, with its replay proof. Checked: each patch applied (ours: by the program the maker makes) or decoded, and compared with NEW."
echo
echo "| pair | kind | package: old -> new | NEW bytes | ours 2.0 | ours 1.0 | bsdiff | xdelta3 -9 -S djw | zstd -19 --long=31 | make s | make MiB | in place vs not | checked |"
echo "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
declare -A TOTAL KIND_TOTAL KIND_NEW KIND_PAIRS
TOTAL_NEW=0
IN_PLACE_TOTAL=0
FREE_TOTAL=0
COMPLETE=0
LEFT_OUT=()
for line in "${LINES[@]}"; do
  IFS='|' read -r name kind package old_version new_version inner <<<"$line"
  [ -n "${NEW_SIZE[$name]:-}" ] || continue
  mib=""
  [ -z "${MAKE_KB[$name]:-}" ] || mib=$(awk -v kb="${MAKE_KB[$name]}" 'BEGIN { printf "%.0f", kb / 1024 }')
  in_place=""
  if [ -n "${FREE_SIZE[$name]:-}" ] && [ -n "${IN_PLACE_SIZE[$name]:-}" ]; then
    in_place=$(awk -v a="${IN_PLACE_SIZE[$name]}" -v b="${FREE_SIZE[$name]}" 'BEGIN { printf "%+.2f%%", (b > 0 ? 100 * (a - b) / b : 0) }')
    IN_PLACE_TOTAL=$((IN_PLACE_TOTAL + IN_PLACE_SIZE[$name]))
    FREE_TOTAL=$((FREE_TOTAL + FREE_SIZE[$name]))
  fi
  echo "| $name | $kind | $package: $old_version -> $new_version | ${NEW_SIZE[$name]} | $(cell "$name" ours2) | $(cell "$name" ours1) | $(cell "$name" bsdiff) | $(cell "$name" xdelta3) | $(cell "$name" zstd) | ${MAKE_S[$name]:-} | $mib | $in_place | ${CHECKED[$name]} |"
  if complete "$name"; then
    COMPLETE=$((COMPLETE + 1))
    TOTAL_NEW=$((TOTAL_NEW + NEW_SIZE[$name]))
    KIND_NEW[$kind]=$((${KIND_NEW[$kind]:-0} + NEW_SIZE[$name]))
    KIND_PAIRS[$kind]=$((${KIND_PAIRS[$kind]:-0} + 1))
    for tool in "${TOOLS[@]}"; do
      TOTAL[$tool]=$((${TOTAL[$tool]:-0} + SIZE[$name|$tool]))
      KIND_TOTAL[$kind|$tool]=$((${KIND_TOTAL[$kind|$tool]:-0} + SIZE[$name|$tool]))
    done
  else
    LEFT_OUT+=("$name")
  fi
done
if [ "$COMPLETE" -gt 0 ]; then
  row="| **sum, $COMPLETE pairs** | | | $TOTAL_NEW |"
  for tool in "${TOOLS[@]}"; do row+=" $(percent "${TOTAL[$tool]}" "$TOTAL_NEW") (${TOTAL[$tool]}) |"; done
  echo "$row | | $(awk -v a="$IN_PLACE_TOTAL" -v b="$FREE_TOTAL" 'BEGIN { printf "%+.2f%%", (b > 0 ? 100 * (a - b) / b : 0) }') | |"
  row="| **ours 2.0 ÷ each, on the sum** | | | |"
  for tool in "${TOOLS[@]}"; do row+=" $(ratio "${TOTAL[ours2]}" "${TOTAL[$tool]}") |"; done
  echo "$row | | | |"
fi
if [ ${#LEFT_OUT[@]} -gt 0 ]; then
  echo
  echo "Not in the sums (a tool did not finish): ${LEFT_OUT[*]}."
fi

echo
echo "### By kind (sums over the pairs of each kind; ratios below 1.00: ours is smaller)"
echo
echo "| kind | pairs | NEW bytes | ours 2.0 | ours 1.0 | bsdiff | xdelta3 -9 -S djw | zstd -19 --long=31 | ours 2.0 ÷ bsdiff | ÷ xdelta3 | ÷ zstd |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for entry in "${KIND_TITLES[@]}"; do
  kind=${entry%%:*}
  [ -n "${KIND_PAIRS[$kind]:-}" ] || continue
  row="| $kind: ${entry#*:} | ${KIND_PAIRS[$kind]} | ${KIND_NEW[$kind]} |"
  for tool in "${TOOLS[@]}"; do row+=" $(percent "${KIND_TOTAL[$kind|$tool]}" "${KIND_NEW[$kind]}") |"; done
  for tool in bsdiff xdelta3 zstd; do row+=" $(ratio "${KIND_TOTAL[$kind|ours2]}" "${KIND_TOTAL[$kind|$tool]}") |"; done
  echo "$row"
done

# What making a patch costs: CPU seconds (user and system) and peak resident memory of
# each maker, ours with its replay proof, as a shipper runs it.
TIMED_TOOLS=(ours2 bsdiff xdelta3)
echo
echo "### Making a patch: CPU seconds and peak memory (ours 2.0 with its replay proof)"
echo
echo "| pair | ours 2.0 s | bsdiff s | xdelta3 -9 s | ours ÷ bsdiff | ours ÷ xdelta3 | ours MiB | bsdiff MiB | xdelta3 MiB |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
declare -A CPU_TOTAL
for name in "${MEASURED[@]}"; do
  row="| $name |"
  for tool in "${TIMED_TOOLS[@]}"; do row+=" ${CPU[$name|$tool]:-${STATE[$name|$tool]:-}} |"; done
  for tool in bsdiff xdelta3; do
    if [ -n "${CPU[$name|ours2]:-}" ] && [ -n "${CPU[$name|$tool]:-}" ]; then
      row+=" $(awk -v a="${CPU[$name|ours2]}" -v b="${CPU[$name|$tool]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }') |"
    else
      row+=" |"
    fi
  done
  for tool in "${TIMED_TOOLS[@]}"; do
    row+=" $([ -z "${PEAK_KB[$name|$tool]:-}" ] || awk -v kb="${PEAK_KB[$name|$tool]}" 'BEGIN { printf "%.0f", kb / 1024 }') |"
  done
  echo "$row"
  if [ -n "${CPU[$name|ours2]:-}" ] && [ -n "${CPU[$name|bsdiff]:-}" ] && [ -n "${CPU[$name|xdelta3]:-}" ]; then
    for tool in "${TIMED_TOOLS[@]}"; do
      CPU_TOTAL[$tool]=$(awk -v a="${CPU_TOTAL[$tool]:-0}" -v b="${CPU[$name|$tool]}" 'BEGIN { printf "%.2f", a + b }')
    done
  fi
done
if [ -n "${CPU_TOTAL[ours2]:-}" ]; then
  row="| **sum** |"
  for tool in "${TIMED_TOOLS[@]}"; do row+=" ${CPU_TOTAL[$tool]} |"; done
  for tool in bsdiff xdelta3; do
    row+=" $(awk -v a="${CPU_TOTAL[ours2]}" -v b="${CPU_TOTAL[$tool]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }') |"
  done
  echo "$row | | |"
fi

if [ ${#NOTES[@]} -gt 0 ]; then
  echo
  echo "### Notes"
  echo
  for n in "${NOTES[@]}"; do echo "- $n"; done
fi

# The raw numbers, for comparing runs.
results=$CACHE/results/corpus-$(date -u +%Y%m%dT%H%M%SZ).tsv
{
  printf 'pair\tkind\tnew_bytes\t%s\tmake_s\tmake_kb\tchecked\tours2_cpu\tbsdiff_cpu\txdelta3_cpu\tbsdiff_kb\txdelta3_kb\n' \
    "$(IFS=$'\t'; echo "${TOOLS[*]}")"
  for name in "${MEASURED[@]}"; do
    printf '%s\t%s\t%s' "$name" "${KIND[$name]}" "${NEW_SIZE[$name]}"
    for tool in "${TOOLS[@]}"; do printf '\t%s' "${SIZE[$name|$tool]:-${STATE[$name|$tool]:-}}"; done
    printf '\t%s\t%s\t%s' "${MAKE_S[$name]:-}" "${MAKE_KB[$name]:-}" "${CHECKED[$name]}"
    printf '\t%s\t%s\t%s\t%s\t%s\n' "${CPU[$name|ours2]:-}" "${CPU[$name|bsdiff]:-}" "${CPU[$name|xdelta3]:-}" \
      "${PEAK_KB[$name|bsdiff]:-}" "${PEAK_KB[$name|xdelta3]:-}"
  done
} >"$results"
echo
echo "Raw numbers: $results"
