#!/usr/bin/env bash
# How the maker's time grows on repetitive inputs: a run of one value (period 1, as the
# padding of disk and flash images), a short pattern repeated (period 7) and a repeated
# 4 KiB block, each with one byte inserted, one deleted or five changed
# (bench/repetitive_pair.py), at 1, 4 and 16 MiB. For every shape it prints the maker's
# time at each size, the patch's size at the largest and the ratio of the 16 MiB time
# to the 1 MiB one: linear time gives about 16, quadratic 256. A shape passes when each
# of its runs stays within the budget of seconds per MiB below and its ratio within the
# ratio budget; the last line is the verdict. Each run is the maker as a shipper runs it
# (2.0 format, with its replay proof), making only the patch. Not a test; run it on
# demand, on an otherwise quiet machine:
#
#   nice -n 19 bench/repetitive_bench.sh
#
# Environment: BENCH_DIR (work folder, default a fresh one under /tmp, removed at the
# end), BENCH_MAKER (the maker to measure; default the one built in build-bench),
# BENCH_SIZES_MIB (default "1 4 16"; the ratio is of the last to the first),
# BENCH_TIMEOUT (seconds a single run may take before it counts as failed, default 600).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

# The budgets. Ordinary data of 16 MiB takes the maker a few seconds; a repetitive pair
# should not take longer than that, and its time should grow about as its size does:
# twice the linear ratio, far below the quadratic one.
SECONDS_PER_MIB=0.5
RATIO_BUDGET=32

if [ -z "${BENCH_MAKER:-}" ]; then
  ensure_packages "${BASE_PACKAGES[@]}" python3
  build_targets build-bench selfpatch-make >/dev/null
  BENCH_MAKER=$ROOT/build-bench/selfpatch-make
fi
WORK=${BENCH_DIR:-$(mktemp -d /tmp/selfpatch-repetitive-XXXXXX)}
mkdir -p "$WORK"
[ -n "${BENCH_DIR:-}" ] || trap 'rm -rf "$WORK"' EXIT
SIZES=(${BENCH_SIZES_MIB:-1 4 16})
TIMEOUT=${BENCH_TIMEOUT:-600}

now() { date +%s.%N; }

printf '%-18s' "shape"
for mib in "${SIZES[@]}"; do printf '%10s' "${mib} MiB s"; done
printf '%12s %8s  %s\n' "patch bytes" "ratio" "verdict"
failed=0
for period in 1 7 4096; do
  for edit in insert delete change; do
    shape="period $period $edit"
    printf '%-18s' "$shape"
    first="" last="" ran="" patch="-" verdict="ok"
    for mib in "${SIZES[@]}"; do
      old=$WORK/old new=$WORK/new out=$WORK/patch
      python3 "$ROOT/bench/repetitive_pair.py" "$old" "$new" $((mib << 20)) "$period" "$edit"
      rm -f "$out"
      start=$(now)
      if timeout "$TIMEOUT" "$BENCH_MAKER" "$old" "$new" -o "$out" --patch-only >/dev/null 2>"$WORK/err"; then
        took=$(echo "$(now) - $start" | bc -l)
        patch=$(stat -c %s "$out")
      else
        took=$(echo "$(now) - $start" | bc -l)
        verdict="FAILED (maker ended badly or ran past ${TIMEOUT} s at $mib MiB: $(head -n 1 "$WORK/err"))"
      fi
      printf '%10.2f' "$took"
      [ -n "$first" ] || first=$took
      last=$took
      if [ "$verdict" = ok ] && [ "$(echo "$took > $SECONDS_PER_MIB * $mib" | bc -l)" = 1 ]; then
        verdict="OVER BUDGET ($SECONDS_PER_MIB s per MiB at $mib MiB)"
      fi
      # A run that failed leaves no time for the larger sizes worth waiting for.
      case $verdict in FAILED*) break ;; esac
      ran=$mib
    done
    ratio=-
    if [ "$ran" = "${SIZES[-1]}" ]; then
      # A time too short to measure counts as 0.05 s, so that the ratio means something.
      ratio=$(printf '%.1f' "$(echo "$last / ($first + 0.05 * ($first < 0.05))" | bc -l)")
      if [ "$verdict" = ok ] && [ "$(echo "$ratio > $RATIO_BUDGET" | bc -l)" = 1 ]; then
        verdict="NOT LINEAR (ratio over $RATIO_BUDGET)"
      fi
    fi
    printf '%12s %8s  %s\n' "$patch" "$ratio" "$verdict"
    [ "$verdict" = ok ] || failed=$((failed + 1))
  done
done
if [ "$failed" -eq 0 ]; then
  echo "VERDICT: PASS: every shape within $SECONDS_PER_MIB s per MiB and a ratio of $RATIO_BUDGET"
else
  echo "VERDICT: FAIL: $failed of 9 shapes over budget"
  exit 1
fi
