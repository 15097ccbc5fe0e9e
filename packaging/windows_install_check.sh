#!/usr/bin/env bash
# Checks the Windows packages under Wine: the ZIP holds the programs, the
# library (DLL, header, import libraries, .def), the Python package, the
# README with its guides and the licence; the NSIS installer puts them in
# Program Files silently (/S), also over an installed version, the installed ombrel-send
# runs, and the uninstaller, just as silent, takes everything away again;
# the MSI installs silently (msiexec /qn) over an older version, which it
# replaces (and an older one refuses to install over it), puts the
# programs' folder on the system PATH, and its removal
# (/x /qn) leaves neither a file, nor its entry among the installed
# programs, nor its PATH entry; the winget and Scoop manifests carry the
# packages' SHA-256.
# Wine runs in a fresh prefix of its own in the build folder, without its
# menu builder, and with a home folder of its own that must stay empty: an
# installer's run leaves nothing in the user's home.
#   windows_install_check.sh BUILD_DIR   (where CPack left the packages)
#   KEEP_WORK=1 windows_install_check.sh BUILD_DIR   keeps BUILD_DIR/wine-install-check
set -euo pipefail
shopt -s nullglob
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
packages=("$build"/ombrel-console-*-win64.exe)
((${#packages[@]} == 1)) || { echo "windows_install_check: no one installer in $build" >&2; exit 1; }
installer="${packages[0]}"
zip="${installer%.exe}.zip"
msi="${installer%.exe}.msi"
version="${installer##*/ombrel-console-}"
version="${version%-win64.exe}"
expected=(bin/ombrel-console.exe bin/ombrel-send.exe bin/ombrel-sim.exe README.md docs/building.md
          LICENSE.txt
          bin/ombrel.dll include/ombrel.h lib/libombrel.dll.a lib/ombrel.def lib/ombrel.lib
          python/ombrel/__init__.py python/ombrel/ombrel.dll)

fail() {
  echo "windows_install_check: $*" >&2
  exit 1
}
[[ -f "$msi" ]] || fail "no MSI beside $installer"

# CMake lists the archive, so that no unzip is needed.
listing="$(cmake -E tar tf "$zip")"
for file in "${expected[@]}"; do
  grep -qx "[^/]*/$file" <<<"$listing" || fail "$zip lacks $file"
done
/usr/bin/python3 "$here/windows_manifest_check.py" "$build" "$version"

work="$build/wine-install-check"
rm -rf "$work"
mkdir -p "$work/home"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
export HOME="$work/home"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DESKTOP_DIR
cleanup() {
  wineserver -k 2>/dev/null || true
  [[ -n "${KEEP_WORK:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT
# Every Wine step is bounded: a dialog that should not be there would
# otherwise wait for a click forever.
bounded() { timeout 180 "$@"; }
# A Wine program's output, without the \r of its line ends.
wine_out() { bounded wine "$@" | tr -d '\r'; }
program_dir="$WINEPREFIX/drive_c/Program Files/ombrel-console"
installed_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
environment_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
# The system PATH's folders, one a line; empty entries dropped.
system_path() {
  wine_out reg query "$environment_key" /v PATH | sed -n 's/^ *PATH *REG_[A-Z_]* *//p' |
    tr ';' '\n' | sed '/^$/d; s/\\$//'
}
installed() { bounded wine reg query "$installed_key\\$1" >/dev/null 2>&1; }
expect_installed() {  # WHO: the files in place and ombrel-send running from there
  for file in "${expected[@]}"; do
    [[ -f "$program_dir/$file" ]] || fail "$1 did not put $file in $program_dir"
  done
  local shown
  shown="$(wine_out "$program_dir/bin/ombrel-send.exe" --version)"
  [[ "$shown" == *"$version"* ]] || fail "after $1 the installed ombrel-send shows '$shown', not $version"
}

echo "-- the NSIS installer"
bounded wine "$installer" /S || fail "the silent install failed"
bounded wineserver -w
# Again, as an upgrade does: the installer finds the installed version and
# removes it first, without asking under /S.
bounded wine "$installer" /S || fail "the silent install over an installed one failed"
bounded wineserver -w
[[ -f "$program_dir/Uninstall.exe" ]] || fail "the NSIS installer did not put Uninstall.exe in $program_dir"
expect_installed "the NSIS installer"
# The uninstaller copies itself away and returns at once; the wait for the
# Wine server is the wait for that copy.
bounded wine "$program_dir/Uninstall.exe" /S || fail "the silent uninstall failed"
bounded wineserver -w
[[ ! -e "$program_dir" ]] || fail "the uninstaller left $program_dir: $(ls -R "$program_dir")"

echo "-- the MSI, over an older version made from the same install"
path_before="$(system_path)"
stage="$work/stage"
cmake --install "$build" --prefix "$stage" >/dev/null
# A value of an MSI's Property table (msiinfo ends its lines with \r\n).
msi_property() { msiinfo export "$1" Property | tr -d '\r' | sed -n "s/^$2\t//p"; }
upgrade_code="$(msi_property "$msi" UpgradeCode)"
product_code="$(msi_property "$msi" ProductCode)"
[[ -n "$upgrade_code" && -n "$product_code" ]] || fail "$msi has no UpgradeCode or ProductCode"
cmake -DSTAGE="$stage" -DNAME=ombrel-console -DVERSION=0.9.0 -DVENDOR=older \
      -DUPGRADE_CODE="${upgrade_code//[{\}]/}" -DWXS="$work/older.wxs" -DMSI="$work/older.msi" \
      -DWIXL=wixl -DMSIBUILD=msibuild -P "$here/windows_msi.cmake"
older_code="$(msi_property "$work/older.msi" ProductCode)"
bounded wine msiexec /i "$work/older.msi" /qn || fail "the older MSI did not install"
bounded wineserver -w
installed "$older_code" || fail "the older MSI is not among the installed programs"
bounded wine msiexec /i "$msi" /qn || fail "the silent MSI install over an older version failed"
bounded wineserver -w
installed "$product_code" || fail "the MSI is not among the installed programs"
! installed "$older_code" || fail "the MSI left the older version installed beside it"
expect_installed "the MSI"
bin='C:\Program Files\ombrel-console\bin'
count="$(system_path | grep -cixF "$bin" || true)"
[[ "$count" == 1 ]] || fail "the system PATH holds $bin $count times after the upgrade: $(system_path)"
# Wine looks for a program named without a folder along the system PATH:
# started from a folder of its own, ombrel-sim is found there alone.
shown="$(cd "$work" && wine_out ombrel-sim --version)"
[[ "$shown" == *"$version"* ]] || fail "ombrel-sim by PATH shows '$shown', not $version"
# An older package over a newer version refuses, and leaves it as it is.
! bounded wine msiexec /i "$work/older.msi" /qn >/dev/null 2>&1 ||
  fail "the older MSI installed over the newer version"
bounded wineserver -w
! installed "$older_code" || fail "the older MSI is among the installed programs after its refusal"
expect_installed "the refused older MSI"
bounded wine msiexec /x "$msi" /qn || fail "the silent MSI removal failed"
bounded wineserver -w
[[ ! -e "$program_dir" ]] || fail "the MSI's removal left $program_dir: $(ls -R "$program_dir")"
! installed "$product_code" || fail "the MSI's removal left it among the installed programs"
[[ "$(system_path)" == "$path_before" ]] ||
  fail "the MSI's removal left the system PATH as $(system_path | paste -sd';'), not $(paste -sd';' <<<"$path_before")"

bounded wineserver -k 2>/dev/null || true
left="$(cd "$HOME" && find . -mindepth 1)"
[[ -z "$left" ]] || fail "the Wine runs left files in the home folder: $left"
echo "windows_install_check: NSIS and MSI installed and removed silently, nothing left:" \
     "${expected[*]}"
