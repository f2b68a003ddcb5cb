#!/bin/sh
# Runs a Windows program under wine, headless, in a private prefix, for ctest:
#   wine-run.sh <prefix> <log file> <program> [arguments...]
# wine's own output and the program's go to the log file, which is printed afterwards; the exit
# status is the program's. Before it returns, the script waits until the prefix's wineserver has
# gone, so that nothing is left running and ctest has no background process to wait for; the wait
# is bounded ($WINE_RUN_WAIT seconds, 60 by default), since a program that never ends would hold it
# for ever. The server is shared by every test that runs at the same time, so one still running
# then is named in the log, not killed.
set -u
prefix=$1
log=$2
shift 2
wait=${WINE_RUN_WAIT:-60}

export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all
# No prompts to install wine's .NET and browser engines into a fresh prefix, and no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# A server that leaves as soon as its last program has (it stays 3 seconds otherwise). When one
# is running already for this prefix, this one gives way to it.
wineserver -p0 </dev/null >/dev/null 2>&1
wine "$@" </dev/null >"$log" 2>&1
status=$?
timeout "$wait" wineserver -w </dev/null >/dev/null 2>&1
if [ $? -eq 124 ]; then
  echo "wine-run.sh: programs still ran in the prefix after $wait s; no longer waiting for them" >>"$log"
fi
cat "$log"
exit $status
