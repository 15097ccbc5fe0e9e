# shellcheck shell=bash
# The start the Wine tests share, sourced by them: the Wine program, the
# Windows build's own prefix, a fresh work folder, bounded waits, and the
# simulator started on free ports and stopped at exit.
# Usage: source wine_setup.sh; wine_setup WINDOWS_BUILD WORK
# Sets: wine (the program), windows (the build's absolute path).

# Waits until COMMAND... succeeds, trying every tenth of a second at most
# TRIES times; fails when it never did.
wait_until() {  # TRIES COMMAND...
  local tries=$1
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Wine by the names the Windows build looks for, the build's own Wine
# prefix (never one in $HOME), no menu builder, and WORK made afresh and
# entered. Exits 77 (skipped) when no Wine is installed.
wine_setup() {  # WINDOWS_BUILD WORK
  wine="$(command -v wine || command -v wine64 || command -v wine-stable || true)"
  if [[ -z "$wine" ]]; then
    echo "skipped: Wine is not installed (none of wine, wine64, wine-stable on PATH)"
    exit 77
  fi
  windows="$(cd "$1" && pwd)"
  export WINEPREFIX="${WINEPREFIX:-$windows/wine-prefix}" WINEDEBUG=-all
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-winemenubuilder.exe=d}"
  rm -rf "$2"
  mkdir -p "$2"
  cd "$2" || exit 1
}

sim_pid=""
stop_sim() {
  if [[ -n "$sim_pid" ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=""
}
trap stop_sim EXIT

sim_listening() { [[ -s devlist.txt ]] && grep -q listening sim.out 2>/dev/null; }

# Starts SIM... (the program and its options) on free ports, its device
# list in devlist.txt, and waits (bounded) until it listens; a simulator
# that does not start ends the test as failed.
start_sim() {  # SIM...
  rm -f devlist.txt
  "$@" --rport 0 --wport 0 --devlist devlist.txt --quiet >sim.out 2>sim.err </dev/null &
  sim_pid=$!
  if ! wait_until 600 sim_listening; then
    echo "the simulator did not start: $(cat sim.err)"
    exit 1
  fi
}
