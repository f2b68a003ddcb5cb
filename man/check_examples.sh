#!/usr/bin/env bash
# check_examples.sh TOOLS MACHINES INSTALLED PAGE...: every example of the EXAMPLES section of each
# manual page, as man shows it, runs as written with bash -e and exits 0. TOOLS are the folders of
# pelmot-render and pelmot-validate, separated by colons, put first on PATH; MACHINES the folder of
# the built pelmot Tarvel.so and pelmot Brumex.so; INSTALLED the installed machine folder the pages
# name.
# Each example runs in a scratch folder of its own holding the files the examples read: take.wav,
# the automation file of pelmot-render(1) as sweep.txt, and a machine library as mymachine.so.
# Where INSTALLED holds no machines, the examples run in a private mount namespace in which an
# overlay puts the built machines there; where that cannot be made, the examples that name
# INSTALLED are skipped with the reason.
set -euo pipefail
tools=$(IFS=:; for folder in $1; do realpath "$folder"; done | paste -sd:)
machines=$(realpath "$2") installed=$3
shift 3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A page as a person reads it: man's own rendering, in a UTF-8 locale, wide enough for no wrap.
render() { LC_ALL=C.UTF-8 MANWIDTH=200 MANPAGER=cat PAGER=cat man -l "$1" 2>/dev/null | col -bx; }
# The indented blocks of one section, as NUL-separated texts, the indent taken off.
blocks() {
  awk -v section="$2" '
    /^[^ ]/ { inside = ($0 == section); if (text != "") printf "%s%c", text, 0; text = ""; next }
    !inside { next }
    /^           / { text = text substr($0, 12) "\n"; next }
    { if (text != "") printf "%s%c", text, 0; text = "" }
    END { if (text != "") printf "%s%c", text, 0 }' <<<"$1"
}

# The inputs the examples name.
mkdir "$scratch/inputs"
python3 - "$scratch/inputs/take.wav" <<'EOF'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as out:
    out.setnchannels(2)
    out.setsampwidth(2)
    out.setframerate(44100)
    out.writeframes(b"".join(struct.pack("<hh", int(8000 * math.sin(i / 20)), int(8000 * math.sin(i / 31)))
                             for i in range(44100)))
EOF
cp "$machines/pelmot Tarvel.so" "$scratch/inputs/mymachine.so"
automation=
for page in "$@"; do
  while IFS= read -r -d '' block; do
    case "$block" in "# tick"*) automation=$block ;; esac
  done < <(blocks "$(render "$page")" "AUTOMATION FILES")
done
[ -n "$automation" ] || { echo "no automation example found in: $*" >&2; exit 1; }
printf '%s' "$automation" >"$scratch/inputs/sweep.txt"

# The examples, one script each.
count=0
for page in "$@"; do
  text=$(render "$page")
  [ -n "$text" ] || { echo "man -l $page shows nothing" >&2; exit 1; }
  found=0
  while IFS= read -r -d '' block; do
    count=$((count + 1)) found=$((found + 1))
    printf '%s' "$block" >"$scratch/example-$count.sh"
    printf '%s\n' "$page" >"$scratch/example-$count.page"
  done < <(blocks "$text" EXAMPLES)
  [ $found -gt 0 ] || { echo "$page shows no examples" >&2; exit 1; }
done

run_all() {
  local failures=0 ran=0 number
  for number in $(seq "$count"); do
    local example="$scratch/example-$number.sh" folder="$scratch/run-$number"
    local page
    page=$(cat "$scratch/example-$number.page")
    mkdir "$folder"
    cp "$scratch/inputs/"* "$folder/"
    if [ -n "${skip_installed:-}" ] && grep -qF "$installed" "$example"; then
      echo "skipped ($page: $skip_installed):" >&2; sed 's/^/    /' "$example" >&2; continue
    fi
    ran=$((ran + 1))
    if (cd "$folder" && PATH="$tools:$PATH" bash -e "$example" >"$folder.out" 2>&1); then
      echo "ok ($page):" >&2; sed 's/^/    /' "$example" >&2
    else
      echo "FAIL ($page), exit status $?:" >&2; sed 's/^/    /' "$example" >&2
      sed 's/^/    | /' "$folder.out" >&2
      failures=$((failures + 1))
    fi
  done
  if [ $failures -ne 0 ]; then echo "check_examples.sh: $failures of $ran examples failed" >&2; return 1; fi
  echo "check_examples.sh: all $ran examples ran as written and exited 0"
}
export -f run_all
export scratch count tools installed machines

if [ -e "$installed/pelmot Tarvel.so" ] && [ -e "$installed/pelmot Brumex.so" ]; then
  run_all
elif [ "$(id -u)" -ne 0 ]; then
  skip_installed="the machines are not in $installed, and a private mount to put them there needs root" run_all
else
  # In a mount namespace of its own, an overlay on the nearest folder that exists puts the built
  # machines in the installed folder; nothing outside the namespace sees it.
  base=$installed
  while [ ! -d "$base" ]; do base=$(dirname "$base"); done
  export base
  unshare --mount --propagation private bash -c '
    set -euo pipefail
    mkdir "$scratch/overlay"
    if mount -t tmpfs tmpfs "$scratch/overlay" && mkdir "$scratch/overlay/upper" "$scratch/overlay/work" &&
       mount -t overlay overlay -o "lowerdir=$base,upperdir=$scratch/overlay/upper,workdir=$scratch/overlay/work" "$base"; then
      mkdir -p "$installed"
      cp "$machines/pelmot Tarvel.so" "$machines/pelmot Brumex.so" "$installed/"
      run_all
    else
      skip_installed="the machines are not in $installed, and no overlay could put them there" run_all
    fi'
fi
