#!/usr/bin/env bash
# The examples against the real simulator, built and run from an install:
#   examples_test.sh install SOURCE BUILD SIM WORK   a cmake --install into WORK
#   examples_test.sh deb SOURCE DEBS SIM WORK        the .debs of DEBS unpacked into WORK
# The C example is built with pkg-config and -Wall -Werror, and through the
# CMake package; the Python one runs with only PYTHONPATH set.
# OMBREL_TEST_CFLAGS and OMBREL_TEST_PRELOAD add the sanitizers' flags and
# runtimes where the library was built with them.
set -euo pipefail
mode="$1" source="$(realpath "$2")" from="$(realpath "$3")" sim="$(realpath "$4")"
work="$(realpath -m "$5")"
python=/usr/bin/python3
[[ -x "$python" ]] || python=python3
rm -rf "$work"
mkdir -p "$work"
# The library's letter ledgers: in the scratch folder, removed with it.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The prefix: an install, or the packages' files.
if [[ "$mode" == install ]]; then
  prefix="$work/prefix"
  cmake --install "$from" --prefix "$prefix" >/dev/null
else
  for deb in "$from"/libombrel1_*.deb "$from"/libombrel-dev_*.deb "$from"/python3-ombrel_*.deb; do
    [[ -f "$deb" ]] || fail "no package $deb"
    dpkg-deb -x "$deb" "$work/root"
  done
  prefix="$work/root/usr"
fi
library=$(find "$prefix" -name libombrel.so.1)
pc_dir=$(dirname "$(find "$prefix" -name ombrel.pc)")
python_dir=$(dirname "$(find "$prefix" -path '*/ombrel/__init__.py' -printf '%h')")
[[ -n "$library" && -n "$pc_dir" && -n "$python_dir" ]] || fail "the install lacks a file"
paths_line=$(grep '^LIBRARY = ' "$python_dir/ombrel/_paths.py")
python_env=(env -u LD_LIBRARY_PATH PYTHONPATH="$python_dir" PYTHONDONTWRITEBYTECODE=1)
if [[ "$mode" == install ]]; then
  [[ "$paths_line" == "LIBRARY = \"$library\"" ]] || fail "_paths.py: $paths_line, not $library"
else
  # Installed, the package names the library where its package puts it.
  [[ "$paths_line" == "LIBRARY = \"${library#"$work/root"}\"" ]] || fail "_paths.py: $paths_line"
  python_env+=(OMBREL_LIBRARY="$library")
fi
[[ -z "${OMBREL_TEST_PRELOAD:-}" ]] || python_env+=(LD_PRELOAD="$OMBREL_TEST_PRELOAD" ASAN_OPTIONS=detect_leaks=0)

# A simulator, and its device list under NAME in the work folder; its
# first line, read from a pipe, says it is ready. The installed package's
# ombrel.testing runs it on ports kept apart from the other tests' (port 0
# could hand it one another test is about to bind).
start_sim() {
  local name="$1" fd line; shift
  mkfifo "$work/$name.out"
  "${python_env[@]}" OMBREL_SIM="$sim" "$python" -m ombrel.testing "$work/$name" "$@" \
    >"$work/$name.out" &
  sims+=("$!")
  exec {fd}<"$work/$name.out"
  read -r -t 60 line <&"$fd" || fail "ombrel-sim did not start"
  [[ "$line" == "listening on"* ]] || fail "ombrel-sim: $line"
}
start_sim answers.txt
start_sim silent.txt --silent-every 1
start_sim fleet.txt --devices 3
version="OMBREL-SIM $("$sim" --version | sed 's/.* //')"

echo "-- C, with pkg-config"
read -r -a flags < <(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs ombrel)
cc -std=c99 -pedantic -Wall -Wextra -Werror ${OMBREL_TEST_CFLAGS:-} "$source/examples/query.c" \
   "${flags[@]}" -o "$work/query"
export LD_LIBRARY_PATH="$(dirname "$library")"
out=$("$work/query" "$work/answers.txt" sim RXR)
[[ "$out" == "$version"$'\n'"letter ok, checksum ok, "*" ms" ]] || fail "query: $out"
status=0
err=$("$work/query" "$work/silent.txt" sim RXR 200 2>&1) || status=$?
[[ $status -eq 1 && "$err" == "query: no reply in time: no reply (-1)" ]] ||
  fail "a silent device: status $status, '$err'"

echo "-- C, the event loop over the devices of one list at once"
cc -std=c99 -pedantic -Wall -Wextra -Werror ${OMBREL_TEST_CFLAGS:-} \
   "$source/examples/event_loop.c" "${flags[@]}" -o "$work/event_loop"
out=$("$work/event_loop" "$work/fleet.txt" RXR sim-1 sim-2 sim-3 | sort)
[[ "$out" == "sim-1: $version"$'\n'"sim-2: $version"$'\n'"sim-3: $version" ]] ||
  fail "event_loop: $out"
status=0
out=$("$work/event_loop" "$work/silent.txt" RXR sim 2>&1) || status=$?
[[ $status -eq 1 && "$out" == "sim: no reply in time: no reply" ]] ||
  fail "event_loop, a silent device: status $status, '$out'"

echo "-- C, with the CMake package"
cmake -S "$source/examples" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_FLAGS="-Wall -Werror ${OMBREL_TEST_CFLAGS:-}" >/dev/null
cmake --build "$work/consumer" >/dev/null
out=$("$work/consumer/query" "$work/answers.txt" sim RXR)
[[ "$out" == "$version"* ]] || fail "query (CMake): $out"
out=$("$work/consumer/event_loop" "$work/fleet.txt" RXR sim-2)
[[ "$out" == "sim-2: $version" ]] || fail "event_loop (CMake): $out"
unset LD_LIBRARY_PATH

echo "-- Python, with only PYTHONPATH"
out=$("${python_env[@]}" "$python" "$source/examples/query.py" "$work/answers.txt" sim '*')
expected="$version True True "*"s"$'\n'"sim RXR True b'$version' None"
# shellcheck disable=SC2053
[[ "$out" == $expected ]] || fail "query.py: $out"
status=0
err=$("${python_env[@]}" "$python" "$source/examples/query.py" "$work/silent.txt" sim '*' 2>&1) ||
  status=$?
[[ $status -eq 1 && "$err" == "sim: no reply in time: no reply" ]] || fail "query.py silent: $status '$err'"
out=$("${python_env[@]}" "$python" "$source/examples/fleet_async.py" "$work/answers.txt" '*')
[[ "$out" == "sim"$'\n'"sim True $version" ]] || fail "fleet_async.py: $out"
status=0
out=$("${python_env[@]}" "$python" "$source/examples/fleet_async.py" "$work/silent.txt" '*') ||
  status=$?
[[ $status -eq 1 && "$out" == "sim"$'\n'"sim False no reply" ]] || fail "fleet_async.py silent: $status '$out'"
echo "examples: ok"
