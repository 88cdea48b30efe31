#!/bin/busybox sh
# The guest's first process: loads the drivers, mounts the disk under test,
# runs the workload driver and powers off. The host cuts the power at some
# moment while the driver runs; only a boot that is allowed to finish gets
# to the end of this script.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

say() { echo "init: $*" >/dev/console; }
halt() {
  sync
  poweroff -f
}
# The host bounds the boot by this first line and the ones after it.
say start
# A task stuck in the kernel is shown with its stack on the console, well
# before the host gives up on the boot: the kernel prints those stacks at a
# level that "quiet" keeps off the console.
echo 7 >/proc/sys/kernel/printk
echo 30 >/proc/sys/kernel/hung_task_timeout_secs

while read -r module; do
  insmod "/modules/$module" || say "insmod $module failed"
done </modules/order

mode= fs= opts= cycle= seed= ops= from=0
for word in $(cat /proc/cmdline); do
  case $word in
    tavrin.mode=*) mode=${word#*=} ;;
    tavrin.fs=*) fs=${word#*=} ;;
    tavrin.opts=*) opts=${word#*=} ;;
    tavrin.cycle=*) cycle=${word#*=} ;;
    tavrin.seed=*) seed=${word#*=} ;;
    tavrin.ops=*) ops=${word#*=} ;;
    tavrin.from=*) from=${word#*=} ;;
  esac
done
# A probe of the accelerator: this far is far enough.
if [ "$mode" = probe ]; then
  say ready
  halt
fi

# Nothing is written back unless someone syncs it: no periodic writeback,
# no expiry, and dirty pages allowed to fill most of memory. A write that
# skips a sync then stays in memory and is lost at the cut.
echo 0 >/proc/sys/vm/dirty_writeback_centisecs
echo 360000 >/proc/sys/vm/dirty_expire_centisecs
echo 80 >/proc/sys/vm/dirty_background_ratio
echo 90 >/proc/sys/vm/dirty_ratio
[ -e /proc/sys/fs/xfs/xfssyncd_centisecs ] && echo 720000 >/proc/sys/fs/xfs/xfssyncd_centisecs

tries=0
while [ ! -b /dev/vda ] || [ ! -b /dev/vdb ]; do
  tries=$((tries + 1))
  if [ $tries -gt 300 ]; then
    say "no disks"
    halt
  fi
  sleep 0.1
done

mkdir -p /mnt
# dmsetup makes its own device nodes: there is no udev here.
export DM_DISABLE_UDEV=1
case $mode in
  record)
    # The check of the journal on vdb and the workload, every block write
    # they make logged on vdc by the log-writes target, marked by the driver.
    if [ ! -b /dev/vdc ] ||
      ! dmsetup create tlog --table "0 $(cat /sys/block/vda/size) log-writes /dev/vda /dev/vdc"; then
      say "cannot set up the log-writes device"
      halt
    fi
    if ! mount -t "$fs" -o "$opts" /dev/mapper/tlog /mnt; then
      say "cannot mount $fs with $opts"
      halt
    fi
    /driver /broker /mnt /dev/vdb /dev/ttyS1 "$cycle" "$seed" "$ops" tlog
    say "driver exit $?"
    umount /mnt
    dmsetup remove tlog
    say "recorded"
    ;;
  states)
    # vda: the disk before the workload, vdb: the workload's report, vdc:
    # the log, vdd: room for the snapshots' changes. The first state to
    # check is the host's, when it goes on past a boot that hung.
    /states /broker /dev/vdc /dev/vda /dev/vdd /dev/vdb /dev/ttyS1 "$fs" "$opts" "$seed" "$from"
    say "states exit $?"
    ;;
  *)
    if ! mount -t "$fs" -o "$opts" /dev/vda /mnt; then
      say "cannot mount $fs with $opts"
      halt
    fi
    /driver /broker /mnt /dev/vdb /dev/ttyS1 "$cycle" "$seed" "$ops"
    say "driver exit $?"
    umount /mnt
    ;;
esac
halt
