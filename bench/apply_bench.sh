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
#
# BENCH_CHECKS=only prints only the table of checks (below the others otherwise): the
# apply of the maker's default format against a durable out-of-place copy of the same
# result (new file, sync, rename, folder sync), for a shift of SIZE_MIB - 1 MiB by 1 MiB
# and a fill of SIZE_MIB, and a 1.0 Check of the whole file against `openssl dgst
# -sha256`; each round runs every way in turn, the program built from this tree and from
# BENCH_BASE (a revision, default the commit before the applier's forms; built apart
# in a worktree), with the base's own maker for its patch. Medians and spread (min-max)
# of BENCH_ROUNDS rounds (default 5), and each ratio taken within its round.
# BENCH_BUILD names the build folder of this tree (default build).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
source "$(dirname "$0")/journal_runs.sh"
ensure_packages "${BASE_PACKAGES[@]}" xdelta3 time
BUILD=${BENCH_BUILD:-build}
build_project "$BUILD" >/dev/null

MIB=${1:-1024}
SIZE=$((MIB * 1024 * 1024))
WORK=$(mktemp -d "${TMPDIR:-/tmp}/selfpatch-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
PROGRAM=$ROOT/$BUILD/selfpatch
BENCH_PROGRAM=$ROOT/$BUILD/selfpatch-bench
MAKE_PATCH=$ROOT/$BUILD/bench/bench_patch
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


# The table of checks (see the head of this file).
now() { date +%s%N; }
# Prints "median (min-max)" of the numbers on standard input, scaled by $1.
spread() {
  sort -g | awk -v scale="$1" '{ v[NR] = $1 * scale } END {
    printf "%.2f (%.2f-%.2f)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
checks_table() {
  local rounds=${BENCH_ROUNDS:-5}
  local base_revision=${BENCH_BASE:-$(git -C "$ROOT" log --diff-filter=A --format=%H -- engine/patch_forms.h | tail -n 1)~1}
  base=$WORK/base
  git -C "$ROOT" worktree add -f --detach "$base" "$base_revision" >/dev/null 2>&1
  trap 'git -C "$ROOT" worktree remove --force "$base" >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT
  cmake -S "$base" -B "$base/build" -DCMAKE_BUILD_TYPE=Release -DSELFPATCH_CHECKS=OFF >/dev/null
  cmake --build "$base/build" -j"$(nproc)" --target selfpatch selfpatch-make bench_patch >/dev/null
  local shift_mib=$((MIB - 1))
  head -c $((shift_mib << 20)) /dev/urandom >"$WORK/c-original"
  { head -c 1048576 "$WORK/c-original"; cat "$WORK/c-original"; } >"$WORK/c-shifted"
  head -c $((MIB << 20)) /dev/zero >"$WORK/c-zeros"
  head -c $((MIB << 20)) /dev/urandom >"$WORK/c-random"
  local who
  for who in this base; do
    local bin=$ROOT/$BUILD
    [ "$who" = base ] && bin=$base/build
    "$bin/selfpatch-make" "$WORK/c-original" "$WORK/c-shifted" -o "$WORK/shift-$who" >/dev/null
    "$bin/selfpatch-make" "$WORK/c-random" "$WORK/c-zeros" -o "$WORK/fill-$who" >/dev/null
    "$bin/bench/bench_patch" check "$WORK/c-random" "$WORK/check.patch"
    cat "$bin/selfpatch" "$WORK/check.patch" >"$WORK/check-$who" && chmod +x "$WORK/check-$who"
  done
  sync
  local r t
  : >"$WORK/t.all"
  for ((r = 0; r < rounds; r++)); do
    for case in shift fill; do
      local from=$WORK/c-original to=$WORK/c-shifted
      [ "$case" = fill ] && from=$WORK/c-random && to=$WORK/c-zeros
      for who in this base; do
        cp "$from" "$WORK/target" && sync "$WORK/target"
        t=$(now)
        "$WORK/$case-$who" "$WORK/target" >/dev/null 2>&1 || { echo "$case-$who failed" >&2; exit 1; }
        echo "$r $case-$who $(($(now) - t))" >>"$WORK/t.all"
        cmp -s "$WORK/target" "$to" || { echo "$case-$who gave a wrong result" >&2; exit 1; }
      done
      # The durable copy: the result written as a new file, synced, renamed over the
      # old one, the folder synced.
      cp "$from" "$WORK/target" && sync "$WORK/target"
      t=$(now)
      if [ "$case" = shift ]; then
        { head -c 1048576 "$WORK/target"; cat "$WORK/target"; } >"$WORK/target.new"
      else
        head -c $((MIB << 20)) /dev/zero >"$WORK/target.new"
      fi
      sync "$WORK/target.new" && mv "$WORK/target.new" "$WORK/target" && sync "$WORK"
      echo "$r $case-copy $(($(now) - t))" >>"$WORK/t.all"
    done
    for who in this base; do
      t=$(now)
      "$WORK/check-$who" "$WORK/c-random" >/dev/null 2>&1 || true  # already patched: exit 0
      echo "$r check-$who $(($(now) - t))" >>"$WORK/t.all"
    done
    t=$(now)
    openssl dgst -sha256 "$WORK/c-random" >/dev/null
    echo "$r check-openssl $(($(now) - t))" >>"$WORK/t.all"
  done
  # Each ratio within its round, then the median and spread over the rounds.
  ratio() {  # numerator denominator
    awk -v a="$1" -v b="$2" '$2 == a { n[$1] = $3 } $2 == b { d[$1] = $3 } END { for (r in n) print n[r] / d[r] }' \
      "$WORK/t.all" | spread 1
  }
  seconds() { awk -v k="$1" '$2 == k { print $3 }' "$WORK/t.all" | spread 1e-9; }
  echo
  echo "Checks: $rounds rounds, median (min-max); this tree ($BUILD) against $base_revision"
  echo "| case | this s | base s | reference s | this / reference | base / reference | target |"
  echo "|---|---|---|---|---|---|---|"
  echo "| shift ${shift_mib} MiB by 1 MiB vs durable copy | $(seconds shift-this) | $(seconds shift-base) | $(seconds shift-copy) | $(ratio shift-this shift-copy) | $(ratio shift-base shift-copy) | <= 1.3 |"
  echo "| fill ${MIB} MiB vs durable copy | $(seconds fill-this) | $(seconds fill-base) | $(seconds fill-copy) | $(ratio fill-this fill-copy) | $(ratio fill-base fill-copy) | <= 1.8 |"
  echo "| 1.0 Check of ${MIB} MiB vs openssl dgst -sha256 | $(seconds check-this) | $(seconds check-base) | $(seconds check-openssl) | $(ratio check-this check-openssl) | $(ratio check-base check-openssl) | <= 1.2 |"
}

if [ "${BENCH_CHECKS:-}" = only ]; then
  checks_table
  exit 0
fi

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

checks_table
