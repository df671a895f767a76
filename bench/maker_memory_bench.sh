#!/usr/bin/env bash
# The maker's memory and scratch space on inputs of every shape, against the README's
# bound of 64 MiB plus 10% of the inputs' size: OLD longer than NEW, shorter, NEW a
# prefix of OLD, a sparse pair, 0-byte files, two unrelated files, 1 GiB pairs of moved
# blocks with inserts and scattered rewrites (bench/synthetic_pair.py's, and
# bench/shape_pair.py's "moved"), swapped halves and dense small changes, and a 5 GiB
# pair. For each it prints the peak resident set (/usr/bin/time, mapped file pages
# included), the bound, their ratio with a verdict, and the most the output folder held
# meanwhile (OUT's temporary file plus the replay's scratch copy of OLD). The inputs'
# pages are dropped from the system's cache before each run: read ahead cold, they come
# back in large folios, which a touch maps whole, the case that outran the maker's page
# watch. Not a test; run it on demand, under nice:
#
#   nice -n 19 bench/maker_memory_bench.sh [SHAPE...]
#
# Needs about 16 GB of disk in the work folder for the 5 GiB pair. Environment:
# BENCH_DIR (work folder, default a fresh one under /var/tmp, removed at the end),
# BENCH_MAKER (the maker to measure, default build/selfpatch-make; the selfpatch program
# beside it is the one it appends to).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
ensure_packages "${BASE_PACKAGES[@]}" time
[ -n "${BENCH_MAKER:-}" ] || build_targets build selfpatch selfpatch-make >/dev/null

MAKER=${BENCH_MAKER:-$ROOT/build/selfpatch-make}
WORK=${BENCH_DIR:-$(mktemp -d /var/tmp/selfpatch-memory-XXXXXX)}
mkdir -p "$WORK"
[ -n "${BENCH_DIR:-}" ] || trap 'rm -rf "$WORK"' EXIT
SHAPES=${*:-longer shorter prefix sparse empty-old empty-both unrelated synthetic moved swapped dense 5gib}
OLD=$WORK/old NEW=$WORK/new OUT_DIR=$WORK/out

# Writes OLD and NEW for a shape, synced so that no run pays for writing them back.
make_pair() {
  case $1 in
    longer) head -c 1024M /dev/urandom >"$OLD"; head -c 1000M "$OLD" >"$NEW"
      printf 'xx' | dd of="$NEW" bs=1 seek=5000000 conv=notrunc status=none ;;
    shorter) head -c 1000M /dev/urandom >"$OLD"; { cat "$OLD"; head -c 24M /dev/urandom; } >"$NEW" ;;
    prefix) head -c 1024M /dev/urandom >"$OLD"; head -c 1000M "$OLD" >"$NEW" ;;
    sparse) rm -f "$OLD" "$NEW"; truncate -s 2G "$OLD"; truncate -s 2G "$NEW"
      printf 'hello' | dd of="$NEW" bs=1 seek=1000000000 conv=notrunc status=none ;;
    empty-old) : >"$OLD"; head -c 10M /dev/urandom >"$NEW" ;;
    empty-both) : >"$OLD"; : >"$NEW" ;;
    unrelated) head -c 512M /dev/urandom >"$OLD"; head -c 512M /dev/urandom >"$NEW" ;;
    synthetic) python3 "$ROOT/bench/synthetic_pair.py" "$OLD" "$NEW" ;;
    moved | swapped | dense) python3 "$ROOT/bench/shape_pair.py" "$1" "$OLD" "$NEW" 1024 ;;
    5gib) head -c 5G /dev/urandom >"$OLD"; cp "$OLD" "$NEW"
      printf 'zz' | dd of="$NEW" bs=1 seek=3000000000 conv=notrunc status=none
      head -c 1M /dev/urandom >>"$NEW" ;;
    *) echo "unknown shape $1" >&2; return 1 ;;
  esac
  sync "$OLD" "$NEW"
  # Out of the cache, as inputs the maker is the first to read since they were made.
  for file in "$OLD" "$NEW"; do dd if="$file" iflag=nocache count=0 status=none; done
}

echo "selfpatch-make memory benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
echo
printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' shape "OLD bytes" "NEW bytes" "peak RSS KiB" "bound KiB" \
  "RSS / bound" verdict "output folder peak bytes" "seconds"
printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' --- ---: ---: ---: ---: ---: --- ---: ---:
over=0
for shape in $SHAPES; do
  make_pair "$shape"
  rm -rf "$OUT_DIR" && mkdir -p "$OUT_DIR"
  old_size=$(stat -c %s "$OLD") new_size=$(stat -c %s "$NEW")
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$WORK/time" "$MAKER" "$OLD" "$NEW" -o "$OUT_DIR/out" >"$WORK/log" 2>&1 &
  maker=$!
  peak_disk=0
  while kill -0 "$maker" 2>/dev/null; do
    used=$(du -sB1 "$OUT_DIR" 2>/dev/null | cut -f1)
    [ "${used:-0}" -gt "$peak_disk" ] && peak_disk=$used
    sleep 0.2
  done
  if ! wait "$maker"; then
    echo "| $shape | $old_size | $new_size | failed: $(tail -c 200 "$WORK/log" | tr '\n' ' ') | | | | | |"
    over=$((over + 1))
    continue
  fi
  seconds=$(awk -v ns=$(($(date +%s%N) - start)) 'BEGIN { printf "%.1f", ns / 1e9 }')
  rss=$(tail -n 1 "$WORK/time")
  bound=$(((64 << 10) + (old_size + new_size) / 10240))
  verdict=within
  [ "$rss" -le "$bound" ] || { verdict=OVER; over=$((over + 1)); }
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$shape" "$old_size" "$new_size" "$rss" "$bound" \
    "$(awk -v a="$rss" -v b="$bound" 'BEGIN { printf "%.2f", a / b }')" "$verdict" "$peak_disk" "$seconds"
done
echo
echo "shapes over the bound or failed: $over"
rm -f "$OLD" "$NEW"
rm -rf "$OUT_DIR"
