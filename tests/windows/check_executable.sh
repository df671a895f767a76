#!/usr/bin/env bash
# Reads the built Windows program back: it must be a console program that imports only
# DLLs every Windows has, and carry one icon group of 16, 32 and 48 pixel images and a
# manifest that runs it with the rights of the user who starts it, and the marker that
# makes it a stub the maker takes.
#
#   check_executable.sh PROGRAM.exe OBJDUMP
set -euo pipefail
exe=$1
objdump=$2
# Each check counts once; the last line says how many passed and failed.
checks=0
failed=0
fail() {
  echo "FAILED: $*"
  failed=$((failed + 1))
}
check() {  # counts the check that follows
  checks=$((checks + 1))
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

headers=$("$objdump" -p "$exe")
check
grep -q 'Subsystem.*(Windows CUI)' <<<"$headers" || fail "not a console program"

imports=$(awk '/DLL Name:/ {print $3}' <<<"$headers")
echo "imports of $(basename "$exe"):" $imports
for dll in $imports; do
  check
  case "${dll,,}" in
    kernel32.dll | user32.dll | shell32.dll | advapi32.dll | bcrypt.dll | msvcrt.dll | api-ms-win-crt-*.dll) ;;
    *) fail "imports $dll, which is not part of Windows" ;;
  esac
done

groups=$(wrestool -l --type=group_icon "$exe" | wc -l)
check
[ "$groups" -eq 1 ] || fail "$groups icon groups, expected 1"
wrestool -x --type=group_icon "$exe" >"$work/icon.ico"
sizes=$(icotool -l "$work/icon.ico" | sed -n 's/.*--width=\([0-9]*\) --height=\([0-9]*\).*/\1x\2/p' | sort -n | xargs)
echo "icon images: $sizes"
check
[ "$sizes" = "16x16 32x32 48x48" ] || fail "icon images are '$sizes', expected '16x16 32x32 48x48'"

wrestool -x --raw --type=24 "$exe" >"$work/manifest.xml"
level=$(grep -o '<requestedExecutionLevel[^>]*>' "$work/manifest.xml" || true)
echo "manifest: $level"
check
grep -q 'level="asInvoker"' <<<"$level" || fail "the manifest does not ask for asInvoker"
check
grep -q 'uiAccess="false"' <<<"$level" || fail "the manifest does not set uiAccess to false"

# The version information, as Windows shows it in the file's properties: UTF-16 text.
wrestool -x --raw --type=16 "$exe" >"$work/version.res"
strings -el "$work/version.res" >"$work/version.txt"
echo "version information:" $(tr '\n' '|' <"$work/version.txt")
for field in FileDescription ProductName FileVersion ProductVersion LegalCopyright; do
  check
  grep -qx "$field" "$work/version.txt" || fail "no $field in the version information"
done
check
grep -qx "2\.[0-9]*\.[0-9]*" "$work/version.txt" || fail "the version information gives no version"

# The marker the maker looks for in a stub (shell/stub_marker.h), kept through stripping.
marker_header=$(dirname "$0")/../../shell/stub_marker.h
marker=$(sed -n 's/^#define SELFPATCH_STUB_MARKER_\(HEAD\|TAIL\) "\(.*\)"$/\2/p' "$marker_header" | tr -d '\n')
check
[ -n "$marker" ] && [ "$(grep -c -F -a -- "$marker" "$exe")" -ge 1 ] || fail "no selfpatch program marker ('$marker')"

[ "$failed" -eq 0 ] && echo "the program passes every check"
echo "$((checks - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
