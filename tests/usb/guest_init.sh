#!/bin/busybox sh
# The USB rig guest's /init (busybox): loads the modules in the order the
# kernel's tree gave, shows the host's root read-only under a tmpfs overlay
# (the build tree, Qt, python3 and udev as they are on the host), and runs
# the scenario runner in it. Settings come as kernel arguments, which the
# kernel hands to init as variables:
#   velk_udcs=N       dummy_hcd's UDC count
#   velk_run=PATH     the runner, started with bash in the host's root
#   velk_results=DIR  where the host's writable results folder is mounted
/bin/busybox --install -s /bin
export PATH=/bin

stop() {
  echo "usb rig guest: $*"
  poweroff -f
}

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for module in $(cat /modules/order); do
  case $module in
    dummy_hcd.ko) insmod "/modules/$module" "num=${velk_udcs:-1}" ;;
    *) insmod "/modules/$module" ;;
  esac || stop "insmod $module failed"
done

root=/mnt/root
mkdir -p /mnt/host /mnt/upper $root
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /mnt/host ||
  stop "the host's root (9p) did not mount"
mount -t tmpfs -o size=512m tmpfs /mnt/upper
mkdir -p /mnt/upper/upper /mnt/upper/work
mount -t overlay -o lowerdir=/mnt/host,upperdir=/mnt/upper/upper,workdir=/mnt/upper/work overlay $root ||
  stop "the overlay over the host's root did not mount"
mount -t proc proc $root/proc
mount -t sysfs sys $root/sys
mount -t configfs configfs $root/sys/kernel/config
mount -t devtmpfs dev $root/dev
mkdir -p $root/dev/pts
mount -t devpts -o ptmxmode=0666 devpts $root/dev/pts
# The host's /run (its udevd, its sockets) is not the guest's. Its /tmp
# stays seen through the overlay: a build tree may well live there (a clone
# in a temporary folder), and what the guest writes goes to the overlay.
mount -t tmpfs tmpfs $root/run
mkdir -p "$root$velk_results"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results "$root$velk_results" ||
  stop "the results folder (9p) did not mount"
hostname velk-rig

chroot $root /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  /bin/bash "$velk_run" "$velk_results"
echo "$?" >"$root$velk_results/guest.status"
sync
stop "done"
