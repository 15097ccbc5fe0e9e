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
  for tool in "$@"; do
    command -v "$tool" >/dev/null || net_skip "$tool not found (packages vde-switch, vde-wirefilter)"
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

# Waits up to 5 s for $1 to succeed (a readiness check).
net_wait_for() {
  local try
  for ((try = 0; try < 50; ++try)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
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

# A reply table of $2 commands written to $1: command Qnnn answers "reply to Qnnn".
net_reply_table() {
  local path=$1 count=$2 i
  : >"$path"
  for ((i = 1; i <= count; ++i)); do
    printf 'Q%03d\treply to Q%03d\n' "$i" "$i" >>"$path"
  done
}

# The answer the table gives to command $1.
net_expected() {
  printf 'reply to %s' "$1"
}

# Starts ombrel-sim on host $1 with options $2..., logging every frame to
# $NET_DIR/sim-$1.log; returns once it listens.
net_sim() {
  local name=$1
  shift
  local out="$NET_DIR/sim-$name.out"
  net_exec "$name" "$NET_BIN/ombrel-sim" "$@" >"$out" 2>"$NET_DIR/sim-$name.log" </dev/null &
  net_wait_for grep -q '^listening on' "$out" ||
    net_fail "ombrel-sim on $name did not start: $(cat "$NET_DIR/sim-$name.log")"
}

# How many frames the simulator on host $1 received so far.
net_sim_frames() {
  grep -c ' sent "' "$NET_DIR/sim-$1.log" || true
}

# The device list both programs read: host $1's simulator on ports 5000/5001.
net_device_list() {
  printf 'dev %s 5000 5001\n' "${NET_IP[$1]}" >"$NET_DIR/devlist.txt"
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
  timeout 240 ip netns exec "$NET_PREFIX-$name" "$NET_BIN/ombrel-send" -f "$NET_DIR/devlist.txt" \
    --json "$@" </dev/null >"$NET_DIR/send-$name.out" 2>"$NET_DIR/send-$name.err" &
  wait $!
  local status=$?
  ((status == 0 || status == 1 || status == 3)) ||
    net_fail "ombrel-send on $name exited with $status: $(head -c 2000 "$NET_DIR/send-$name.err")"
}

readonly NET_TIMEOUT_LINE="ERROR: UDP reply timeout reached"
NET_RIGHT=0
NET_TIMEOUTS=0
NET_WRONG=0
NET_WRONG_SHOWN=0

# Tallies one answer $3 to command $2 of exchange $1.
net_tally() {
  local expected
  expected=$(net_expected "$2")
  if [[ $3 == "$expected" ]]; then
    ((++NET_RIGHT))
  elif [[ $3 == "$NET_TIMEOUT_LINE" ]]; then
    ((++NET_TIMEOUTS))
  else
    ((++NET_WRONG))
    # A few examples are enough to see the fault.
    if ((NET_WRONG_SHOWN++ < 10)); then echo "  wrong: $1 $2 answered '$3'"; fi
  fi
}

net_reset_counts() {
  NET_RIGHT=0 NET_TIMEOUTS=0 NET_WRONG=0 NET_WRONG_SHOWN=0
}

# Counts the console's answers in $1 to the commands $2..., one a prompt:
# after each "OMBL UDP Console > " come any WARNING: lines and the answer
# (the payload or the timeout line), in either order for the warnings.
net_count_console() {
  local file=$1 prompt='OMBL UDP Console > ' line segment=-1
  shift
  local -a answers=()
  while IFS= read -r line; do
    line=${line%$'\r'}
    while [[ $line == "$prompt"* ]]; do
      line=${line#"$prompt"}
      ((++segment))
    done
    ((segment < 0)) && continue
    [[ -z $line || $line == WARNING:* ]] && continue
    [[ -n ${answers[segment]+set} ]] || answers[segment]=$line
  done <"$file"
  net_reset_counts
  local i=0 command
  for command in "$@"; do
    ((++i))
    net_tally "#$i" "$command" "${answers[i - 1]-<nothing>}"
  done
}

# Counts ombrel-send's JSON objects in $1, expecting $2 of them (one per
# device and command): a missing, unreadable or second one counts as wrong.
net_count_send() {
  local file=$1 expected=$2 line device command payload seen=0 distinct=0
  local -A exchanges=()
  net_reset_counts
  while IFS= read -r line; do
    ((++seen))
    device="?" command="?"
    [[ $line =~ \"device\":\"([^\"]*)\" ]] && device=${BASH_REMATCH[1]}
    [[ $line =~ \"command\":\"([^\"]*)\" ]] && command=${BASH_REMATCH[1]}
    if [[ -n ${exchanges["$device $command"]+set} ]]; then
      net_tally "#$seen" "$command" "<a second object for $device $command>"
      continue
    fi
    exchanges["$device $command"]=1
    ((++distinct))
    if [[ $line == *'"ok":false'* && $line == *'"error":"no reply"'* ]]; then
      payload=$NET_TIMEOUT_LINE
    elif [[ $line == *'"ok":true'* && $line =~ \"payload\":\"([^\"]*)\" ]]; then
      payload=${BASH_REMATCH[1]}
    else
      payload="<unexpected: $line>"
    fi
    net_tally "#$seen" "$command" "$payload"
  done <"$file"
  while ((distinct < expected)); do
    ((++distinct))
    net_tally "#$distinct" "?" "<missing>"
  done
}

NET_FAILED=0

# Prints the counts under label $1 and notes a failure when any answer was
# wrong, or when fewer than $2 were right (a network that answers nothing
# proves nothing).
net_report() {
  local label=$1 least=$2
  local total=$((NET_RIGHT + NET_TIMEOUTS + NET_WRONG))
  printf '%s: right %d / timeouts %d / wrong %d (of %d)\n' \
    "$label" "$NET_RIGHT" "$NET_TIMEOUTS" "$NET_WRONG" "$total"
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
