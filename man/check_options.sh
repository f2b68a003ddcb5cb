#!/bin/sh
# check_options.sh PROGRAM PAGE: every option that PROGRAM --help lists is set in bold in the
# manual page PAGE (roff), and every option the page sets in bold is one that PROGRAM lists, so
# that the page and the program cannot drift apart.
set -eu
program=$1
page=$2

# In the help, the option column: lines that start with blanks and a dash, up to the first blank.
help=$("$program" --help)
from_help=$(printf '%s\n' "$help" | sed -n 's/^  *\(-[^ ]*\).*/\1/p' | tr ',' '\n' | grep -E '^--?[A-Za-z]' | sort -u)
# In the page, bold words that look like options, with roff's escaped minus signs undone.
from_page=$(sed 's/\\-/-/g; s/\\&//g' "$page" | grep -oE '\\fB--?[A-Za-z][A-Za-z0-9-]*\\fR' |
            sed 's/^\\fB//; s/\\fR$//' | sort -u)

[ -n "$from_help" ] || { echo "no options found in $program --help" >&2; exit 1; }
[ -n "$from_page" ] || { echo "no options found in $page" >&2; exit 1; }
missing=$(printf '%s\n' "$from_help" | grep -vxF -e "$from_page" || true)
unknown=$(printf '%s\n' "$from_page" | grep -vxF -e "$from_help" || true)
status=0
if [ -n "$missing" ]; then
  echo "$page does not describe these options of $program --help:" $missing >&2
  status=1
fi
if [ -n "$unknown" ]; then
  echo "$page describes options that $program --help does not list:" $unknown >&2
  status=1
fi
[ $status -eq 0 ] && echo "$page: all $(printf '%s\n' "$from_help" | wc -l) options of $program --help, and no others"
exit $status
