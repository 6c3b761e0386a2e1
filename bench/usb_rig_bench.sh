#!/usr/bin/env bash
# The USB rig's figures (docs/developer/benchmarks.md): in one guest boot, the floor of
# the ttyACM<->ttyGS path (velk_bench_usb_floor: plain POSIX ping-pong), the
# tool's echo round trip (velk link-test), uploads of 32 and 120 KiB at
# windows 1, 4, 8, 16, 32 and auto beside the floor for the same number of
# blocks, and app->app. Not asserted; TCG makes every figure slower than a real PC's.
#   bench/usb_rig_bench.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build/default}" && pwd)
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
VELK_USB_RIG_RUNNER="$here/usb_rig_guest_bench.sh" \
  bash "$here/../tests/usb/run_rig.sh" "$build" "$results" bench >/dev/null
cat "$results/bench.log"
