#!/usr/bin/env bash
# Each plug-in in a real host: jalv on a JACK server with the dummy driver, under a server name of
# its own, started and stopped here. Sets a control, runs a few seconds, and expects a clean exit.
#   jalv_smoke.sh LV2_PATH
# Exits 77 (skipped) with the reason when jalv or jackd is missing. JALV_PRELOAD names a library
# to preload into jalv alone (the sanitizer runtime, for an instrumented bundle).
set -uo pipefail
export LV2_PATH=$(cd "$1" && pwd)
for tool in jalv jackd jack_wait; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/setup.sh installs jalv and jackd2)"
    exit 77
  fi
done

export JACK_DEFAULT_SERVER="pelmot-smoke-$$"
log=$(mktemp -d)
jackd --no-realtime --name "$JACK_DEFAULT_SERVER" -d dummy --rate 48000 --period 256 >"$log/jackd" 2>&1 &
jackd_pid=$!
cleanup() {
  kill "$jackd_pid" 2>/dev/null
  wait "$jackd_pid" 2>/dev/null
  rm -rf "$log"
}
trap cleanup EXIT

if ! jack_wait --wait --timeout 10 >/dev/null 2>&1; then
  echo "FAIL: the JACK server $JACK_DEFAULT_SERVER did not start:"
  cat "$log/jackd"
  exit 1
fi

host=(jalv)
[ -n "${JALV_PRELOAD:-}" ] && host=(env "LD_PRELOAD=$JALV_PRELOAD" ASAN_OPTIONS=detect_leaks=0 jalv)
failed=0
# URI, a control to set at the start, and one to set while running, with the value it must show.
while read -r uri start symbol value; do
  out="$log/jalv-${uri##*:}"
  # jalv reads commands on its standard input and exits when it ends.
  { sleep 1; echo "set $symbol $value"; sleep 2; echo "controls"; sleep 0.5; } |
    timeout 30 "${host[@]}" -x -n "pelmot-${uri##*:}" -c "$start" "$uri" >"$out" 2>&1
  status=$?
  if [ $status -ne 0 ] || ! grep -q "^$symbol = $value" "$out" || grep -qi -e 'error' -e 'failed' "$out"; then
    echo "FAIL: jalv $uri (exit status $status):"
    cat "$out"
    failed=1
  else
    echo "ok: jalv ran $uri, $symbol = $value"
  fi
done <<'LIST'
urn:pelmot:tarvel feed_back=75 lpf 2500.000000
urn:pelmot:brumex threshold=-20 drive 12000.000000
LIST
exit $failed
