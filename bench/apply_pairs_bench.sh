#!/usr/bin/env bash
# The apply over real pairs: time and CPU of the program (journaled, durable, in place on
# a fresh synced copy of OLD) against hpatchz, zstd -d --patch-from and bspatch (each
# writing NEW from OLD and its own patch, its output synced), and against the program of
# a base build, all in the same rounds, in turns. Each pair is NAME-old and NAME-new in
# the folder given: bench/corpus_bench.sh's cache of Debian files holds such pairs, and so
# can any two versions of a library on the machine. Not a test; run it on demand:
#
#   bench/apply_pairs_bench.sh PAIRS_DIR
#
# Environment: BENCH_BUILD (this tree's build folder, default build), BENCH_BASE_BUILD
# (a build folder of another revision; its maker's patch), BENCH_ROUNDS (default 5),
# HPATCHZ, HDIFFZ, ZSTD, BSDIFF, BSPATCH (the peers, default found on PATH). hdiffz
# makes its patch with its default settings, which hpatchz applies fastest.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
ensure_packages "${BASE_PACKAGES[@]}" bsdiff zstd linux-perf
PAIRS=${1:?usage: bench/apply_pairs_bench.sh PAIRS_DIR}
BUILD=${BENCH_BUILD:-build}
BASE_BUILD=${BENCH_BASE_BUILD:-}
ROUNDS=${BENCH_ROUNDS:-5}
HPATCHZ=${HPATCHZ:-hpatchz} HDIFFZ=${HDIFFZ:-hdiffz} ZSTD=${ZSTD:-zstd} BSDIFF=${BSDIFF:-bsdiff} BSPATCH=${BSPATCH:-bspatch}
build_targets "$BUILD" selfpatch selfpatch-make >/dev/null
WORK=$(mktemp -d "${TMPDIR:-/tmp}/selfpatch-pairs-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

WAYS=(ours hpatchz zstd bspatch)
[ -n "$BASE_BUILD" ] && WAYS+=(base)

# Runs the command given, appending "way wall cpu" (seconds) to $WORK/t: the wall time
# by the clock, the CPU time of the command and its children by perf's task clock (the
# 10 ms steps of the time command are too coarse for the small pairs).
timed() {
  local way=$1 start
  shift
  start=$(date +%s%N)
  perf stat -x, -e task-clock -o "$WORK/cpu" "$@" >/dev/null 2>&1 || { echo "$way failed" >&2; exit 1; }
  local wall=$(($(date +%s%N) - start))
  awk -F, -v w="$way" -v wall="$wall" '$3 == "task-clock" { printf "%s %.4f %.4f\n", w, wall / 1e9, $1 / 1000 }' "$WORK/cpu" >>"$WORK/t"
}

# "median" of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'; }

echo "| pair | MiB | ours s (CPU) | hpatchz s (CPU) | zstd s (CPU) | bspatch s (CPU) | base s (CPU) | ours / hpatchz | CPU / hpatchz | ours / zstd | ours / bspatch | ours / base |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
: >"$WORK/rows"
for old in "$PAIRS"/*-old; do
  name=$(basename "$old" -old)
  new=$PAIRS/$name-new
  [ -f "$new" ] || continue
  "$ROOT/$BUILD/selfpatch-make" "$old" "$new" -f -o "$WORK/ours" >/dev/null
  [ -n "$BASE_BUILD" ] && "$BASE_BUILD/selfpatch-make" "$old" "$new" -f -o "$WORK/base" >/dev/null
  "$HDIFFZ" -f "$old" "$new" "$WORK/hdiff" >/dev/null
  "$ZSTD" -q -f -19 --long=31 --patch-from="$old" "$new" -o "$WORK/zstd.patch" 2>/dev/null
  "$BSDIFF" "$old" "$new" "$WORK/bsdiff.patch"
  sync
  : >"$WORK/t"
  for ((r = 0; r < ROUNDS; r++)); do
    for way in "${WAYS[@]}"; do
      rm -f "$WORK/out" "$WORK/target"
      case $way in
        ours | base)
          cp "$old" "$WORK/target" && sync "$WORK/target"
          timed "$way" "$WORK/$way" "$WORK/target"
          cmp -s "$WORK/target" "$new" || { echo "$way: wrong result on $name" >&2; exit 1; } ;;
        hpatchz) timed "$way" sh -c "'$HPATCHZ' -f '$old' '$WORK/hdiff' '$WORK/out' && sync '$WORK/out'" ;;
        zstd) timed "$way" sh -c "'$ZSTD' -q -f -d --long=31 --patch-from='$old' '$WORK/zstd.patch' -o '$WORK/out' && sync '$WORK/out'" ;;
        bspatch) timed "$way" sh -c "'$BSPATCH' '$old' '$WORK/out' '$WORK/bsdiff.patch' && sync '$WORK/out'" ;;
      esac
      [ "$way" = ours ] || [ "$way" = base ] || cmp -s "$WORK/out" "$new" || { echo "$way: wrong result on $name" >&2; exit 1; }
    done
  done
  declare -A wall cpu
  for way in "${WAYS[@]}"; do
    wall[$way]=$(awk -v w="$way" '$1 == w { print $2 }' "$WORK/t" | median)
    cpu[$way]=$(awk -v w="$way" '$1 == w { print $3 }' "$WORK/t" | median)
  done
  [ -n "$BASE_BUILD" ] || { wall[base]=0; cpu[base]=0; }
  echo "$name ${wall[ours]} ${cpu[ours]} ${wall[hpatchz]} ${cpu[hpatchz]} ${wall[zstd]} ${wall[bspatch]} ${wall[base]} ${cpu[base]}" >>"$WORK/rows"
  awk -v n="$name" -v mib="$(stat -L -c %s "$new")" -v o="${wall[ours]}" -v oc="${cpu[ours]}" -v h="${wall[hpatchz]}" \
    -v hc="${cpu[hpatchz]}" -v z="${wall[zstd]}" -v zc="${cpu[zstd]}" -v b="${wall[bspatch]}" -v bc="${cpu[bspatch]}" \
    -v a="${wall[base]}" -v ac="${cpu[base]}" 'function q(x, y) { return y > 0 ? sprintf("%.2f", x / y) : "-" } BEGIN {
    printf "| %s | %.1f | %.3f (%.3f) | %.3f (%.3f) | %.3f (%.3f) | %.3f (%.3f) | %.3f (%.3f) | %s | %s | %s | %s | %s |\n",
      n, mib / 1048576, o, oc, h, hc, z, zc, b, bc, a, ac, q(o, h), q(oc, hc), q(o, z), q(o, b), q(o, a) }'
done
# Over the pairs: the median of the per-pair ratios, and the ratio of the sums.
awk '{ n++; r[n] = $2 / $4; c[n] = $3 / $5; z[n] = $2 / $6; o += $2; oc += $3; h += $4; hc += $5; zs += $6; bs += $7; a += $8 }
  function med(v, k, i, j, t) { for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return v[int((k + 1) / 2)] }
  END {
    printf "\nover %d pairs: ours / hpatchz median %.2f, summed %.2f; CPU median %.2f, summed %.2f; ours / zstd median %.2f, summed %.2f; ours / bspatch summed %.2f%s\n",
      n, med(r, n), o / h, med(c, n), oc / hc, med(z, n), o / zs, o / bs, (a > 0 ? sprintf("; ours / base summed %.2f", o / a) : "")
  }' "$WORK/rows"
