#!/usr/bin/env bash
# The console window under Wine, in a real terminal (a tmux window, whose
# screen capture-pane reads): the wait's status line is drawn and erased
# with no escape sequence left on the screen, Ctrl-C at the prompt drops
# the typed line, and Ctrl-C during a wait ends it with its warning alone.
# Esc is not tried: Wine's console, reading a terminal, takes a lone Esc
# for the start of a key's escape sequence and never passes it on.
# Usage: wine_console_window_test.sh WINDOWS_BUILD WORK
# Exits 77 (skipped) without tmux.
set -euo pipefail
if ! command -v tmux >/dev/null; then
  echo "skipped: tmux is not installed (it hosts the console window's terminal)"
  exit 77
fi
# shellcheck source=tests/wine_setup.sh
source "$(dirname "$0")/wine_setup.sh"
wine_setup "$1" "$2"
socket="$PWD/tmux.socket"
cleanup() {
  tmux -S "$socket" kill-server 2>/dev/null || true
  stop_sim
}
trap cleanup EXIT

# The simulator under Wine too, on 127.0.0.1 (Wine binds other loopback
# addresses as the any address), each reply 1.5 s late: long enough for
# the status line, well within the console's 4 s.
start_sim "$wine" "$windows/ombrel-sim.exe" --address 127.0.0.1 --delay 1500

tmux -S "$socket" new-session -d -x 100 -y 40 "'$wine' '$windows/ombrel-console.exe'; sleep 600"
screen() { tmux -S "$socket" capture-pane -p -S -200; }
keys() { tmux -S "$socket" send-keys "$@"; }
failed=0
fail() {
  echo "$1; the screen:"
  screen | grep -v '^$' | tail -20
  failed=1
}
showing() { screen | grep -qF -- "$1"; }
wait_shown() {  # TEXT: waits (bounded) until the screen shows TEXT
  wait_until 600 showing "$1" && return 0
  fail "the console window never showed '$1'"
  return 1
}
# An escape shown as text: the introducer itself, or what is left of the
# ones the console writes (erase the line, move the cursor) without it.
no_escapes() {  # WHEN
  if screen | grep -qE $'\x1b|\\[[0-9;]*K|\\[[0-9;]+[A-D]'; then
    fail "$1: an escape sequence shows on the screen"
  fi
}

run_session() {
  wait_shown "select >" && keys sim Enter &&
    wait_shown "OMBL UDP Console >" || return 1
  # Ctrl-C drops "ab": the command sent is RXR, which the device answers
  # with its version (to "abRXR" it would say ERR).
  keys ab && wait_shown "Console > ab" && keys C-c && wait_shown "ab^C" || return 1
  keys RXR Enter && wait_shown "waiting for sim (127.0.0.1:" || return 1
  no_escapes "while the wait was shown"
  wait_shown "OMBREL-SIM" || return 1
  no_escapes "after the reply"
  if screen | grep -qF "waiting for"; then fail "the wait's line was not erased"; fi
  if screen | grep -qF "ERR"; then fail "the dropped line reached the device"; fi
  # Ctrl-C in a wait: its warning, and no escape before it.
  keys RXR Enter && wait_shown "waiting for sim" && keys C-c &&
    wait_shown "WARNING: wait for the reply cancelled" || return 1
  no_escapes "after the cancelled wait"
  if screen | grep -qF "waiting for"; then fail "the cancelled wait's line was not erased"; fi
  keys exit Enter
}
run_session || true

[[ $failed -eq 0 ]] && echo "the console window under Wine: no escape on screen, Ctrl-C drops the line"
exit "$failed"
