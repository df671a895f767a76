#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_packages "${BASE_PACKAGES[@]}"
build_project build
cd "$ROOT/build"
ctest --output-on-failure -j"$(nproc)"
