#!/usr/bin/env bash
# Builds everything and runs every test: the Linux build, and the Windows program
# cross-built into build-win and tested under Wine; then the Linux suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan), and each fuzz target for
# a minute (scripts/fuzz.sh).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_packages "${BASE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"
build_project build-win -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake"
"$ROOT/tests/windows/check_executable.sh" "$ROOT/build-win/selfpatch.exe" x86_64-w64-mingw32-objdump
build_project build -DSELFPATCH_WINDOWS_BUILD="$ROOT/build-win"
cd "$ROOT/build"
ctest --output-on-failure -j"$(nproc)"

build_project build-asan -DSELFPATCH_SANITIZE=ON
cd "$ROOT/build-asan"
ctest --output-on-failure -j"$(nproc)"

"$ROOT/scripts/fuzz.sh" 60
