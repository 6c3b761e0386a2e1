#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent:
# installs only what is missing. As root it runs apt-get, otherwise it uses
# sudo where there is one, and else prints the command to run.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-serialport-dev
  qtbase5-dev libqt5serialport5-dev
  libserialport-dev libspdlog-dev libfmt-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format clang-tidy clang libclang-rt-dev xvfb xauth
  # the Debian package and its checks (scripts/check-package.sh)
  dpkg-dev file lintian desktop-file-utils man-db groff-base bash-completion xdotool
  # the Python module and its tests
  pybind11-dev python3-dev python3-pytest
  # the published JSON schemas, which the tests hold real output to
  python3-jsonschema
  # the USB rig (tests/usb): the guest, its initramfs and a real udevd
  qemu-system-x86 busybox-static udev kmod cpio
  # signed releases: Ed25519 and scrypt, and the signer the interop tests run
  libsodium-dev minisign
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all build packages present"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "setup: missing packages: ${missing[*]}"
    echo "setup: run as root: apt-get update && apt-get install -y ${missing[*]}"
    exit 1
  fi
fi

echo "setup: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
