#!/usr/bin/env bash
# Power-cut test of the broker's writes: boots Debian's kernel under qemu
# with a small initramfs (busybox, the broker, the workload driver), lets the
# driver create, replace and delete files through the broker on a virtual
# disk, kills qemu at a random moment, and on the next boot of the same disk
# has the driver check that every acknowledged write is there and nothing
# else is. Then the next workload runs on, until the cuts are done.
#
#   power_test.sh --broker FILE --driver FILE --cache DIR [--work DIR]
#                 [--cuts N] [--fs "ext4 xfs btrfs"] [--seed N]
#
# --fs names file systems as the test mounts them: ext4 (noauto_da_alloc),
# ext4-da (ext4's default, which flushes a file renamed over another on its
# own), xfs, btrfs. The seed is printed; the same seed gives the same
# workloads and the same cut points (in requests and milliseconds).
#
# Needs /dev/kvm. TAVRIN_POWER_ACCEL=tcg runs it in software emulation
# instead, with the same checks, only slower. Without either it exits 77
# (skipped) and says why. TAVRIN_POWER_JOBS=N runs N file systems side by
# side; TAVRIN_POWER_BOOT_TIMEOUT bounds in seconds how long a boot may take
# to reach the workload. Prints one line per file system:
#   power <fs>: <cuts> cuts, <acked> acknowledged requests checked, <faults> faults
# and exits 1 if any check failed.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
broker= driver= cache= work= cuts=24 filesystems="ext4 xfs btrfs" seed=
while (($# > 0)); do
  case $1 in
    --broker) broker=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --cuts) cuts=$2; shift 2 ;;
    --fs) filesystems=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $broker && -n $driver && -n $cache ]] || { echo "usage: see $0" >&2; exit 2; }

skip() { echo "power: skipped: $*"; exit 77; }

accel=${TAVRIN_POWER_ACCEL:-kvm}
case $accel in
  kvm)
    [[ -c /dev/kvm && -w /dev/kvm ]] ||
      skip "no usable /dev/kvm (TAVRIN_POWER_ACCEL=tcg runs the test in software emulation)"
    cpu=host ;;
  tcg) cpu=max ;;
  *) echo "TAVRIN_POWER_ACCEL is kvm or tcg" >&2; exit 2 ;;
esac
for tool in qemu-system-x86_64 busybox dpkg-deb depmod apt-get mkfs.ext4 mkfs.xfs mkfs.btrfs; do
  command -v "$tool" >/dev/null ||
    { echo "power: $tool is missing (scripts/packages/file-broker.txt)" >&2; exit 1; }
done
# A guest that boots in software emulation on a busy machine takes its time.
boot_timeout=${TAVRIN_POWER_BOOT_TIMEOUT:-$([[ $accel == tcg ]] && echo 900 || echo 180)}

seed=${seed:-$(( $(date +%s) % 1000000 ))}
echo "power: seed $seed, $cuts cuts on each of: $filesystems ($accel)"
RANDOM=$seed

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
if [[ -z $work ]]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-power-XXXXXX")
  # Kept when a check failed, with the journals of the last cuts.
  trap 'status=$?; if ((status == 0 || status == 77)); then rm -rf "$work"; else echo "power: journals kept in $work"; fi' EXIT
fi
mkdir -p "$work"

# --- the kernel: Debian's package, unpacked into the cache -----------------
kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null |
  awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
[[ -n $kernel_package ]] || {
  echo "power: apt knows no linux-image-amd64 (run apt-get update)" >&2
  exit 1
}
kernel_root=$cache/$kernel_package
if [[ ! -e $kernel_root/.unpacked ]]; then
  rm -rf "$kernel_root" "$cache/download"
  mkdir -p "$cache/download"
  (cd "$cache/download" && apt-get download -q "$kernel_package" 2>&1 | grep -v '^W: Download is performed unsandboxed') ||
    { echo "power: cannot download $kernel_package" >&2; exit 1; }
  dpkg-deb -x "$cache"/download/"$kernel_package"_*.deb "$kernel_root" || exit 1
  rm -rf "$cache/download"
  touch "$kernel_root/.unpacked"
fi
version=${kernel_package#linux-image-}
modules=$kernel_root/lib/modules/$version
[[ -e $modules/modules.dep ]] || depmod -b "$kernel_root" "$version" || exit 1

# --- the initramfs ----------------------------------------------------------
stage=$work/initramfs
rm -rf "$stage"
mkdir -p "$stage"/{bin,proc,sys,dev,mnt,modules}
cp "$(command -v busybox)" "$stage/bin/busybox"
file "$stage/bin/busybox" 2>/dev/null | grep -q 'dynamically linked' &&
  { echo "power: busybox is not the static one (busybox-static)" >&2; exit 1; }
install -m 0755 "$here/guest-init.sh" "$stage/init"
install -m 0755 "$broker" "$stage/broker"
install -m 0755 "$driver" "$stage/driver"
# The broker's shared libraries, where its loader looks for them.
ldd "$broker" | awk '/=> \// { print $3 } /^\t\// { print $1 }' | while read -r lib; do
  mkdir -p "$stage$(dirname "$lib")"
  cp -L "$lib" "$stage$lib"
done
# The drivers for the disks and the file systems, each after what it needs.
declare -A loaded=()
order=()
add_module() {
  local name=${1//-/_} line deps dep
  line=$(awk -v want="$name" -F: '{ base = $1; sub(".*/", "", base); sub("\\.ko.*", "", base);
    gsub("-", "_", base); if (base == want) { print; exit } }' "$modules/modules.dep")
  [[ -n $line ]] || { echo "power: no module $1 in $kernel_package" >&2; exit 1; }
  [[ -n ${loaded[${line%%:*}]:-} ]] && return
  deps=${line#*:}
  for dep in $deps; do
    dep=${dep##*/}
    add_module "${dep%%.ko*}"
  done
  loaded[${line%%:*}]=1
  order+=("${line%%:*}")
}
for name in virtio_pci virtio_blk crc32c_generic libcrc32c ext4 xfs btrfs; do
  add_module "$name"
done
for path in "${order[@]}"; do
  cp "$modules/$path" "$stage/modules/"
  basename "$path" >>"$stage/modules/order"
done
(cd "$stage" && find . | busybox cpio -o -H newc 2>/dev/null) >"$work/initramfs.cpio" || exit 1
kernel=$kernel_root/boot/vmlinuz-$version

# --- one file system --------------------------------------------------------
mount_options() {
  case $1 in
    # A file renamed over another is flushed by ext4 itself unless this is
    # off; the broker must not lean on it, so the test turns it off.
    ext4) echo "noauto_da_alloc,commit=300" ;;
    ext4-da) echo "commit=300" ;;
    xfs) echo "defaults" ;;
    btrfs) echo "commit=300" ;;
  esac
}
make_fs() {
  local disk=$1 fs=$2
  rm -f "$disk"
  truncate -s 1G "$disk"
  case $fs in
    ext4 | ext4-da) mkfs.ext4 -q -F "$disk" ;;
    xfs) mkfs.xfs -q -f "$disk" ;;
    btrfs) mkfs.btrfs -q -f "$disk" >/dev/null ;;
  esac
}

# boot <fs> <cycle> <ops> <journal> <report>: starts the guest in the
# background; sets qemu_pid.
boot() {
  local fs=$1 cycle=$2 ops=$3 journal=$4 report=$5 kind=${1%-da}
  cp "$journal" "$fsdir/journal.raw"
  truncate -s %512 "$fsdir/journal.raw"
  [[ -s $fsdir/journal.raw ]] || truncate -s 512 "$fsdir/journal.raw"
  : >"$report"
  # cache=writeback: what the guest wrote reaches the host's page cache,
  # which outlives qemu's death, and what it only flushed is flushed there
  # too; what stayed in the guest's own page cache dies with it.
  qemu-system-x86_64 -nodefaults -no-reboot -display none -machine pc -accel "$accel" \
    -cpu "$cpu" -m 512 -smp 1 -kernel "$kernel" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 quiet tavrin.fs=$kind tavrin.opts=$(mount_options "$fs") tavrin.cycle=$cycle tavrin.seed=$((seed * 1000 + cycle)) tavrin.ops=$ops" \
    -drive "file=$fsdir/disk.raw,format=raw,if=virtio,cache=writeback,aio=threads" \
    -drive "file=$fsdir/journal.raw,format=raw,if=virtio,readonly=on" \
    -serial "file:$fsdir/console.log" -serial "file:$report" &
  qemu_pid=$!
}

acks() { grep -c '^ACK' "$1" 2>/dev/null; }
alive() { kill -0 "$qemu_pid" 2>/dev/null; }
# A driver that found a fault tells all of it and powers off by itself.
settle() {
  local start=$SECONDS
  while alive && ((SECONDS - start < 120)); do
    sleep 0.05
  done
}

# Waits for a line matching the pattern; false if qemu ends or time runs out.
wait_for() {
  local pattern=$1 report=$2 limit=$3 start=$SECONDS
  until grep -qE "$pattern" "$report" 2>/dev/null; do
    grep -q '^FAIL' "$report" 2>/dev/null && return 1
    alive || { grep -qE "$pattern" "$report" 2>/dev/null; return; }
    ((SECONDS - start < limit)) || return 1
    sleep 0.01
  done
}

show_failure() {
  local report=$1
  echo "power $fs: boot $cycle found a fault (seed $seed)"
  grep -E '^(FAIL|CHECK)' "$report" | sed 's/^/  /'
  grep -qE '^(FAIL|CHECK)' "$report" || tail -n 20 "$fsdir/console.log" | sed 's/^/  console: /'
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# run_fs <fs> <index>: the rounds on one file system, in a folder of its
# own; prints its summary line and fails if any check failed.
run_fs() {
  local fs=$1
  fsdir=$work/$fs
  mkdir -p "$fsdir"
  RANDOM=$((seed + $2))
  boot_ms=0 round_ms=0
  make_fs "$fsdir/disk.raw" "$fs" || exit 1
  : >"$fsdir/previous.log"
  cycle=0 done_cuts=0 checked=0 faults=0 leftovers=0 in_flight=0 last_cut=0
  # Each round boots the disk, whose first act is to check the cut before,
  # and cuts the power once the workload has run on a while.
  for ((round = 1; round <= cuts; round++)); do
    cycle=$((cycle + 1))
    report=$fsdir/report-$fs-$cycle.log
    started=$(now_ms)
    boot "$fs" "$cycle" 0 "$fsdir/previous.log" "$report"
    target=$((1 + RANDOM % 30))
    delay=$((RANDOM % 40))
    ok=1
    if ! wait_for '^RUN' "$report" "$boot_timeout"; then
      ok=0
    else
      boot_ms=$((boot_ms + $(now_ms) - started))
      start=$SECONDS
      while (($(acks "$report") < target)); do
        if grep -q '^FAIL' "$report" || ! alive || ((SECONDS - start > boot_timeout)); then
          ok=0
          break
        fi
        sleep 0.01
      done
    fi
    if ((ok)); then
      sleep "$(printf '0.%03d' "$delay")"
    else
      settle
    fi
    kill -KILL "$qemu_pid" 2>/dev/null
    wait "$qemu_pid" 2>/dev/null
    round_ms=$((round_ms + $(now_ms) - started))
    if grep -q '^CHECK ok' "$report"; then
      checked=$((checked + $(sed -nE 's/^CHECK ok .*acked=([0-9]+).*/\1/p' "$report")))
      leftovers=$((leftovers + $(sed -nE 's/^CHECK ok .*leftovers=([0-9]+).*/\1/p' "$report")))
      grep -q '^CHECK ok .*pending=none' "$report" || in_flight=$((in_flight + 1))
    fi
    if ((!ok)) || grep -q '^FAIL' "$report"; then
      show_failure "$report"
      faults=$((faults + 1))
      # The tree is beyond any journal now; the next workloads start on a
      # fresh file system.
      make_fs "$fsdir/disk.raw" "$fs" || exit 1
      : >"$fsdir/previous.log"
      last_cut=0
      continue
    fi
    done_cuts=$((done_cuts + 1))
    last_cut=1
    mv "$report" "$fsdir/previous.log"
    # The last few journals, for a look at the cuts before a fault.
    cp "$fsdir/previous.log" "$fsdir/journal-$cycle.log"
    rm -f "$fsdir/journal-$((cycle - 4)).log"
  done
  # One boot more that checks the last cut, writes on and powers off.
  if ((last_cut)); then
    cycle=$((cycle + 1))
    report=$fsdir/report-$fs-$cycle.log
    boot "$fs" "$cycle" 20 "$fsdir/previous.log" "$report"
    if wait_for '^DONE' "$report" "$boot_timeout" && grep -q '^CHECK ok' "$report"; then
      checked=$((checked + $(sed -nE 's/^CHECK ok .*acked=([0-9]+).*/\1/p' "$report")))
      grep -q '^CHECK ok .*pending=none' "$report" || in_flight=$((in_flight + 1))
      leftovers=$((leftovers + $(sed -nE 's/^CHECK ok .*leftovers=([0-9]+).*/\1/p' "$report")))
    else
      settle
      show_failure "$report"
      faults=$((faults + 1))
    fi
    kill -KILL "$qemu_pid" 2>/dev/null
    wait "$qemu_pid" 2>/dev/null
  fi
  echo "power $fs: $done_cuts cuts, $checked acknowledged requests checked, $faults faults" \
    "($in_flight cut with a request in flight, $leftovers temporary files left;" \
    "booted to the workload in $(awk -v t=$boot_ms -v n=$cuts 'BEGIN { printf "%.1f", t / n / 1000 }') s," \
    "$(awk -v t=$round_ms -v n=$cuts 'BEGIN { printf "%.1f", t / n / 1000 }') s a round)"
  ((faults == 0))
}

# TAVRIN_POWER_JOBS file systems at a time (1 unless told).
jobs=${TAVRIN_POWER_JOBS:-1}
total_status=0
index=0
pids=()
for fs in $filesystems; do
  [[ -n $(mount_options "$fs") ]] || { echo "unknown file system $fs" >&2; exit 2; }
  index=$((index + 1))
  run_fs "$fs" "$index" &
  pids+=($!)
  if ((${#pids[@]} >= jobs)); then
    wait "${pids[0]}" || total_status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do
  wait "$pid" || total_status=1
done
exit $total_status
