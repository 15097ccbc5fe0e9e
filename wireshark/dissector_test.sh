#!/usr/bin/env bash
# Builds captures from known bytes with text2pcap, reads them with tshark and
# the dissector, and compares the decoded fields with what they must be.
# Usage: dissector_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir="$1/wireshark"
work="$2"
mkdir -p "$work"
failures=0

# exchanges.txt to text2pcap's input: direction, time, the bytes in hex.
to_hex_dump() {
  local dir time text
  while read -r dir time text; do
    [[ -z "$dir" || "$dir" == "#" ]] && continue
    printf '%s %s %s\n' "$dir" "$time" "$(printf '%b' "$text" | od -An -tx1 | tr -d ' \n')"
  done
}

# Commands go from the console at 10.0.0.1:CONSOLE_PORT to the device at
# 10.0.0.2:DEVICE_PORT; replies come back the other way. text2pcap takes the
# addresses and ports as an inbound datagram has them, and swaps them for ">".
capture() {  # capture NAME CONSOLE_PORT DEVICE_PORT
  to_hex_dump <"$source_dir/exchanges.txt" >"$work/$1.txt"
  text2pcap -q -r '^(?<dir>[<>])\s(?<time>\d+:\d\d:\d\d.\d+)\s(?<data>[0-9a-fA-F]+)$' \
    -t '%H:%M:%S.%f' -4 10.0.0.2,10.0.0.1 -u "$3,$2" "$work/$1.txt" "$work/$1.pcap" \
    2>"$work/$1.text2pcap.log"
}

decode() {  # decode NAME FILTER FIELD...
  local name="$1" filter="$2"
  shift 2
  local fields=()
  for field in "$@"; do fields+=(-e "$field"); done
  tshark -n -2 -X "lua_script:$source_dir/ombrel.lua" -r "$work/$name.pcap" -Y "$filter" \
    -T fields -E separator='|' "${fields[@]}" 2>"$work/$name.stderr"
}

expect() {  # expect WHAT ACTUAL EXPECTED
  if [[ "$2" == "$3" ]]; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    diff <(printf '%s\n' "$3") <(printf '%s\n' "$2") || true
    failures=$((failures + 1))
  fi
}

# The command frames travel to RPORT 5000 and the replies to WPORT 5001, the
# dissector's default ports (the console sends from 5001 here).
capture ports 5001 5000
expect "fields on the configured ports" \
  "$(decode ports ombrel frame.number ombrel.kind ombrel.letter ombrel.command ombrel.payload \
       ombrel.checksum ombrel.checksum.status _ws.col.Info)" \
  "1|Command|a|RXR||0xa2|1|Command a RXR
2|Reply|a||OMBREL-SIM 1.0.0|0xba|1|Reply a OMBREL-SIM 1.0.0
3|Command|b|SYR||0x9f|1|Command b SYR
4|Reply|b||REBOOTING|0x0b|0|Reply b REBOOTING
5|Command|c|X||0x44|1|Command c X
6|Reply|c||LOW|0x00|0|Reply c LOW
7|Reply|q||STRAY|0xfb|1|Reply q STRAY
8|Command|d|||0x9b|1|Command d 
9|Reply|d|||0x9b|1|Reply d "

expect "a filter on a bad checksum picks exactly the bad replies" \
  "$(decode ports 'ombrel.checksum.status == 0' frame.number)" "4
6"

expect "replies link to their commands, with the time between" \
  "$(decode ports ombrel frame.number ombrel.request_in ombrel.response_in ombrel.time)" \
  "1||2|
2|1||0.025000000
3||4|
4|3||0.010000000
5||6|
6|5||0.010000000
7|||
8||9|
9|8||0.001000000"

expect "expert info: bad checksum, lower-case digits, a letter no command was sent under" \
  "$(decode ports '_ws.expert' frame.number _ws.expert.message)" \
  "4|Bad checksum
6|Checksum digits in lower case: the console reads them as 0,Bad checksum
7|Reply letter matches no command seen in the capture"

# On ports nobody configured, the shape alone finds the frames.
capture elsewhere 40124 40123
expect "frames found by their shape on other ports" \
  "$(decode elsewhere ombrel frame.number _ws.col.Info)" \
  "1|Command a RXR
2|Reply a OMBREL-SIM 1.0.0
3|Command b SYR
4|Reply b REBOOTING
5|Command c X
6|Reply c LOW
7|Reply q STRAY
8|Command d 
9|Reply d "

if grep -qi "lua.*error\|attempt to" "$work"/*.stderr; then
  echo "FAILED: the dissector raised Lua errors:"; cat "$work"/*.stderr
  failures=$((failures + 1))
fi
((failures == 0)) || exit 1
