#!/bin/bash
# In the USB rig's guest (run by bench/usb_rig_bench.sh): the figures, into
# RESULTS/bench.log.
set -u
results=$1
build=$(cat "$results/build")
touch "$results/started"
exec >"$results/bench.log" 2>&1
velk=$build/cli/velk
sim=$build/sim/velk_sim
floor=$build/bench/velk_bench_usb_floor
work=$(mktemp -d)
gadget=/sys/kernel/config/usb_gadget/floor

host_port() {
  for _ in $(seq 400); do
    for tty in /sys/class/tty/ttyACM*; do
      [ -e "$tty" ] && [ -c "/dev/${tty##*/}" ] && { echo "/dev/${tty##*/}"; return; }
    done
    sleep 0.05
  done
}

# The floor's own gadget: the same IDs and function as velk_sim's.
mkdir -p $gadget/strings/0x409 $gadget/configs/c.1 $gadget/functions/acm.gs0
echo 0x0483 >$gadget/idVendor
echo 0x5740 >$gadget/idProduct
echo floor >$gadget/strings/0x409/product
ln -s $gadget/functions/acm.gs0 $gadget/configs/c.1/
device_tty=/dev/ttyGS$(cat $gadget/functions/acm.gs0/port_num)
ls /sys/class/udc | head -1 >$gadget/UDC
acm=$(host_port)
echo "== floor: plain POSIX over $acm <-> $device_tty"
"$floor" "$acm" "$device_tty" 12 12 1 1000 | sed 's/^/echo 12 B:    /'
for size in 32 120; do
  blocks=$((size * 1024 / 16))
  for window in 1 4 8 16 32; do
    "$floor" "$acm" "$device_tty" 28 8 "$window" "$blocks" | sed "s/^/writes ${size} KiB: /"
  done
done
echo "" >$gadget/UDC
rm $gadget/configs/c.1/acm.gs0
rmdir $gadget/configs/c.1 $gadget/functions/acm.gs0 $gadget/strings/0x409 $gadget

"$sim" --usb-gadget >"$work/sim.out" 2>&1 &
sim_pid=$!
host_port >/dev/null
port=$(host_port)
echo "== velk on $port (velk_sim --usb-gadget, 300 ms re-enumeration)"
# The last JSON line of a run, as one line of figures.
cat >"$work/figures.py" <<'PY'
import json, sys
result = json.loads(sys.stdin.read().strip().splitlines()[-1])
if sys.argv[1] == "link-test":
    for part in ("app", "bootloader"):
        p = result[part]
        print(f"echo round trip, {part}: median {p['median_ms']:.2f} ms, p90 {p['p90_ms']:.2f} ms")
else:
    print(f"flash {sys.argv[2]} KiB, window {sys.argv[3]} (began with "
          f"{result.get('write_window')}, fell back: {result.get('fell_back')}): "
          f"{result.get('outcome')}, "
          f"write {result.get('write_bytes_per_second', 0) / 1024:.1f} KiB/s, "
          f"app->app {result.get('seconds', 0):.2f} s")
PY
"$velk" --json link-test 2>/dev/null | python3 "$work/figures.py" link-test
for size in 32 120; do
  head -c $((size * 1024)) /dev/urandom >"$work/app$size.bin"
  "$velk" pack "$work/app$size.bin" -o "$work/app$size.velkf" >/dev/null
  for window in 1 4 8 16 32 auto; do
    for round in 1 2 3; do
      "$velk" --json flash --window "$window" "$work/app$size.velkf" 2>/dev/null |
        python3 "$work/figures.py" flash "$size" "$window" | sed "s/^/round $round: /"
    done
  done
done
kill "$sim_pid"
wait "$sim_pid"
rm -rf "$work"
