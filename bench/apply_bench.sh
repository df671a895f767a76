#!/usr/bin/env bash
# Applier benchmark: each case runs the patched program and a reference tool doing the
# same work on the same 1 GiB file in this run, and prints time and peak memory of both
# with the ratio. The program makes its result durable (fsync), so the references do too.
# Every untimed setup step (the target, its fresh copies, the patched program, the
# peer's delta) is synced before the timed run, so no run pays for an earlier write.
# Where a reference does different work than the program, its row says so. A second
# table gives what the undo journal costs: the same applies by a benchmark build of the
# program (build/selfpatch-bench) with the journal and without it, and the journal's
# largest size next to the bytes the patch destroys.
#
#   bench/apply_bench.sh [SIZE_MIB]     (default 1024; scratch files go to $TMPDIR or /tmp;
#                                        BENCH_JOURNAL_REPEAT rounds of the journal table)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
source "$(dirname "$0")/journal_runs.sh"
ensure_packages "${BASE_PACKAGES[@]}" xdelta3 time
build_project build >/dev/null

MIB=${1:-1024}
SIZE=$((MIB * 1024 * 1024))
WORK=$(mktemp -d "${TMPDIR:-/tmp}/selfpatch-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
PROGRAM=$ROOT/build/selfpatch
BENCH_PROGRAM=$ROOT/build/selfpatch-bench
MAKE_PATCH=$ROOT/build/bench/bench_patch
JOURNAL_ROWS=()

# Runs a command, leaving "seconds peak_KiB" in $MEASURED.
measure() {
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>"$WORK/stderr" || {
    echo "failed: $*" >&2
    cat "$WORK/stderr" >&2
    exit 1
  }
  MEASURED=$(tail -n 1 "$WORK/time")
}

# Builds the patched program for the patch file given.
patched_program() { cat "$PROGRAM" "$1" >"$WORK/app" && chmod +x "$WORK/app" && sync "$WORK/app"; }

fresh_copy() { cp "$WORK/original" "$WORK/target"; sync "$WORK/target"; }

# The patch in $WORK/patch applied with the journal and without it (journal_runs, the
# fastest of BENCH_JOURNAL_REPEAT rounds, default 3); adds a row to the journal table:
# name, seconds with and without, the ratio, the same ratio with nothing made durable,
# the journal's largest size, the bytes the patch destroys (what any journal must hold)
# and the bytes written to the stash area (what moves over their own source add to the
# writes).
journal_cost() {
  cat "$BENCH_PROGRAM" "$WORK/patch" >"$WORK/bench-app" && chmod +x "$WORK/bench-app" && sync "$WORK/bench-app"
  journal_runs "$WORK/bench-app" "$WORK/target" "cp '$WORK/original' '$WORK/target' && sync '$WORK/target'" \
    "${BENCH_JOURNAL_REPEAT:-3}" || exit 1
  local s=("${JOURNAL_SECONDS[@]}")
  JOURNAL_ROWS+=("$(awk -v name="$1" -v w="${s[0]}" -v wo="${s[1]}" -v u="${s[2]}" -v uo="${s[3]}" \
    -v p="${JOURNAL_PEAK:-0}" -v d="${JOURNAL_DESTROYED:-0}" -v st="${JOURNAL_STASH:-0}" 'BEGIN {
    printf "%-34s %8.2f s | %8.2f s | ratio %5.2f (target <= 1.3), %5.2f unsynced | journal %12d B, destroyed %12d B, +%.2f MiB (target <= 2) | stash written %12d B",
      name, w, wo, (wo > 0 ? w / wo : 0), (uo > 0 ? u / uo : 0), p, d, (p - d) / 1048576, st }')")
}

report() {  # name ours reference [target ratio]
  read -r our_s our_kib <<<"$2"
  read -r ref_s ref_kib <<<"$3"
  awk -v name="$1" -v os="$our_s" -v ok="$our_kib" -v rs="$ref_s" -v rk="$ref_kib" -v target="$4" 'BEGIN {
    ratio = rs > 0 ? os / rs : 0
    printf "%-34s %8.2f s %8.1f MiB | %8.2f s %8.1f MiB | ratio %5.2f (target <= %s)%s\n",
      name, os, ok / 1024, rs, rk / 1024, ratio, target, (ok / 1024 < 16 ? "" : "  MEMORY OVER 16 MiB")
  }'
}

echo "Building a ${MIB} MiB target of random bytes"
head -c "$SIZE" /dev/urandom >"$WORK/original"
sync "$WORK/original"
printf '%-34s %24s | %24s |\n' "case" "selfpatch (time, peak)" "reference (time, peak)"

# 1. A Check region over the whole file (already patched): hashing.
"$MAKE_PATCH" check "$WORK/original" "$WORK/patch"
patched_program "$WORK/patch"
measure "$WORK/app" "$WORK/original"
ours=$MEASURED
measure openssl dgst -sha256 "$WORK/original"
report "Check ${MIB} MiB vs openssl dgst" "$ours" "$MEASURED" 1.2

# 2. A Move of the whole file 1 MiB toward the end. dd cannot shift backward, so the
#    reference does the same reads and writes in the forward order.
"$MAKE_PATCH" move 0 $((1 << 20)) "$SIZE" "$WORK/patch"
patched_program "$WORK/patch"
fresh_copy
measure "$WORK/app" "$WORK/target"
ours=$MEASURED
cmp -s <(head -c "$SIZE" "$WORK/original") <(tail -c +$(((1 << 20) + 1)) "$WORK/target") || { echo "move result wrong" >&2; exit 1; }
fresh_copy
measure dd if="$WORK/target" of="$WORK/target" bs=1M count="$MIB" seek=1 conv=notrunc,fsync status=none
report "Move ${MIB} MiB by +1 MiB vs dd" "$ours" "$MEASURED" 1.2
journal_cost "Move ${MIB} MiB by +1 MiB"

# 3. A Fill of the whole file with zero bytes.
"$MAKE_PATCH" fill 0 "$SIZE" 0 "$WORK/patch"
patched_program "$WORK/patch"
fresh_copy
measure "$WORK/app" "$WORK/target"
ours=$MEASURED
cmp -s -n "$SIZE" "$WORK/target" /dev/zero || { echo "fill result wrong" >&2; exit 1; }
fresh_copy
measure dd if=/dev/zero of="$WORK/target" bs=1M count="$MIB" conv=notrunc,fsync status=none
report "Fill ${MIB} MiB vs dd" "$ours" "$MEASURED" 1.2
journal_cost "Fill ${MIB} MiB (all of it destroyed)"

# 4. 1,000,000 relative 1-byte writes spread over the file, against xdelta3 rebuilding
#    the same change from its own delta (its output made durable as well). Not the same
#    work: the program edits 1,000,000 bytes in place, xdelta3 writes a whole new file
#    of the target's size; the row's name says so.
COUNT=1000000
STRIDE=$((SIZE / COUNT))
"$MAKE_PATCH" scattered "$COUNT" "$STRIDE" "$WORK/patch"
patched_program "$WORK/patch"
journal_cost "1e6 relative 1-byte writes"
fresh_copy
measure "$WORK/app" "$WORK/target"
ours=$MEASURED
mv "$WORK/target" "$WORK/new"
xdelta3 -e -f -s "$WORK/original" "$WORK/new" "$WORK/delta"
sync "$WORK/delta"
rm -f "$WORK/out"
measure sh -c "xdelta3 -d -f -s '$WORK/original' '$WORK/delta' '$WORK/out' && sync '$WORK/out'"
cmp -s "$WORK/new" "$WORK/out" || { echo "xdelta3 result differs" >&2; exit 1; }
report "1e6 writes in place vs xdelta3 new file" "$ours" "$MEASURED" 1.0
echo "(the last row compares different work: an in-place edit of 1,000,000 bytes against"
echo " xdelta3 writing a new ${MIB} MiB file from OLD and its delta, which is how it works)"

echo
echo "What the undo journal costs (benchmark build; the shipped program always journals):"
printf '%-34s %10s | %10s |\n' "case" "journal" "no journal"
printf '%s\n' "${JOURNAL_ROWS[@]}"
