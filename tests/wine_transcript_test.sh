#!/usr/bin/env bash
# The Windows programs under Wine against the Linux ones, piped: the
# console's transcript against a Linux ombrel-sim is byte for byte the Linux
# console's, ombrel-send.exe prints and exits as ombrel-send does,
# ombrel-sim.exe serves the Linux console as ombrel-sim does, and at a
# terminal the console's line input completes a name with Tab and Ctrl-C
# ends a reply wait.
# Usage: wine_transcript_test.sh NATIVE_BUILD WINDOWS_BUILD WORK
# Exits 77 (skipped) when the Linux programs are not built.
set -euo pipefail
# In a fresh clone the Linux build's folder is not there at all: a skip too,
# before the cd that would fail.
if [[ ! -d "$1" ]]; then
  echo "skipped: no Linux build in $1 (cmake --build --preset default first)"
  exit 77
fi
native="$(cd "$1" && pwd)"
for program in ombrel-console ombrel-send ombrel-sim; do
  if [[ ! -x "$native/$program" ]]; then
    echo "skipped: no Linux $program in $native (cmake --build --preset default first)"
    exit 77
  fi
done
# shellcheck source=tests/wine_setup.sh
source "$(dirname "$0")/wine_setup.sh"
wine_setup "$2" "$3"
# Each side's letters start afresh, as the other's do: the Linux programs'
# ledgers in the scratch folder, and none left in the prefix from a run before.
export XDG_RUNTIME_DIR="$PWD/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
forget_letters() { find "$WINEPREFIX" -path '*/ombrel/ledger-*' -delete 2>/dev/null || true; }
trap 'stop_sim; forget_letters' EXIT
forget_letters

# The same session for every console: a listing, commands the device answers
# and refuses, an empty line, a command too long, going back, and the end.
printf 'list\nsim\nRXR\nXYZ\n\n%s\nselect\nnope\nsim\nRXR\r\nexit\n' \
  "$(printf 'C%.0s' $(seq 80))" >session.txt

failed=0
compare() {  # NAME EXPECTED ACTUAL
  if ! cmp -s "$2" "$3"; then
    echo "$1: the Windows program's output differs from the Linux one's"
    diff <(od -c "$2") <(od -c "$3") | head -20
    failed=1
  fi
}

# The console under Wine against the Linux simulator.
start_sim "$native/ombrel-sim" --address 127.0.0.2
"$native/ombrel-console" <session.txt >linux-console.txt
"$wine" "$windows/ombrel-console.exe" <session.txt >windows-console.txt
compare "ombrel-console.exe" linux-console.txt windows-console.txt

# ombrel-send under Wine: answers, a timeout, exit statuses, JSON.
for args in "sim RXR" "sim RXR XYZ" "-t 300 nosuch RXR" "--json sim RXR" "--list"; do
  # shellcheck disable=SC2086
  "$native/ombrel-send" $args >linux-send.out 2>linux-send.err && status=0 || status=$?
  # shellcheck disable=SC2086
  "$wine" "$windows/ombrel-send.exe" $args >windows-send.out 2>windows-send.err && wstatus=0 || wstatus=$?
  # JSON carries the time of day and how long the exchange took: compared without them.
  sed -i -E 's/"time":"[^"]*"/"time":T/g; s/"elapsed_ms":[0-9]+/"elapsed_ms":E/g' \
    linux-send.out windows-send.out
  compare "ombrel-send.exe $args (stdout)" linux-send.out windows-send.out
  compare "ombrel-send.exe $args (stderr)" linux-send.err windows-send.err
  if [[ $status != "$wstatus" ]]; then
    echo "ombrel-send.exe $args: exit status $wstatus, the Linux one's $status"
    failed=1
  fi
done
stop_sim

# The simulator under Wine serving the Linux console, on 127.0.0.1 (Wine
# binds other loopback addresses as the any address). Its ports are its own:
# both transcripts are compared with the ports written as P.
start_sim "$wine" "$windows/ombrel-sim.exe" --address 127.0.0.1
"$native/ombrel-console" <session.txt | sed -E 's/:[0-9]+ ]/:P ]/g; s/\t[0-9]+\t[0-9]+\r$/\tP\tP\r/' \
  >windows-sim.txt
stop_sim
start_sim "$native/ombrel-sim" --address 127.0.0.1
"$native/ombrel-console" <session.txt | sed -E 's/:[0-9]+ ]/:P ]/g; s/\t[0-9]+\t[0-9]+\r$/\tP\tP\r/' \
  >linux-sim.txt
stop_sim
compare "ombrel-sim.exe" linux-sim.txt windows-sim.txt

# The console window's own line input under Wine, on a pseudo-terminal:
# Tab completes the device's name, Enter chooses it, a command is answered.
# Wine draws each cell with escape sequences: what it showed is compared
# with them and the blanks taken out.
shown() { sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' tty.out | tr -d ' \r\n'; }
has_shown() { shown | grep -aqF "$1"; }
wait_shown() {  # TEXT: waits (bounded) until the screen has shown TEXT
  wait_until 300 has_shown "$1" && return 0
  echo "the Windows console at a terminal never showed '$1'; it showed: $(shown | tail -c 300)"
  failed=1
  return 1
}
if command -v script >/dev/null; then
  start_sim "$native/ombrel-sim" --address 127.0.0.2
  rm -f keys.fifo tty.out
  mkfifo keys.fifo
  : >tty.out
  timeout 60 script -qfc "'$wine' '$windows/ombrel-console.exe'" /dev/null <keys.fifo >tty.out 2>&1 &
  tty_pid=$!
  exec 3>keys.fifo
  wait_shown "select>" && printf 'si\t' >&3 &&
    wait_shown "select>sim" && printf '\r' >&3 &&
    wait_shown "OMBLUDPConsole>" && printf 'RXR\r' >&3 &&
    wait_shown "OMBREL-SIM" && printf 'exit\r' >&3 || true
  exec 3>&-
  wait "$tty_pid" || true
  stop_sim
  # Ctrl-C while a reply is awaited (the device answers after 8 s, the
  # console gives up at 4 s): the wait ends at once, with its warning.
  start_sim "$native/ombrel-sim" --address 127.0.0.2 --delay 8000
  rm -f keys.fifo
  mkfifo keys.fifo
  : >tty.out
  timeout 60 script -qfc "'$wine' '$windows/ombrel-console.exe'" /dev/null <keys.fifo >tty.out 2>&1 &
  tty_pid=$!
  exec 3>keys.fifo
  wait_shown "select>" && printf 'sim\r' >&3 &&
    wait_shown "OMBLUDPConsole>" && printf 'RXR\r' >&3 &&
    wait_shown "waitingforsim" && printf '\x03' >&3 &&
    wait_shown "WARNING:waitforthereplycancelled" && printf 'exit\r' >&3 || true
  exec 3>&-
  wait "$tty_pid" || true
  stop_sim
fi

[[ $failed -eq 0 ]] && echo "Windows programs under Wine: the same bytes as the Linux ones"
exit "$failed"
