# Sourced by the benchmarks that give what the undo journal costs.

# Runs the benchmark build `app` on `target` four ways (with the journal and without it,
# each also with nothing made durable: the journal's own work, without the device's),
# taking turns for `rounds` rounds and running the shell command `prepare` (untimed)
# before each run, so that the machine's slow and fast moments fall on all four alike.
# Sets JOURNAL_SECONDS to the fastest run of each way, in that order, and JOURNAL_PEAK,
# JOURNAL_DESTROYED and JOURNAL_STASH to what the journaled run reported. False when a
# run fails.
journal_runs() {
  local app=$1 target=$2 prepare=$3 rounds=$4 round i start elapsed err
  local ways=("SELFPATCH_BENCH_JOURNAL=on" "SELFPATCH_BENCH_JOURNAL=off"
    "SELFPATCH_BENCH_JOURNAL=on SELFPATCH_BENCH_SYNC=off" "SELFPATCH_BENCH_JOURNAL=off SELFPATCH_BENCH_SYNC=off")
  local fastest=("" "" "" "")
  err=$(mktemp)
  for ((round = 0; round < rounds; round++)); do
    for i in 0 1 2 3; do
      bash -c "$prepare"
      start=$(date +%s%N)
      # shellcheck disable=SC2086 # each way is a list of assignments
      if ! env ${ways[i]} "$app" "$target" >/dev/null 2>"$err"; then
        echo "failed: ${ways[i]} $app $target ($(tail -c 300 "$err" | tr '\n' ' '))" >&2
        rm -f "$err" "$err.journal"
        return 1
      fi
      elapsed=$(($(date +%s%N) - start))
      if [ -z "${fastest[i]}" ] || [ "$elapsed" -lt "${fastest[i]}" ]; then fastest[i]=$elapsed; fi
      [ "$i" -ne 0 ] || cp "$err" "$err.journal"
    done
  done
  JOURNAL_SECONDS=()
  for i in 0 1 2 3; do JOURNAL_SECONDS+=("$(awk -v ns="${fastest[i]}" 'BEGIN { printf "%.3f", ns / 1e9 }')"); done
  JOURNAL_PEAK=$(sed -n 's/^journal peak bytes: //p' "$err.journal")
  JOURNAL_DESTROYED=$(sed -n 's/^destroyed bytes: //p' "$err.journal")
  JOURNAL_STASH=$(sed -n 's/^stash bytes written: //p' "$err.journal")
  rm -f "$err" "$err.journal"
}
