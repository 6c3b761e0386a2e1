#!/usr/bin/env bash
# `velk flash --all` of four emulated units beside `velk flash` of one, with
# the same 120 KiB image, alternating, in one run: the wall time of the four
# as a multiple of one alone (target: at most 1.5). Also the CPU the station
# spends with no unit present.
# Usage: bench/flash_all_bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
# shellcheck source=scripts/sim-lines.sh
source "$(dirname "$0")/../scripts/sim-lines.sh"
build=${1:-build/default}
rounds=${2:-3}
velk=$build/cli/velk
sim=$build/sim/velk_sim
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((120 * 1024)) /dev/urandom >"$work/app.bin"
"$velk" pack "$work/app.bin" -o "$work/app.velkf" >/dev/null
coproc SIM { exec "$sim" --count 4 --link "$work/v"; }
pids+=("$SIM_PID")
sim_wait_ports "${SIM[0]}" 4 || { echo "velk_sim did not bring up its four units" >&2; exit 1; }
# Its later lines are not wanted: unread, they would fill the pipe.
sim_out=${SIM[0]}
exec {sim_out}<&-
ports=(--port "$work/v-1" --port "$work/v-2" --port "$work/v-3" --port "$work/v-4")

seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null 2>&1; end=$(date +%s.%N); echo "$end - $start" | bc; }
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

ones=()
alls=()
for _ in $(seq "$rounds"); do
  ones+=("$(seconds "$velk" --port "$work/v-1" flash "$work/app.velkf")")
  alls+=("$(seconds "$velk" "${ports[@]}" flash --all "$work/app.velkf")")
done
one=$(printf '%s\n' "${ones[@]}" | median)
all=$(printf '%s\n' "${alls[@]}" | median)
printf 'one unit, velk flash:        %.2f s (median of %d)\n' "$one" "$rounds"
printf 'four units, velk flash --all: %.2f s (median of %d)\n' "$all" "$rounds"
printf 'ratio: %.2fx (target: at most 1.5x)\n' "$(echo "$all / $one" | bc -l)"

# The station idle: no unit on its candidate port for 10 s.
"$velk" --port "$work/none" station "$work/app.velkf" >/dev/null 2>&1 &
station=$!
pids+=("$station")
sleep 10
ticks=$(awk '{ print $14 + $15 }' "/proc/$station/stat")
hz=$(getconf CLK_TCK)
printf 'station idle, no unit: %.2f%% of a core over 10 s\n' "$(echo "100 * $ticks / $hz / 10" | bc -l)"
