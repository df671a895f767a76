#!/usr/bin/env bash
# Builds everything and runs every test: the Windows program cross-built into build-win,
# its checks, the Linux suite (build, with the Windows program's tests under Wine), the
# Linux suite again under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan),
# and each fuzz target for a minute (scripts/fuzz.sh). Every stage runs even when an
# earlier one failed; the last line counts what passed and what failed across all of
# them, as "N passed, N failed", and the exit code is 1 when anything failed. A stage
# that cannot be built counts as one failure. Build output goes to build-logs/; it is
# shown only for a build that fails.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
ensure_packages "${BASE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" || exit 1
LOGS=$ROOT/build-logs
mkdir -p "$LOGS"
PASSED=0
FAILED=0

tally() {  # passed failed stage
  PASSED=$((PASSED + $1))
  FAILED=$((FAILED + $2))
  echo "   $3: $1 passed, $2 failed"
}

# Builds quietly into the folder given; on failure shows the end of the log.
quiet_build() {
  local dir=$1
  shift
  echo "== building $dir"
  if ! build_project "$dir" "$@" >"$LOGS/$dir.log" 2>&1; then
    tail -n 40 "$LOGS/$dir.log"
    echo "   building $dir failed (log: $LOGS/$dir.log)"
    return 1
  fi
}

# Runs the ctest suite of a build folder and counts its tests; a run that gives no
# count (ctest itself failed) counts as one failure.
run_suite() {
  local dir=$1 stage=$2 log=$LOGS/$1-ctest.log
  echo "== $stage"
  (cd "$ROOT/$dir" && ctest --output-on-failure -j"$(nproc)") >"$log" 2>&1
  local status=$? summary total failed
  summary=$(grep -E 'tests? passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    tail -n 40 "$log"
    tally 0 1 "$stage (no result from ctest)"
    return
  fi
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
  if [ "$failed" -gt 0 ] || [ "$status" -ne 0 ]; then
    grep -E '\*\*\*(Failed|Exception)|\*\*\*Timeout|Not Run' "$log" | head -n 80
    echo "   full output: $log"
    [ "$failed" -gt 0 ] || failed=1
  fi
  tally $((total - failed)) "$failed" "$stage"
}

# A script that ends with a line "N passed, N failed" of its own.
run_counted() {
  local stage=$1 log=$LOGS/$2.log
  shift 2
  echo "== $stage"
  "$@" >"$log" 2>&1
  local status=$? counts
  counts=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)
  if [ "$status" -ne 0 ]; then tail -n 60 "$log"; echo "   full output: $log"; fi
  if [ -z "$counts" ]; then
    tally 0 1 "$stage (no result)"
  else
    read -r p _ f _ <<<"$counts"
    [ "$status" -eq 0 ] || [ "$f" -gt 0 ] || f=1
    tally "$p" "$f" "$stage"
  fi
}

windows_args=(-DSELFPATCH_WINDOWS_BUILD=)  # no Wine tests without a Windows program
if quiet_build build-win -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake"; then
  run_counted "Windows program checks" windows-checks \
    "$ROOT/tests/windows/check_executable.sh" "$ROOT/build-win/selfpatch.exe" x86_64-w64-mingw32-objdump
  windows_args=(-DSELFPATCH_WINDOWS_BUILD="$ROOT/build-win")
else
  tally 0 1 "Windows build"
fi

if quiet_build build "${windows_args[@]}" -DSELFPATCH_CHECKS=ON -DSELFPATCH_WERROR=ON; then
  run_suite build "Linux suite (with the Windows program under Wine)"
else
  tally 0 1 "Linux build"
fi

if quiet_build build-asan -DSELFPATCH_SANITIZE=ON; then
  run_suite build-asan "Linux suite under ASan and UBSan"
else
  tally 0 1 "sanitizer build"
fi

run_counted "fuzzing, 60 s per target" fuzz "$ROOT/scripts/fuzz.sh" 60

echo "$PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
