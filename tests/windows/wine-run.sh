#!/bin/sh
# Runs a Windows program under wine, headless, in a private prefix, for ctest:
#   wine-run.sh <prefix> <log file> <program> [arguments...]
# wine's own output and the program's go to the log file, which is printed afterwards; the exit
# status is the program's. Before it returns, the script waits until the prefix's wineserver has
# gone, so that nothing is left running and ctest has no background process to wait for.
set -u
prefix=$1
log=$2
shift 2

export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all
# No prompts to install wine's .NET and browser engines into a fresh prefix, and no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# A server that leaves as soon as its last program has (it stays 3 seconds otherwise). When one
# is running already for this prefix, this one gives way to it.
wineserver -p0 </dev/null >/dev/null 2>&1
wine "$@" </dev/null >"$log" 2>&1
status=$?
wineserver -w </dev/null >/dev/null 2>&1
cat "$log"
exit $status
