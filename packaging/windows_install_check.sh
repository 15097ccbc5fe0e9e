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
# packages' SHA-256. For operators, both installers make the Start-menu
# shortcuts (the console's starting in the device-list folder), the
# device-list folder in Public Documents with the example list, which an
# operator's own list overrides and which outlives an upgrade and a removal,
# the help and homepage links of Programs and Features, and the firewall
# rule for each program, deleted at removal and left out when declined
# (/NOFIREWALL, FIREWALL=0): netsh is a stand-in that logs its command lines
# (windows_command_log.c). Every DLL and program in the ZIP is stripped.
# The 32-bit packages (win32) are checked in a 32-bit Windows prefix, the
# 64-bit ones (win64) in a 64-bit one.
# Wine runs in a fresh prefix of its own in the build folder, without its
# menu builder, and with a home folder of its own that must stay empty: an
# installer's run leaves nothing in the user's home.
#   windows_install_check.sh BUILD_DIR   (where CPack left the packages)
#   KEEP_WORK=1 windows_install_check.sh BUILD_DIR   keeps BUILD_DIR/wine-install-check
set -euo pipefail
shopt -s nullglob
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
packages=("$build"/ombrel-console-*-win64.exe "$build"/ombrel-console-*-win32.exe)
((${#packages[@]} == 1)) || { echo "windows_install_check: no one installer in $build" >&2; exit 1; }
installer="${packages[0]}"
zip="${installer%.exe}.zip"
msi="${installer%.exe}.msi"
bits="${installer##*-}"
bits="${bits%.exe}"
version="${installer##*/ombrel-console-}"
version="${version%-"$bits".exe}"
if [[ "$bits" == win64 ]]; then
  title="ombrel-console" triplet=x86_64-w64-mingw32 wine_arch=win64 msi_arch=x64
else
  title="ombrel-console (32-bit)" triplet=i686-w64-mingw32 wine_arch=win32 msi_arch=x86
fi
expected=(bin/ombrel-console.exe bin/ombrel-send.exe bin/ombrel-sim.exe README.md docs/building.md
          LICENSE.txt examples/devlist.txt
          bin/ombrel.dll include/ombrel.h lib/libombrel.dll.a lib/ombrel.def lib/ombrel.lib
          python/ombrel/__init__.py python/ombrel/ombrel.dll)
programs=(ombrel-console.exe ombrel-send.exe ombrel-sim.exe)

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
mkdir -p "$work/home" "$work/zip"
# Every DLL and program of the ZIP stripped: no debugging sections, no symbols.
(cd "$work/zip" && cmake -E tar xf "$zip")
while IFS= read -r -d '' binary; do
  sections="$("$triplet-objdump" -h "$binary" | grep -oE '\.debug_[a-z_]+' | sort -u | paste -sd' ' || true)"
  [[ -z "$sections" ]] || fail "${binary#"$work/zip/"} in the ZIP is not stripped: $sections"
  symbols="$("$triplet-objdump" -t "$binary" | grep -c '^\[' || true)"
  [[ "$symbols" == 0 ]] || fail "${binary#"$work/zip/"} in the ZIP keeps $symbols symbols"
done < <(find "$work/zip" \( -name '*.dll' -o -name '*.exe' \) -print0)
# netsh's stand-in, for the firewall rules: of each bitness, for each
# system folder of a 64-bit Windows (Wine's 32-bit msiexec runs the MSI's
# actions, so its netsh is SysWOW64's even for a 64-bit package).
"$triplet-gcc" -std=c99 -Wall -Wextra -Werror -o "$work/netsh.exe" "$here/windows_command_log.c"
i686-w64-mingw32-gcc -std=c99 -Wall -Wextra -Werror -o "$work/netsh32.exe" "$here/windows_command_log.c"
export WINEPREFIX="$work/prefix" WINEARCH="$wine_arch" WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;netsh.exe=n"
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
drive_c="$WINEPREFIX/drive_c"
list_dir="$drive_c/users/Public/Documents/ombrel-console"
start_menu="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/$title"
# Wine's msi resolves ProgramMenuFolder to the user's Start menu even for a
# package installed per machine (Windows takes the common one, as for NSIS).
msi_start_menu="$drive_c/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/$title"
netsh_log="$drive_c/windows/netsh.exe.log"
bounded wineboot --init
bounded wineserver -w
cp "$work/netsh.exe" "$drive_c/windows/system32/netsh.exe"
[[ ! -d "$drive_c/windows/syswow64" ]] || cp "$work/netsh32.exe" "$drive_c/windows/syswow64/netsh.exe"
installed_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
environment_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
# The system PATH's folders, one a line; empty entries dropped.
system_path() {
  wine_out reg query "$environment_key" /v PATH | sed -n 's/^ *PATH *REG_[A-Z_]* *//p' |
    tr ';' '\n' | sed '/^$/d; s/\\$//'
}
# The installed programs' entries of the 64-bit installers are in the
# registry's 64-bit view; "wine reg" may start the 32-bit reg.exe, which
# reads the 32-bit view unless told.
reg_view=()
[[ "$bits" == win64 ]] && reg_view=(/reg:64)
installed() { bounded wine reg query "$installed_key\\$1" "${reg_view[@]}" >/dev/null 2>&1; }
# The value NAME of the installed programs' entry KEY.
entry_value() { wine_out reg query "$installed_key\\$1" /v "$2" "${reg_view[@]}" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
expect_links() {  # WHO KEY: the help and homepage links in Programs and Features
  [[ "$(entry_value "$2" HelpLink)" == https://*/docs/ ]] ||
    fail "$1 left no help link among the installed programs: '$(entry_value "$2" HelpLink)'"
  [[ "$(entry_value "$2" URLInfoAbout)" == https://* ]] ||
    fail "$1 left no homepage link among the installed programs: '$(entry_value "$2" URLInfoAbout)'"
}
# A shortcut's text (its paths are UTF-16 in the .lnk).
shortcut_text() { iconv -f UTF-16LE -t UTF-8 -c <"$1" | tr -c '[:print:]' '\n'; strings "$1"; }
expect_operator_parts() {  # WHO MENU: the shortcuts in MENU and the device-list folder with a list
  local link="$2/ombrel-console.lnk"
  [[ -f "$link" ]] || fail "$1 made no $link: $(ls "$2" 2>&1)"
  for other in "Device list folder" README; do
    [[ -f "$2/$other.lnk" ]] || fail "$1 made no Start-menu shortcut '$other'"
  done
  local text
  text="$(shortcut_text "$link")"
  grep -qiF 'C:\users\Public\Documents\ombrel-console' <<<"$text" ||
    fail "$1's console shortcut does not start in the device-list folder: $(sort -u <<<"$text" | paste -sd' ')"
  grep -qiF 'bin\ombrel-console.exe' <<<"$text" || fail "$1's console shortcut is not to the console"
  [[ -f "$list_dir/devlist.txt" ]] || fail "$1 made no device list in $list_dir"
}
# The firewall rules the stand-in netsh saw since the last look, one a
# line: "delete NAME" or "add NAME PROGRAM"; the log then starts afresh.
firewall_calls() {
  [[ -f "$netsh_log" ]] || return 0
  tr -d '\r' <"$netsh_log" | sed -n \
    -e 's/.* advfirewall firewall delete rule name="\([^"]*\)".*/delete \1/p' \
    -e 's/.* advfirewall firewall add rule name="\([^"]*\)" dir=in action=allow protocol=UDP program="\([^"]*\)" enable=yes.*/add \1 \2/p'
  rm -f "$netsh_log"
}
expect_firewall() {  # WHO EXPECTED-LINES
  local seen
  seen="$(firewall_calls)"
  [[ "$seen" == "$2" ]] || fail "$1 ran netsh for '$seen', not '$2'"
}
rules_for() {  # the calls of an install that adds the rules, for programs in FOLDER
  printf 'delete %s' "$title"
  for program in "${programs[@]}"; do printf '\nadd %s %s\\%s' "$title" "$1" "$program"; done
}
installed_bin='C:\Program Files\ombrel-console\bin'
nsis_key="ombrel-console"
expect_installed() {  # WHO: the files in place and ombrel-send running from there
  for file in "${expected[@]}"; do
    [[ -f "$program_dir/$file" ]] || fail "$1 did not put $file in $program_dir"
  done
  local shown
  shown="$(wine_out "$program_dir/bin/ombrel-send.exe" --version)"
  [[ "$shown" == *"$version"* ]] || fail "after $1 the installed ombrel-send shows '$shown', not $version"
}

echo "-- the NSIS installer"
bounded wine "$installer" /S /NOFIREWALL || fail "the silent install failed"
bounded wineserver -w
expect_firewall "the install with /NOFIREWALL" ""
expect_operator_parts "the NSIS installer" "$start_menu"
cmp -s "$list_dir/devlist.txt" "$here/windows_devlist.txt" || fail "the NSIS installer's list is not the example"
# An operator's own list, which no install or removal may touch.
printf 'bench 192.0.2.10 5000 5001\r\n' >"$list_dir/devlist.txt"
cp "$list_dir/devlist.txt" "$work/own-list"
# Again, as an upgrade does: the installer finds the installed version and
# removes it first, without asking under /S; the rules come this time.
bounded wine "$installer" /S || fail "the silent install over an installed one failed"
bounded wineserver -w
expect_firewall "the install over another" "delete $title
$(rules_for "$installed_bin")"
[[ -f "$program_dir/Uninstall.exe" ]] || fail "the NSIS installer did not put Uninstall.exe in $program_dir"
expect_installed "the NSIS installer"
expect_operator_parts "the NSIS installer over another" "$start_menu"
expect_links "the NSIS installer" "$nsis_key"
cmp -s "$list_dir/devlist.txt" "$work/own-list" || fail "the NSIS upgrade changed the operator's list"
# The uninstaller copies itself away and returns at once; the wait for the
# Wine server is the wait for that copy.
bounded wine "$program_dir/Uninstall.exe" /S || fail "the silent uninstall failed"
bounded wineserver -w
[[ ! -e "$program_dir" ]] || fail "the uninstaller left $program_dir: $(ls -R "$program_dir")"
[[ ! -e "$start_menu" ]] || fail "the uninstaller left $start_menu: $(ls "$start_menu")"
expect_firewall "the uninstaller" "delete $title"
cmp -s "$list_dir/devlist.txt" "$work/own-list" || fail "the uninstaller did not leave the operator's list"

echo "-- the MSI, over an older version made from the same install"
path_before="$(system_path)"
stage="$work/stage"
cmake --install "$build" --prefix "$stage" >/dev/null
# A value of an MSI's Property table (msiinfo ends its lines with \r\n).
msi_property() { msiinfo export "$1" Property | tr -d '\r' | sed -n "s/^$2\t//p"; }
upgrade_code="$(msi_property "$msi" UpgradeCode)"
product_code="$(msi_property "$msi" ProductCode)"
[[ -n "$upgrade_code" && -n "$product_code" ]] || fail "$msi has no UpgradeCode or ProductCode"
cmake -DSTAGE="$stage" -DNAME=ombrel-console -DTITLE="$title" -DVERSION=0.9.0 -DVENDOR=older \
      -DARCH="$msi_arch" -DUPGRADE_CODE="${upgrade_code//[{\}]/}" -DHOMEPAGE=https://example.org/older \
      -DHELP_URL=https://example.org/older/docs/ -DFIREWALL_RULE="$title" \
      -DWXS="$work/older.wxs" -DMSI="$work/older.msi" \
      -DWIXL=wixl -DMSIBUILD=msibuild -P "$here/windows_msi.cmake"
older_code="$(msi_property "$work/older.msi" ProductCode)"
# The tables that make the operators' parts, as msiinfo reads them.
[[ "$(msi_property "$msi" FIREWALL)" == 1 ]] || fail "$msi does not add the firewall rule by default"
msiinfo export "$msi" Shortcut | tr -d '\r' | grep -qP '^sConsole\tMENUDIR\tombrel-console\t.*\tLISTDIR\t' ||
  fail "$msi has no console shortcut that starts in the device-list folder"
attributes="$(msiinfo export "$msi" Component | tr -d '\r' | awk -F'\t' '$1 == "cDeviceList" { print $4 }')"
(( attributes & 0x10 && attributes & 0x80 )) ||
  fail "$msi's device list is not kept at removal and over an own list (attributes $attributes)"
bounded wine msiexec /i "$work/older.msi" /qn FIREWALL=0 || fail "the older MSI did not install"
bounded wineserver -w
expect_firewall "the MSI with FIREWALL=0" "delete $title"
installed "$older_code" || fail "the older MSI is not among the installed programs"
cmp -s "$list_dir/devlist.txt" "$work/own-list" || fail "the MSI changed the operator's list"
bounded wine msiexec /i "$msi" /qn || fail "the silent MSI install over an older version failed"
bounded wineserver -w
installed "$product_code" || fail "the MSI is not among the installed programs"
! installed "$older_code" || fail "the MSI left the older version installed beside it"
expect_installed "the MSI"
expect_operator_parts "the MSI" "$msi_start_menu"
expect_links "the MSI" "$product_code"
cmp -s "$list_dir/devlist.txt" "$work/own-list" || fail "the MSI upgrade changed the operator's list"
# The older version's removal deletes its rules, then the new one deletes
# them too (there are none left) and adds its own.
expect_firewall "the MSI over an older version" "delete $title
$(rules_for "$installed_bin")"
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
[[ ! -e "$msi_start_menu" ]] || fail "the MSI's removal left $msi_start_menu: $(ls "$msi_start_menu")"
expect_firewall "the MSI's removal" "delete $title"
cmp -s "$list_dir/devlist.txt" "$work/own-list" || fail "the MSI's removal did not leave the operator's list"
! installed "$product_code" || fail "the MSI's removal left it among the installed programs"
[[ "$(system_path)" == "$path_before" ]] ||
  fail "the MSI's removal left the system PATH as $(system_path | paste -sd';'), not $(paste -sd';' <<<"$path_before")"

bounded wineserver -k 2>/dev/null || true
left="$(cd "$HOME" && find . -mindepth 1)"
[[ -z "$left" ]] || fail "the Wine runs left files in the home folder: $left"
echo "windows_install_check: NSIS and MSI installed and removed silently, nothing left:" \
     "${expected[*]}"
