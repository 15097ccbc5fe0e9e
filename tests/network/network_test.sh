#!/usr/bin/env bash
# One network scenario: the real ombrel-console, ombrel-send and ombrel-sim
# on namespaces of their own, over a link that delays, loses or duplicates
# datagrams. Every command has an answer of its own, so each printed answer
# is counted right, a timeout, or wrong (another command's answer, or
# anything else); any wrong answer fails the test.
#   network_test.sh SCENARIO BINDIR
# Scenarios: straddle duplicates twice loss retries series fleet stream dupdevice
# exporter (which needs prometheus too).
#   network_test.sh figures BINDIR [FIGURE...]
# prints the counts of the figures (loopback send exporter console, all by
# default) and fails on none of them.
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

# The network of most scenarios: the device "dev" behind the link under
# test, and two client hosts on the bridge, "con" for the console and
# "snd" for ombrel-send, which run at the same time. The simulator answers
# from a table of $1 commands, with options $2...
one_device() {
  net_host dev 0.2
  net_host con 0.1
  net_host snd 0.3
  net_peers con dev
  net_peers snd dev
  device_sim "$@"
}

# The simulator on host "dev", answering from a table of $1 commands,
# with options $2...
device_sim() {
  local table_size=$1
  shift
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

# Prints how many frames the device received, and notes a failure unless
# they were more than $1; $2 says what fewer would mean.
expect_frames() {
  local frames
  frames=$(net_sim_frames dev)
  echo "$scenario: the device received $frames frames"
  net_expect "((frames > $1))" "$2: the device saw $frames frames"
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
  console_and_send "$(net_commands 1 12 2)" -t 3900 -r 1 dev $(net_commands 13 26)
  net_expect '((CONSOLE_TIMEOUTS > 0))' "no reply came after the console's timeout"
  expect_frames $((24 + 14)) "ombrel-send retried nothing"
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
  console_and_send "$(net_commands 1 40)" -t 1000 dev $(net_commands 41 80)
  expect_frames 90 "the link duplicated too few of the 80 commands' frames"
}

# A device that sends every reply twice, one bridge hop away, the hop
# going through user space as a real switch's store and forward would.
scenario_twice() {
  net_require vde_switch wirefilter
  net_begin twice
  one_device 80 --twice
  net_impair dev
  CONSOLE_LEAST=35 SEND_LEAST=35 SEND_EXCHANGES=40
  console_and_send "$(net_commands 1 40)" -t 1000 dev $(net_commands 41 80)
}

# 30% of the datagrams lost in each direction.
scenario_loss() {
  net_require vde_switch wirefilter
  net_begin loss
  one_device 60
  net_impair dev -l 30
  CONSOLE_LEAST=3 SEND_LEAST=8 SEND_EXCHANGES=40
  console_and_send "$(net_commands 1 20)" -t 500 dev $(net_commands 21 60)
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
  net_send snd -t 400 -r 2 dev $(net_commands 1 20)
  net_count_send "$NET_DIR/send-snd.out" 20
  net_report "$scenario: ombrel-send" 5
  expect_frames 20 "no frame of the 20 commands was retried"
}

# ombrel-send -c: 40 exchanges 200 ms apart, each waiting until the next
# one's time, behind replies that take 100 to 500 ms: those that come after
# their exchange's time are late, dropped, never the next one's answer;
# the summary counts the answers printed.
scenario_series() {
  net_require vde_switch wirefilter
  net_begin series
  one_device 40
  net_impair dev -d 80+60
  net_send snd -c 1 -p 200 -t 1000 dev $(net_commands 1 40)
  head -n 40 "$NET_DIR/send-snd.out" >"$NET_DIR/send-snd.exchanges"
  net_count_send "$NET_DIR/send-snd.exchanges" 40
  net_report "$scenario: ombrel-send -c" 15
  local summary answered counted=0
  summary=$(tail -n 1 "$NET_DIR/send-snd.out")
  echo "$scenario: $summary"
  answered=$(grep -c '"ok":true' "$NET_DIR/send-snd.exchanges")
  [[ $summary == "{\"device\":\"dev\",\"sent\":40,\"received\":$answered,"* ]] && counted=1
  net_expect '((counted))' "the summary does not count the $answered answers"
  net_expect '((NET_TIMEOUTS > 0))' "no reply came after its exchange's time"
  local late
  late=$(grep -c 'late repl' "$NET_DIR/send-snd.err")
  echo "$scenario: $late exchanges dropped late replies"
  net_expect '((late > 0))' "no late reply was dropped"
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
  net_send snd -t 1000 -r 1 'sim-*' $(net_commands 1 5)
  net_count_send "$NET_DIR/send-snd.out" $((devices * 5))
  net_report "$scenario: ombrel-send" $((devices * 5 / 2))
  net_expect "((NET_TIMEOUTS > 0))" "the link lost nothing"
}

# ombrel-send as a coprocess, its commands read from a pipe held open
# and written ten lines ahead of its answers, waiting 40 ms for each. The
# device answers after 20 ms over a link whose delay comes in bursts:
# mostly 0 to 20 ms each way, now and then 0.7 to 1.3 s for a few tenths
# of a second (a chain of two states, drawn every 100 ms: slow with 15%,
# quick again with 30%), reordered. A burst's replies come while the
# commands after it have gone round the 26 letters.
scenario_stream() {
  net_require vde_switch wirefilter
  net_begin stream
  one_device 100 --delay 20
  cat >"$NET_DIR/link.rc" <<'EOF'
markov-numnodes 2
markov-time 100
delay 10+10[0]
delay 1000+300[1]
setedge 0,1,15
setedge 1,0,30
EOF
  net_impair dev -f "$NET_DIR/link.rc" -N
  net_commands 1 100 >"$NET_DIR/commands.txt"
  net_send_stream snd "$NET_DIR/commands.txt" 10 -t 40 dev
  net_count_send "$NET_DIR/send-snd.out" 100
  net_report "$scenario: ombrel-send" 15
  net_expect '((NET_TIMEOUTS > 0))' "no reply came after ombrel-send's timeout"
}

# Half the frames towards the device are sent twice, each copy delayed 0
# to 300 ms on its own; the replies are neither copied nor delayed. The
# device answers every copy, so a second reply under the letter of a
# command already answered comes while the next command waits.
# ombrel-send waits 150 ms, so that many of its commands time out.
scenario_dupdevice() {
  net_require vde_switch wirefilter
  net_begin dupdevice
  one_device 100
  net_impair dev -D RL50 -d RL150+150 -N
  CONSOLE_LEAST=20 SEND_LEAST=20 SEND_EXCHANGES=60
  console_and_send "$(net_commands 1 40)" -t 150 dev $(net_commands 41 100)
  expect_frames 150 "the link duplicated too few of the 100 commands' frames"
}

# ombrel-exporter probes a device behind a link that sends half the
# datagrams twice and delays each copy 0 to 300 ms, reordered. Prometheus
# scrapes five probe targets, each with a command of its own, every 2 s
# with a 1.5 s timeout; meanwhile 60 probes one after another, each with
# its own command, tell a 1 s scrape timeout (the exporter waits 0.5 s),
# so that some time out and their replies come during later probes.
scenario_exporter() {
  net_require vde_switch wirefilter prometheus
  [[ -x $NET_BIN/ombrel-exporter ]] || net_skip "ombrel-exporter is not built (no libmicrohttpd)"
  net_begin exporter
  net_host dev 0.2
  net_host exp 0.4
  net_host mon 0.5
  net_peers exp dev
  net_peers mon exp
  device_sim 65
  net_impair dev -D 50 -d 150+150 -N
  local exporter="${NET_IP[exp]}:18470"
  net_exporter exp --web.listen-address "$exporter" $(net_allow 1 65)
  net_prometheus mon "$(net_probe_job "$exporter" dev 2s 1500ms $(net_commands 1 5))"
  net_probes mon "$exporter" dev 1 $(net_commands 6 65)
  net_wait_within 60 net_prometheus_scraped mon probe 50 ||
    net_fail "Prometheus did not scrape the five targets 50 times within 60 s"
  net_count_prometheus mon probe
  net_report "$scenario: Prometheus' scrapes" 20
  net_count_probes mon
  net_report "$scenario: probes one after another" 20
  net_expect '((NET_TIMEOUTS > 0))' "no probe timed out"
}

# The figures of the fault the exchanges had: counts only, which fail
# nothing. Each figure builds a network of its own and removes it.
scenario_figures() {
  NET_FIGURES=1
  local -a figures=("$@")
  ((${#figures[@]})) || figures=(loopback send exporter console)
  local figure status
  for figure in "${figures[@]}"; do
    [[ $(type -t "figure_$figure") == function ]] || net_fail "unknown figure '$figure'"
  done
  for figure in "${figures[@]}"; do
    ("figure_$figure")
    status=$?
    ((status == 0 || status == NET_SKIP)) || net_fail "figure $figure could not be made"
  done
}

# The link of figures b and d: half the datagrams sent twice, each copy
# delayed 0 to 120 ms on its own, reordered.
readonly FIGURE_LINK=(-D 50 -d 60+60 -N)

# a: on loopback, a device that answers after 140 ms and ombrel-send
# waiting 5 ms for each of 100 commands; three runs.
figure_loopback() {
  net_begin figloopback
  NET_COMMAND=S NET_ANSWER='ANS-%s'
  net_loopback_host lo
  net_reply_table "$NET_DIR/replies.txt" 100
  net_device_list lo lodev
  net_sim lo --replies "$NET_DIR/replies.txt" --delay 140
  local run sent=0
  for run in 1 2 3; do
    net_send lo -t 5 lodev $(net_commands 1 100)
    # No reply of this run may reach the next: the simulator has answered
    # every frame that went out (an exchange that found every letter still
    # owed sent none, and its object has no letter).
    sent=$((sent + $(grep -c '"letter":"' "$NET_DIR/send-lo.out")))
    net_sim_settled lo "$sent"
    net_count_send "$NET_DIR/send-lo.out" 100
    net_report "a. loopback, --delay 140, -t 5, run $run" 0
  done
}

# b: ombrel-send waiting 150 ms for each of 100 commands over the
# duplicating, jittery link.
figure_send() {
  net_require vde_switch wirefilter
  net_begin figsend
  one_device 100
  net_impair dev "${FIGURE_LINK[@]}"
  net_send snd -t 150 dev $(net_commands 1 100)
  net_count_send "$NET_DIR/send-snd.out" 100
  net_report "b. ombrel-send -t 150 over ${FIGURE_LINK[*]}" 0
}

# c: on loopback, 150 probes one after another, each with its own
# command, telling a 0.51 s scrape timeout (the exporter waits 10 ms) to
# a device that answers after 300 ms: the probes go round the 26 letters
# before a reply comes.
figure_exporter() {
  [[ -x $NET_BIN/ombrel-exporter ]] || net_skip "ombrel-exporter is not built (no libmicrohttpd)"
  net_begin figexporter
  net_loopback_host lo
  net_reply_table "$NET_DIR/replies.txt" 150
  net_device_list lo
  net_sim lo --replies "$NET_DIR/replies.txt" --delay 300
  local exporter=127.0.0.1:18470 timeout=0.51
  net_exporter lo --web.listen-address "$exporter" $(net_allow 1 150)
  net_probes lo "$exporter" dev "$timeout" $(net_commands 1 150)
  net_count_probes lo
  net_report "c. exporter, --delay 300, scrape timeout $timeout s" 0
  echo "  wrong answers with ombrel_probe_success 1: $NET_WRONG_MARKED"
}

# d: the console, 100 commands over the duplicating, jittery link.
figure_console() {
  net_require vde_switch wirefilter
  net_begin figconsole
  one_device 100
  net_impair dev "${FIGURE_LINK[@]}"
  net_console con $(net_commands 1 100)
  net_count_console "$NET_DIR/console-con.out" $(net_commands 1 100)
  net_report "d. the console over ${FIGURE_LINK[*]}" 0
  echo "  wrong answers printed after warnings: $NET_WRONG_MARKED"
}

case $scenario in
  straddle | duplicates | twice | loss | retries | series | fleet | stream | dupdevice | exporter) ;;
  figures) ;;
  *) net_fail "unknown scenario '$scenario'" ;;
esac
net_require
"scenario_$scenario" "${@:3}"
exit "$NET_FAILED"
