#!/usr/bin/env bash
# One network scenario: the real ombrel-console, ombrel-send and ombrel-sim
# on namespaces of their own, over a link that delays, loses or duplicates
# datagrams. Every command has an answer of its own, so each printed answer
# is counted right, a timeout, or wrong (another command's answer, or
# anything else); any wrong answer fails the test.
#   network_test.sh SCENARIO BINDIR
# Scenarios: straddle duplicates twice loss retries fleet.
# Needs root, ip netns, vde_switch and wirefilter; skips (exit 77) without.
#
# The scenarios are called by name, their checks read counts through eval
# and the command lists are split into words on purpose.
# shellcheck disable=SC2317,SC2034,SC2046
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR
. "$here/network_lib.sh"

scenario=${1:-}
NET_BIN=${2:-}
[[ -n $scenario && -x $NET_BIN/ombrel-sim ]] || net_fail "usage: network_test.sh SCENARIO BINDIR"
NET_BIN=$(cd "$NET_BIN" && pwd)

# Commands Q(first) to Q(last), each $3 times in a row.
commands() {
  local first=$1 last=$2 times=${3:-1} i t
  for ((i = first; i <= last; ++i)); do
    for ((t = 0; t < times; ++t)); do printf 'Q%03d\n' "$i"; done
  done
}

# The network of most scenarios: the device "dev" behind the link under
# test, and two client hosts on the bridge, "con" for the console and
# "snd" for ombrel-send, which run at the same time. The simulator answers
# from a table of $1 commands, with options $2...
one_device() {
  local table_size=$1
  shift
  net_host dev 0.2
  net_host con 0.1
  net_host snd 0.3
  local client
  for client in con snd; do
    net_neighbours "$client" dev
    net_neighbours dev "$client"
  done
  net_reply_table "$NET_DIR/replies.txt" "$table_size"
  net_device_list dev
  net_sim dev --address "${NET_IP[dev]}" --replies "$NET_DIR/replies.txt" "$@"
}

# Runs the console with commands $1 and ombrel-send with arguments $2...
# at the same time, then counts both; the console's least right count is
# CONSOLE_LEAST, ombrel-send's SEND_LEAST, its exchanges SEND_EXCHANGES.
console_and_send() {
  local -a typed
  mapfile -t typed <<<"$1"
  shift
  net_console con "${typed[@]}" &
  local console=$!
  net_send snd "$@" &
  local send=$!
  wait "$console" || net_fail "the console's run failed"
  wait "$send" || net_fail "ombrel-send's run failed"
  net_count_console "$NET_DIR/console-con.out" "${typed[@]}"
  net_report "$scenario: console" "$CONSOLE_LEAST"
  CONSOLE_TIMEOUTS=$NET_TIMEOUTS
  net_count_send "$NET_DIR/send-snd.out" "$SEND_EXCHANGES"
  net_report "$scenario: ombrel-send" "$SEND_LEAST"
  SEND_TIMEOUTS=$NET_TIMEOUTS
}

# Replies take 3.2 to 4.6 s (1.95 +- 0.35 s each way), around the
# console's 4 s timeout: many come late, during the retry of their command
# (typed twice in a row) or during the next command's wait. ombrel-send
# waits 3.9 s and retries once.
scenario_straddle() {
  net_require vde_switch wirefilter
  net_begin straddle
  one_device 30
  net_impair dev -d 1950+350
  CONSOLE_LEAST=3 SEND_LEAST=3 SEND_EXCHANGES=14
  console_and_send "$(commands 1 12 2)" -t 3900 -r 1 dev $(commands 13 26)
  local frames
  frames=$(net_sim_frames dev)
  echo "$scenario: the device received $frames frames"
  net_expect '((CONSOLE_TIMEOUTS > 0))' "no reply came after the console's timeout"
  net_expect "((frames > 24 + 14))" "ombrel-send retried nothing: the device saw $frames frames"
}

# Half the datagrams in each direction are sent twice, and each copy is
# delayed 0 to 100 ms on its own, reordered freely: copies of a reply keep
# arriving while the next commands wait.
scenario_duplicates() {
  net_require vde_switch wirefilter
  net_begin duplicates
  one_device 80
  net_impair dev -D 50 -d 50+50 -N
  CONSOLE_LEAST=20 SEND_LEAST=20 SEND_EXCHANGES=40
  console_and_send "$(commands 1 40)" -t 1000 dev $(commands 41 80)
  local frames
  frames=$(net_sim_frames dev)
  echo "$scenario: the device received $frames frames"
  net_expect "((frames > 90))" "the link duplicated too few frames: the device saw $frames for 80 commands"
}

# A device that sends every reply twice, one bridge hop away, the hop
# going through user space as a real switch's store and forward would.
scenario_twice() {
  net_require vde_switch wirefilter
  net_begin twice
  one_device 80 --twice
  net_impair dev
  CONSOLE_LEAST=35 SEND_LEAST=35 SEND_EXCHANGES=40
  console_and_send "$(commands 1 40)" -t 1000 dev $(commands 41 80)
}

# 30% of the datagrams lost in each direction.
scenario_loss() {
  net_require vde_switch wirefilter
  net_begin loss
  one_device 60
  net_impair dev -l 30
  CONSOLE_LEAST=3 SEND_LEAST=8 SEND_EXCHANGES=40
  console_and_send "$(commands 1 20)" -t 500 dev $(commands 21 60)
  net_expect '((CONSOLE_TIMEOUTS > 0 && SEND_TIMEOUTS > 0))' "the link lost nothing"
}

# ombrel-send with two retries and a 400 ms timeout, replies taking 0.2 to
# 1 s, reordered: replies to first tries arrive during retries, and
# replies to retries during the next commands.
scenario_retries() {
  net_require vde_switch wirefilter
  net_begin retries
  one_device 20
  net_impair dev -d 300+200 -N
  net_send snd -t 400 -r 2 dev $(commands 1 20)
  net_count_send "$NET_DIR/send-snd.out" 20
  net_report "$scenario: ombrel-send" 5
  local frames
  frames=$(net_sim_frames dev)
  echo "$scenario: the device received $frames frames"
  net_expect "((frames > 20))" "no frame was retried: the device saw $frames for 20 commands"
}

# 1,000 devices behind one link with 100 +- 50 ms delay each way and 10%
# loss each way; ombrel-send serves them all at once, five commands each.
scenario_fleet() {
  net_require vde_switch wirefilter
  net_begin fleet
  local devices=1000 first=10.77.1.1
  net_host dev 0.2
  net_host snd 0.3
  local list="$NET_DIR/addresses.txt" i
  for ((i = 0; i < devices; ++i)); do
    printf '10.77.%d.%d\n' $((1 + (i + 1) / 256)) $(((i + 1) % 256))
  done >"$list"
  [[ $(head -n1 "$list") == "$first" ]] || net_fail "address list starts at $(head -n1 "$list")"
  net_host_addresses dev "$list"
  net_neighbours snd dev "$list"
  net_neighbours dev snd
  net_reply_table "$NET_DIR/replies.txt" 5
  net_sim dev --replies "$NET_DIR/replies.txt" --address "$first" --devices "$devices" \
    --devlist "$NET_DIR/devlist.txt"
  net_impair dev -d 100+50 -l 10
  net_send snd -t 1000 -r 1 'sim-*' $(commands 1 5)
  net_count_send "$NET_DIR/send-snd.out" $((devices * 5))
  net_report "$scenario: ombrel-send" $((devices * 5 / 2))
  net_expect "((NET_TIMEOUTS > 0))" "the link lost nothing"
}

case $scenario in
  straddle | duplicates | twice | loss | retries | fleet) ;;
  *) net_fail "unknown scenario '$scenario'" ;;
esac
net_require
"scenario_$scenario"
exit "$NET_FAILED"
