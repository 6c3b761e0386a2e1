#!/usr/bin/env bash
# Prepares the USB rig's guest from Debian's packages by name: the kernel
# that linux-image-amd64 depends on (downloaded once into the cache folder),
# and an initramfs of busybox-static that loads the kernel's USB host and
# gadget stacks and the 9p/overlay file systems, in the dependency order the
# kernel's own module tree gives (it changes between kernel builds).
#
#   prepare_guest.sh OUT_DIR
#
# Writes OUT_DIR/vmlinuz and OUT_DIR/initramfs.gz; does nothing when they are
# newer than this script and guest_init.sh. The cache folder is
# $VELK_USB_RIG_CACHE, else ~/.cache/velk-usb-rig.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: prepare_guest.sh OUT_DIR}
cache=${VELK_USB_RIG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velk-usb-rig}
mkdir -p "$out" "$cache"

fail() {
  echo "usb rig: $*" >&2
  exit 1
}

if [ -s "$out/vmlinuz" ] && [ -s "$out/initramfs.gz" ] &&
  [ "$out/initramfs.gz" -nt "$0" ] && [ "$out/initramfs.gz" -nt "$here/guest_init.sh" ]; then
  exit 0
fi

for tool in busybox depmod modprobe cpio apt-cache apt-get dpkg-deb; do
  command -v "$tool" >/dev/null ||
    fail "'$tool' is missing; scripts/setup.sh installs what the rig needs (busybox-static, kmod, cpio)"
done
busybox_bin=$(command -v busybox)
file -L "$busybox_bin" 2>/dev/null | grep -q 'statically linked' ||
  fail "$busybox_bin is not statically linked; install busybox-static"

# The kernel package linux-image-amd64 depends on now.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -1
}
package=$(kernel_package)
if [ -z "$package" ] && [ "$(id -u)" -eq 0 ]; then
  apt-get update -qq >/dev/null 2>&1 || true
  package=$(kernel_package)
fi
[ -n "$package" ] ||
  fail "apt-cache knows no linux-image-amd64 (run apt-get update); the guest's kernel comes from it"
deb=$(find "$cache" -maxdepth 1 -name "${package}_*.deb" | sort | tail -1)
if [ -z "$deb" ]; then
  echo "usb rig: downloading $package into $cache"
  (cd "$cache" && apt-get download "$package" >/dev/null) ||
    fail "apt-get download $package failed (is a Debian mirror reachable? apt-get update?)"
  deb=$(find "$cache" -maxdepth 1 -name "${package}_*.deb" | sort | tail -1)
fi
[ -n "$deb" ] || fail "no $package deb in $cache after the download"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/kernel"
version=${package#linux-image-}
[ -d "$work/kernel/lib/modules/$version" ] || fail "$deb holds no modules for $version"
depmod -b "$work/kernel" "$version"

# What the rig needs, each with what it depends on before it; a module
# already loaded for an earlier one is loaded once.
modules=(virtio_pci 9pnet_virtio 9p overlay configfs libcomposite usb_f_acm dummy_hcd cdc_acm)
root="$work/initramfs"
mkdir -p "$root"/{bin,dev,proc,sys,mnt,modules}
: >"$work/order"
for module in "${modules[@]}"; do
  modprobe -d "$work/kernel" -S "$version" --show-depends "$module" >"$work/deps" ||
    fail "modprobe --show-depends $module failed against $package"
  while read -r verb path _; do
    [ "$verb" = insmod ] || continue # builtin ones need nothing
    name=$(basename "$path")
    grep -qxF "$name" "$work/order" && continue
    cp "$path" "$root/modules/$name"
    echo "$name" >>"$work/order"
  done <"$work/deps"
done
cp "$work/order" "$root/modules/order"
cp "$busybox_bin" "$root/bin/busybox"
cp "$here/guest_init.sh" "$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$out/initramfs.gz.new"
cp "$work/kernel/boot/vmlinuz-$version" "$out/vmlinuz"
mv "$out/initramfs.gz.new" "$out/initramfs.gz"
echo "usb rig: guest ready ($package; modules: $(tr '\n' ' ' <"$work/order"))"
