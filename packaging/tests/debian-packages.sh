#!/usr/bin/env bash
# debian-packages.sh DICTATE_DEB BROKER_DEB DICTATE_PROGRAM BROKER_PROGRAM VERSION
#                    DICTATE_PAGE BROKER_PAGE INFO_PLIST
#
# Checks the two Debian packages that the build made (the target packages)
# for their control fields and file lists, installs them on this machine,
# checks that what they installed is this build's programs, runs them, finds
# their manual pages with man, and removes the packages again whatever
# happened. Needs root; exits 77 (skipped) without it, while another run of
# this test holds the machine, or when either package is already installed
# by someone else.
set -uo pipefail

dictate_deb=$1
broker_deb=$2
dictate_program=$3
broker_program=$4
version=$5
dictate_page=$6
broker_page=$7
info_plist=$8

packages=(tavrin-dictate tavrin-file-broker)
# The lock, and a marker that is present while this test may have packages
# installed: a run that was killed before it could remove them leaves the
# marker behind, and the next run then knows that they are its own.
state=/var/lib/tavrin-package-test
lock=$state/lock
marker=$state/installed

failures=0
failures_seen=0
installed_here=0
work=

skip() {
	echo "SKIP: $*"
	exit 77
}

fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

# Closes a group of checks: "ok" only when none of them failed.
pass() {
	if ((failures == failures_seen)); then
		echo "ok: $*"
	else
		echo "not ok: $*"
	fi
	failures_seen=$failures
}

# State of a package in dpkg's database: empty when dpkg never heard of it.
package_state() {
	dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null
}

# True when something of the package is on the machine (files or a
# half-done installation), not merely its configuration or nothing.
package_present() {
	case $(package_state "$1") in
	"" | not-installed | config-files) return 1 ;;
	*) return 0 ;;
	esac
}

remove_packages() {
	local status=0
	dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1 || status=1
	for package in "${packages[@]}"; do
		if package_present "$package"; then
			status=1
		fi
	done
	if ((status == 0)); then
		rm -f "$marker"
	else
		cat "$work/purge.log"
	fi
	return $status
}

cleanup() {
	local status=$?
	if ((installed_here)); then
		if remove_packages; then
			pass "both packages removed"
		else
			echo "FAIL: the packages could not be removed"
			status=1
		fi
	fi
	if [[ -n $work ]]; then
		rm -rf -- "$work"
	fi
	exit $status
}

if (($(id -u) != 0)); then
	skip "installing Debian packages needs root (run ctest as root)"
fi
for tool in dpkg dpkg-deb dpkg-query man flock gzip cmp objcopy readelf; do
	command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# One run at a time on this machine: other build trees run this test too.
mkdir -p "$state" && exec 9>"$lock" || skip "cannot open the lock $lock"
flock -w 200 9 || skip "another run of this test kept $lock for 200 seconds"

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-packages.XXXXXX") || skip "no scratch folder"
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

if [[ -e $marker ]]; then
	echo "note: removing the packages an interrupted run left installed"
	if ! remove_packages; then
		echo "FAIL: the packages an interrupted run left behind cannot be removed"
		exit 1
	fi
fi
for package in "${packages[@]}"; do
	if package_present "$package"; then
		skip "$package $(dpkg-query -W -f='${Version}' "$package") is already installed" \
			"and is not this test's; remove it (dpkg --purge $package) to run this test"
	fi
done

arch=$(dpkg --print-architecture)
for deb in "$dictate_deb" "$broker_deb"; do
	[[ -f $deb ]] || { echo "FAIL: there is no $deb: make it with cmake --build <build> --target packages"; exit 1; }
done
[[ $(basename "$dictate_deb") == "tavrin-dictate_${version}_${arch}.deb" &&
	$(basename "$broker_deb") == "tavrin-file-broker_${version}_${arch}.deb" ]] ||
	fail "the packages are not named <package>_${version}_${arch}.deb"
pass "the build made both packages"

# --- control fields --------------------------------------------------------

field() {
	dpkg-deb -f "$1" "$2"
}

# The names in a Depends field, one a line, without versions.
depends_names() {
	field "$1" Depends | tr ',' '\n' | sed -e 's/^ *//' -e 's/[ (].*//' | sed '/^$/d' | sort
}

check_fields() {
	local deb=$1 package=$2 section=$3
	[[ $(field "$deb" Package) == "$package" ]] || fail "$package: Package is '$(field "$deb" Package)'"
	[[ $(field "$deb" Version) == "$version" ]] || fail "$package: Version is '$(field "$deb" Version)'"
	[[ $(field "$deb" Architecture) == "$arch" ]] || fail "$package: Architecture is not $arch"
	[[ $(field "$deb" Section) == "$section" ]] || fail "$package: Section is not $section"
	[[ $(field "$deb" Maintainer) == *?"<"*"@"*">" ]] || fail "$package: Maintainer has no address"
	local summary
	summary=$(field "$deb" Description | head -n 1)
	[[ -n $summary && $summary != *"built using CMake"* ]] ||
		fail "$package: Description has no summary of its own"
	(($(field "$deb" Description | wc -l) > 1)) || fail "$package: Description has no long text"
}

check_fields "$dictate_deb" tavrin-dictate sound
check_fields "$broker_deb" tavrin-file-broker utils

dictate_depends=$(depends_names "$dictate_deb")
for needed in pocketsphinx-en-us libopenblas0-openmp libcurl4 libpocketsphinx3 libsoxr0 libmd0 libc6 libstdc++6; do
	grep -qx -- "$needed" <<<"$dictate_depends" || fail "tavrin-dictate does not depend on $needed"
done
broker_depends=$(depends_names "$broker_deb")
for needed in libc6 libstdc++6; do
	grep -qx -- "$needed" <<<"$broker_depends" || fail "tavrin-file-broker does not depend on $needed"
done
for stranger in pocketsphinx-en-us libpocketsphinx3 libsoxr0; do
	grep -qx -- "$stranger" <<<"$broker_depends" && fail "tavrin-file-broker depends on $stranger"
done
pass "control fields checked"

# --- file lists ------------------------------------------------------------

# The regular files of a package, one path a line.
package_files() {
	dpkg-deb -c "$1" | awk '$1 ~ /^-/ { print $NF }' | sort
}

# check_files DEB PROGRAM [FILE...]: the program, its page and the files
# named after them, nothing else.
check_files() {
	local deb=$1 program=$2 expected
	shift 2
	expected=$(printf '%s\n' "./usr/bin/$program" "./usr/share/man/man1/$program.1.gz" "$@" | sort)
	local actual
	actual=$(package_files "$deb")
	if [[ $actual != "$expected" ]]; then
		fail "$program: files are"$'\n'"$actual"$'\n'"instead of"$'\n'"$expected"
	fi
	dpkg-deb -c "$deb" | awk '$1 ~ /^-/ && $NF == "./usr/bin/'"$program"'"' |
		grep -q '^-rwxr-xr-x root/root ' || fail "$program: not an executable owned by root"
}

# The dictation helper carries its model of coding dictation.
check_files "$dictate_deb" tavrin-dictate ./usr/share/tavrin-dictate/dictionary.dict \
	./usr/share/tavrin-dictate/code.lm.bin ./usr/share/tavrin-dictate/written-forms.tsv
check_files "$broker_deb" tavrin-file-broker
pass "file lists checked"

# --- install ---------------------------------------------------------------

: >"$marker"
installed_here=1
# A machine set up to leave manual pages out (path-exclude in dpkg.cfg.d,
# as slim container images are) still gets these two: later options win.
if ! dpkg -i --path-include='/usr/share/man/man1/tavrin-*' "$dictate_deb" "$broker_deb" \
	>"$work/install.log" 2>&1; then
	cat "$work/install.log"
	echo "FAIL: dpkg -i failed"
	exit 1
fi
for package in "${packages[@]}"; do
	state=$(package_state "$package")
	[[ $state == installed ]] || fail "$package is '$state' after dpkg -i"
	[[ $(dpkg-query -W -f='${Version}' "$package") == "$version" ]] ||
		fail "$package: installed version is not $version"
done
pass "both packages installed"

# --- the build's programs ----------------------------------------------------

# The GNU build ID that the linker gave a program; stripping keeps it.
build_id() {
	readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: *//p'
}

# A package made from an older build, or from another tree, installs a
# program with another build ID.
for pair in "tavrin-dictate:$dictate_program" "tavrin-file-broker:$broker_program"; do
	program=${pair%%:*}
	built=$(build_id "${pair#*:}")
	installed=$(build_id "/usr/bin/$program")
	[[ -n $built ]] || fail "${pair#*:} carries no build ID"
	[[ $installed == "$built" ]] ||
		fail "/usr/bin/$program (build ID '$installed') is not ${pair#*:} ('$built'); remake the packages"
done
pass "the installed programs are this build's"

# --- the installed dictation helper ----------------------------------------

# run_capture NAME COMMAND...: output in $work/NAME.out, status in $status.
run_capture() {
	local name=$1
	shift
	"$@" >"$work/$name.out" 2>"$work/$name.err"
	status=$?
}

expect_output() {
	local name=$1 expected=$2 expected_status=$3
	if [[ $(cat "$work/$name.out"; echo x) != "$expected"x ]]; then
		fail "$name wrote '$(cat "$work/$name.out")' instead of '$expected'"
	fi
	((status == expected_status)) || fail "$name exited with $status, not $expected_status"
	[[ ! -s $work/$name.err ]] || fail "$name wrote to standard error: $(cat "$work/$name.err")"
}

run_capture probe /usr/bin/tavrin-dictate --probe
expect_output probe '{"supported":true}'$'\n' 0
# Started by its bare name, as a host that relies on PATH does: the
# re-execution finds the installed program along PATH.
run_capture probe-by-name env PATH=/usr/bin:/bin tavrin-dictate --probe
expect_output probe-by-name '{"supported":true}'$'\n' 0
# The model of pocketsphinx-en-us is found where the package put it (the
# package carries no Whisper model).
run_capture authorization env TAVRIN_DICTATE_ENGINE=pocketsphinx /usr/bin/tavrin-dictate \
	--request-authorization
expect_output authorization '{"speechRecognition":"authorized"}'$'\n' 0
# A dictation run whose input ends at once: the recogniser is set up from
# the installed model, then the run ends with an empty final text. The key
# order of a line is not fixed.
run_capture dictation env TAVRIN_DICTATE_ENGINE=pocketsphinx /usr/bin/tavrin-dictate </dev/null
final_a='{"type":"final","text":""}'
final_b='{"text":"","type":"final"}'
{
	read -r first && read -r second && ! read -r _
} <"$work/dictation.out" || fail "dictation wrote other than two lines: $(cat "$work/dictation.out")"
[[ ${first-} == "$final_a" || ${first-} == "$final_b" ]] || fail "dictation's first line is '${first-}'"
[[ ${second-} == '{"type":"stopped"}' ]] || fail "dictation's second line is '${second-}'"
((status == 0)) || fail "dictation exited with $status"
# Stripping for the package keeps the property list the program carries.
if ! objcopy -O binary --only-section=.tavrin_info_plist /usr/bin/tavrin-dictate \
	"$work/Info.plist" || ! cmp -s "$work/Info.plist" "$info_plist"; then
	fail "the installed tavrin-dictate does not carry its property list"
fi
pass "installed tavrin-dictate answered"

# --- the installed file broker ---------------------------------------------

tree=$work/tree
mkdir -p "$tree/.git" && printf 'hello\n' >"$tree/a.txt" && printf 'SECRET=1\n' >"$tree/.env" ||
	fail "cannot make the scratch tree"
# The session of the manual page's example, and the same write again: the
# listing shows only a.txt (the protected .git and .env are left out), the
# read gives its content, the first write replaces it, the second is refused
# because the file no longer holds what it expects, and the last read shows
# the new content.
printf 'L\t\nR\ta.txt\nW\ta.txt\t6\t4\nhello\nbye\nW\ta.txt\t6\t4\nhello\nbye\nR\ta.txt\n' \
	>"$work/requests"
printf 'READY\nOK 7\nFa.txt\0OK 6\nhello\nOK 0\nERR\nOK 4\nbye\n' >"$work/broker.expected"
/usr/bin/tavrin-file-broker "$tree" <"$work/requests" >"$work/broker.out" 2>"$work/broker.err"
status=$?
((status == 0)) || fail "tavrin-file-broker exited with $status"
if ! cmp -s "$work/broker.expected" "$work/broker.out"; then
	fail "tavrin-file-broker answered:"$'\n'"$(od -c "$work/broker.out")"
fi
[[ ! -s $work/broker.err ]] || fail "tavrin-file-broker wrote to standard error"
[[ $(cat "$tree/a.txt") == bye ]] || fail "a.txt does not hold the new content"
[[ -z $(find "$tree" -name '.tavrin-write-*') ]] || fail "a temporary file was left behind"
# A root that is not absolute is refused at start-up, with nothing written.
/usr/bin/tavrin-file-broker relative/root </dev/null >"$work/refused.out" 2>&1
status=$?
((status == 1)) || fail "a relative root gave status $status, not 1"
[[ ! -s $work/refused.out ]] || fail "a refused start-up wrote something"
pass "installed tavrin-file-broker served a session"

# --- manual pages ------------------------------------------------------------

check_page() {
	local program=$1 source=$2 found
	found=$(man -w "$program" 2>/dev/null)
	[[ $found == "/usr/share/man/man1/$program.1.gz" ]] ||
		fail "man -w $program gives '$found'"
	if ! gzip -dc "/usr/share/man/man1/$program.1.gz" | cmp -s - "$source"; then
		fail "the installed page of $program is not its source"
	fi
	local text
	text=$(MANWIDTH=80 MANPAGER=cat man "$program" 2>&1)
	grep -Eq "^ *$program +- " <<<"$text" || fail "man $program does not show its NAME line"
}

check_page tavrin-dictate "$dictate_page"
check_page tavrin-file-broker "$broker_page"
pass "man finds both pages"

if ((failures > 0)); then
	echo "$failures check(s) failed"
	exit 1
fi
echo "all checks passed"
exit 0
