#!/usr/bin/env bash
# Runs ./demo as a script would, with piped input, and checks its output.
set -euo pipefail
# Usage: demo_test.sh [ROOT [BUILD [VERSION]]]: the demo builds into BUILD,
# which defaults to the demo's own folder; VERSION is the one the project
# declares, read from the top CMakeLists.txt when not given.
root="${1:-$(cd "$(dirname "$0")" && pwd)}"
build="${2:-$root/build/demo}"
version="${3:-$(sed -n 's/^project([a-z_]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")}"
[[ -n "$version" ]] || { echo "cannot read the project's version from $root/CMakeLists.txt"; exit 1; }
errors="$(mktemp)"
trap 'rm -f "$errors"' EXIT
# The lines the README's session feeds it.
input='list\ndemo\nRXR\nSYR\nexit\n'
output="$(printf "$input" | OMBREL_DEMO_BUILD="$build" "$root/demo" 2>"$errors")"
status=$?
expected_tail="OMBL UDP Console > OMBREL-SIM $version"$'\r\n'"OMBL UDP Console > REBOOTING"$'\r\nOMBL UDP Console > '
if [[ $status -ne 0 || "$output" != *"$expected_tail" ]]; then
  echo "demo printed:"; printf '%s' "$output" | cat -A
  echo "and on stderr:"; cat "$errors"
  exit 1
fi
# It says what it does while it builds, on stderr, away from the console's output.
if ! grep -q '^demo: building ombrel-console and ombrel-sim\.\.\.$' "$errors"; then
  echo "demo did not say it was building; its stderr:"; cat "$errors"
  exit 1
fi
# The README shows this session as a terminal shows it, the demo's own lines
# first: the same lines, but for the ports, free ones taken anew each run,
# the version, and the spaces that end a line.
normalise() {
  local text rport wport
  text="$(tr -d '\r')"
  rport="$(sed -n 's/^\[ Sending to: [0-9.]*:\([0-9]*\) \].*/\1/p' <<<"$text")"
  wport="$(sed -n 's/.*\[ Listening to: \*:\([0-9]*\) \]$/\1/p' <<<"$text")"
  [[ -n "$rport" && -n "$wport" ]] && text="$(sed -E "s/\<$rport\>/RPORT/g; s/\<$wport\>/WPORT/g" <<<"$text")"
  sed -E 's/(OMBREL-SIM )[0-9.]+/\1VERSION/; s/[[:space:]]+$//' <<<"$text"
}
first_line="\$ printf '$input' | ./demo"
shown="$(first_line="$first_line" awk '$0 == ENVIRON["first_line"] {on = 1; next}
                                      on && /^```/ {exit} on' "$root/README.md")"
if [[ -z "$shown" ]]; then
  echo "README.md shows no session after the line: $first_line"; exit 1
fi
printed="$(grep -v '^demo: configuring ' "$errors"; printf '%s\n' "$output")"
if [[ "$(normalise <<<"$shown")" != "$(normalise <<<"$printed")" ]]; then
  echo "the session in README.md is not what the demo prints (-README, +demo):"
  diff <(normalise <<<"$shown") <(normalise <<<"$printed") || true
  exit 1
fi

# The simulator must not outlive the demo.
running=$(for cmdline in /proc/[0-9]*/cmdline; do { tr '\0' ' ' <"$cmdline"; } 2>/dev/null; echo; done)
if grep -qF "$build/ombrel-sim" <<<"$running"; then
  echo "ombrel-sim still running after the demo ended"; exit 1
fi
echo "demo: ok"
