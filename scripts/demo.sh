#!/usr/bin/env bash
# Builds the programs, makes a patch from two sample files with selfpatch-make and
# applies it with the executable it made: once (applied), then again (already patched).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_packages "${BASE_PACKAGES[@]}"
build_project build >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Two versions of a file: the new one has a paragraph inserted, one word changed and a
# line appended.
for i in $(seq 1 200); do echo "line $i of the sample document, version one"; done >"$work/old.txt"
{
  sed -n '1,50p' "$work/old.txt"
  echo "A paragraph that only the new version has."
  sed -n '51,200p' "$work/old.txt" | sed 's/line 120 of/row 120 of/'
  echo "The end."
} >"$work/new.txt"

echo "== selfpatch-make old.txt new.txt -o update"
"$ROOT/build/selfpatch-make" "$work/old.txt" "$work/new.txt" -o "$work/update"
"$ROOT/build/selfpatch-make" inspect "$work/update"

cp "$work/old.txt" "$work/document.txt"
for run in first second; do
  echo "== update document.txt ($run run)"
  status=0
  # The program shows its outcome (完成, done) on standard error.
  "$work/update" "$work/document.txt" 2>&1 || status=$?
  echo "exit code $status"
done
if cmp -s "$work/document.txt" "$work/new.txt"; then
  echo "document.txt now equals new.txt"
else
  echo "document.txt differs from new.txt" >&2
  exit 1
fi
