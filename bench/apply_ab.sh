#!/usr/bin/env bash
# Compares the time the program takes to apply a patch, journaled and made durable, as
# built from two revisions (default: the commit before HEAD, and HEAD), on real pairs
# of Debian files. Each round applies both builds' programs to a
# fresh synced copy of OLD in turns, so that the machine's slow and fast moments fall on
# both alike, and the table gives the median of each and their ratio. Not a test; run it
# on demand, under nice:
#
#   nice -n 19 bench/apply_ab.sh [BASE_REVISION [THIS_REVISION]]
#
# Environment: BENCH_DIR (work folder, default a fresh one under /tmp, removed at the
# end), BENCH_PAIRS (default "mariadb libnode qemu"), BENCH_ROUNDS (default 11).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
ensure_packages "${BASE_PACKAGES[@]}"
BASE=${1:-HEAD~1}
THIS=${2:-HEAD}
WORK=${BENCH_DIR:-$(mktemp -d /tmp/selfpatch-ab-XXXXXX)}
mkdir -p "$WORK"
[ -n "${BENCH_DIR:-}" ] || trap 'rm -rf "$WORK"' EXIT
PAIRS=${BENCH_PAIRS:-mariadb libnode qemu}
ROUNDS=${BENCH_ROUNDS:-11}

# Each revision checked out apart and built for release (no invariant checks), so that
# work in progress in the tree changes neither.
cleanup() {
  for w in base this; do git -C "$ROOT" worktree remove --force "$WORK/$w" >/dev/null 2>&1 || true; done
  [ -n "${BENCH_DIR:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
for w in base this; do
  revision=$BASE
  [ "$w" = this ] && revision=$THIS
  rm -rf "$WORK/$w"
  git -C "$ROOT" worktree add -f --detach "$WORK/$w" "$revision" >/dev/null 2>&1
  cmake -S "$WORK/$w" -B "$WORK/$w/build" -DCMAKE_BUILD_TYPE=Release -DSELFPATCH_CHECKS=OFF >/dev/null
  cmake --build "$WORK/$w/build" -j"$(nproc)" --target selfpatch selfpatch-make >/dev/null
done

fetch() {  # package version inner out
  local dir=$WORK/deb-$1-$2
  [ -s "$4" ] && return 0
  mkdir -p "$dir"
  (cd "$dir" && apt-get download -qq "$1=$2" >/dev/null 2>&1) || { echo "cannot download $1 $2" >&2; return 1; }
  dpkg-deb -x "$dir"/*.deb "$dir/x"
  cp "$dir/x/$3" "$4"
  rm -rf "$dir"
}

pair() {  # name package old new inner
  fetch "$2" "$3" "$5" "$WORK/$1.old" && fetch "$2" "$4" "$5" "$WORK/$1.new"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "| pair | base ms | this ms | this / base |"
echo "|---|---|---|---|"
for name in $PAIRS; do
  case $name in
    mariadb) pair mariadb mariadb-server-core 1:10.11.18-0+deb12u1 1:10.11.19-0+deb12u1 usr/sbin/mariadbd ;;
    libnode) pair libnode libnode108 18.20.4+dfsg-1~deb12u2 18.20.4+dfsg-1~deb12u3 usr/lib/x86_64-linux-gnu/libnode.so.108 ;;
    qemu) pair qemu qemu-system-x86 1:7.2+dfsg-7+deb12u15 1:7.2+dfsg-7+deb12u18+b3 usr/bin/qemu-system-x86_64 ;;
    *) echo "unknown pair $name" >&2; exit 1 ;;
  esac
  # One patch, made by the base's maker, appended to both programs.
  rm -f "$WORK/$name.patch"
  "$WORK/base/build/selfpatch-make" "$WORK/$name.old" "$WORK/$name.new" --patch-only -o "$WORK/$name.patch" >/dev/null
  cat "$WORK/this/build/selfpatch" "$WORK/$name.patch" >"$WORK/this-app"
  cat "$WORK/base/build/selfpatch" "$WORK/$name.patch" >"$WORK/base-app"
  chmod +x "$WORK/this-app" "$WORK/base-app"
  : >"$WORK/times.this"
  : >"$WORK/times.base"
  for ((round = 0; round < ROUNDS; round++)); do
    for app in base this; do
      program=$WORK/$app-app
      cp "$WORK/$name.old" "$WORK/target" && sync "$WORK/target"
      start=$(date +%s%N)
      "$program" "$WORK/target" >/dev/null 2>&1 || { echo "$app failed on $name" >&2; exit 1; }
      echo $((($(date +%s%N) - start) / 1000000)) >>"$WORK/times.$app"
      cmp -s "$WORK/target" "$WORK/$name.new" || { echo "$app gave a wrong result on $name" >&2; exit 1; }
    done
  done
  b=$(median <"$WORK/times.base")
  t=$(median <"$WORK/times.this")
  echo "| $name | $b | $t | $(awk -v t="$t" -v b="$b" 'BEGIN { printf "%.3f", t / b }') |"
done
