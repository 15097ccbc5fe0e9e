# shellcheck shell=bash disable=SC2034  # its counts are read by the test
# Building blocks of the network tests, sourced by network_test.sh.
#
# A run builds a small network of its own: a switch namespace holding the
# bridge br0, and host namespaces, each linked to br0 by a veth pair whose
# host end is eth0. A host's link can be impaired (delay, jitter, loss,
# duplication): its veth end moves to a bridge of its own with the tap
# device ta-HOST, vde_switch serves that tap as a hub, and wirefilter joins
# the hub to the tap tb-HOST on br0:
#
#   host eth0 = v-HOST -- b-HOST -- ta-HOST -- vde_switch -- wirefilter -- tb-HOST -- br0
#
# The kernel here has no netem, which is why the delay goes through user
# space. Every name carries the run's prefix (scenario and process id), so
# parallel runs never meet; everything made is removed on exit, even when a
# step fails. All traffic stays between the namespaces the run made.

readonly NET_SKIP=77
readonly NET_SUBNET=10.77  # a /16, private to each run's namespaces
NET_PREFIX=""
NET_DIR=""
NET_NAMESPACES=()
declare -A NET_MAC=()
declare -A NET_IP=()

# Ends the test as skipped, saying why.
net_skip() {
  echo "SKIP: $*"
  exit "$NET_SKIP"
}

# Fails the test with a message (the exit trap cleans up).
net_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Skips unless this process may build namespaces and has every tool named.
net_require() {
  ((EUID == 0)) || net_skip "network namespaces need root (running as uid $EUID)"
  command -v ip >/dev/null || net_skip "ip not found (package iproute2)"
  local tool
  local -A package=([vde_switch]=vde-switch [wirefilter]=vde-wirefilter)
  for tool in "$@"; do
    command -v "$tool" >/dev/null || net_skip "$tool not found (package ${package[$tool]-$tool})"
  done
  local probe="ombrelnet-probe-$$" error
  if ! error=$(ip netns add "$probe" 2>&1); then
    net_skip "ip netns does not work here: $error"
  fi
  ip netns del "$probe"
}

# Namespaces left behind by runs that were killed outright (no exit trap
# ran): only this suite's names, only when their process is gone.
net_remove_leftovers() {
  local ns pid
  # Other runs add and delete namespaces meanwhile: ip complains about
  # those it lists while they change, which concerns none of ours.
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    [[ $ns =~ ^ombrelnet-[a-z0-9]+-([0-9]+)-[a-z0-9]+$ ]] || continue
    pid=${BASH_REMATCH[1]}
    [[ -e /proc/$pid ]] && continue
    net_empty_namespace "$ns"
    ip netns del "$ns" 2>/dev/null || true
  done
}

# Stops every process inside namespace $1: TERM, then KILL after a bounded wait.
net_empty_namespace() {
  local ns=$1 pids try
  pids=$(ip netns pids "$ns" 2>/dev/null) || return 0
  [[ -z $pids ]] && return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for ((try = 0; try < 20; ++try)); do
    pids=$(ip netns pids "$ns" 2>/dev/null)
    [[ -z $pids ]] && return 0
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
}

net_cleanup() {
  local status=$? ns
  trap - EXIT INT TERM
  for ns in "${NET_NAMESPACES[@]}"; do net_empty_namespace "$ns"; done
  for ns in "${NET_NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  [[ -n $NET_DIR && -d $NET_DIR ]] && rm -rf "$NET_DIR"
  exit "$status"
}

# Starts a run named $1: the cleanup trap, a scratch folder, the switch
# namespace with its bridge.
net_begin() {
  net_remove_leftovers
  NET_PREFIX="ombrelnet-$1-$$"
  trap net_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  NET_DIR=$(mktemp -d "${TMPDIR:-/tmp}/$NET_PREFIX.XXXXXX")
  net_namespace sw
  net_in sw ip link add br0 type bridge
  net_in sw ip link set br0 up
}

# Creates namespace $1 of this run, loopback up, IPv6 off (no router
# solicitations or address probes on the links).
net_namespace() {
  local ns="$NET_PREFIX-$1"
  ip netns add "$ns" || net_fail "cannot create namespace $ns"
  NET_NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
  # Written through /proc (the namespace's own, inside ip netns exec):
  # sysctl's package may be missing. A kernel without IPv6 has nothing to turn off.
  # shellcheck disable=SC2016  # expanded by the inner shell
  ip netns exec "$ns" sh -c 'for c in all default; do
      f=/proc/sys/net/ipv6/conf/$c/disable_ipv6; [ ! -e "$f" ] || echo 1 >"$f"; done' ||
    net_fail "cannot turn IPv6 off in $ns"
}

# Runs a command inside namespace $1 of this run.
net_exec() {
  local ns="$NET_PREFIX-$1"
  shift
  ip netns exec "$ns" "$@"
}

# Runs a step of building the network inside namespace $1; fails the test
# when it fails.
net_in() {
  net_exec "$@" || net_fail "in namespace $NET_PREFIX-$1: '${*:2}' failed"
}

# Host $1 with address NET_SUBNET.$2 (two numbers, "0.1"), linked to br0.
net_host() {
  local name=$1 address="$NET_SUBNET.$2" index=${#NET_NAMESPACES[@]}
  local mac
  mac=$(printf '02:77:00:00:%02x:01' "$index")
  net_namespace "$name"
  net_in sw ip link add "v-$name" type veth peer name eth0 netns "$NET_PREFIX-$name"
  net_in sw ip link set "v-$name" master br0 up
  net_in "$name" ip link set eth0 address "$mac"
  net_in "$name" ip addr add "$address/16" dev eth0
  net_in "$name" ip link set eth0 up
  NET_MAC[$name]=$mac
  NET_IP[$name]=$address
}

# Gives host $1 the extra addresses from file $2 (one address a line),
# all on eth0.
net_host_addresses() {
  local name=$1 list=$2
  sed "s|.*|addr add &/16 dev eth0|" "$list" | net_in "$name" ip -batch - ||
    net_fail "cannot add the addresses of $list to $name"
}

# Static neighbour entries, so that no exchange waits on ARP (whose own
# datagrams the impaired links would lose): host $1 learns the MAC of
# host $2 for $2's address and for each address in file $3, if given.
net_neighbours() {
  local name=$1 peer=$2 list=${3:-}
  {
    echo "neigh replace ${NET_IP[$peer]} lladdr ${NET_MAC[$peer]} dev eth0 nud permanent"
    if [[ -n $list ]]; then
      sed "s|.*|neigh replace & lladdr ${NET_MAC[$peer]} dev eth0 nud permanent|" "$list"
    fi
  } | net_in "$name" ip -batch - || net_fail "cannot set the neighbours of $name"
}

# Hosts $1 and $2 each know the other's MAC.
net_peers() {
  net_neighbours "$1" "$2"
  net_neighbours "$2" "$1"
}

# Waits up to $1 seconds for $2 to succeed (a readiness check).
net_wait_within() {
  local tries=$(($1 * 10)) try
  shift
  for ((try = 0; try < tries; ++try)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to 5 s for $1 to succeed.
net_wait_for() {
  net_wait_within 5 "$@"
}

net_has_carrier() {
  ! net_exec sw ip link show "$1" | grep -q NO-CARRIER
}

# Puts wirefilter with options $2... on host $1's link; they act in both
# directions unless an option names one (LR: from the host, RL: to it).
net_impair() {
  local name=$1
  shift
  local sock="$NET_DIR/vde-$name" log="$NET_DIR/impair-$name.log"
  net_in sw ip link add "b-$name" type bridge
  net_in sw ip link set "b-$name" up
  net_in sw ip tuntap add "ta-$name" mode tap
  net_in sw ip tuntap add "tb-$name" mode tap
  net_in sw ip link set "v-$name" master "b-$name"
  net_in sw ip link set "ta-$name" master "b-$name" up
  net_in sw ip link set "tb-$name" master br0 up
  net_exec sw vde_switch --daemon --hub --tap "ta-$name" --sock "$sock" \
    </dev/null >"$log" 2>&1 || net_fail "vde_switch did not start: $(cat "$log")"
  net_wait_for net_has_carrier "ta-$name" || net_fail "vde_switch did not open ta-$name"
  # wirefilter reads management commands on stdin and stops at its end;
  # the sleep keeps it open. Both die with the namespace at cleanup.
  local filter="sleep infinity | wirefilter -v $sock:tap://tb-$name $*"
  net_in sw setsid -f sh -c "$filter" </dev/null >>"$log" 2>&1
  net_wait_for net_has_carrier "tb-$name" || net_fail "wirefilter did not open tb-$name: $(cat "$log")"
}

# The commands are NET_COMMAND followed by three digits, and each answers
# NET_ANSWER with its name in it: Q001 answers "reply to Q001" unless a
# run names others.
NET_COMMAND=Q
NET_ANSWER='reply to %s'

# Commands $1 to $2, each $3 times in a row, one a line.
net_commands() {
  local first=$1 last=$2 times=${3:-1} i t
  for ((i = first; i <= last; ++i)); do
    for ((t = 0; t < times; ++t)); do printf '%s%03d\n' "$NET_COMMAND" "$i"; done
  done
}

# A reply table of $2 commands written to $1.
net_reply_table() {
  local path=$1 count=$2 command
  for command in $(net_commands 1 "$count"); do
    printf '%s\t%s\n' "$command" "$(net_expected "$command")"
  done >"$path"
}

# The answer the table gives to command $1.
net_expected() {
  # shellcheck disable=SC2059  # the format is the table's
  printf "$NET_ANSWER" "$1"
}

# A host of this run without a link: its namespace alone, whose programs
# meet on its loopback address.
net_loopback_host() {
  net_namespace "$1"
  NET_IP[$1]=127.0.0.1
}

# Starts server $3 with arguments $4... on host $1, in the background, its
# output in $NET_DIR/$2-$1.out and its errors in $NET_DIR/$2-$1.log;
# returns once it prints that it listens.
net_serve() {
  local name=$1 label=$2
  shift 2
  local out="$NET_DIR/$label-$name.out" log="$NET_DIR/$label-$name.log"
  net_exec "$name" "$@" >"$out" 2>"$log" </dev/null &
  net_wait_for grep -q '^listening on' "$out" || net_fail "$label on $name did not start: $(cat "$log")"
}

# Starts ombrel-sim on host $1 with options $2..., logging every frame to
# $NET_DIR/sim-$1.log; returns once it listens.
net_sim() {
  local name=$1
  shift
  net_serve "$name" sim "$NET_BIN/ombrel-sim" "$@"
}

# How many frames the simulator on host $1 received and answered so far
# (it logs a frame once its replies are out).
net_sim_frames() {
  grep -c ' sent "' "$NET_DIR/sim-$1.log" || true
}

# Waits until the simulator on host $1 has answered $2 frames, so that no
# reply of a finished run is still on its way.
net_sim_settled() {
  net_wait_for net_sim_answered "$1" "$2" ||
    net_fail "the simulator on $1 answered $(net_sim_frames "$1") frames, not $2"
}

net_sim_answered() {
  (($(net_sim_frames "$1") >= $2))
}

# The device list every program reads: host $1's simulator on ports
# 5000/5001, named $2 (default dev).
net_device_list() {
  printf '%s %s 5000 5001\n' "${2:-dev}" "${NET_IP[$1]}" >"$NET_DIR/devlist.txt"
}

# The programs run in the background and the test waits for them, so that
# an INT or TERM (a CTest timeout) reaches the exit trap at once.

# Runs ombrel-console on host $1, piped, selecting "dev" and then typing
# the commands $2...; its output goes to $NET_DIR/console-$1.out.
net_console() {
  local name=$1 dir="$NET_DIR/console-$1"
  shift
  mkdir -p "$dir"
  cp "$NET_DIR/devlist.txt" "$dir/"
  printf '%s\n' dev "$@" >"$dir/input"
  (cd "$dir" && exec timeout 240 ip netns exec "$NET_PREFIX-$name" "$NET_BIN/ombrel-console" \
     <input >"$NET_DIR/console-$name.out" 2>"$NET_DIR/console-$name.err") &
  wait $!
  local status=$?
  ((status == 0)) || net_fail "ombrel-console on $name exited with $status: $(cat "$NET_DIR/console-$name.err")"
}

# Runs ombrel-send --json on host $1 with arguments $2...; its objects go
# to $NET_DIR/send-$1.out. Exit 1 (some timeout) and 3 (some check failed)
# are outcomes the counts judge; anything else is a failure.
net_send() {
  local name=$1
  shift
  net_send_program "$name" "$@" </dev/null >"$NET_DIR/send-$name.out" &
  wait $!
  net_send_ended "$name" $?
}

# Runs ombrel-send --json on host $1 with arguments $2..., its errors to
# $NET_DIR/send-$1.err.
net_send_program() {
  local name=$1
  shift
  timeout 240 ip netns exec "$NET_PREFIX-$name" "$NET_BIN/ombrel-send" -f "$NET_DIR/devlist.txt" \
    --json "$@" 2>"$NET_DIR/send-$name.err"
}

# Judges exit status $2 of ombrel-send on host $1.
net_send_ended() {
  local name=$1 status=$2
  ((status == 0 || status == 1 || status == 3)) ||
    net_fail "ombrel-send on $name exited with $status: $(head -c 2000 "$NET_DIR/send-$name.err")"
}

# Runs ombrel-send --json on host $1 with arguments $4..., reading its
# commands from a pipe held open, as a coprocess: the lines of file $2 are
# written $3 ahead of the objects read back, and the pipe closes once
# every line is answered (or none came for 30 s). Its objects go to
# $NET_DIR/send-$1.out, judged as net_send's.
net_send_stream() {
  local name=$1 list=$2 ahead=$3
  shift 3
  local -a lines
  mapfile -t lines <"$list"
  local commands="$NET_DIR/send-$name.in" objects="$NET_DIR/send-$name.pipe"
  local out="$NET_DIR/send-$name.out" to from written=0 answered=0 line
  mkfifo "$commands" "$objects" || net_fail "cannot make the pipes of ombrel-send on $name"
  net_send_program "$name" "$@" <"$commands" >"$objects" &
  local pid=$!
  # Opened in the order the program opens them, so neither waits forever.
  exec {to}>"$commands" {from}<"$objects"
  : >"$out"
  while ((written < ahead && written < ${#lines[@]})); do
    net_write_line "$to" "${lines[written++]}"
  done
  while ((answered < ${#lines[@]})) && IFS= read -r -t 30 line <&"$from"; do
    printf '%s\n' "$line" >>"$out"
    ((++answered))
    if ((written < ${#lines[@]})); then net_write_line "$to" "${lines[written++]}"; fi
  done
  exec {to}>&-
  # Anything it still writes, up to its end, is counted too.
  while IFS= read -r -t 30 line <&"$from"; do printf '%s\n' "$line" >>"$out"; done
  exec {from}<&-
  wait "$pid"
  net_send_ended "$name" $?
}

# Writes line $2 to descriptor $1 in a subshell of its own, so that a
# reader gone ends the write, not the test.
net_write_line() {
  (printf '%s\n' "$2" >&"$1") 2>/dev/null
}

readonly NET_TIMEOUT_LINE="ERROR: UDP reply timeout reached"
NET_RIGHT=0
NET_TIMEOUTS=0
NET_WRONG=0
NET_WRONG_MARKED=0
NET_WRONG_SHOWN=0
NET_FLAGGED=0

# Tallies one answer $3 to command $2 of exchange $1. A wrong answer
# whose exchange bears the mark its count looks for ($4 not empty: a
# warning before it, a probe that claimed success) counts in
# NET_WRONG_MARKED too. One shown as a reply whose letter did not match
# ($5 not empty) counts in NET_FLAGGED, not as wrong.
net_tally() {
  local expected
  expected=$(net_expected "$2")
  if [[ $3 == "$expected" ]]; then
    ((++NET_RIGHT))
  elif [[ $3 == "$NET_TIMEOUT_LINE" ]]; then
    ((++NET_TIMEOUTS))
  elif [[ -n ${5:-} ]]; then
    # Another command's reply, shown as one whose letter did not match:
    # never passed off as the answer.
    ((++NET_FLAGGED))
  else
    ((++NET_WRONG))
    [[ -z ${4:-} ]] || ((++NET_WRONG_MARKED))
    # A few examples are enough to see the fault.
    if ((NET_WRONG_SHOWN++ < 10)); then echo "  wrong: $1 $2 answered '$3'"; fi
  fi
}

net_reset_counts() {
  NET_RIGHT=0 NET_TIMEOUTS=0 NET_WRONG=0 NET_WRONG_MARKED=0 NET_WRONG_SHOWN=0 NET_FLAGGED=0
}

# Counts the console's answers in $1 to the commands $2..., one a prompt:
# after each "OMBL UDP Console > " come any WARNING: lines and the answer
# (the payload or the timeout line), in either order for the warnings. A
# wrong answer printed after warnings is marked.
net_count_console() {
  local file=$1 prompt='OMBL UDP Console > ' line segment=-1
  shift
  local -a answers=() warned=() mismatched=()
  while IFS= read -r line; do
    line=${line%$'\r'}
    while [[ $line == "$prompt"* ]]; do
      line=${line#"$prompt"}
      ((++segment))
    done
    ((segment < 0)) && continue
    [[ -z $line ]] && continue
    if [[ $line == WARNING:* ]]; then
      [[ -n ${answers[segment]+set} ]] || warned[segment]=1
      [[ $line == "WARNING: packet sequence numbers do not match!"* ]] && mismatched[segment]=1
      continue
    fi
    [[ -n ${answers[segment]+set} ]] || answers[segment]=$line
  done <"$file"
  net_reset_counts
  local i=0 command
  for command in "$@"; do
    ((++i))
    net_tally "#$i" "$command" "${answers[i - 1]-<nothing>}" "${warned[i - 1]-}" \
      "${mismatched[i - 1]-}"
  done
}

# Sets variable $1 to the string under key $3 of the JSON object $2 (one
# without nesting or escapes), or to "?" when it has none.
net_json_field() {
  local -n field=$1
  field="?"
  if [[ $2 =~ \"$3\":\"([^\"]*)\" ]]; then field=${BASH_REMATCH[1]}; fi
}

# Counts ombrel-send's JSON objects in $1, expecting $2 of them (one per
# device and command): a missing, unreadable or second one counts as wrong.
net_count_send() {
  local file=$1 expected=$2 line device command payload seen=0 distinct=0
  local -A exchanges=()
  net_reset_counts
  while IFS= read -r line; do
    ((++seen))
    net_json_field device "$line" device
    net_json_field command "$line" command
    if [[ -n ${exchanges["$device $command"]+set} ]]; then
      net_tally "#$seen" "$command" "<a second object for $device $command>"
      continue
    fi
    exchanges["$device $command"]=1
    ((++distinct))
    net_json_field payload "$line" payload
    # No reply, or not sent because every letter was still owed a reply:
    # either way no answer, counted with the timeouts.
    if [[ $line == *'"ok":false'* && ($line == *'"error":"no reply"'* ||
      $line == *'"error":"every sequence letter is still owed a reply"'*) ]]; then
      payload=$NET_TIMEOUT_LINE
    elif [[ $line != *'"ok":true'* || $payload == "?" ]]; then
      payload="<unexpected: $line>"
    fi
    local flagged=""
    [[ $line == *'"letter_ok":false'* ]] && flagged=1
    net_tally "#$seen" "$command" "$payload" "" "$flagged"
  done <"$file"
  while ((distinct < expected)); do
    ((++distinct))
    net_tally "#$distinct" "?" "<missing>"
  done
}

# HTTP GETs from host $1 to $2 (HOST:PORT) of each path $4..., one after
# another, with header line $3 unless empty: prints each answer's body,
# then a line "@@ STATUS" (000 when none came). Through curl when there
# is one (over one connection), else through bash's /dev/tcp; NET_CURL
# set empty in the environment chooses the latter.
NET_CURL=${NET_CURL-$(command -v curl || true)}
net_http_gets() {
  local name=$1 address=$2 header=$3 path
  shift 3
  if [[ -n $NET_CURL ]]; then
    local -a urls=()
    for path in "$@"; do urls+=("http://$address$path"); done
    net_exec "$name" "$NET_CURL" -sSg --noproxy '*' --max-time 15 ${header:+-H "$header"} \
      -w '\n@@ %{http_code}\n' "${urls[@]}"
  else
    net_exec "$name" timeout 240 bash -c "$(declare -f net_http_tcp); net_http_tcp \"\$@\"" _ \
      "$address" "$header" "$@"
  fi
}

# net_http_gets' way without curl, run inside the host's namespace: a
# connection for each request (HTTP/1.0).
net_http_tcp() {
  local address=$1 header=$2 path status line
  shift 2
  for path in "$@"; do
    status=000
    if exec 3<>"/dev/tcp/${address%:*}/${address##*:}"; then
      printf 'GET %s HTTP/1.0\r\nHost: %s\r\n%s\r\n' "$path" "$address" \
        "${header:+$header$'\r\n'}" >&3
      if IFS= read -r -t 15 line <&3 && [[ $line =~ ^HTTP/1\.[01]\ ([0-9]{3}) ]]; then
        status=${BASH_REMATCH[1]}
        while IFS= read -r -t 15 line <&3 && [[ $line != $'\r' ]]; do :; done
        cat <&3
      fi
      exec 3<&-
    fi
    printf '\n@@ %s\n' "$status"
  done
}

# One HTTP GET from host $1 to $2 (HOST:PORT) of path $3: prints the
# body, fails unless the status is 200.
net_http_get() {
  local answer
  answer=$(net_http_gets "$1" "$2" "" "$3") || return 1
  [[ $answer == *$'\n@@ 200' ]] || return 1
  printf '%s\n' "${answer%$'\n@@ 200'}"
}

# $1 with every byte but letters, digits and -._~ written as %XX.
net_url_encode() {
  local text=$1 i char encoded=""
  for ((i = 0; i < ${#text}; ++i)); do
    char=${text:i:1}
    if [[ $char == [A-Za-z0-9._~-] ]]; then
      encoded+=$char
    else
      printf -v char '%%%02X' "'$char"
      encoded+=$char
    fi
  done
  printf '%s' "$encoded"
}

# Starts ombrel-exporter on host $1 with options $2..., logging to
# $NET_DIR/exporter-$1.log; returns once it listens.
net_exporter() {
  local name=$1
  shift
  net_serve "$name" exporter "$NET_BIN/ombrel-exporter" --devlist "$NET_DIR/devlist.txt" "$@"
}

# The --allow options for commands $1 to $2.
net_allow() {
  net_commands "$1" "$2" | sed 's/^/--allow\n/'
}

# Probes device $3 through the exporter at $2 (HOST:PORT) from host $1
# with each command $5..., one after another, each as a scrape with a
# timeout of $4 seconds would; appends a line a probe to
# $NET_DIR/probes-$1.txt: the command, the probe's ombrel_probe_success
# and its payload (the timeout line when no reply came).
net_probes() {
  local name=$1 exporter=$2 device=$3 timeout=$4
  shift 4
  local -a commands=("$@") paths=()
  local command line body="" i=0
  for command in "${commands[@]}"; do paths+=("/probe?target=$device&command=$command"); done
  while IFS= read -r line; do
    if [[ $line =~ ^@@\ ([0-9]{3})$ ]]; then
      net_probe_outcome "${commands[i++]-?}" "${BASH_REMATCH[1]}" "$body"
      body=""
    else
      body+=$line$'\n'
    fi
  done < <(net_http_gets "$name" "$exporter" "X-Prometheus-Scrape-Timeout-Seconds: $timeout" \
    "${paths[@]}") >>"$NET_DIR/probes-$name.txt"
}

# The line of command $1's probe, answered with status $2 and body $3.
net_probe_outcome() {
  local command=$1 status=$2 body=$3 line success="?" payload=$NET_TIMEOUT_LINE
  while IFS= read -r line; do
    [[ $line =~ ^ombrel_probe_success\ ([01])$ ]] && success=${BASH_REMATCH[1]}
    [[ $line =~ ^ombrel_probe_reply_info\{payload=\"(.*)\"\}\ 1$ ]] && payload=${BASH_REMATCH[1]}
  done <<<"$body"
  if [[ $status != 200 ]]; then
    payload="<HTTP status $status>"
  elif [[ $success == "?" ]]; then
    payload="<no ombrel_probe_success in: ${body:0:200}>"
  fi
  printf '%s\t%s\t%s\n' "$command" "$success" "$payload"
}

# Counts the probes host $1 made: a wrong answer from a probe that
# claimed success (ombrel_probe_success 1) is marked.
net_count_probes() {
  local command success payload seen=0 mark
  net_reset_counts
  while IFS=$'\t' read -r command success payload; do
    ((++seen))
    mark=""
    [[ $success != 1 ]] || mark=success
    net_tally "#$seen" "$command" "$payload" "$mark"
  done <"$NET_DIR/probes-$1.txt"
}

# A Prometheus configuration whose job "probe" has the exporter at $1
# probe device $2 with each command $5..., one target each (labelled
# with its command), every $3 with a scrape timeout of $4.
net_probe_job() {
  local exporter=$1 device=$2 interval=$3 timeout=$4 command
  shift 4
  printf 'global:\n  scrape_interval: %s\n  scrape_timeout: %s\n' "$interval" "$timeout"
  printf 'scrape_configs:\n  - job_name: probe\n    metrics_path: /probe\n    static_configs:\n'
  for command in "$@"; do
    printf '      - targets: [%s]\n        labels: {__param_command: %s, command: %s}\n' \
      "$device" "$command" "$command"
  done
  # The usual prober relabelling: the target becomes the probe's
  # parameter and, with the command, the instance; the exporter is the
  # address scraped.
  printf '    relabel_configs:\n'
  printf '      - source_labels: [__address__]\n        target_label: __param_target\n'
  printf '      - source_labels: [__param_target, command]\n        separator: /\n'
  printf '        target_label: instance\n'
  printf '      - target_label: __address__\n        replacement: %s\n' "$exporter"
}

readonly NET_PROMETHEUS=127.0.0.1:9090

# Starts Prometheus on host $1 with the configuration $2, its API on
# NET_PROMETHEUS there and its storage in NET_DIR; returns once it is ready.
net_prometheus() {
  local name=$1 dir="$NET_DIR/prometheus-$1"
  mkdir -p "$dir"
  printf '%s\n' "$2" >"$dir/prometheus.yml"
  net_exec "$name" prometheus --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/data" \
    --web.listen-address="$NET_PROMETHEUS" --log.level=warn </dev/null >"$dir/log" 2>&1 &
  net_wait_within 30 net_prometheus_ready "$name" ||
    net_fail "Prometheus on $name did not start: $(tail -c 2000 "$dir/log")"
}

net_prometheus_ready() {
  net_http_get "$1" "$NET_PROMETHEUS" /-/ready >/dev/null 2>&1
}

# The series of the instant query $2 at Prometheus on host $1, at time
# $3 (Unix seconds) if given, one a line: its labels (a JSON object) and
# its value, separated by a tab.
net_prometheus_query() {
  local body
  body=$(net_http_get "$1" "$NET_PROMETHEUS" \
    "/api/v1/query?query=$(net_url_encode "$2")${3:+&time=$3}") ||
    net_fail "Prometheus on $1 did not answer the query $2"
  grep -o '"metric":{[^{}]*},"value":\[[^]]*\]' <<<"$body" |
    sed -E 's/^"metric":(\{[^{}]*\}),"value":\[[^,]*,"([^"]*)"\]$/\1\t\2/'
}

# True once Prometheus on host $1 scraped job $2 at least $3 times.
net_prometheus_scraped() {
  local series labels count
  series=$(net_prometheus_query "$1" "sum(count_over_time(up{job=\"$2\"}[1h]))" 2>/dev/null) || return 1
  IFS=$'\t' read -r labels count <<<"$series"
  ((${count:-0} >= $3))
}

# Counts the probes Prometheus on host $1 recorded for job $2: a scrape's
# answer is the payload of its ombrel_probe_reply_info, or a timeout when
# it has none.
net_count_prometheus() {
  local name=$1 job=$2 scraped replied labels count command payload i now
  local -A unanswered=()
  # Both at one time, so that a scrape between them counts in neither.
  now=$(date +%s.%N)
  scraped=$(net_prometheus_query "$name" "count_over_time(up{job=\"$job\"}[1h])" "$now") || exit 1
  replied=$(net_prometheus_query "$name" \
    "count_over_time(ombrel_probe_reply_info{job=\"$job\"}[1h])" "$now") || exit 1
  net_reset_counts
  while IFS=$'\t' read -r labels count; do
    [[ -n $labels ]] || continue
    net_json_field command "$labels" command
    unanswered[$command]=$count
  done <<<"$scraped"
  while IFS=$'\t' read -r labels count; do
    [[ -n $labels ]] || continue
    net_json_field command "$labels" command
    net_json_field payload "$labels" payload
    unanswered[$command]=$((${unanswered[$command]-0} - count))
    for ((i = 0; i < count; ++i)); do net_tally "scrape" "$command" "$payload"; done
  done <<<"$replied"
  for command in "${!unanswered[@]}"; do
    for ((i = 0; i < unanswered[$command]; ++i)); do net_tally "scrape" "$command" "$NET_TIMEOUT_LINE"; done
  done
}

NET_FAILED=0
NET_FIGURES=0  # 1: the counts are figures to read, and fail nothing

# Prints the counts under label $1 and notes a failure when any answer was
# wrong, or when fewer than $2 were right (a network that answers nothing
# proves nothing).
net_report() {
  local label=$1 least=$2
  local total=$((NET_RIGHT + NET_TIMEOUTS + NET_WRONG + NET_FLAGGED))
  printf '%s: right %d / timeouts %d / wrong %d / shown as another letter %d (of %d)\n' \
    "$label" "$NET_RIGHT" "$NET_TIMEOUTS" "$NET_WRONG" "$NET_FLAGGED" "$total"
  ((NET_FIGURES)) && return 0
  if ((NET_WRONG > 0)); then
    echo "  FAIL: $label showed $NET_WRONG answers that were not the command's"
    NET_FAILED=1
  fi
  if ((NET_RIGHT < least)); then
    echo "  FAIL: $label got only $NET_RIGHT right answers, fewer than $least"
    NET_FAILED=1
  fi
}

# Notes a failure with message $2 unless the test `$1` holds: a check that
# the network did to the exchanges what the scenario is about.
net_expect() {
  if ! eval "$1"; then
    echo "  FAIL: $2 ($1)"
    NET_FAILED=1
  fi
}
