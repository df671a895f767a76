#!/usr/bin/env bash
# The journal's sync policy on a busy disk: a file shifted by SHIFT_MIB, applied in place
# by the program (a patch made by the maker, in its default format; journaled, durable),
# against the durable way a user would make the same file out of place (write the new
# file, sync it, rename it over the old one, sync the folder) and against an in-place dd
# of the same bytes (not safe against a crash: the floor). The program checks the whole
# file against the original's digest before it changes anything, and the result against
# the patched file's after, as every apply of the default format does; `openssl dgst
# -sha256` of the file (the library the program uses) gives what one such digest takes.
# Each is run on a quiet disk and while another process writes and syncs 64 MiB files
# without pause, in turns, so that the machine's slow and fast moments fall on all
# alike; the table gives the median of each and the program's ratio to the durable
# copy. Not a test; run it on demand:
#
#   bench/shift_under_load.sh [SIZE_MIB [SHIFT_MIB]]    (default 255 and 1)
#
# Environment: BENCH_ROUNDS (default 5), TMPDIR (where the files go: the disk measured),
# BENCH_BUILD (the build folder of this tree, default build), BENCH_BASE_BUILD (a build
# folder of another revision, say the one before a change: its program, with a patch by
# its own maker, runs in each round too, and gets its own columns).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
ensure_packages "${BASE_PACKAGES[@]}"
BUILD=${BENCH_BUILD:-build}
BASE_BUILD=${BENCH_BASE_BUILD:-}
build_targets "$BUILD" selfpatch-bench selfpatch-make >/dev/null

MIB=${1:-255}
SHIFT_MIB=${2:-1}
ROUNDS=${BENCH_ROUNDS:-5}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/selfpatch-shift-XXXXXX")
WRITER=
stop_writer() { if [ -n "$WRITER" ]; then kill "$WRITER" 2>/dev/null || true; wait "$WRITER" 2>/dev/null || true; WRITER=; fi; }
trap 'stop_writer; rm -rf "$WORK"' EXIT

SIZE=$((MIB * 1048576))
SHIFT=$((SHIFT_MIB * 1048576))
head -c "$SIZE" /dev/urandom >"$WORK/original"
# The result every way must give: the first SHIFT bytes stay, the rest moves up.
{ head -c "$SHIFT" "$WORK/original"; cat "$WORK/original"; } >"$WORK/expected"
"$ROOT/$BUILD/selfpatch-make" "$WORK/original" "$WORK/expected" --patch-only -o "$WORK/patch" >/dev/null
cat "$ROOT/$BUILD/selfpatch-bench" "$WORK/patch" >"$WORK/app" && chmod +x "$WORK/app"
if [ -n "$BASE_BUILD" ]; then
  "$BASE_BUILD/selfpatch-make" "$WORK/original" "$WORK/expected" --patch-only -o "$WORK/base-patch" >/dev/null
  cat "$BASE_BUILD/selfpatch" "$WORK/base-patch" >"$WORK/base-app" && chmod +x "$WORK/base-app"
fi
sync

start_writer() {
  (while :; do dd if=/dev/zero of="$WORK/busy" bs=1M count=64 conv=fsync status=none; done) &
  WRITER=$!
  sleep 1
}

now() { date +%s%N; }

# One run of each way, leaving nanoseconds in T_OURS, T_BASE, T_COPY, T_DD and T_SHA.
round() {
  local start
  T_BASE=0
  if [ -n "$BASE_BUILD" ]; then
    cp "$WORK/original" "$WORK/target" && sync "$WORK/target"
    start=$(now)
    "$WORK/base-app" "$WORK/target" >/dev/null 2>&1 || { echo "the base program failed" >&2; exit 1; }
    T_BASE=$(($(now) - start))
    cmp -s "$WORK/target" "$WORK/expected" || { echo "the base program's result is wrong" >&2; exit 1; }
  fi
  cp "$WORK/original" "$WORK/target" && sync "$WORK/target"
  start=$(now)
  "$WORK/app" "$WORK/target" >/dev/null 2>&1 || { echo "the program failed" >&2; exit 1; }
  T_OURS=$(($(now) - start))
  cmp -s "$WORK/target" "$WORK/expected" || { echo "the program's result is wrong" >&2; exit 1; }

  cp "$WORK/original" "$WORK/target" && sync "$WORK/target"
  start=$(now)
  { head -c "$SHIFT" "$WORK/target"; cat "$WORK/target"; } >"$WORK/target.new"
  sync "$WORK/target.new" && mv "$WORK/target.new" "$WORK/target" && sync "$WORK"
  T_COPY=$(($(now) - start))

  cp "$WORK/original" "$WORK/target" && sync "$WORK/target"
  start=$(now)
  dd if="$WORK/original" of="$WORK/target" bs=1M seek="$SHIFT_MIB" conv=notrunc,fsync status=none
  T_DD=$(($(now) - start))

  start=$(now)
  openssl dgst -sha256 "$WORK/target" >/dev/null
  T_SHA=$(($(now) - start))
}

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] / 1e9 }'; }
# "median (min-max)" of the ratios of two series, each taken within its round.
ratios() {
  paste <(printf '%s\n' $1) <(printf '%s\n' $2) | awk '{ print $1 / $2 }' | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.2f (%.2f-%.2f)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

echo "Shift of $MIB MiB by $SHIFT_MIB MiB, $ROUNDS rounds, median seconds"
echo "| disk | program | base program | durable copy | in-place dd | one digest (openssl) | program / durable copy (target <= 1.3 quiet, 1.8 busy) | base / durable copy | program / dd |"
echo "|---|---|---|---|---|---|---|---|---|"
for disk in quiet busy; do
  ours=() base=() copy=() dd=() sha=()
  [ "$disk" = busy ] && start_writer
  for ((r = 0; r < ROUNDS; r++)); do
    round
    ours+=("$T_OURS") base+=("$T_BASE") copy+=("$T_COPY") dd+=("$T_DD") sha+=("$T_SHA")
  done
  stop_writer
  o=$(printf '%s\n' "${ours[@]}" | median)
  b=$(printf '%s\n' "${base[@]}" | median)
  ro=$(ratios "${ours[*]}" "${copy[*]}")
  rb=$(ratios "${base[*]}" "${copy[*]}")
  c=$(printf '%s\n' "${copy[@]}" | median)
  d=$(printf '%s\n' "${dd[@]}" | median)
  h=$(printf '%s\n' "${sha[@]}" | median)
  awk -v disk="$disk" -v o="$o" -v b="$b" -v c="$c" -v d="$d" -v h="$h" -v ro="$ro" -v rb="$rb" \
    'BEGIN { printf "| %s | %.3f | %.3f | %.3f | %.3f | %.3f | %s | %s | %.2f |\n", disk, o, b, c, d, h, ro, rb, o / d }'
done
