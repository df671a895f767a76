#!/usr/bin/env bash
# Builds the programs, makes a patch from two sample files with selfpatch-make and
# applies it with the executable it made: once (applied), then again (already patched).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_packages "${BASE_PACKAGES[@]}"
# Only the two programs the demo runs; the tests are built by scripts/test.sh.
echo "== building selfpatch and selfpatch-make in build/"
build_targets build selfpatch selfpatch-make

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Two versions of a document: the GNU GPL as every Debian system has it (base-files),
# and an edition with a paragraph inserted, two sections swapped and a word changed.
cp /usr/share/common-licenses/GPL-3 "$work/old.txt"
{
  sed -n '1,100p' "$work/old.txt"
  echo "A paragraph that only the new edition has."
  sed -n '301,400p' "$work/old.txt"
  sed -n '101,300p' "$work/old.txt"
  sed -n '401,$p' "$work/old.txt" | sed '0,/software/s//programs/'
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
