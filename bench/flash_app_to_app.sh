#!/usr/bin/env bash
# `velk flash` from the application back to the application on one emulated
# unit (300 ms re-enumeration, no bus model), against its floor: the write
# itself (the wire) plus the device's own restarts. What is left above the
# floor is what the tool waits for on top of the device.
# Usage: bench/flash_app_to_app.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
# shellcheck source=scripts/sim-lines.sh
source "$(dirname "$0")/../scripts/sim-lines.sh"
build=${1:-build/default}
rounds=${2:-5}
velk=$build/cli/velk
sim=$build/sim/velk_sim
reenumerate_ms=300
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((120 * 1024)) /dev/urandom >"$work/app.bin"
"$velk" pack "$work/app.bin" -o "$work/app.velkf" >/dev/null
coproc SIM { exec "$sim" --role tank --reenumerate-ms "$reenumerate_ms" --link "$work/v" --trace "$work/trace"; }
# shellcheck disable=SC2153  # SIM_PID comes from coproc
sim_pid=$SIM_PID
sim_wait_ports "${SIM[0]}" 1 || { echo "velk_sim did not come up" >&2; exit 1; }
# Its later lines are not wanted: unread, they would fill the pipe.
sim_out=${SIM[0]}
exec {sim_out}<&-

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
field() { sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p"; }

totals=()
writes=()
for _ in $(seq "$rounds"); do
  out=$("$velk" --json --port "$work/v" flash "$work/app.velkf" 2>/dev/null)
  seconds=$(echo "$out" | field seconds)
  rate=$(echo "$out" | field write_bytes_per_second)
  totals+=("$seconds")
  writes+=("$(echo "122880 / $rate" | bc -l)")
done
# The restarts one upload makes: the reset into the bootloader, the reset
# out of it, and each bootloader sent on (command 5 is the reset, 201 the
# start of the application), counted in the emulator's trace.
restarts=$(( $(grep -cE ' req (5|201) ' "$work/trace" || true) / rounds ))
total=$(printf '%s\n' "${totals[@]}" | median)
write=$(printf '%s\n' "${writes[@]}" | median)
floor=$(echo "$write + $restarts * $reenumerate_ms / 1000" | bc -l)
printf 'velk flash app->app, 120 KiB: %.2f s (median of %d)\n' "$total" "$rounds"
printf 'wire (the write):            %.2f s\n' "$write"
printf 'restarts of the device:      %d x %d ms\n' "$restarts" "$reenumerate_ms"
printf 'floor (wire + restarts):     %.2f s; above it: %.2f s\n' "$floor" "$(echo "$total - $floor" | bc -l)"
