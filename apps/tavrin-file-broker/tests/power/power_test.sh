#!/usr/bin/env bash
# Power-cut test of the broker's writes: boots Debian's kernel under qemu
# with a small initramfs (busybox, the broker, the workload driver), lets the
# driver create, replace and delete files through the broker on a virtual
# disk, kills qemu at a random moment, and on the next boot of the same disk
# has the driver check that every acknowledged write is there and nothing
# else is. Then the next workload runs on, until the cuts are done.
#
#   power_test.sh --broker FILE --driver FILE --cache DIR [--work DIR]
#                 [--cuts N] [--fs "ext4 xfs btrfs"] [--seed N] [--budget S]
#
# --fs names file systems as the test mounts them: ext4 (noauto_da_alloc),
# ext4-da (ext4's default, which flushes a file renamed over another on its
# own), xfs, btrfs. The seed is printed; the same seed gives the same
# workloads and the same cut points (in requests and milliseconds).
#
# The kernel is the one kernel.pin names. Before the cuts, a probe boot
# with KVM decides between KVM and software emulation and says which and
# why (TAVRIN_POWER_ACCEL=kvm or =tcg takes one without asking).
# TAVRIN_POWER_JOBS=N runs N file systems side by side, each file system's
# output printed whole once it is done, in the order of --fs.
#
# Every wait is bounded: a boot has TAVRIN_POWER_FIRST_LINE seconds to print
# its first line and TAVRIN_POWER_BOOT_TIMEOUT to reach the workload, and
# the whole run has --budget seconds (default 840); a boot that hangs is
# reported as a fault, and a run out of budget stops and fails. Prints one
# line per file system:
#   power <fs>: <cuts> cuts, <acked> acknowledged requests checked, <faults> faults
# and exits 1 if any check failed. A failed run keeps its folder with the
# report of every boot.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=guest-lib.sh
source "$here/guest-lib.sh"
broker= driver= cache= work= cuts=24 filesystems="ext4 xfs btrfs" seed= budget=840
while (($# > 0)); do
  case $1 in
    --broker) broker=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --cuts) cuts=$2; shift 2 ;;
    --fs) filesystems=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --budget) budget=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $broker && -n $driver && -n $cache && $cuts =~ ^[0-9]+$ && $budget =~ ^[0-9]+$ ]] ||
  { echo "usage: see $0" >&2; exit 2; }
start_budget "$budget"

for tool in qemu-system-x86_64 busybox dpkg-deb depmod apt-get mkfs.ext4 mkfs.xfs mkfs.btrfs; do
  command -v "$tool" >/dev/null ||
    { echo "power: $tool is missing (scripts/packages/file-broker.txt)" >&2; exit 1; }
done

seed=${seed:-$(( $(date +%s) % 1000000 ))}
RANDOM=$seed

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
take_work "$work" power

fetch_kernel "$cache" "$here/kernel.pin" || exit 1
guest_programs=("$broker:/broker" "$driver:/driver")
build_initramfs "$work/initramfs" "$work/initramfs.cpio" "$here/guest-init.sh" \
  virtio_pci virtio_blk crc32c_generic libcrc32c ext4 xfs btrfs || exit 1
choose_accel "$work" "$work/initramfs.cpio" || exit 1

# A guest that boots in software emulation on a busy machine takes its time.
if [[ $accel == tcg ]]; then
  first_line=${TAVRIN_POWER_FIRST_LINE:-60} boot_timeout=${TAVRIN_POWER_BOOT_TIMEOUT:-240}
else
  first_line=${TAVRIN_POWER_FIRST_LINE:-30} boot_timeout=${TAVRIN_POWER_BOOT_TIMEOUT:-120}
fi
echo "power: seed $seed, $cuts cuts on each of: $filesystems ($accel, budget $budget s)"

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
  : >"$fsdir/console.log"
  # cache=writeback: what the guest wrote reaches the host's page cache,
  # which outlives qemu's death, and what it only flushed is flushed there
  # too; what stayed in the guest's own page cache dies with it. Without
  # event_idx, as in the crash-state test: with it this qemu now and then
  # leaves the guest unwoken for requests it completed.
  qemu-system-x86_64 -nodefaults -no-reboot -display none -machine pc -accel "$accel" \
    -cpu "$cpu" -m 512 -smp 1 -global virtio-blk-pci.event_idx=off \
    -kernel "$kernel" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 quiet tavrin.fs=$kind tavrin.opts=$(mount_options "$fs") tavrin.cycle=$cycle tavrin.seed=$((seed * 1000 + cycle)) tavrin.ops=$ops" \
    -drive "file=$fsdir/disk.raw,format=raw,if=virtio,cache=writeback,aio=threads" \
    -drive "file=$fsdir/journal.raw,format=raw,if=virtio,readonly=on" \
    -serial "file:$fsdir/console.log" -serial "file:$report" &
  qemu_pid=$!
}

acks() { grep -c '^ACK' "$1" 2>/dev/null; }
alive() { kill -0 "$qemu_pid" 2>/dev/null; }
stop_guest() {
  kill -KILL "$qemu_pid" 2>/dev/null
  wait "$qemu_pid" 2>/dev/null
}
# A driver that found a fault tells all of it and powers off by itself.
settle() {
  local limit
  limit=$(bounded 120)
  local start=$EPOCHSECONDS
  while alive && ((EPOCHSECONDS - start < limit)); do
    sleep 0.05
  done
}

# Why the last wait gave up: hung (with what) or budget, or empty.
gave_up=
# Waits for a line matching the pattern in the report, within the limit and
# the budget; false if qemu ends first, the driver fails or time runs out.
# Before anything else the console must show a first line within its own
# bound: a kernel that never runs is told apart from a slow workload.
wait_for() {
  local pattern=$1 report=$2 limit start=$EPOCHSECONDS
  limit=$(bounded "$3")
  gave_up=
  until grep -qE "$pattern" "$report" 2>/dev/null; do
    grep -q '^FAIL' "$report" 2>/dev/null && return 1
    alive || { grep -qE "$pattern" "$report" 2>/dev/null; return; }
    if [[ ! -s $fsdir/console.log ]] && ((EPOCHSECONDS - start >= first_line)); then
      gave_up="hung: no line on the console after $first_line s"
      return 1
    fi
    if ((EPOCHSECONDS - start >= limit)); then
      if ((limit < $3)); then
        gave_up="budget"
      else
        gave_up="hung: no \"$pattern\" from the guest after $limit s"
      fi
      return 1
    fi
    sleep 0.01
  done
}

show_failure() {
  local report=$1
  echo "power $fs: boot $cycle found a fault (seed $seed)"
  [[ -n $gave_up && $gave_up != budget ]] && echo "  boot $cycle $gave_up"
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
  trap 'stop_guest; exit 1' TERM
  boot_ms=0 round_ms=0 rounds=0
  make_fs "$fsdir/disk.raw" "$fs" || exit 1
  : >"$fsdir/previous.log"
  cycle=0 done_cuts=0 checked=0 faults=0 leftovers=0 in_flight=0 last_cut=0 hung=0 out=0
  # Each round boots the disk, whose first act is to check the cut before,
  # and cuts the power once the workload has run on a while.
  for ((round = 1; round <= cuts; round++)); do
    if (($(budget_left) <= 0)); then
      out=1
      break
    fi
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
      start=$EPOCHSECONDS
      limit=$(bounded "$boot_timeout")
      while (($(acks "$report") < target)); do
        if grep -q '^FAIL' "$report" || ! alive; then
          ok=0
          break
        fi
        if ((EPOCHSECONDS - start > limit)); then
          ok=0
          ((limit < boot_timeout)) && gave_up=budget ||
            gave_up="hung: the workload stopped short of $target acknowledgements for $limit s"
          break
        fi
        sleep 0.01
      done
    fi
    if ((ok)); then
      sleep "$(printf '0.%03d' "$delay")"
    elif [[ -z $gave_up ]]; then
      settle
    fi
    stop_guest
    round_ms=$((round_ms + $(now_ms) - started))
    rounds=$((rounds + 1))
    if [[ $gave_up == budget ]]; then
      out=1
      break
    fi
    if grep -q '^CHECK ok' "$report"; then
      checked=$((checked + $(sed -nE 's/^CHECK ok .*acked=([0-9]+).*/\1/p' "$report")))
      leftovers=$((leftovers + $(sed -nE 's/^CHECK ok .*leftovers=([0-9]+).*/\1/p' "$report")))
      grep -q '^CHECK ok .*pending=none' "$report" || in_flight=$((in_flight + 1))
    fi
    if ((!ok)) || grep -q '^FAIL' "$report"; then
      show_failure "$report"
      faults=$((faults + 1))
      if [[ $gave_up == hung* ]]; then
        hung=$((hung + 1))
        if ((hung >= 2)); then
          echo "power $fs: two boots in a row hung; no more boots on $fs"
          break
        fi
      else
        hung=0
      fi
      # The tree is beyond any journal now; the next workloads start on a
      # fresh file system.
      make_fs "$fsdir/disk.raw" "$fs" || exit 1
      : >"$fsdir/previous.log"
      last_cut=0
      continue
    fi
    hung=0
    done_cuts=$((done_cuts + 1))
    last_cut=1
    # Every boot's report stays, for a look at the cuts before a fault.
    cp "$report" "$fsdir/previous.log"
  done
  # One boot more that checks the last cut, writes on and powers off.
  if ((last_cut && !out)) && (($(budget_left) > 0)); then
    cycle=$((cycle + 1))
    report=$fsdir/report-$fs-$cycle.log
    boot "$fs" "$cycle" 20 "$fsdir/previous.log" "$report"
    if wait_for '^DONE' "$report" "$boot_timeout" && grep -q '^CHECK ok' "$report"; then
      checked=$((checked + $(sed -nE 's/^CHECK ok .*acked=([0-9]+).*/\1/p' "$report")))
      grep -q '^CHECK ok .*pending=none' "$report" || in_flight=$((in_flight + 1))
      leftovers=$((leftovers + $(sed -nE 's/^CHECK ok .*leftovers=([0-9]+).*/\1/p' "$report")))
    elif [[ $gave_up == budget ]]; then
      out=1
    else
      [[ -z $gave_up ]] && settle
      show_failure "$report"
      faults=$((faults + 1))
    fi
    stop_guest
  elif ((last_cut)); then
    out=1
  fi
  if ((out)); then
    echo "power $fs: the run's budget of $budget s ran out in boot $cycle, after $done_cuts of $cuts cuts"
    faults=$((faults + 1))
  fi
  ((rounds > 0)) || rounds=1
  echo "power $fs: $done_cuts cuts, $checked acknowledged requests checked, $faults faults" \
    "($in_flight cut with a request in flight, $leftovers temporary files left;" \
    "booted to the workload in $(awk -v t=$boot_ms -v n=$rounds 'BEGIN { printf "%.1f", t / n / 1000 }') s," \
    "$(awk -v t=$round_ms -v n=$rounds 'BEGIN { printf "%.1f", t / n / 1000 }') s a round)"
  ((faults == 0))
}

# TAVRIN_POWER_JOBS file systems at a time (1 unless told), each writing to
# a log of its own, printed whole in the order of --fs.
jobs=${TAVRIN_POWER_JOBS:-1}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "TAVRIN_POWER_JOBS is a count" >&2; exit 2; }
total_status=0
logs=()
finish_first() {
  wait "${run_pids[0]}" || total_status=1
  cat "${logs[0]}"
  run_pids=("${run_pids[@]:1}")
  logs=("${logs[@]:1}")
}
index=0
for fs in $filesystems; do
  [[ -n $(mount_options "$fs") ]] || { echo "unknown file system $fs" >&2; exit 2; }
  index=$((index + 1))
  run_fs "$fs" "$index" >"$work/$fs.log" 2>&1 &
  run_pids+=($!)
  logs+=("$work/$fs.log")
  ((${#run_pids[@]} >= jobs)) && finish_first
done
while ((${#run_pids[@]} > 0)); do
  finish_first
done
exit $total_status
