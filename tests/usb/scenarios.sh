#!/bin/bash
# The USB rig's scenarios, run inside the guest (guest_init.sh starts this in
# the host's root under an overlay). Each scenario starts velk_sim on the
# kernel's gadget stack, meets it as /dev/ttyACM<n> through cdc_acm, sysfs
# and a real systemd-udevd with the package's rule, and checks what the tool
# did: exit codes, the unit's state after, the port it came back on. Each
# writes RESULTS/<name>.result: "PASS", or "FAIL: why" and its log beside.
#
#   scenarios.sh RESULTS   (RESULTS/scenarios names them, RESULTS/build the tree)
set -u

results=$1
build=$(cat "$results/build")
source_dir=$(cat "$results/source")
touch "$results/started"

velk=$build/cli/velk
sim=$build/sim/velk_sim
# shellcheck source=scripts/sim-lines.sh
source "$source_dir/../../scripts/sim-lines.sh"
export QT_QPA_PLATFORM=offscreen
export PYTHONPATH=$build/python/module
# udevadm and udevd refuse to act in a chroot without this; the guest's root
# is a chroot to them, but the kernel and its devices are the guest's own.
export SYSTEMD_IGNORE_CHROOT=1

# The units' UIDs: velk_sim --count N puts each device's number in the last
# two bytes of its UID.
UID1=320047001351333538380001
UID2=320047001351333538380002
scratch=$(mktemp -d)
firmware=$scratch/app.velkf
big_firmware=$scratch/big.velkf

fail() {
  echo "FAIL: $*" >"$reason"
  echo "FAIL: $*"
  exit 1
}

# Runs a command with its output in the scenario's log and in $out; its exit
# code in $rc.
run() {
  echo "+ $*"
  # A run that hangs fails its scenario (exit 124), not the whole guest.
  out=$(timeout -k 5 180 "$@" 2>&1)
  rc=$?
  printf '%s\n' "$out"
  echo "(exit $rc)"
}

expect_exit() {
  local want=$1
  shift
  run "$@"
  [ "$rc" = "$want" ] || fail "'$*' exited $rc, not $want: $(printf '%s' "$out" | tail -3 | tr '\n' ' ')"
}

# The value of a JSON field of the last line of $out that is a JSON object.
json_field() {
  printf '%s\n' "$out" | python3 -c '
import json, sys
key = sys.argv[1]
objects = [json.loads(l) for l in sys.stdin if l.startswith("{")]
value = objects[-1] if objects else {}
for part in key.split("."):
    value = value.get(part, "") if isinstance(value, dict) else ""
print(value)' "$1"
}

# The host's port of the unit with this USB serial number (its UID), from
# sysfs; empty while it is not enumerated.
port_of() {
  local tty usb
  for tty in /sys/class/tty/ttyACM*; do
    [ -e "$tty/device" ] || continue
    usb=$(readlink -f "$tty/device/..")
    if [ "$(cat "$usb/serial" 2>/dev/null)" = "$1" ]; then
      echo "/dev/${tty##*/}"
      return
    fi
  done
}

product_of() {
  local port
  port=$(port_of "$1")
  [ -n "$port" ] || return
  cat "$(readlink -f "/sys/class/tty/${port#/dev/}/device/..")/product"
}

# Waits until the unit is enumerated with this product string and its node
# is there; fails the scenario after `limit` seconds (default 20).
wait_product() {
  local uid=$1 want=$2 limit=${3:-20} port
  local deadline=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$deadline" ]; do
    port=$(port_of "$uid")
    if [ -n "$port" ] && [ -c "$port" ] && [ "$(product_of "$uid")" = "$want" ]; then
      return 0
    fi
    sleep 0.05
  done
  fail "unit $uid not enumerated as '$want' within $limit s (now: '$(product_of "$uid")' on '$(port_of "$uid")')"
}

# Starts velk_sim on the gadget stack with these arguments (--count 1 unless
# given) and waits for every unit's port.
sim_pids=()
start_units() {
  local count=1 arg
  for arg in "$@"; do
    case $arg in --count | --uid) count= ;; esac
  done
  if [ -n "$count" ]; then
    set -- --count 1 "$@"
  fi
  echo "+ velk_sim --usb-gadget $*"
  "$sim" --usb-gadget "$@" >>"$log_dir/sim.out" 2>&1 &
  sim_pids+=($!)
  local role=Velk\ Tank
  case " $* " in *" --role bootloader "*) role="Velk Bootloader" ;; esac
  case " $* " in *" --role unit "*) role="Velk Unit" ;; esac
  case " $* " in
    *" --uid $UID2 "*) wait_product "$UID2" "$role" ;;
    *" --count 2 "*) wait_product "$UID1" "$role" && wait_product "$UID2" "$role" ;;
    *) wait_product "$UID1" "$role" ;;
  esac
  wait_udev
}

stop_units() {
  local pid
  for pid in "${sim_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  sim_pids=()
}

udevd_pid=
start_udevd() {
  /lib/systemd/systemd-udevd >"$results/udevd.log" 2>&1 &
  udevd_pid=$!
  # Its control socket first: a ping before it exists fails at once.
  local deadline=$((SECONDS + 30))
  while [ ! -S /run/udev/control ] && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.05
  done
  udevadm control --ping --timeout=30 || echo "systemd-udevd did not answer"
  udevadm trigger --action=add
  udevadm settle --timeout=30
}

stop_udevd() {
  if [ -n "$udevd_pid" ]; then
    kill -TERM "$udevd_pid" 2>/dev/null
    wait "$udevd_pid" 2>/dev/null
    udevd_pid=
  fi
}

# Lets udev finish with what the kernel just announced (names, rules), when
# it runs.
wait_udev() {
  if [ -n "$udevd_pid" ]; then
    udevadm settle --timeout=30
  fi
}

# --- the scenarios -----------------------------------------------------------

scenario_list() {
  start_units
  expect_exit 0 "$velk" --json list
  printf '%s\n' "$out" | python3 -c '
import json, sys
ports = [p for l in sys.stdin if l.startswith("{") for p in json.loads(l)["ports"]]
acm = [p for p in ports if p["path"].startswith("/dev/ttyACM")]
assert len(acm) == 1, f"one ttyACM port expected: {acm}"
p = acm[0]
assert p["usb_ids"].lower() == "0483:5740", p
assert p["serial_number"] == sys.argv[1], p
assert p["velk"] is True, p
' "$UID1" || fail "velk list does not show the unit as a Velk device with its IDs and serial number"
}

scenario_info() {
  start_units
  expect_exit 0 "$velk" --json info
  [ "$(json_field name)" = "Velk Tank" ] || fail "info names '$(json_field name)'"
  [ "$(json_field uid)" = "$UID1" ] || fail "info gives UID '$(json_field uid)'"
}

scenario_reset() {
  start_units
  expect_exit 0 "$velk" --json reset
  wait_product "$UID1" "Velk Tank"
  # velk_sim tells each leaving and each return, naming the gadget's UDC.
  local fd
  exec {fd}<"$log_dir/sim.out"
  sim_read_line "$fd" 1 && [ "$sim_event:$sim_udc:$sim_link" = port:dummy_udc.0: ] &&
    [[ $sim_port == /dev/ttyGS* ]] ||
    fail "velk_sim's first line does not say the gadget is up: '$(head -1 "$log_dir/sim.out")'"
  exec {fd}<&-
  [ "$(sim_count port "$log_dir/sim.out")" -ge 3 ] && [ "$(sim_count gone "$log_dir/sim.out")" -ge 2 ] ||
    fail "the unit did not re-enumerate (bootloader, then application), as velk_sim tells it"
}

scenario_bootloader() {
  start_units
  expect_exit 0 "$velk" --json bootloader
  wait_product "$UID1" "Velk Bootloader"
  expect_exit 0 "$velk" --json info
  [ "$(json_field bootloader)" = True ] || fail "the unit is not in its bootloader after 'velk bootloader'"
}

scenario_app() {
  start_units --role bootloader
  expect_exit 0 "$velk" --json app
  wait_product "$UID1" "Velk Tank"
}

scenario_link_test() {
  start_units
  expect_exit 0 "$velk" --json link-test
  wait_product "$UID1" "Velk Tank"
}

scenario_flash_app() {
  start_units
  expect_exit 0 "$velk" --json flash "$firmware"
  [ "$(json_field outcome)" = verified ] || fail "flash outcome '$(json_field outcome)'"
  wait_product "$UID1" "Velk Tank"
}

scenario_flash_bootloader() {
  start_units --role bootloader
  expect_exit 0 "$velk" --json flash "$firmware"
  [ "$(json_field outcome)" = verified ] || fail "flash outcome '$(json_field outcome)'"
  wait_product "$UID1" "Velk Tank"
}

scenario_flash_window() {
  start_units
  expect_exit 0 "$velk" --json flash --window 8 "$big_firmware"
  [ "$(json_field outcome)" = verified ] || fail "flash outcome '$(json_field outcome)'"
  wait_product "$UID1" "Velk Tank"
}

scenario_window() {
  start_units
  expect_exit 0 "$build/tests/usb/usb_window_test" "$firmware"
  wait_product "$UID1" "Velk Tank"
}

scenario_python() {
  start_units
  expect_exit 0 python3 - "$firmware" "$UID1" <<'PY'
import sys
import velk
dev = velk.connect()
assert dev.name == velk.DEVICE_TANK, dev.name
result = dev.flash(sys.argv[1])
assert result.outcome == "verified", result.outcome
assert (dev.name, dev.in_bootloader) == (velk.DEVICE_TANK, False), dev.name
dev.reset()
assert dev.name == velk.DEVICE_TANK, dev.name
PY
  wait_product "$UID1" "Velk Tank"
}

# Unit 1 (ttyACM0) comes back from each restart much later than unit 2
# (ttyACM1), so the kernel hands unit 2 the number unit 1 left: the names swap
# on the way (watched from sysfs while the tool runs; a run where they did
# not has not tested this).
scenario_flash_all_swap() {
  start_units --udc dummy_udc.0 --uid "$UID1" --reenumerate-ms 2500
  start_units --udc dummy_udc.1 --uid "$UID2" --reenumerate-ms 500
  local before1 before2
  before1=$(port_of "$UID1")
  before2=$(port_of "$UID2")
  (
    while :; do
      echo "$(port_of "$UID1") $(port_of "$UID2")"
      sleep 0.02
    done
  ) >"$log_dir/names" &
  local watch=$!
  expect_exit 0 "$velk" --json flash --all "$firmware"
  kill "$watch"
  wait "$watch" 2>/dev/null
  printf '%s\n' "$out" | python3 -c '
import json, sys
done = {json.loads(l).get("uid"): json.loads(l).get("outcome") for l in sys.stdin if l.startswith("{")}
assert done.get(sys.argv[1]) == "verified" and done.get(sys.argv[2]) == "verified", done
' "$UID1" "$UID2" || fail "flash --all did not verify both units"
  wait_product "$UID1" "Velk Tank"
  wait_product "$UID2" "Velk Tank"
  echo "ports before: $before1 $before2, after: $(port_of "$UID1") $(port_of "$UID2")"
  grep -q "^$before2 \|^.* $before1\$" "$log_dir/names" ||
    fail "the units never took each other's names ($before1, $before2) during the run"
}

scenario_station_replug() {
  start_units
  local sim_pid=${sim_pids[0]}
  local record=$scratch/station.jsonl
  echo "+ velk --json station --record $record $firmware"
  "$velk" --json station --record "$record" "$firmware" >"$log_dir/station.out" 2>&1 &
  local station=$!
  wait_matches "$log_dir/station.out" '"verdict":"PASS"' 1 60
  wait_product "$UID1" "Velk Tank"
  kill -USR1 "$sim_pid"
  wait_gone "$UID1"
  # Out for longer than the station takes a restart to be (3 s): an
  # operator's unplugging, which the station answers on the return.
  sleep 4
  kill -USR2 "$sim_pid"
  wait_product "$UID1" "Velk Tank"
  # The unit put back gets its answer: a second result for its UID.
  wait_matches "$log_dir/station.out" "\"result\":\"[a-z_]+\"[^{]*\"uid\":\"$UID1\"" 2 60
  kill -INT "$station"
  wait "$station"
  local status=$?
  grep -v '"progress"' "$log_dir/station.out"
  [ "$status" = 0 ] || [ "$status" = 130 ] || fail "station exited $status"
  python3 -c '
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert lines and lines[0].get("uid") == sys.argv[2], lines
' "$record" "$UID1" || fail "the station's record has no line for the unit"
}

# --unplug-after-writes pulls the cable in the middle of the write; the unit
# is plugged back in, in its bootloader, 1.5 s later.
scenario_cable_pulled() {
  start_units --unplug-after-writes 300 --replug-ms 1500
  expect_exit 1 "$velk" flash "$firmware"
  printf '%s\n' "$out" | grep -q "write failed at 0x[0-9a-f]* ([0-9]*%)" ||
    fail "no word of where the write stopped"
  printf '%s\n' "$out" | grep -q "bootloader" || fail "no word of the state the unit is left in"
  wait_product "$UID1" "Velk Bootloader"
  expect_exit 0 "$velk" --json flash "$firmware"
  [ "$(json_field outcome)" = verified ] || fail "flash after the replug: '$(json_field outcome)'"
  wait_product "$UID1" "Velk Tank"
}

# A program left ttyACM0 open when the unit was pulled out, so the kernel
# keeps that number and the unit put back is ttyACM1; the tool must find it
# there by its USB IDs and follow it through its reset (never to ttyACM0,
# still held).
scenario_held_port() {
  start_units
  local sim_pid=${sim_pids[0]}
  [ "$(port_of "$UID1")" = /dev/ttyACM0 ] || fail "the unit is on $(port_of "$UID1"), not ttyACM0"
  exec 7<>/dev/ttyACM0
  kill -USR1 "$sim_pid"
  wait_gone "$UID1"
  kill -USR2 "$sim_pid"
  wait_product "$UID1" "Velk Tank"
  [ "$(port_of "$UID1")" = /dev/ttyACM1 ] || fail "the unit came back on $(port_of "$UID1"), not ttyACM1"
  expect_exit 0 "$velk" --json reset
  wait_product "$UID1" "Velk Tank"
  [ "$(port_of "$UID1")" != /dev/ttyACM0 ] || fail "the unit came back on the held ttyACM0"
  exec 7<&-
}

scenario_qt_serial_udev() {
  start_units
  [ -n "$(udevadm info -q property -n "$(port_of "$UID1")" | grep ID_VENDOR_ID)" ] ||
    fail "udev has no record of the port"
  expect_exit 0 "$velk" --json --adapter qt_serial info
  [ "$(json_field uid)" = "$UID1" ] || fail "qt_serial info gives UID '$(json_field uid)'"
}

scenario_qt_serial_no_udev() {
  stop_udevd
  rm -rf /run/udev
  start_units
  expect_exit 0 "$velk" --json --adapter qt_serial info
  [ "$(json_field uid)" = "$UID1" ] || fail "qt_serial info gives UID '$(json_field uid)'"
}

scenario_udev_rule() {
  start_units
  local port properties
  port=$(port_of "$UID1")
  properties=$(udevadm info -q property -n "$port")
  printf '%s\n' "$properties"
  printf '%s\n' "$properties" | grep -qx 'ID_MM_DEVICE_IGNORE=1' || fail "no ID_MM_DEVICE_IGNORE=1 on $port"
  printf '%s\n' "$properties" | grep -q '^TAGS=.*:uaccess:' || fail "no uaccess tag on $port"
  [ "$(stat -c '%a %G' "$port")" = "660 dialout" ] || fail "$port is $(stat -c '%a %G' "$port")"
  [ "$(readlink -f "/dev/velk/$UID1")" = "$port" ] || fail "/dev/velk/$UID1 does not lead to $port"
}

# The name the guides recommend stays with the unit through its resets, so
# --port with it works where the by-id name (holding the product string) does
# not.
scenario_stable_name() {
  start_units
  local name=/dev/velk/$UID1
  [ -e "$name" ] || fail "no $name"
  expect_exit 0 "$velk" --json --port "$name" reset
  wait_product "$UID1" "Velk Tank"
  wait_udev
  expect_exit 0 "$velk" --json --port "$name" flash "$firmware"
  [ "$(json_field outcome)" = verified ] || fail "flash by $name: '$(json_field outcome)'"
  wait_product "$UID1" "Velk Tank"
}

wait_gone() {
  local deadline=$((SECONDS + 20))
  while [ -n "$(port_of "$1")" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "unit $1 still enumerated after its cable was pulled"
    sleep 0.05
  done
}

# Waits until at least N lines of FILE match the pattern (grep -E).
wait_matches() {
  local file=$1 pattern=$2 want=$3 limit=$4
  local deadline=$((SECONDS + limit))
  while [ "$(grep -cE "$pattern" "$file" 2>/dev/null)" -lt "$want" ]; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      grep -v '"progress"' "$file"
      fail "no $want lines matching '$pattern' in $file within $limit s"
    fi
    sleep 0.1
  done
}

# --- the runner ---------------------------------------------------------------

mkdir -p /etc/udev/rules.d
cp "$source_dir/../../packaging/70-velk.rules" /etc/udev/rules.d/70-velk.rules
head -c 8192 /dev/urandom >"$scratch/app.bin"
head -c 32768 /dev/urandom >"$scratch/big.bin"
"$velk" pack "$scratch/app.bin" -o "$firmware" >/dev/null
"$velk" pack "$scratch/big.bin" -o "$big_firmware" >/dev/null
start_udevd

while read -r name; do
  log_dir=$scratch/$name
  mkdir -p "$log_dir"
  reason=$log_dir/reason
  started=$SECONDS
  (
    cd "$log_dir" || exit 1
    trap 'stop_units' EXIT
    "scenario_$name"
  ) >"$results/$name.log" 2>&1
  status=$?
  if [ "$status" = 0 ]; then
    echo PASS >"$results/$name.result"
  elif [ -s "$reason" ]; then
    cat "$reason" >"$results/$name.result"
  else
    echo "FAIL: the scenario stopped with status $status" >"$results/$name.result"
  fi
  echo "($((SECONDS - started)) s)" >>"$results/$name.log"
  # A scenario that stopped udevd leaves it to be started again.
  [ -n "$udevd_pid" ] && kill -0 "$udevd_pid" 2>/dev/null || start_udevd
done <"$results/scenarios"
stop_udevd
rm -rf "$scratch"
