#!/usr/bin/env bash
# The Debian packages from install to purge, as piuparts checks them: built
# from BUILD by cpack, the programs' package checked by lintian, then
# installed, upgraded to a newer version, removed and purged by the real
# dpkg and maintainer scripts, in a root of their own. Nothing is installed
# on this machine: the root is a chroot whose /usr and /etc are overlays
# of this machine's (what the packages need is there, what they write is
# not), with an empty dpkg database of its own, so dependencies are taken as
# met (--force-depends). No debootstrap: a chroot of its own would need a
# mirror and minutes, and this root runs the same scripts in seconds.
# After the purge, nothing the packages wrote is left but what the
# operator wrote, and no link or state of the exporter's unit.
# Needs root (a mount namespace, a chroot); exits 77 without it.
#   deb_lifecycle_test.sh BUILD WORK
set -euo pipefail
build=$(cd "$1" && pwd)
work="$2"
skip() { echo "skipped: $1"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "a chroot and a mount namespace need root"
for tool in cpack dpkg dpkg-deb unshare chroot deb-systemd-helper; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
rm -rf "$work"
mkdir -p "$work/debs"
(cd "$build" && cpack -G DEB -B "$work/debs" >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
console=$(ls "$work"/debs/ombrel-console_*.deb)
if command -v lintian >/dev/null; then
  echo "-- lintian"
  lintian --fail-on error,warning "$console"
fi
# A newer version of the same package, for the upgrade.
dpkg-deb -R "$console" "$work/newer"
sed -i 's/^Version: \(.*\)-\([0-9]*\)$/Version: \1-99/' "$work/newer/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/newer" "$work/debs/newer.deb" >/dev/null
rm -rf "$work/newer" "$work/debs/_CPack_Packages"

# In the root, as its /: every step and check, stopping at the first failure.
cat >"$work/lifecycle.sh" <<'EOF'
set -euo pipefail
fail() { echo "FAIL: $*"; exit 1; }
dpkg_() { dpkg --force-depends --force-confold "$@" >>/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }; }
unit=ombrel-exporter.service
wants=/etc/systemd/system/multi-user.target.wants/$unit
state=/var/lib/systemd/deb-systemd-helper-enabled
packages="ombrel-console libombrel1 libombrel-dev python3-ombrel"

echo "-- install"
dpkg_ -i $(ls /debs/*.deb | grep -v newer.deb)
for package in $packages; do
  [[ $(dpkg-query -W -f='${Status}' "$package") == "install ok installed" ]] || fail "$package not installed"
done
[[ -x /usr/bin/ombrel-send && -x /usr/lib/nagios/plugins/check_ombrel ]] || fail "programs missing"
[[ -f /usr/share/doc/ombrel-console/README.md.gz ]] || fail "no README in /usr/share/doc/ombrel-console"
conffiles=$(dpkg-query -W -f='${Conffiles}' ombrel-console)
for file in /etc/ombrel/devlist.txt.example /etc/nagios-plugins/config/ombrel.cfg; do
  [[ -f $file ]] || fail "$file missing"
  grep -q " $file " <<<"$conffiles" || fail "$file is no conffile: $conffiles"
done
[[ -L $wants ]] || fail "the unit is not enabled: no $wants"
[[ $(readlink "$wants") == /lib/systemd/system/$unit ]] || fail "$wants points to $(readlink "$wants")"
[[ -f $state/$unit.dsh-also ]] || fail "no state kept for the unit's purge"
grep -qx 'ConditionPathExists=/etc/ombrel/devlist.txt' "/lib/systemd/system/$unit" ||
  fail "the unit would start without a device list"

echo "-- the operator's changes, then the upgrade"
echo '# kept' >>/etc/nagios-plugins/config/ombrel.cfg
cp /etc/ombrel/devlist.txt.example /etc/ombrel/devlist.txt
listed=$(ombrel-send -f /etc/ombrel/devlist.txt --list '*' | cut -f1 | tr '\n' ' ')
[[ $listed == "bench lab-1 lab-2 " ]] || fail "the example list gives '$listed'"
dpkg_ -i /debs/newer.deb
[[ $(dpkg-query -W -f='${Version}' ombrel-console) == *-99 ]] || fail "not upgraded"
grep -qx '# kept' /etc/nagios-plugins/config/ombrel.cfg || fail "the edited conffile was replaced"
[[ -L $wants ]] || fail "the upgrade disabled the unit"

echo "-- remove"
dpkg_ -r $packages
[[ ! -e /usr/bin/ombrel-send && ! -e /lib/systemd/system/$unit ]] || fail "programs left after remove"
[[ -f /etc/ombrel/devlist.txt.example ]] || fail "remove took the conffiles"
[[ $(dpkg-query -W -f='${Status}' ombrel-console) == "deinstall ok config-files" ]] ||
  fail "ombrel-console: $(dpkg-query -W -f='${Status}' ombrel-console)"

echo "-- purge"
dpkg_ -P $packages
for package in $packages; do
  ! dpkg-query -W "$package" >/dev/null 2>&1 || fail "$package still known after purge"
done
[[ ! -e /etc/ombrel/devlist.txt.example && ! -e /etc/nagios-plugins/config/ombrel.cfg ]] ||
  fail "conffiles left after purge"
[[ ! -L $wants && ! -e /etc/systemd/system/$unit ]] || fail "a link of the unit left after purge"
if ls "$state" 2>/dev/null | grep -q ombrel; then fail "unit state left: $(ls "$state")"; fi
[[ $(ls /etc/ombrel) == devlist.txt ]] || fail "/etc/ombrel holds $(ls /etc/ombrel), not just the operator's list"
EOF

# The namespace: overlays that the machine never sees, gone with it.
cat >"$work/root.sh" <<'EOF'
set -euo pipefail
work=$1 root=$1/root
mount --make-rprivate /
for folder in usr etc; do
  mkdir -p "$root/$folder" "$work/over/$folder/up" "$work/over/$folder/work"
  mount -t overlay overlay \
    -o "lowerdir=/$folder,upperdir=$work/over/$folder/up,workdir=$work/over/$folder/work" "$root/$folder"
done
for link in bin sbin lib lib64; do
  [[ -L /$link ]] && ln -s "$(readlink "/$link")" "$root/$link"
done
mkdir -p "$root"/{dev,proc,run,tmp,debs} "$root"/var/lib/dpkg/{info,updates,triggers,alternatives} \
  "$root"/var/{log,cache,tmp}
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
cp "$work"/debs/*.deb "$root/debs/"
cp "$work/lifecycle.sh" "$root/tmp/"
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin bash /tmp/lifecycle.sh
# piuparts' check: of what the packages wrote, nothing is left but the
# operator's list. A whiteout (a character device) marks a file of the
# machine's removed in the root: an empty folder of the machine's that a
# package shared is removed with it, as no package of the root's own empty
# database owns it; any other is a fault.
left=$(cd "$work/over" && find . -not -type d ! -path './etc/up/ombrel/devlist.txt' ! -path './*/work/*' |
  while read -r path; do
    folder=${path#./}; folder=${folder%%/*}
    [[ -c $path && -d /$folder/${path#./$folder/up/} ]] || echo "$path"
  done | sort)
if [[ -n $left ]]; then echo "FAIL: left after purge:"; echo "$left"; exit 1; fi
EOF
unshare --mount --pid --fork --kill-child bash "$work/root.sh" "$work"
rm -rf "$work"
echo "packages: installed, upgraded, removed and purged cleanly"
