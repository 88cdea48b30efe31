#!/bin/sh
# man-page-check.sh PAGE: the page renders with groff and with man-db
# without a single warning, and has the sections a reader looks for.
set -u

page=$1
status=0

complain() {
	printf '%s: %s\n' "$page" "$1" >&2
	status=1
}

[ -r "$page" ] || { complain "cannot read the page"; exit 1; }

# Every warning category, no output: anything on standard error is a fault.
warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1) || complain "groff failed"
[ -z "$warnings" ] || complain "groff warns: $warnings"

warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
	complain "man -l failed"
[ -z "$warnings" ] || complain "man warns: $warnings"

# The page is plain ASCII, so that it reads the same under any locale.
if LC_ALL=C grep -n '[^ -~	]' "$page" >/dev/null; then
	complain "holds bytes outside printable ASCII"
fi

for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
	grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}\$" "$page" || complain "no $section section"
done

# The NAME line is what apropos and whatis index: "name \- summary".
name=$(basename "$page" .1)
sed -n '/^\.SH NAME$/{n;p;q;}' "$page" | grep -q "^$name \\\\- ." ||
	complain "the NAME line does not read \"$name \\- summary\""

exit $status
