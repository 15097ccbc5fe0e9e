#!/usr/bin/env bash
# The library as the Windows ZIP carries it (64-bit or 32-bit, whichever
# the build made, under Wine of the same bitness): ombrel.dll, ombrel.h, the
# import libraries for MinGW and MSVC and the .def file are in it; the C
# example (examples/query.c) cross-built against them, once with each
# import library, runs under Wine against the Linux ombrel-sim, and gets the
# device's answer and a timeout from a silent one; and a program linked as MSVC links (clang
# and lld-link, against ombrel.lib) calls into the DLL.
#   windows_library_check.sh WINDOWS_BUILD NATIVE_BUILD
# Skipped, saying why, when the Linux simulator is not built.
set -euo pipefail
shopt -s nullglob
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
if [[ ! -x "$2/ombrel-sim" ]]; then
  echo "windows_library_check: skipped: no Linux ombrel-sim in $2 (cmake --build --preset default first)"
  exit 0
fi
native_sim="$(cd "$2" && pwd)/ombrel-sim"
fail() {
  echo "windows_library_check: $*" >&2
  exit 1
}
zips=("$build"/ombrel-console-*-win64.zip "$build"/ombrel-console-*-win32.zip)
((${#zips[@]} == 1)) || fail "no one ZIP in $build"
# The ZIP's bitness: the compilers of the same, and a Windows prefix of it.
if [[ "${zips[0]}" == *-win64.zip ]]; then
  triplet=x86_64-w64-mingw32 msvc_target=x86_64-pc-windows-msvc wine_arch=win64
else
  triplet=i686-w64-mingw32 msvc_target=i686-pc-windows-msvc wine_arch=win32
fi
work="$build/library-check"
rm -rf "$work"
mkdir -p "$work"
# A Wine prefix of its own, made fresh, without the menu builder.
export WINEPREFIX="$work/prefix" WINEARCH="$wine_arch" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
sim_pid=""
cleanup() {
  [[ -z "$sim_pid" ]] || kill "$sim_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
cmake -E tar xf "${zips[0]}"
root="$(basename "${zips[0]}" .zip)"
for file in bin/ombrel.dll include/ombrel.h lib/libombrel.dll.a lib/ombrel.def lib/ombrel.lib; do
  [[ -f "$root/$file" ]] || fail "the ZIP lacks $file"
done

# The library's C example, built as a user builds it against the unpacked
# ZIP, warnings as errors, once with each import library; the DLL goes
# beside the program, where Windows looks first.
compile=("$triplet-gcc" -std=c99 -Wall -Wextra -Werror -I "$root/include"
         "$here/../examples/query.c")
"${compile[@]}" -L "$root/lib" -lombrel -o query-mingw.exe
"${compile[@]}" "$root/lib/ombrel.lib" -o query-msvc-lib.exe
cp "$root/bin/ombrel.dll" .
# ombrel.lib as MSVC's linker takes it: clang for the MSVC target and
# lld-link, its command line and its reading of import libraries.
msvc_link=0
if command -v clang >/dev/null && command -v lld-link >/dev/null; then
  clang --target="$msvc_target" -ffreestanding -std=c99 -Wall -Werror -I "$root/include" \
        -c "$here/windows_msvc_link_probe.c" -o probe.obj
  # /safeseh, the default of MSVC's 32-bit projects, refuses import
  # objects without the safe-exception-handler mark (lld-link's default).
  safeseh=()
  [[ "$wine_arch" == win32 ]] && safeseh=(/safeseh)
  lld-link /nologo /entry:probe_entry /subsystem:console /nodefaultlib "${safeseh[@]}" probe.obj \
           "$root/lib/ombrel.lib" /out:probe-msvc.exe
  msvc_link=1
else
  echo "windows_library_check: the MSVC link skipped: no clang or lld-link"
fi

# Two simulated devices, the second silent; the device list they write
# names them.
"$native_sim" --address 127.0.0.2 --devices 2 --silent-every 2 --rport 0 --wport 0 \
              --devlist devlist.txt --quiet >sim.out 2>sim.err </dev/null &
sim_pid=$!
for _ in $(seq 600); do
  [[ -s devlist.txt ]] && grep -q listening sim.out && break
  sleep 0.1
done
[[ -s devlist.txt ]] || fail "the simulator did not start: $(cat sim.err)"
read -r answering _ < <(sed -n 1p devlist.txt)
read -r silent _ < <(sed -n 2p devlist.txt)
version="$("$native_sim" --version)"

expected="OMBREL-SIM ${version#ombrel-sim }"
for query in query-mingw.exe query-msvc-lib.exe; do
  status=0
  timeout 180 wine "$query" devlist.txt "$answering" RXR 4000 >answer.out 2>answer.err || status=$?
  shown="$(tr -d '\r' <answer.out)"
  [[ $status -eq 0 ]] || fail "$query $answering exited $status: $shown $(cat answer.err)"
  [[ "$(head -n 1 <<<"$shown")" == "$expected" ]] || fail "$query $answering showed '$shown', not $expected"
  # The silent device: the timeout's status (-1) and its text, exit 1.
  status=0
  timeout 180 wine "$query" devlist.txt "$silent" RXR 300 >silent.out 2>silent.err || status=$?
  said="$(tr -d '\r' <silent.err | grep '^query: ' || true)"
  [[ $status -eq 1 && "$said" == *"(-1)" ]] ||
    fail "$query $silent exited $status with '$said', not 1 with a timeout (-1)"
done
if ((msvc_link)); then
  status=0
  timeout 180 wine probe-msvc.exe >probe.out 2>&1 || status=$?
  [[ $status -eq 42 ]] || fail "the program linked as MSVC links exited $status, not 42: $(cat probe.out)"
fi
echo "windows_library_check: the ZIP's library linked with each import library, answered under Wine"
