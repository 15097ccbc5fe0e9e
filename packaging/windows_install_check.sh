#!/usr/bin/env bash
# Checks the Windows packages under Wine: the ZIP holds the three programs,
# the README and the licence; the installer puts them in Program Files
# silently (/S), also over an installed version, the installed ombrel-send
# runs, and the uninstaller, just as silent, takes everything away again.
# Wine runs in a prefix of its own, removed at the end.
#   windows_install_check.sh BUILD_DIR   (where CPack left the two packages)
set -euo pipefail
shopt -s nullglob
packages=("$1"/ombrel-console-*-win64.exe)
((${#packages[@]} == 1)) || { echo "windows_install_check: no one installer in $1" >&2; exit 1; }
installer="$(realpath "${packages[0]}")"
zip="${installer%.exe}.zip"
version="${installer##*/ombrel-console-}"
version="${version%-win64.exe}"
expected=(bin/ombrel-console.exe bin/ombrel-send.exe bin/ombrel-sim.exe README.md LICENSE.txt)

fail() {
  echo "windows_install_check: $*" >&2
  exit 1
}

# CMake lists the archive, so that no unzip is needed.
listing="$(cmake -E tar tf "$zip")"
for file in "${expected[@]}"; do
  grep -qx "[^/]*/$file" <<<"$listing" || fail "$zip lacks $file"
done

export WINEPREFIX="$(mktemp -d)" WINEDEBUG=-all
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# Every Wine step is bounded: a dialog that should not be there would
# otherwise wait for a click forever.
bounded() { timeout 180 "$@"; }

bounded wine "$installer" /S || fail "the silent install failed"
bounded wineserver -w
# Again, as an upgrade does: the installer finds the installed version and
# removes it first, without asking under /S.
bounded wine "$installer" /S || fail "the silent install over an installed one failed"
bounded wineserver -w
home="$WINEPREFIX/drive_c/Program Files/ombrel-console"
for file in "${expected[@]}" Uninstall.exe; do
  [[ -f "$home/$file" ]] || fail "the installer did not put $file in $home"
done
shown="$(bounded wine "$home/bin/ombrel-send.exe" --version | tr -d '\r')"
[[ "$shown" == *"$version"* ]] || fail "the installed ombrel-send shows '$shown', not $version"

# The uninstaller copies itself away and returns at once; the wait for the
# Wine server is the wait for that copy.
bounded wine "$home/Uninstall.exe" /S || fail "the silent uninstall failed"
bounded wineserver -w
[[ ! -e "$home" ]] || fail "the uninstaller left $home: $(ls -R "$home")"
echo "windows_install_check: installed and uninstalled silently: ${expected[*]}"
