#!/usr/bin/env bash
# Benchmarks tavrin-file-broker against its peers, side by side in one run,
# and prints the ratios. Builds nothing: it uses the normal build.
#
#   bench/file-broker/run.sh BUILD_DIR
#
#   "R"  1000 distinct 4 KiB files three directories deep, pipelined, against
#        OpenSSH's sftp-server driven by `sftp -D` in batch mode (goal >= 15)
#   "A"  a cached 100 MiB file in 196608-byte chunks, against
#        `dd bs=196608 | dd of=/dev/null bs=196608` on it, both sides pinned
#        to the same two cores (goal >= 1.0)
#   "W"  durable replaces of 4 KiB files, against the bare sequence temporary
#        file, write, fsync, rename, fsync of the directory (goal >= 0.9)
#   peak resident memory of the broker while streaming the 100 MiB file
#        (goal <= 8 MiB), and system calls per "R" request (strace -c,
#        goal <= 6)
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd -P)
broker=$build/bin/tavrin-file-broker
bench=$build/bench/file-broker/file-broker-bench
sftp_server=/usr/lib/openssh/sftp-server
for tool in "$broker" "$bench" "$sftp_server"; do
  [[ -x $tool ]] || { echo "missing $tool (build first; see scripts/packages/file-broker.txt)" >&2; exit 1; }
done
for tool in sftp strace dd taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-broker-bench-XXXXXX")
work=$(cd "$work" && pwd -P)
trap 'rm -rf "$work"' EXIT
root=$work/tree
mkdir "$root"

rounds=10
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "file-broker benchmark ($(nproc) cores, tree in $work)"

# --- "R" against sftp-server -------------------------------------------------
for a in 0 1 2 3 4 5 6 7 8 9; do
  for b in 0 1 2 3 4 5 6 7 8 9; do
    mkdir -p "$root/r$a/s$b"
    for c in 0 1 2 3 4 5 6 7 8 9; do
      mkdir "$root/r$a/s$b/t$c"
      head -c 4096 /dev/urandom >"$root/r$a/s$b/t$c/file.bin"
      echo "r$a/s$b/t$c/file.bin" >>"$work/files.txt"
    done
  done
done
sed "s|^|get $root/|; s|\$| /dev/null|" "$work/files.txt" >"$work/sftp.batch"
files=$(wc -l <"$work/files.txt")

# Rounds alternate between the two sides, so that both meet the same load;
# each side keeps its best round.
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a ? b : a) }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b < a ? b : a) }'; }

broker_reads=0
sftp_seconds=1e9
for _ in $(seq "$rounds"); do
  broker_reads=$(max "$broker_reads" "$("$bench" reads "$broker" "$root" "$work/files.txt" 1)")
  sftp_seconds=$(min "$sftp_seconds" \
    "$("$bench" time 1 sftp -q -b "$work/sftp.batch" -D "$sftp_server")")
done
sftp_reads=$(awk -v n="$files" -v s="$sftp_seconds" 'BEGIN { printf "%.1f", n / s }')
echo
echo "R   broker      $broker_reads files/s"
echo "    sftp-server $sftp_reads files/s"
echo "    ratio       $(ratio "$broker_reads" "$sftp_reads")   (goal >= 15)"

# --- "A" against the pipe limit, and peak memory ------------------------------
# Both sides run on the same two cores (the first two this run may use), so
# that a reader and a writer each have one, whatever the machine's size.
cores=$(taskset -pc $$ | sed 's/.*: //' | awk -F, '{
  for (i = 1; i <= NF; i++) { n = split($i, r, "-"); for (c = r[1]; c <= r[n]; c++) print c } }' |
  head -n 2 | paste -sd,)
pin() { taskset -c "$cores" "$@"; }
head -c 104857600 /dev/urandom >"$root/asset.bin"
cat "$root/asset.bin" >/dev/null  # cached before either side reads it
broker_mib=0
peak_kib=0
dd_seconds=1e9
for _ in $(seq "$rounds"); do
  read -r mib peak < <(pin "$bench" assets "$broker" "$root" asset.bin 1)
  broker_mib=$(max "$broker_mib" "$mib")
  peak_kib=$(max "$peak_kib" "$peak")
  dd_seconds=$(min "$dd_seconds" "$(pin "$bench" time 1 sh -c \
    "dd if='$root/asset.bin' bs=196608 status=none | dd of=/dev/null bs=196608 status=none")")
done
dd_mib=$(awk -v s="$dd_seconds" 'BEGIN { printf "%.1f", 100 / s }')
echo
echo "A   broker      $broker_mib MiB/s   (on cores $cores)"
echo "    dd | dd     $dd_mib MiB/s"
echo "    ratio       $(ratio "$broker_mib" "$dd_mib")   (goal >= 1.0)"
echo "    broker peak resident memory $peak_kib KiB   (goal <= 8192)"

# --- "W" against the bare durable sequence ------------------------------------
# Short bursts of each side in turn within one run of the measuring program.
read -r broker_writes bare_writes median_ratio < <("$bench" writes "$broker" "$root" 2000 100)
echo
echo "W   broker      $broker_writes durable replaces/s"
echo "    bare        $bare_writes durable replaces/s"
echo "    ratio       $(ratio "$broker_writes" "$bare_writes") of the totals, $median_ratio median of 100 paired bursts   (goal >= 0.9)"

# --- system calls per "R" request ---------------------------------------------
sed 's/^/R\t/' "$work/files.txt" >"$work/requests.txt"
strace -f -c -o "$work/strace-requests.txt" "$broker" "$root" <"$work/requests.txt" >/dev/null
strace -f -c -o "$work/strace-idle.txt" "$broker" "$root" </dev/null >/dev/null
calls() { awk '$NF != "total" && $4 ~ /^[0-9]+$/ { print $NF, $4 }' "$1"; }
echo
echo "R   system calls per request (strace -c over $files requests, start-up subtracted):"
join -a 1 -e 0 -o 0,1.2,2.2 <(calls "$work/strace-requests.txt" | sort) \
  <(calls "$work/strace-idle.txt" | sort) |
  awk -v n="$files" '
    { per = ($2 - $3) / n; total += per; if (per > 0.0005) printf "    %-12s %6.3f\n", $1, per }
    END { printf "    %-12s %6.3f   (goal <= 6; the walk and read need 5: 1 open beneath\n", "total", total
          print "                          the root, 1 status query, 1 read, 1 close, 1 reply write)" }'
