#!/usr/bin/env bash
# The maker's time and patch size against other delta makers, on the same pairs in the
# same run: hdiffz -s-64 -c-lzma2 (its block mode), hdiffz -m -c-lzma2, xdelta3 -9 -S djw
# and bsdiff (where OLD and NEW together are at most BENCH_BSDIFF_MAX_MIB, default 512:
# it takes about 9 times OLD's size in memory). Each round runs every tool once on a
# pair, in turn, so that the machine's noise falls on all alike; per pair and tool it
# prints the median CPU time (perf's task clock, user and system) and wall time with
# their spread (min-max), the patch size, and each peer's ratios to ours. Ours runs as a
# shipper runs it (the replay proof included), writing the bare patch. Not a test; run
# it on demand, under nice:
#
#   nice -n 19 bench/maker_peers_bench.sh
#
# Environment: BENCH_BUILD (the build folder, default build), BENCH_PAIRS_DIR (a folder
# of real pairs NAME-old and NAME-new, such as bench/corpus_bench.sh's cache laid out so;
# default none), BENCH_SHAPES (synthetic shapes of bench/shape_pair.py, default "dense"),
# BENCH_SHAPE_MIB (their size, default 1024), BENCH_ROUNDS (default 3), BENCH_DIR (work
# folder, default a fresh one under the temporary folder, removed at the end). Peers are
# found on PATH or through HDIFFZ, XDELTA3 and BSDIFF; a peer not found is left out.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD:-$ROOT/build}
MAKER=$BUILD/selfpatch-make
ROUNDS=${BENCH_ROUNDS:-3}
WORK=${BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/maker-peers-XXXXXX")}
mkdir -p "$WORK"
[ -n "${BENCH_DIR:-}" ] || trap 'rm -rf "$WORK"' EXIT
[ -x "$MAKER" ] || { echo "no maker at $MAKER: build it first (cmake --build $BUILD)" >&2; exit 1; }
command -v perf >/dev/null || { echo "perf is needed for the CPU times" >&2; exit 1; }
HDIFFZ=${HDIFFZ:-$(command -v hdiffz || true)}
XDELTA3=${XDELTA3:-$(command -v xdelta3 || true)}
BSDIFF=${BSDIFF:-$(command -v bsdiff || true)}
BSDIFF_MAX=$(( ${BENCH_BSDIFF_MAX_MIB:-512} << 20 ))

# Tool name and command line, with OLD, NEW and OUT in place of the files.
TOOLS=("ours|$MAKER OLD NEW --patch-only -f -o OUT")
[ -z "$HDIFFZ" ] || TOOLS+=("hdiffz-s64|$HDIFFZ -s-64 -c-lzma2 -f OLD NEW OUT" "hdiffz-m|$HDIFFZ -m -c-lzma2 -f OLD NEW OUT")
[ -z "$XDELTA3" ] || TOOLS+=("xdelta3|$XDELTA3 -e -9 -S djw -f -B BUFFER -s OLD NEW OUT")
[ -z "$BSDIFF" ] || TOOLS+=("bsdiff|$BSDIFF OLD NEW OUT")

PAIRS=()
if [ -n "${BENCH_PAIRS_DIR:-}" ]; then
  for old in "$BENCH_PAIRS_DIR"/*-old; do PAIRS+=("${old%-old}"); done
fi
for shape in ${BENCH_SHAPES-dense}; do
  base=$WORK/$shape-${BENCH_SHAPE_MIB:-1024}
  [ -f "$base-new" ] || python3 "$ROOT/bench/shape_pair.py" "$shape" "$base-old" "$base-new" "${BENCH_SHAPE_MIB:-1024}"
  PAIRS+=("$base")
done

RESULTS=$WORK/results.txt
: >"$RESULTS"
for pair in "${PAIRS[@]}"; do
  old=$pair-old new=$pair-new name=$(basename "$pair")
  total=$(( $(stat -c %s "$old") + $(stat -c %s "$new") ))
  # xdelta3's source window holds all of OLD, a power of two of at least its minimum.
  buffer=$((1 << 19))
  while [ "$buffer" -lt "$(stat -c %s "$old")" ]; do buffer=$((buffer * 2)); done
  for ((round = 0; round < ROUNDS; round++)); do
    for entry in "${TOOLS[@]}"; do
      tool=${entry%%|*} line=${entry#*|}
      [ "$tool" != bsdiff ] || [ "$total" -le "$BSDIFF_MAX" ] || continue
      out=$WORK/$name.$tool
      line=${line//OLD/$old} line=${line//NEW/$new} line=${line//OUT/$out} line=${line//BUFFER/$buffer}
      start=$(date +%s%N)
      if ! perf stat -x, -e task-clock -o "$WORK/stat.txt" $line >/dev/null 2>"$WORK/err.txt"; then
        echo "$name: $tool failed: $(tail -c 300 "$WORK/err.txt")" >&2
        continue
      fi
      end=$(date +%s%N)
      cpu=$(awk -F, '/task-clock/ { print $1 / 1000 }' "$WORK/stat.txt")
      echo "$name $tool $cpu $(( (end - start) / 1000000 )) $(stat -c %s "$out")" >>"$RESULTS"
    done
  done
done

python3 - "$RESULTS" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    pair, tool, cpu, wall, size = line.split()
    rows.setdefault(pair, {}).setdefault(tool, []).append((float(cpu), float(wall) / 1000, int(size)))
print(f"{'pair':<22}{'tool':<12}{'CPU s (min-max)':>24}{'wall s (min-max)':>24}{'patch bytes':>14}"
      f"{'CPU/ours':>10}{'wall/ours':>10}{'size/ours':>10}")
sums = {}
for pair, tools in rows.items():
    ours = tools.get("ours")
    for tool, runs in tools.items():
        cpu = [r[0] for r in runs]; wall = [r[1] for r in runs]; size = runs[-1][2]
        mc, mw = statistics.median(cpu), statistics.median(wall)
        line = (f"{pair:<22}{tool:<12}{mc:>10.3f} ({min(cpu):.3f}-{max(cpu):.3f})"
                f"{mw:>10.3f} ({min(wall):.3f}-{max(wall):.3f}){size:>14,}")
        if ours:
            oc = statistics.median(r[0] for r in ours); ow = statistics.median(r[1] for r in ours)
            line += f"{mc / oc:>10.2f}{mw / ow:>10.2f}{size / ours[-1][2]:>10.3f}"
        print(line)
        s = sums.setdefault(tool, [0.0, 0.0, 0, set()])
        s[0] += mc; s[1] += mw; s[2] += size; s[3].add(pair)
print("\nsummed over the pairs each tool finished (a peer's ratio counts only its pairs):")
for tool, (cpu, wall, size, pairs) in sums.items():
    o = [sum(statistics.median(r[i] for r in rows[p]["ours"]) for p in pairs) for i in (0, 1)]
    osize = sum(rows[p]["ours"][-1][2] for p in pairs)
    print(f"  {tool:<12} CPU {cpu:9.3f} s ({cpu / o[0]:.2f}x ours)  wall {wall:9.3f} s ({wall / o[1]:.2f}x)  "
          f"patches {size:>13,} bytes ({size / osize:.3f}x)  over {len(pairs)} pairs")
EOF
