#!/usr/bin/env bash
# A plain install, staged under a temporary folder: every program and its
# manual page, the dissector in the folder the build chose, every other file
# under the prefix (none in /lib, /etc or /usr beside it), and none of the
# files only the Debian package holds (its changelog, lintian overrides and
# the exporter's systemd unit, which names /usr/bin).
set -euo pipefail
# Usage: install_test.sh BUILD PLUGIN_DIR STAGE [EXE_SUFFIX]
build="$1"
plugin_dir="$2"
stage="$3"
exe="${4:-}"
prefix=/opt/ombrel
rm -rf "$stage"
# DESTDIR stages even a plugin folder outside the prefix.
DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >/dev/null
[[ "$plugin_dir" = /* ]] || plugin_dir="$prefix/$plugin_dir"
failed=0
for file in "bin/ombrel-console$exe" "bin/ombrel-send$exe" "bin/ombrel-sim$exe" \
            share/man/man1/ombrel-console.1.gz \
            share/man/man1/ombrel-send.1.gz share/man/man1/ombrel-sim.1.gz \
            lib/nagios/plugins/check_ombrel share/man/man1/check_ombrel.1.gz \
            share/ombrel/monitoring/ombrel-rules.yml \
            share/ombrel/monitoring/dashboards/ombrel-fleet.json \
            share/ombrel/monitoring/dashboards/ombrel-exporter.json \
            share/doc/ombrel-console/README.md.gz share/doc/ombrel-console/docs/building.md.gz; do
  [[ -f "$stage$prefix/$file" ]] || { echo "missing: $prefix/$file"; failed=1; }
done
[[ -f "$stage$plugin_dir/ombrel.lua" ]] || { echo "missing: $plugin_dir/ombrel.lua"; failed=1; }
# The dissector's folder alone may lie outside the prefix, where Wireshark's
# own is named.
outside=$(cd "$stage" && find . -type f ! -path ".$prefix/*" ! -path ".$plugin_dir/*")
if [[ -n "$outside" ]]; then
  echo "a plain install into $prefix wrote outside it:"; echo "$outside"
  failed=1
fi
debian_only=$(cd "$stage" && find . -path '*/lintian/*' -o -name '*.Debian.gz' -o -name '*.service')
if [[ -n "$debian_only" ]]; then
  echo "a plain install holds files only the Debian package should:"; echo "$debian_only"
  failed=1
fi
rm -rf "$stage"
[[ $failed -eq 0 ]] && echo "install: ok"
exit "$failed"
