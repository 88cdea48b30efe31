#!/usr/bin/env bash
# man-page-facts.sh ROOT PROGRAM: the manual page of PROGRAM still states
# what its code does. Each fact below is one text that must stand in the
# code and the matching text the rendered page must show; a change to
# either side that the other does not follow fails here.
set -uo pipefail

root=$1
program=$2
failures=0

fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

case $program in
tavrin-dictate)
	code=$root/apps/tavrin-dictate
	page=$code/man/tavrin-dictate.1
	# file ~ text in the code ~ text in the page
	facts=$(
		cat <<'EOF'
main.cpp~"--probe"~tavrin-dictate --probe
main.cpp~"--request-authorization"~tavrin-dictate --request-authorization
main.cpp~"TAVRIN_DICTATE_DISCLAIMED"~TAVRIN_DICTATE_DISCLAIMED with the exact value 1
main.cpp~{{"supported", true}}~The worker writes the line {"supported":true} (18 bytes and a line feed)
main.cpp~_exit(130)~SIGINT and SIGTERM end the worker at once, with status 130 and 143
main.cpp~_exit(143)~SIGINT and SIGTERM end the worker at once, with status 130 and 143
reexec.cpp~variables[kMarker] = "1";~TAVRIN_DICTATE_DISCLAIMED=1
reexec.cpp~installForwarder(SIGHUP);~forwards SIGTERM, SIGINT and SIGHUP to the worker, each as SIGTERM
reexec.cpp~kill(worker, SIGTERM);~each as SIGTERM
reexec.cpp~std::exit(128 + (status & 0x7f));~or with 128 plus the number of the signal that ended the worker
reexec.cpp~"tavrin-dictate: cannot locate self for re-exec\n"~tavrin-dictate: cannot locate self for re-exec
reexec.cpp~"tavrin-dictate: setdisclaim rc="~tavrin-dictate: setdisclaim rc=rc errno=errno
reexec.cpp~" errno="~tavrin-dictate: setdisclaim rc=rc errno=errno
reexec.cpp~"tavrin-dictate: posix_spawnp re-exec failed ("~tavrin-dictate: posix_spawnp re-exec failed (error)
authorization.cpp~"speechRecognition"~holding the key speechRecognition
authorization.cpp~return "not-determined";~one of authorized, restricted, denied, not-determined and unknown
authorization.cpp~return "denied";~one of authorized, restricted, denied, not-determined and unknown
authorization.cpp~return "restricted";~one of authorized, restricted, denied, not-determined and unknown
authorization.cpp~return "authorized";~one of authorized, restricted, denied, not-determined and unknown
authorization.cpp~return "unknown";~one of authorized, restricted, denied, not-determined and unknown
authorization.cpp~std::exit(status == 3 ? 0 : 1);~authorized (exit status 0)
platform/pocketsphinx_speech.cpp~handler(usable ? 3 : 2);~restricted (exit status 1) otherwise
session.cpp~kChunkBytes = 3200;~chunks of 3200 bytes (1600 samples, 100 milliseconds)
session.cpp~"speech setup failed: "~"speech setup failed: "
session.cpp~"transcriber stream error: "~"transcriber stream error: "
session.cpp~"audio convert failed: "~"audio convert failed: "
session.cpp~{{"type", std::string("interim")}, {"text", std::move(combined)}}~{"type":"interim","text":text}
session.cpp~{{"type", std::string("final")}, {"text", std::move(text)}}~{"type":"final","text":text}
session.cpp~{{"type", std::string("stopped")}}~{"type":"stopped"}
output.cpp~json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict)~An object whose text would not be valid UTF-8 is not written at all.
output.cpp~{{"type", std::string("error")}, {"message", std::string(message)}}~{"type":"error","message":message}
platform/pocketsphinx_speech.hpp~"/usr/share/pocketsphinx/model/en-us"~/usr/share/pocketsphinx/model/en-us/
platform/pocketsphinx_speech.cpp~kModelPackage = "pocketsphinx-en-us";~install the Debian package pocketsphinx-en-us
platform/pocketsphinx_speech.cpp~"the US English speech model is not installed; install the Debian "~"the US English speech model is not installed; install the Debian package pocketsphinx-en-us"
platform/pocketsphinx_speech.cpp~"the US English speech model could not be loaded; reinstall the "~"the US English speech model could not be loaded; reinstall the Debian package pocketsphinx-en-us"
platform/pocketsphinx_speech.cpp~"the decoder could not process audio"~"the decoder could not process audio"
platform/pocketsphinx_speech.cpp~return {dir + "/en-us", dir + "/en-us.lm.bin", code + "/dictionary.dict", code + "/code.lm.bin",~the acoustic model in en-us/
platform/pocketsphinx_speech.cpp~return {dir + "/en-us", dir + "/en-us.lm.bin", code + "/dictionary.dict", code + "/code.lm.bin",~and the language model en-us.lm.bin
platform/pocketsphinx_speech.cpp~code + "/written-forms.tsv"};~the dictionary dictionary.dict
platform/pocketsphinx_speech.cpp~code + "/written-forms.tsv"};~written-forms.tsv
platform/pocketsphinx_speech.cpp~kRequiredAcousticFiles[] = {"mdef", "means", "variances",~(the files mdef, means, variances, transition_matrices and feat.params)
platform/pocketsphinx_speech.cpp~"transition_matrices", "feat.params"};~(the files mdef, means, variances, transition_matrices and feat.params)
platform/pocketsphinx_speech.cpp~readPackageRecord(packageRecordPath(kModelPackage))~with the record that dpkg keeps of the package's files, /var/lib/dpkg/info/pocketsphinx-en-us.md5sums
platform/package_record.hpp~kDpkgInfoDir = "/var/lib/dpkg/info";~/var/lib/dpkg/info/pocketsphinx-en-us.md5sums
platform/package_record.cpp~O_RDONLY | O_NONBLOCK | O_CLOEXEC~a named pipe is refused at once, not waited on
platform/package_record.cpp~MD5Final(digest.data(), &context);~each must be a regular file whose MD5 sum is the one recorded
platform/embedded_plist.cpp~.pushsection .tavrin_info_plist~in the section .tavrin_info_plist
main.cpp~std::getenv("TAVRIN_DICTATE_ENGINE")~TAVRIN_DICTATE_ENGINE chooses the engine
main.cpp~if (name == "pocketsphinx")~pocketsphinx for PocketSphinx
main.cpp~std::getenv("TAVRIN_DICTATE_MODEL")~The Whisper model is the one that TAVRIN_DICTATE_MODEL names
main.cpp~"unknown engine \""~"speech setup failed: unknown engine"
platform/whisper/whisper_speech.cpp~"the speech model could not be loaded: "~"speech setup failed: the speech model could not be loaded: "
platform/whisper/hub.cpp~kDefaultModel = "openai/whisper-base.en";~unset or empty, it is openai/whisper-base.en
platform/whisper/whisper_settings.hpp~double maxWindowSeconds = 20.0;~never grows past 20 seconds
platform/whisper/whisper_settings.hpp~double catchUpSeconds = 2.0;~falls more than two seconds behind real time
EOF
	)
	;;
tavrin-file-broker)
	code=$root/apps/tavrin-file-broker
	page=$code/man/tavrin-file-broker.1
	facts=$(
		cat <<'EOF'
main.cpp~"--asset-readonly"~tavrin-file-broker root --asset-readonly
main.cpp~"READY\n"~the broker writes READY and a line feed
main.cpp~if (argc != 2 && argc != 3) {~the wrong number of arguments
main.cpp~std::signal(SIGPIPE, SIG_IGN);~The broker ignores SIGPIPE
main.cpp~std::signal(SIGXFSZ, SIG_IGN);~and SIGXFSZ
main.cpp~asset_output_pipe_size = 262144;~to hold one whole reply (262144 bytes)
broker_state.hpp~default_file_bound = 65536;~The default is 65536.
broker_state.hpp~largest_file_bound = 33554432;~value 1 to 33554432
paths.hpp~path_max_length = 4095;~an absolute path of at most 4095 bytes
paths.hpp~path_max_length = 4095;~A request path is relative to the root, at most 4095 bytes
command_loop.hpp~request_line_size = 4160;~The line, its line feed included, is at most 4159 bytes.
command_loop.hpp~requests_per_run = 8192;~8192 requests have been handled
command_loop.cpp~value > asset_size_max~The offset is 1 to 9 ASCII digits, at most 104857600.
command_loop.cpp~constexpr std::size_t digits_max = 9;~1 to 9 ASCII digits and nothing else
command_loop.cpp~"OK %zu\n"~OK n and a line feed
command_loop.cpp~"ERR\n"~ERR and a line feed
reads.hpp~listing_size = 65536;~a listing of more than 65536 bytes fails as a whole
reads.hpp~listing_entries_max = 4096;~A directory of more than 4096 entries
reads.hpp~asset_size_max = 104857600;~one hard link and at most 104857600 bytes
reads.hpp~asset_chunk_max = 196608;~min(size - offset, 196608) of them
reads.cpp~"%llu:%llu:%zu:%lld:%ld:%lld:%ld"~The identity string is seven decimal fields separated by colons
reads.cpp~"%zu\t%s\n"~a header line, the file's size in bytes, a TAB, its identity string and a line feed
reads.cpp~type = 'D';~D for a directory
reads.cpp~type = 'F';~F for a regular file
writes.cpp~".tavrin-write-%ld-%u"~a temporary file .tavrin-write-pid-n
writes.cpp~O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600~created exclusively with mode 0600
writes.cpp~fchmod(fd, job.first.st_mode & 0777)~the replaced file's permission bits, without set-user-id, set-group-id or sticky bits
writes.cpp~flock(job.file_fd, LOCK_EX | LOCK_NB)~takes an exclusive flock(2) lock on it without waiting
writes.cpp~linkat(job.dir_fd, job.temporary, job.dir_fd, job.name, 0)~a creation by linking it under the name
writes.cpp~renameat(job.dir_fd, job.temporary, job.dir_fd, job.name)~a replacement by renaming it over the name
paths.cpp~folded_equals(name.substr(0, 4), ".env")~every name that begins with .env
paths.cpp~folded_equals(tail, ".pem") || folded_equals(tail, ".key")~or ends with .pem or .key
paths.cpp~return c < 0x20 || c == '\\' || c == ':' || c == '/';~names that hold a colon (:), a backslash (\), a tab, a line feed or any other byte below 0x20
reads.cpp~if (fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {~entries whose status cannot be had
ending_signals.cpp~constexpr int ending_signals[] = {SIGTERM, SIGINT, SIGHUP};~SIGTERM, SIGINT and SIGHUP end it as they would by default
ending_signals.cpp~unlinkat(dir_fd, claimed_name, 0);~removes its temporary file first
ending_signals.cpp~if (inherited.sa_handler == SIG_IGN) {~a signal the broker was started with ignored stays ignored
paths.cpp~return c < 0x20 || c == '\\' || c == ':' || c == '/';~holds a byte below 0x20, a backslash or a colon
platform/resolve.cpp~case ENOSYS:~only when it fails with ENOSYS or EPERM
platform/resolve.cpp~case E2BIG:~or with EINVAL or E2BIG (the kernel lacks its flags)
paths.cpp~return open_beneath(dir_fd, copy,~never walked again by components
paths.cpp~return std::nullopt;~makes start-up fail
paths.hpp~O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC~a directory that the user may search but not read (one of mode 0711 that another user owns) can be passed through but not listed
main.cpp~broker::open_relative(top, root, true, broker::walk_method::components)~The root path alone is always walked component by component
writes.cpp~fsync(job.dir_fd)~since the directory is opened to be synchronised
EOF
	)
	;;
*)
	echo "no facts for $program"
	exit 1
	;;
esac

[[ -r $page ]] || { echo "FAIL: cannot read $page"; exit 1; }

# The page as a reader sees it, one paragraph a line, runs of blanks as one.
# man leaves out bold and underline when its output is not a terminal; any
# overstrike that remains is dropped too.
text=$(MANWIDTH=4000 man -E ascii -l "$page" 2>/dev/null | sed $'s/.\b//g' | tr -s ' ')
[[ -n $text ]] || { echo "FAIL: $page does not render"; exit 1; }

while IFS='~' read -r file in_code in_page; do
	if ! grep -qF -- "$in_code" "$code/$file"; then
		fail "$file no longer holds: $in_code (the page says: $in_page)"
	elif ! grep -qF -- "$in_page" <<<"$text"; then
		fail "the page no longer says: $in_page (for $file: $in_code)"
	fi
done <<<"$facts"

if [[ $program == tavrin-file-broker ]]; then
	# The protected whole names: the same set in the table of the code and
	# in the list of the page.
	code_names=$(sed -n '/protected_names\[\] = {/,/};/p' "$code/paths.cpp" |
		grep -o '"[^"]*"' | tr -d '"' | sort)
	page_names=$(sed -n '/^\.SH PROTECTED NAMES/,/^\.SH/p' "$page" | sed -n '/^\.nf/,/^\.fi/p' |
		sed -e '/^\./d' -e 's/\\&//g' | tr -s ' ' '\n' | sed '/^$/d' | sort)
	[[ -n $code_names ]] || fail "no protected names found in paths.cpp"
	if [[ $code_names != "$page_names" ]]; then
		fail "protected names differ: code"$'\n'"$code_names"$'\n'"page"$'\n'"$page_names"
	fi
fi

if ((failures > 0)); then
	echo "$failures fact(s) disagree"
	exit 1
fi
echo "every fact agrees"
