#!/usr/bin/env bash
# Builds captures from known bytes with text2pcap, reads them with tshark and
# the dissector, and compares the decoded fields with what they must be.
# Usage: dissector_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir="$1/wireshark"
work="$2"
mkdir -p "$work"
rm -f "$work"/*.stderr
failures=0

# A capture source (*.txt here) to text2pcap's input: direction, time, the bytes in hex.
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
capture() {  # capture NAME SOURCE CONSOLE_PORT DEVICE_PORT
  to_hex_dump <"$source_dir/$2" >"$work/$1.txt"
  text2pcap -q -r '^(?<dir>[<>])\s(?<time>\d+:\d\d:\d\d.\d+)\s(?<data>[0-9a-fA-F]+)$' \
    -t '%H:%M:%S.%f' -4 10.0.0.2,10.0.0.1 -u "$4,$3" "$work/$1.txt" "$work/$1.pcap" \
    2>"$work/$1.text2pcap.log"
}

# tshark reads each capture in two passes, as the links from commands to
# their replies need; PASSES=1 reads it in one.
decode() {  # decode NAME FILTER FIELD...
  local name="$1" filter="$2" passes=(-2)
  shift 2
  [[ "${PASSES:-2}" == 1 ]] && passes=()
  local fields=()
  for field in "$@"; do fields+=(-e "$field"); done
  tshark -n "${passes[@]}" -X "lua_script:$source_dir/ombrel.lua" -r "$work/$name.pcap" \
    -Y "$filter" -T fields -E separator='|' "${fields[@]}" 2>>"$work/$name.stderr"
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
capture ports exchanges.txt 5001 5000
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
capture elsewhere exchanges.txt 40124 40123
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

# Copies of replies, a retried command and replies under other letters,
# paired as the console and ombrel-send pair them.
capture pairing pairing.txt 5001 5000
pairing_links="1||2|||
2|1||||0.020000000
3||5|||
4|3|||2|0.010000000
5|3||||0.030000000
6|3|||5|0.040000000
7||9|||
8||9|7||
9|7||||4.050000000
10|7||||4.060000000
11|7|||9|4.070000000
12||14|||
13|12||||0.010000000
14|12||||0.020000000
15|||||
16||17|||
17|16||||0.010000000
18|1|||2|9.020000000"
pairing_link_fields=(frame.number ombrel.request_in ombrel.response_in ombrel.retransmission_of
                     ombrel.duplicate_of ombrel.time)
expect "replies pair with the request the tools pair them with; retries and copies are linked" \
  "$(decode pairing ombrel "${pairing_link_fields[@]}")" "$pairing_links"

pairing_checksums="2|a|0xba|0xba|1
4|a|0xba|0xb9|0
5|b|0xf4|0xf4|1
6|b|0xf4|0xf4|1
9|c|0xaa|0xaa|1
10|c|0xaa|0xaa|1
11|c|0xaa|0xaa|1
13|q|0xfb|0x08|0
14|d|0x01|0x01|1
15|z|0xba|0xba|1
17|a|0x04|0x00|0
18|a|0x04|0x04|1"
pairing_checksum_fields=(frame.number ombrel.letter ombrel.checksum ombrel.checksum.expected
                         ombrel.checksum.status)
expect "a reply's checksum is judged with the letter of the request it pairs with" \
  "$(decode pairing 'ombrel.kind == "Reply"' "${pairing_checksum_fields[@]}")" \
  "$pairing_checksums"
expect "a filter on a bad checksum agrees with the tools' warnings" \
  "$(decode pairing 'ombrel.checksum.status == 0' frame.number)" "4
13
17"

pairing_experts="4|Reply letter a does not match the request's letter b,Bad checksum,Same bytes as the reply in frame 2: likely a duplicate
6|Duplicate reply: the first reply is frame 5
8|Retransmission of frame 7
11|Duplicate reply: the first reply is frame 9
13|Reply letter q does not match the request's letter d,Bad checksum
15|Reply letter matches no command seen in the capture
17|Reply letter a does not match the request's letter e,Bad checksum
18|Duplicate reply: the first reply is frame 2"
expect "expert info: letter mismatches, likely and certain duplicates, a retransmission" \
  "$(decode pairing '_ws.expert' frame.number _ws.expert.message)" "$pairing_experts"

# Each frame is judged once, in frame order: one pass gives replies the
# same pairing and judgement as two.
expect "one pass pairs and judges replies as two passes do" \
  "$(PASSES=1 decode pairing 'ombrel.kind == "Reply"' "${pairing_link_fields[@]}" \
       ombrel.checksum.status _ws.expert.message)" \
  "2|1||||0.020000000|1|
4|3|||2|0.010000000|0|Reply letter a does not match the request's letter b,Bad checksum,Same bytes as the reply in frame 2: likely a duplicate
5|3||||0.030000000|1|
6|3|||5|0.040000000|1|Duplicate reply: the first reply is frame 5
9|7||||4.050000000|1|
10|7||||4.060000000|1|
11|7|||9|4.070000000|1|Duplicate reply: the first reply is frame 9
13|12||||0.010000000|0|Reply letter q does not match the request's letter d,Bad checksum
14|12||||0.020000000|1|
15||||||1|Reply letter matches no command seen in the capture
17|16||||0.010000000|0|Reply letter a does not match the request's letter e,Bad checksum
18|1|||2|9.020000000|1|Duplicate reply: the first reply is frame 2"

# Device bytes in the Info column as the console shows them at a terminal.
capture text text.txt 5001 5000
expect "the Info column escapes what a terminal would obey and keeps UTF-8 text" \
  "$(decode text ombrel frame.number _ws.col.Info)" \
  '1|Command a CLS
2|Reply a \x1b[2JHi\tthere\r\xffé\u009b\x9b
3|Command b RXR
4|Reply b Température 21 °C
5|Reply \x1b X
6|Command c CLS
7|Reply c \x7f\n\xc0\xaf\xe0\x80\xaf\xc3é\xed\xa0\x80\xf4\x90\x80\x80😀\xe2\x82'
expect "the payload field holds UTF-8 text as text" \
  "$(decode text 'frame.number == 4' ombrel.payload ombrel.checksum.status)" \
  "Température 21 °C|1"
expect "the payload field in the packet details" \
  "$(tshark -n -2 -X "lua_script:$source_dir/ombrel.lua" -r "$work/text.pcap" -Y 'frame.number == 4' \
       -V 2>>"$work/text.stderr" | grep -F 'Payload:' | sed 's/^ *//')" \
  "Payload: Température 21 °C"

# On ports nobody configured: text of the shape of a reply is not taken for
# one unless its checksum is right, it answers a command already seen, or it
# comes back between the ports of a command waiting for its reply; what a
# later frame would answer does not change an earlier verdict.
capture strangers strangers.txt 40124 40123
expect "only checksummed frames and answers to commands seen are claimed on other ports" \
  "$(decode strangers ombrel frame.number _ws.col.Info ombrel.request_in ombrel.checksum.status)" \
  "2|Command a RXR||1
3|Reply i ssue|2|0
6|Reply q STRAY||1
7|Command i X||1
8|Reply i ssue|7|0"
strangers_unclaimed="1|UDP
4|UDP
5|UDP
9|UDP
10|UDP
11|UDP
12|UDP"
for passes in 2 1; do
  expect "the rest stays plain UDP data, read in $passes pass(es)" \
    "$(PASSES=$passes decode strangers '!ombrel' frame.number _ws.col.Protocol)" \
    "$strangers_unclaimed"
done

# A reply under another letter on ports nobody configured pairs with the
# command by the ports they went between: from the port the command went
# to, not from another port of the same device.
capture conversation another_letter.txt 40124 40123
capture other-port other_port.txt 40124 40125
mergecap -w "$work/merged.pcap" "$work/conversation.pcap" "$work/other-port.pcap"
expect "a reply under another letter pairs with its command by conversation" \
  "$(decode merged udp frame.number udp.srcport _ws.col.Protocol ombrel.request_in \
       ombrel.response_in ombrel.checksum.status _ws.expert.message)" \
  "1|40124|OMBREL||3|1|
2|40125|UDP||||
3|40123|OMBREL|1||0|Reply letter z does not match the request's letter a,Bad checksum"

# Loaded twice, by hand twice or from a personal plugin folder and by hand:
# the first copy decodes as one alone does, the other says it is not used,
# and nothing fails (no "two protocols with the same description").
home="$work/home"
mkdir -p "$home/.local/lib/wireshark/plugins" "$work/empty-home"
cp "$source_dir/ombrel.lua" "$home/.local/lib/wireshark/plugins/ombrel.lua"
cp "$source_dir/ombrel.lua" "$work/copy.lua"
alone="$(decode ports ombrel frame.number _ws.col.Info)"
for how in by-hand plugin; do
  if [[ $how == by-hand ]]; then
    loads=(-X "lua_script:$source_dir/ombrel.lua" -X "lua_script:$work/copy.lua")
    user_home="$work/empty-home"
  else
    loads=(-X "lua_script:$source_dir/ombrel.lua")
    user_home="$home"
  fi
  decoded="$(HOME="$user_home" tshark -n -2 "${loads[@]}" -r "$work/ports.pcap" -Y ombrel \
               -T fields -E separator='|' -e frame.number -e _ws.col.Info 2>"$work/twice.log")"
  expect "loaded twice ($how): decoded as by one copy" "$decoded" "$alone"
  expect "loaded twice ($how): the second copy says it is not used, and nothing fails" \
    "$(grep -c 'is not used' "$work/twice.log")|$(grep -ciE 'error|two protocols' "$work/twice.log")" \
    "1|0"
done

# Replies cut short or carrying bytes past their NUL are still read, as the
# tools read them.
capture short short.txt 5001 5000
expect "a short reply's missing digits count as 0 and its text ends at its NUL" \
  "$(decode short 'ombrel.kind == "Reply"' frame.number ombrel.payload ombrel.checksum \
       ombrel.checksum.expected ombrel.checksum.status)" \
  "2||0x00|0x9e|0
3||0x40|0x9e|0
4||0x00|0x9e|0
5||0x00|0x9e|0
6|OK|0x04|0x04|1"

if grep -qi "lua.*error\|attempt to" "$work"/*.stderr; then
  echo "FAILED: the dissector raised Lua errors:"; cat "$work"/*.stderr
  failures=$((failures + 1))
fi
((failures == 0)) || exit 1
