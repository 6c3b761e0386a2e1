#!/usr/bin/env bash
# Boots the USB rig's guest once and runs the named scenarios in it, each
# writing RESULTS/<name>.result (PASS or FAIL and why) for its ctest test.
#
#   run_rig.sh BUILD_DIR RESULTS_DIR SCENARIO...
#
# QEMU with TCG: KVM inside this kind of VM spins at boot. VELK_USB_RIG_KVM=1
# tries KVM first and falls back to TCG when the guest does not get going.
# VELK_USB_RIG_RUNNER names another script to run in the guest instead of
# scenarios.sh, started the same way (the bench's).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run_rig.sh BUILD_DIR RESULTS_DIR SCENARIO...}" && pwd)
results=${2:?usage: run_rig.sh BUILD_DIR RESULTS_DIR SCENARIO...}
shift 2
[ $# -gt 0 ] || { echo "usb rig: no scenarios named" >&2; exit 1; }

qemu=$(command -v qemu-system-x86_64 || true)
if [ -z "$qemu" ]; then
  echo "usb rig: qemu-system-x86_64 is missing, so no guest can start and no USB scenario" \
    "runs; install qemu-system-x86 (scripts/setup.sh does)" >&2
  exit 1
fi

rm -rf "$results"
mkdir -p "$results"
results=$(cd "$results" && pwd)
guest="$build/tests/usb/guest"
runner=$(readlink -f "${VELK_USB_RIG_RUNNER:-$here/scenarios.sh}")
bash "$here/prepare_guest.sh" "$guest"

printf '%s\n' "$@" >"$results/scenarios"
echo "$build" >"$results/build"
echo "$here" >"$results/source"

# Two UDCs: the scenarios with two units use both, the others the first.
boot() {
  local accel=$1 limit=$2
  timeout --foreground -k 5 "$limit" "$qemu" -accel "$accel" -m 2048 -smp 4 \
    -nographic -no-reboot -nodefaults -serial "file:$results/console.log" \
    -kernel "$guest/vmlinuz" -initrd "$guest/initramfs.gz" \
    -append "console=ttyS0 panic=-1 loglevel=4 velk_udcs=2 velk_run=$runner velk_results=$results" \
    -fsdev "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap" \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    -fsdev "local,id=results,path=$results,security_model=none,multidevs=remap" \
    -device virtio-9p-pci,fsdev=results,mount_tag=results
}

started=$(date +%s)
status=0
if [ "${VELK_USB_RIG_KVM:-0}" = 1 ] && [ -w /dev/kvm ]; then
  boot kvm "${VELK_USB_RIG_TIMEOUT:-900}" || status=$?
  if [ ! -e "$results/started" ]; then
    echo "usb rig: the guest did not get going under KVM; TCG instead"
    rm -f "$results/console.log"
    status=0
    boot tcg "${VELK_USB_RIG_TIMEOUT:-900}" || status=$?
  fi
else
  boot tcg "${VELK_USB_RIG_TIMEOUT:-900}" || status=$?
fi
echo "usb rig: guest ran $(($(date +%s) - started)) s"
if [ "$status" -ne 0 ] || [ ! -e "$results/guest.status" ]; then
  echo "usb rig: the guest did not finish (qemu exit $status); its console:" >&2
  tail -40 "$results/console.log" >&2 || true
  exit 1
fi
for name in "$@"; do
  printf '%-20s %s\n' "$name" "$(head -1 "$results/$name.result" 2>/dev/null || echo "(no result)")"
done
