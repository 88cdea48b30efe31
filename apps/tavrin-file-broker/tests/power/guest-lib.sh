# Sourced by the qemu tests of the broker's writes: the pinned kernel, the
# initramfs, the choice of accelerator and the run's wall-clock budget.
# Functions report with "power:" and return non-zero on any failure; the
# caller exits.

# The deadline of the whole run, in seconds since the epoch; set by
# start_budget. Every wait of the tests ends by it.
deadline=0
start_budget() { deadline=$((EPOCHSECONDS + $1)); }
budget_left() { echo $((deadline - EPOCHSECONDS)); }
# bounded <limit>: the limit, or what is left of the budget if that is less.
bounded() {
  local left=$((deadline - EPOCHSECONDS))
  ((left < $1)) && echo "$left" || echo "$1"
}

# take_work <work> <name>: sets work to the given folder, or to a new one
# of the run's own under TMPDIR. Whatever ends the run then ends the
# processes in run_pids (and a probe boot) too; a folder of the run's own
# is removed after a run that passed and kept, and named, after any other.
run_pids=() own_work=0
take_work() {
  work=$1
  if [[ -z $work ]]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-$2-XXXXXX")
    own_work=1
  fi
  mkdir -p "$work"
  trap end_run EXIT
  trap 'exit 1' TERM INT
}
end_run() {
  local status=$?
  [[ -n $probe_pid ]] && kill -KILL "$probe_pid" 2>/dev/null
  ((${#run_pids[@]} > 0)) && kill -TERM "${run_pids[@]}" 2>/dev/null
  wait
  if ((own_work && status == 0)); then
    rm -rf "$work"
  elif ((status != 0)); then
    echo "power: what the run wrote is kept in $work"
  fi
}

# fetch_kernel <cache> <pin file>: the pinned Debian kernel, downloaded with
# apt-get, checked against the pin's sha256 and unpacked into a folder of
# the cache named by its version and hash. Sets kernel (the image),
# kernel_version (the modules' folder name) and modules (their folder).
fetch_kernel() {
  # The power tests run side by side and share the cache: one fetches, the
  # others wait for it and find the kernel unpacked.
  local lock status
  mkdir -p "$1" || return 1
  exec {lock}>"$1/.fetch.lock" || return 1
  flock "$lock"
  fetch_kernel_locked "$@"
  status=$?
  exec {lock}>&-
  return $status
}

fetch_kernel_locked() {
  local cache=$1 pin=$2 package version sha256 root deb got
  package=$(sed -n 's/^package=//p' "$pin")
  version=$(sed -n 's/^version=//p' "$pin")
  sha256=$(sed -n 's/^sha256=//p' "$pin")
  [[ $package =~ ^linux-image-[0-9a-z.+-]+$ && $version =~ ^[0-9A-Za-z.+:~-]+$ && $sha256 =~ ^[0-9a-f]{64}$ ]] ||
    { echo "power: $pin names no package, version and sha256" >&2; return 1; }
  root=$cache/$package-$version-$sha256
  if [[ ! -e $root/.unpacked ]]; then
    rm -rf "$root" "$cache/download"
    mkdir -p "$cache/download"
    (cd "$cache/download" && apt-get download -q "$package=$version" 2>&1 |
      grep -v '^W: Download is performed unsandboxed') || true
    deb=$(find "$cache/download" -name '*.deb' | head -n 1)
    if [[ -z $deb ]]; then
      echo "power: apt-get download $package=$version fetched nothing (apt-get update; or the mirror dropped it: update $pin)" >&2
      return 1
    fi
    got=$(sha256sum "$deb" | cut -d' ' -f1)
    if [[ $got != "$sha256" ]]; then
      echo "power: $(basename "$deb") has sha256 $got, but $pin pins $sha256; nothing unpacked" >&2
      rm -rf "$cache/download"
      return 1
    fi
    dpkg-deb -x "$deb" "$root" || return 1
    rm -rf "$cache/download"
    touch "$root/.unpacked"
  fi
  kernel_version=${package#linux-image-}
  modules=$root/lib/modules/$kernel_version
  kernel=$root/boot/vmlinuz-$kernel_version
  [[ -e $modules/modules.dep ]] || depmod -b "$root" "$kernel_version" || return 1
  [[ -f $kernel ]] || { echo "power: $package holds no $kernel" >&2; return 1; }
}

# build_initramfs <stage> <out> <init> <module>...: a busybox initramfs with
# the given init, the named modules (each after those it needs, in
# /modules/order) and the programs listed in the array guest_programs
# ("source:destination" pairs), with the shared libraries of each.
build_initramfs() {
  local stage=$1 out=$2 init=$3 pair source target lib path name
  shift 3
  rm -rf "$stage"
  mkdir -p "$stage"/{bin,proc,sys,dev,mnt,modules}
  cp "$(command -v busybox)" "$stage/bin/busybox"
  file "$stage/bin/busybox" 2>/dev/null | grep -q 'dynamically linked' &&
    { echo "power: busybox is not the static one (busybox-static)" >&2; return 1; }
  install -m 0755 "$init" "$stage/init"
  for pair in "${guest_programs[@]}"; do
    source=${pair%%:*} target=${pair#*:}
    mkdir -p "$stage$(dirname "$target")"
    install -m 0755 "$source" "$stage$target"
    # Its shared libraries, where its loader looks for them.
    while read -r lib; do
      [[ -e $stage$lib ]] && continue
      mkdir -p "$stage$(dirname "$lib")"
      cp -L "$lib" "$stage$lib"
    done < <(ldd "$source" 2>/dev/null | awk '/=> \// { print $3 } /^\t\// { print $1 }')
  done
  declare -A loaded=()
  local -a order=()
  add_module() {
    local want=${1//-/_} line dep
    line=$(awk -v want="$want" -F: '{ base = $1; sub(".*/", "", base); sub("\\.ko.*", "", base);
      gsub("-", "_", base); if (base == want) { print; exit } }' "$modules/modules.dep")
    [[ -n $line ]] || { echo "power: no module $1 in $kernel_version" >&2; return 1; }
    [[ -n ${loaded[${line%%:*}]:-} ]] && return 0
    for dep in ${line#*:}; do
      dep=${dep##*/}
      add_module "${dep%%.ko*}" || return 1
    done
    loaded[${line%%:*}]=1
    order+=("${line%%:*}")
  }
  for name in "$@"; do
    add_module "$name" || return 1
  done
  for path in "${order[@]}"; do
    cp "$modules/$path" "$stage/modules/"
    basename "$path" >>"$stage/modules/order"
  done
  (cd "$stage" && find . | busybox cpio -o -H newc 2>/dev/null) >"$out"
}

# choose_accel <work> <initramfs>: sets accel and cpu, and says which and
# why. TAVRIN_POWER_ACCEL=tcg takes software emulation without a probe;
# =kvm insists on KVM and fails if its probe does; unset, KVM is taken only
# where a probe boot with it reaches the guest's init within its bounds:
# some hosts' nested KVM opens /dev/kvm and then never runs the kernel.
# TAVRIN_POWER_PROBE_FIRST_LINE and _READY override its bounds in seconds.
probe_first_line=${TAVRIN_POWER_PROBE_FIRST_LINE:-30} probe_ready=${TAVRIN_POWER_PROBE_READY:-60}
probe_pid=
choose_accel() {
  local work=$1 initramfs=$2 wanted=${TAVRIN_POWER_ACCEL:-auto} why= started pid console
  case $wanted in
    auto | kvm | tcg) ;;
    *) echo "power: TAVRIN_POWER_ACCEL is kvm or tcg, not $wanted" >&2; return 2 ;;
  esac
  accel=tcg cpu=max
  if [[ $wanted == tcg ]]; then
    echo "power: accelerator tcg (TAVRIN_POWER_ACCEL=tcg)"
    return 0
  fi
  if [[ ! -c /dev/kvm ]]; then
    why="no /dev/kvm"
  elif [[ ! -r /dev/kvm || ! -w /dev/kvm ]]; then
    why="no access to /dev/kvm"
  else
    console=$work/probe-console.log
    : >"$console"
    started=$EPOCHREALTIME
    qemu-system-x86_64 -nodefaults -no-reboot -display none -machine pc -accel kvm -cpu host \
      -m 256 -smp 1 -kernel "$kernel" -initrd "$initramfs" \
      -append "console=ttyS0 panic=-1 tavrin.mode=probe" -serial "file:$console" \
      >"$work/probe-qemu.log" 2>&1 &
    pid=$!
    probe_pid=$pid
    local limit
    limit=$(bounded $probe_first_line)
    until [[ -s $console ]] || ((EPOCHSECONDS - ${started%.*} >= limit)) || ! kill -0 $pid 2>/dev/null; do
      sleep 0.1
    done
    if [[ ! -s $console ]]; then
      if kill -0 $pid 2>/dev/null; then
        why="probe boot with kvm silent after $limit s"
      else
        why="qemu with kvm ended at once: $(head -c 200 "$work/probe-qemu.log")"
      fi
    else
      limit=$(bounded $probe_ready)
      until grep -q '^init: ready' "$console" || ((EPOCHSECONDS - ${started%.*} >= limit)) ||
        ! kill -0 $pid 2>/dev/null; do
        sleep 0.1
      done
      if grep -q '^init: ready' "$console"; then
        accel=kvm cpu=host
        why="probe boot ok in $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
      else
        why="probe boot with kvm printed but its init was not ready after $limit s"
      fi
    fi
    kill -KILL $pid 2>/dev/null
    wait $pid 2>/dev/null
    probe_pid=
  fi
  if [[ $wanted == kvm && $accel != kvm ]]; then
    echo "power: TAVRIN_POWER_ACCEL=kvm, but $why" >&2
    return 1
  fi
  echo "power: accelerator $accel ($why)"
}
