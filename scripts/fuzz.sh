#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan and UBSan) into build-fuzz and runs each
# for the given number of seconds (default 60), starting from its seed corpus. Every
# target runs even when an earlier one found a fault; a finding's input is left in
# build-fuzz/findings. The last line counts the targets: "N passed, N failed".
set -euo pipefail
source "$(dirname "$0")/lib.sh"
seconds=${1:-60}
ensure_packages "${BASE_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
build_project build-fuzz -DSELFPATCH_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

# The applier's fuzzer writes scratch files on every run: memory is faster than a disk.
scratch=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=/dev/shm; fi
out="$ROOT/build-fuzz"
mkdir -p "$out/findings"
passed=0
failed=0
# Each target NAME has fuzz/NAME_fuzzer and fuzz/write_NAME_seeds.
for name in apply inspect journal; do
  # The corpus and the target's scratch files, removed whatever the outcome.
  work=$(mktemp -d "$scratch/${name}-fuzz-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  corpus="$work/corpus"
  mkdir "$corpus"
  "$out/fuzz/write_${name}_seeds" "$corpus"
  echo "Fuzzing ${name} for ${seconds} s"
  # One input takes well under a second; one that takes two minutes, even on a busy
  # machine, hangs and counts as a finding.
  if ! TMPDIR="$work" nice -n 19 "$out/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=120 \
      -print_final_stats=1 -artifact_prefix="$out/findings/" "$corpus" >"$out/${name}_fuzz.log" 2>&1; then
    tail -n 60 "$out/${name}_fuzz.log"
    echo "The ${name} fuzzer found a fault; the input is in $out/findings" >&2
    failed=$((failed + 1))
  else
    grep -E '^#[0-9]+.*cov: ' "$out/${name}_fuzz.log" | tail -n 1 || true  # a summary only; the exit code judged the run
    grep -E '^Done ' "$out/${name}_fuzz.log" || true
    passed=$((passed + 1))
  fi
  rm -rf "$work"
  trap - EXIT
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
