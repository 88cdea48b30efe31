#!/usr/bin/env bash
# Every crash state of the broker's writes: one guest boot runs a seeded
# workload through the broker on a fresh file system with the kernel's
# log-writes target under it, which logs each block write in the order it
# reached the disk, with a mark after each request announced and
# acknowledged; a second boot replays that log on a copy of the fresh disk
# and checks the file system at every flush, FUA write and mark, and in a few
# states before each flush with some of its writes dropped: every
# acknowledged request there, the one in flight done or not, nothing else.
#
#   states_test.sh --broker FILE --driver FILE --states FILE --cache DIR
#                  [--work DIR] [--ops N] [--fs "ext4 xfs btrfs"] [--seed N]
#                  [--budget S]
#
# The kernel, the choice of accelerator and the bounds are the power-cut
# test's (power_test.sh); the run has --budget seconds (default 840).
# A replay that adds no line to its report for TAVRIN_POWER_STATE_SILENCE
# seconds (120 under software emulation, 60 with KVM) is taken for a guest
# kernel that hung: the boot is killed and a new one, on a fresh copy of the
# disk before the workload, goes on from the state it hung on, once more;
# a state that hangs on both tries is reported as not checked, and the boot
# after it goes on from the next.
# Prints one line per file system:
#   states <fs>: <n> crash states checked (<p> at flushes, FUA writes and marks, <d> with writes dropped), <faulty> faulty, of <e> logged entries, in <t> s
# (with how many boots and states not checked, where the kernel hung), and
# exits 1 if any state failed its check or was not checked: a state left
# out might have been the one to show a lost write.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=guest-lib.sh
source "$here/guest-lib.sh"
broker= driver= states= cache= work= ops=12 filesystems="ext4 xfs btrfs" seed= budget=840
while (($# > 0)); do
  case $1 in
    --broker) broker=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    --states) states=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --ops) ops=$2; shift 2 ;;
    --fs) filesystems=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --budget) budget=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $broker && -n $driver && -n $states && -n $cache && $ops =~ ^[1-9][0-9]*$ &&
  $budget =~ ^[0-9]+$ ]] || { echo "usage: see $0" >&2; exit 2; }
start_budget "$budget"
for tool in qemu-system-x86_64 busybox dpkg-deb depmod apt-get dmsetup mkfs.ext4 mkfs.xfs mkfs.btrfs; do
  command -v "$tool" >/dev/null ||
    { echo "states: $tool is missing (scripts/packages/file-broker.txt)" >&2; exit 1; }
done
seed=${seed:-$(( $(date +%s) % 1000000 ))}

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
take_work "$work" states

fetch_kernel "$cache" "$here/kernel.pin" || exit 1
guest_programs=("$broker:/broker" "$driver:/driver" "$states:/states" "$(command -v dmsetup):/bin/dmsetup")
build_initramfs "$work/initramfs" "$work/initramfs.cpio" "$here/guest-init.sh" \
  virtio_pci virtio_blk crc32c_generic libcrc32c ext4 xfs btrfs dm_mod dm_log_writes dm_snapshot ||
  exit 1
choose_accel "$work" "$work/initramfs.cpio" || exit 1
if [[ $accel == tcg ]]; then
  first_line=${TAVRIN_POWER_FIRST_LINE:-60} state_silence=${TAVRIN_POWER_STATE_SILENCE:-120}
else
  first_line=${TAVRIN_POWER_FIRST_LINE:-30} state_silence=${TAVRIN_POWER_STATE_SILENCE:-60}
fi
[[ $state_silence =~ ^[1-9][0-9]*$ ]] ||
  { echo "states: TAVRIN_POWER_STATE_SILENCE is a count of seconds" >&2; exit 2; }
echo "states: seed $seed, $ops requests on each of: $filesystems ($accel, budget $budget s)"

mount_options() {
  case $1 in
    ext4) echo "noauto_da_alloc,commit=300" ;;
    xfs) echo "defaults" ;;
    btrfs) echo "commit=300" ;;
  esac
}

# guest <mode> <cycle> <fs> <limit> <report> <drive>...: one boot, waited
# for until it powers off, within its first-line bound, the limit and the
# budget; false if it did not end by itself. Its console is
# console-<boot_name>.log (the mode unless set), its first state boot_from
# (0 unless set); with silence set, a boot whose report grows by nothing
# for that many seconds is killed, and silent set to 1.
boot_name= boot_from=0 silence=0 silent=0
guest() {
  local mode=$1 cycle=$2 fs=$3 asked=$4 report=$5 drive args=() start=$EPOCHSECONDS limit console
  local size=0 grown=$EPOCHSECONDS now
  limit=$(bounded "$asked")
  console=$fsdir/console-${boot_name:-$mode}.log
  shift 5
  for drive in "$@"; do
    args+=(-drive "$drive")
  done
  : >"$report"
  : >"$console"
  silent=0
  # Without event_idx: with it, this qemu (7.2) under software emulation now
  # and then completes a disk's requests and the guest is never woken for
  # them (the used ring past the index the guest asked to be woken at, the
  # requests in flight in the guest for good), and the replay waits in mount
  # forever: about one xfs replay in three on a busy machine, none of 27
  # without it.
  qemu-system-x86_64 -nodefaults -no-reboot -display none -machine pc -accel "$accel" \
    -cpu "$cpu" -m 512 -smp 1 -global virtio-blk-pci.event_idx=off \
    -kernel "$kernel" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 quiet tavrin.mode=$mode tavrin.fs=$fs tavrin.opts=$(mount_options "$fs") tavrin.cycle=$cycle tavrin.seed=$((seed * 1000 + cycle)) tavrin.ops=$ops tavrin.from=$boot_from" \
    "${args[@]}" -serial "file:$console" -serial "file:$report" &
  qemu_pid=$!
  run_pids=("$qemu_pid")
  while kill -0 "$qemu_pid" 2>/dev/null; do
    now=$EPOCHSECONDS
    if [[ ! -s $console ]] && ((now - start >= first_line)); then
      echo "states $fs: the $mode boot hung: no line on the console after $first_line s"
      break
    fi
    if ((silence > 0)); then
      local grew
      grew=$(stat -c %s "$report" 2>/dev/null || echo 0)
      if ((grew != size)); then
        size=$grew grown=$now
      elif ((now - grown >= silence)); then
        echo "states $fs: the $mode boot from state $boot_from added nothing to its report for $silence s"
        silent=1
        break
      fi
    fi
    if ((EPOCHSECONDS - start >= limit)); then
      if ((limit < asked)); then
        echo "states $fs: the run's budget of $budget s ran out in the $mode boot"
      else
        echo "states $fs: the $mode boot hung: not done after $limit s"
      fi
      break
    fi
    sleep 0.1
  done
  run_pids=()
  kill -KILL "$qemu_pid" 2>/dev/null && { wait "$qemu_pid" 2>/dev/null; return 1; }
  wait "$qemu_pid" 2>/dev/null
}

make_fs() {
  local disk=$1 fs=$2
  rm -f "$disk"
  truncate -s 1G "$disk"
  case $fs in
    ext4) mkfs.ext4 -q -F "$disk" ;;
    xfs) mkfs.xfs -q -f "$disk" ;;
    btrfs) mkfs.btrfs -q -f "$disk" >/dev/null ;;
  esac
}

total_status=0
for fs in $filesystems; do
  [[ -n $(mount_options "$fs") ]] || { echo "unknown file system $fs" >&2; exit 2; }
  fsdir=$work/$fs
  mkdir -p "$fsdir"
  started=$EPOCHSECONDS
  make_fs "$fsdir/disk.raw" "$fs" || exit 1
  rm -f "$fsdir/log.raw" "$fsdir/cow.raw" "$fsdir/journal.raw"
  truncate -s 512 "$fsdir/journal.raw"
  # First a workload of its own makes a tree to replace and delete in.
  prepare=$fsdir/prepare.log
  if ! guest cut 1 "$fs" 600 "$prepare" "file=$fsdir/disk.raw,format=raw,if=virtio" \
    "file=$fsdir/journal.raw,format=raw,if=virtio,readonly=on" || ! grep -q '^DONE' "$prepare"; then
    echo "states $fs: the boot that makes the first tree did not finish (seed $seed)"
    grep '^FAIL' "$prepare" | sed 's/^/  /'
    tail -n 20 "$fsdir/console-cut.log" | sed 's/^/  console: /'
    total_status=1
    continue
  fi
  cp "$prepare" "$fsdir/journal.raw"
  truncate -s %512 "$fsdir/journal.raw"
  # The disk before the workload, kept: each replay writes its copy as it
  # goes.
  cp --sparse=always "$fsdir/disk.raw" "$fsdir/pristine.raw"
  truncate -s 2G "$fsdir/log.raw"
  truncate -s 512M "$fsdir/cow.raw"
  record=$fsdir/record.log
  if ! guest record 2 "$fs" 600 "$record" "file=$fsdir/disk.raw,format=raw,if=virtio" \
    "file=$fsdir/journal.raw,format=raw,if=virtio,readonly=on" \
    "file=$fsdir/log.raw,format=raw,if=virtio" ||
    ! grep -q '^DONE' "$record" || ! grep -q '^init: recorded' "$fsdir/console-record.log"; then
    echo "states $fs: the recording boot did not finish its workload (seed $seed)"
    grep '^FAIL' "$record" | sed 's/^/  /'
    tail -n 20 "$fsdir/console-record.log" | sed 's/^/  console: /'
    total_status=1
    continue
  fi
  # A crash state can catch a missing sync only in a request of its kind.
  missing=
  for kind in create replace delete; do
    grep -qE "^REQ [0-9]+ $kind " "$record" || missing+=" $kind"
  done
  if [[ -n $missing ]]; then
    echo "states $fs: the recorded workload of seed $seed has no$missing; take a seed whose workload has all three"
    total_status=1
    continue
  fi
  cp "$record" "$fsdir/journal.raw"
  truncate -s %512 "$fsdir/journal.raw"
  # The replay, in as many boots as the guest's kernel needs: each on a
  # fresh copy of the disk before the workload, from the state after the
  # last one checked.
  from=0 retried=-1 boots=0 unchecked=0 prefixes=0 dropped=0 faulty=0 counts= reports=() again=
  while :; do
    boots=$((boots + 1))
    boot_name=states boot_from=$from silence=$state_silence
    ((from > 0)) && boot_name=states-from-$from
    report=$fsdir/$boot_name.log
    reports+=("$report")
    cp --sparse=always "$fsdir/pristine.raw" "$fsdir/base.raw" || exit 1
    guest states 2 "$fs" 100000 "$report" "file=$fsdir/base.raw,format=raw,if=virtio" \
      "file=$fsdir/journal.raw,format=raw,if=virtio,readonly=on" \
      "file=$fsdir/log.raw,format=raw,if=virtio,readonly=on" "file=$fsdir/cow.raw,format=raw,if=virtio"
    prefixes=$((prefixes + $(grep -cE '^CHECKED [0-9]+ prefix ' "$report")))
    dropped=$((dropped + $(grep -cE '^CHECKED [0-9]+ dropped ' "$report")))
    faulty=$((faulty + $(grep -cE '^CHECKED [0-9]+ [a-z]+ faulty$' "$report")))
    # A boot that goes on from a state must number the states as the one
    # before it did: the state it checks again is the one that hung.
    if [[ -n $again ]] && first=$(grep -m1 -E '^STATE [0-9]+ ' "$report") && [[ $first != "$again" ]]; then
      echo "states $fs: the boot from state $from began with \"$first\", not with the state" \
        "that hung, \"$again\""
      counts=
      break
    fi
    again=
    counts=$(grep -m1 '^STATES ' "$report")
    [[ -n $counts ]] && break
    ((silent)) || break
    # The state it hung on: the last one begun and not checked, or, where
    # it hung between two, the one after the last checked.
    begun=$(grep -E '^STATE [0-9]+ ' "$report" | tail -n 1)
    hung=${begun#STATE } hung=${hung%% *} where=${begun#STATE * }
    if [[ -z $begun ]] || grep -qE "^CHECKED $hung " "$report"; then
      hung=$(grep -E '^CHECKED [0-9]+ ' "$report" | tail -n 1 | cut -d' ' -f2)
      hung=$((${hung:-$((from - 1))} + 1)) where="$hung, before it began"
    fi
    # The guest's own account: the stack of the first task stuck in it.
    awk '/blocked for more than/ { shown = 1 } shown && !/ \? / { print } shown && /<\/TASK>/ { exit }' \
      "$fsdir/console-$boot_name.log" | head -n 40 | sed 's/^/  console: /'
    if ((hung == retried)); then
      echo "states $fs: the guest kernel hung twice on state $where; not checked"
      unchecked=$((unchecked + 1)) from=$((hung + 1))
    else
      echo "states $fs: the guest kernel hung on state $where; a new boot checks it again"
      retried=$hung from=$hung
      [[ $where == *", before it began" ]] || again="STATE $hung $where"
    fi
  done
  boot_name= boot_from=0 silence=0
  if [[ -z $counts ]]; then
    echo "states $fs: the replay did not finish (seed $seed)"
    grep -hE '^(FAIL|FAULT)' "${reports[@]}" | sed 's/^/  /'
    tail -n 20 "$fsdir/console-${report##*/}" | sed 's/^/  console: /'
    total_status=1
    continue
  fi
  field() { sed -nE "s/.* $1=([0-9]+).*/\1/p" <<<"$counts"; }
  if ((faulty > 0)); then
    echo "states $fs: faulty crash states (seed $seed):"
    grep -hE '^(FAIL|FAULT)' "${reports[@]}" | sed 's/^/  /'
    total_status=1
  elif ((prefixes + dropped + unchecked != $(field states))); then
    # Without faults every state is checked once, or reported not checked.
    echo "states $fs: the boots checked $((prefixes + dropped)) and left $unchecked of the" \
      "$(field states) states (seed $seed)"
    total_status=1
  fi
  ((unchecked > 0)) && total_status=1
  extra=
  ((boots > 1)) && extra+=", in $boots boots"
  ((unchecked > 0)) && extra+=", $unchecked not checked (the guest kernel hung)"
  echo "states $fs: $((prefixes + dropped)) crash states checked ($prefixes at flushes, FUA writes" \
    "and marks, $dropped with writes dropped), $faulty faulty$extra, of $(field entries) logged" \
    "entries, in $((EPOCHSECONDS - started)) s"
done
exit $total_status
