#!/usr/bin/env bash
# The network test rig: hosts made of network namespaces joined by veth
# pairs, for tests that need more than loopback (NATs, loss, delay, blocked
# paths). Nothing is added to the machine's own namespace, and every address
# comes from the documentation ranges, which no host routes anywhere.
#
#   scripts/netrig.sh up     PREFIX [options]   build the hosts, print them
#   scripts/netrig.sh hold   PREFIX [options]   up, then wait until standard
#                                               input ends or a signal comes,
#                                               then down
#   scripts/netrig.sh guard  PREFIX             print "guarding", wait until
#                                               standard input ends or a
#                                               signal comes, then down (a
#                                               test starts it before "up",
#                                               in a session of its own, and
#                                               holds its input)
#   scripts/netrig.sh down   PREFIX             stop every process in the
#                                               hosts and remove them
#   scripts/netrig.sh block  PREFIX KIND        change what the core router
#                                               drops between the client
#                                               sides (KIND as for --block)
#                                               while the hosts run: an
#                                               outage and its end
#   scripts/netrig.sh route  PREFIX HOST off|on  remove client host HOST's
#                                               (c1 or c2) default route, or
#                                               put it back, while the hosts
#                                               run: the host's own network
#                                               gone (every send off its own
#                                               link refused at once with
#                                               "network unreachable", as
#                                               when a wireless link drops)
#                                               and its return
#   scripts/netrig.sh exec   PREFIX HOST COMMAND...
#   scripts/netrig.sh list   [PREFIX]           namespaces left by runs
#   scripts/netrig.sh sweep                     remove the hosts of test runs
#                                               whose process is gone (a test
#                                               prefix is "rk<pid>_<n>") and
#                                               that no guard holds
#
# Options:
#   --c1 open|cone|sym   how client host c1 reaches the outside: directly, or
#   --c2 open|cone|sym   behind a NAT router that keeps the source port
#                        (cone) or picks a random one per flow (symmetric)
#   --block none|udp|tcp|direct|relayonly   what the core router drops
#                        between the two client sides: nothing, UDP, TCP, or
#                        everything; the server stays reachable from both;
#                        relayonly also drops every UDP packet of either side,
#                        so only TCP to the server (its relay) is left
#   --loss PERCENT       the core router drops this share of what it forwards
#   --delay MS           the core router holds what it forwards this long
#                        (scripts/nfqdelay.c on an NFQUEUE)
#
# The hosts (each a namespace "PREFIX-NAME"):
#   wan   the core router; links srv, side 1 and side 2
#   srv   the server host 203.0.113.2 (the local service runs here)
#   c1    client 1: 203.0.113.18 when open, else 192.0.2.2 behind nat1
#         (outside address 203.0.113.18)
#   c2    client 2: 203.0.113.34 when open, else 198.51.100.2 behind nat2
#         (outside address 203.0.113.34)
# "up" and "hold" print one line per host, "host NAME NAMESPACE ADDRESS
# OUTSIDE", then "ready".
#
# PREFIX names one run: letters, digits and '_' (tests use one per process
# and rig so parallel runs never meet). Needs root (or CAP_NET_ADMIN and
# CAP_SYS_ADMIN); "up" fails with "namespaces refused" where the system
# forbids them.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cmd="${1:-}"
[ $# -gt 0 ] && shift

die() { echo "netrig: $*" >&2; exit 2; }

prefix="${1:-}"
if { [ "$cmd" != list ] && [ "$cmd" != sweep ]; } || [ -n "$prefix" ]; then
  case "$prefix" in
    ""|*[!A-Za-z0-9_]*) die "bad prefix '$prefix'" ;;
  esac
fi
[ $# -gt 0 ] && shift

c1=open c2=open block=none loss=0 delay=0
parse_options() {
  while [ $# -gt 0 ]; do
    case "$1" in
      --c1) c1="$2"; shift 2 ;;
      --c2) c2="$2"; shift 2 ;;
      --block) block="$2"; shift 2 ;;
      --loss) loss="$2"; shift 2 ;;
      --delay) delay="$2"; shift 2 ;;
      *) die "unknown option '$1'" ;;
    esac
  done
  case "$c1" in open|cone|sym) ;; *) die "bad --c1 '$c1'" ;; esac
  case "$c2" in open|cone|sym) ;; *) die "bad --c2 '$c2'" ;; esac
  case "$block" in none|udp|tcp|direct|relayonly) ;; *) die "bad --block '$block'" ;; esac
  case "$loss" in *[!0-9]*|"") die "bad --loss '$loss'" ;; esac
  [ "$loss" -le 100 ] || die "bad --loss '$loss'"
  case "$delay" in *[!0-9]*|"") die "bad --delay '$delay'" ;; esac
}

ns() { echo "$prefix-$1"; }
in_ns() { local n="$1"; shift; ip netns exec "$(ns "$n")" "$@"; }

# Our namespaces, also those of hosts a failed "up" made halfway (read from
# the folder: quicker than asking the kernel about each namespace).
all_namespaces() { ls -1 /run/netns 2>/dev/null || true; }
our_namespaces() {
  all_namespaces | grep -E "^${prefix}-(wan|srv|c1|c2|nat1|nat2)\$" || true
}

down() {
  local n pids
  # Once begun, it finishes: the signal that ends a holder often comes just
  # after the end of its input began this.
  trap '' TERM INT HUP
  for n in $(our_namespaces); do
    # Processes keep a namespace alive after its name is gone: stop them
    # first (they are ours: nothing else runs in these namespaces).
    pids="$(ip netns pids "$n" 2>/dev/null || true)"
    if [ -n "$pids" ]; then
      kill -TERM $pids 2>/dev/null || true
    fi
  done
  for n in $(our_namespaces); do
    pids="$(ip netns pids "$n" 2>/dev/null || true)"
    for _ in $(seq 1 20); do
      [ -z "$pids" ] && break
      sleep 0.05
      pids="$(ip netns pids "$n" 2>/dev/null || true)"
    done
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
    ip netns delete "$n" 2>/dev/null || true
  done
  # A removal that failed (the system busy with other runs) is tried again.
  for _ in $(seq 1 10); do
    [ -z "$(our_namespaces)" ] && return 0
    sleep 0.1
    for n in $(our_namespaces); do ip netns delete "$n" 2>/dev/null || true; done
  done
}

# The guard's teardown. RK_NETRIG_TEARDOWN_GATE, for tests, names a FIFO
# from which it reads a line before it removes anything (having made the
# file GATE.waiting): a teardown made as slow as the test needs.
guard_down() {
  trap '' TERM INT HUP PIPE
  if [ -n "${RK_NETRIG_TEARDOWN_GATE:-}" ]; then
    : >"$RK_NETRIG_TEARDOWN_GATE.waiting"
    read -r _ <"$RK_NETRIG_TEARDOWN_GATE" || true
  fi
  down
}

add_ns() {
  ip netns add "$(ns "$1")"
  ip -n "$(ns "$1")" link set lo up
}

# link HOST_A IF_A ADDR_A/LEN HOST_B IF_B ADDR_B/LEN: a veth pair made
# inside HOST_A's namespace, its other end moved straight to HOST_B's.
link() {
  ip -n "$(ns "$1")" link add "$2" type veth peer name "$5" netns "$(ns "$4")"
  ip -n "$(ns "$1")" addr add "$3" dev "$2"
  ip -n "$(ns "$4")" addr add "$6" dev "$5"
  ip -n "$(ns "$1")" link set "$2" up
  ip -n "$(ns "$4")" link set "$5" up
}

forwarding() { in_ns "$1" sysctl -qw net.ipv4.ip_forward=1; }

# side INDEX KIND: client INDEX on the core router, directly or behind a NAT.
side() {
  local i="$1" kind="$2" base lan
  base=$((16 * i))
  if [ "$i" = 1 ]; then lan=192.0.2; else lan=198.51.100; fi
  if [ "$kind" = open ]; then
    add_ns "c$i"
    link wan "side$i" "203.0.113.$((base + 1))/28" "c$i" eth0 "203.0.113.$((base + 2))/28"
    ip -n "$(ns "c$i")" route add default via "203.0.113.$((base + 1))"
    echo "host c$i $(ns "c$i") 203.0.113.$((base + 2)) 203.0.113.$((base + 2))"
    return
  fi
  add_ns "nat$i"
  add_ns "c$i"
  link wan "side$i" "203.0.113.$((base + 1))/28" "nat$i" wan0 "203.0.113.$((base + 2))/28"
  link "nat$i" lan0 "$lan.1/24" "c$i" eth0 "$lan.2/24"
  ip -n "$(ns "nat$i")" route add default via "203.0.113.$((base + 1))"
  ip -n "$(ns "c$i")" route add default via "$lan.1"
  forwarding "nat$i"
  local how=masquerade
  # A random source port for every new flow: each destination sees the
  # client at another port, as behind a symmetric NAT.
  [ "$kind" = sym ] && how="masquerade random"
  in_ns "nat$i" nft -f - <<EOF
table ip rignat {
  chain postrouting {
    type nat hook postrouting priority 100;
    oifname "wan0" $how
  }
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan0" accept
  }
  # A flow that begins outside and reaches no mapping is dropped before the
  # connection tracker keeps it: kept, it would take the outside port that
  # the client's own answer to that peer needs, and the NAT would move the
  # answer to another port (two clients punching holes towards each other
  # would never meet).
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "wan0" ct state new drop
  }
}
EOF
  echo "host nat$i $(ns "nat$i") 203.0.113.$((base + 2)) 203.0.113.$((base + 2))"
  echo "host c$i $(ns "c$i") $lan.2 203.0.113.$((base + 2))"
}

# The compiled delay program, built from scripts/nfqdelay.c when missing or
# older than its source (atomically: parallel runs may build it at once).
nfqdelay_program() {
  local dir="${RK_NETRIG_BIN:-$root/build/netrig}" src="$root/scripts/nfqdelay.c"
  local bin="$dir/nfqdelay"
  if [ ! -x "$bin" ] || [ "$src" -nt "$bin" ]; then
    mkdir -p "$dir"
    local tmp="$bin.$$"
    cc -O2 -Wall -Wextra -Werror -o "$tmp" "$src" -lnetfilter_queue -lnfnetlink >&2 ||
      { rm -f "$tmp"; die "cannot build nfqdelay (libnetfilter-queue-dev)"; }
    mv -f "$tmp" "$bin"
  fi
  echo "$bin"
}

# The rules of --block, one per line.
block_rules() {
  local rules=""
  case "$block" in
    udp|tcp)
      rules+='iifname "side1" oifname "side2" meta l4proto '"$block"' drop'$'\n'
      rules+='iifname "side2" oifname "side1" meta l4proto '"$block"' drop'$'\n' ;;
    direct|relayonly)
      rules+='iifname "side1" oifname "side2" drop'$'\n'
      rules+='iifname "side2" oifname "side1" drop'$'\n' ;;
  esac
  if [ "$block" = relayonly ]; then
    local side
    for side in side1 side2; do
      rules+='iifname "'$side'" meta l4proto udp drop'$'\n'
      rules+='oifname "'$side'" meta l4proto udp drop'$'\n'
    done
  fi
  printf '%s' "$rules"
}

# The blocking rules sit in a chain of their own, so that "block" can swap
# them (in one transaction) and leave the loss rule alone.
core_rules() {
  local loss_rule=""
  [ "$loss" -gt 0 ] && loss_rule="numgen random mod 100 < $loss drop"
  in_ns wan nft -f - <<EOF
table ip rigcore {
  chain block {
    $(block_rules)
  }
  chain forward {
    type filter hook forward priority 0;
    jump block
    $loss_rule
  }
}
EOF
  if [ "$delay" -gt 0 ]; then
    local bin log
    bin="$(nfqdelay_program)"
    log="$(mktemp /tmp/rk_nfqdelay_XXXXXX)"
    in_ns wan "$bin" 0 "$delay" >"$log" 2>&1 &
    # Bounded by the clock for a hung start only: a loaded machine can keep
    # a healthy program from its first line for seconds.
    local end=$((SECONDS + 120))
    while [ "$SECONDS" -lt "$end" ]; do
      grep -q '^ready$' "$log" && break
      kill -0 $! 2>/dev/null || break
      sleep 0.02
    done
    if ! grep -q '^ready$' "$log"; then
      cat "$log" >&2; rm -f "$log"
      die "the delay program did not start"
    fi
    rm -f "$log"
    # The queue target exists only as an xtables extension on these kernels.
    in_ns wan iptables -A FORWARD -j NFQUEUE --queue-num 0 --queue-bypass
  fi
}

up() {
  down
  if ! ip netns add "$(ns probe)" 2>/dev/null; then
    echo "netrig: namespaces refused" >&2
    exit 3
  fi
  ip netns delete "$(ns probe)"
  add_ns wan
  forwarding wan
  add_ns srv
  link wan srv 203.0.113.1/28 srv eth0 203.0.113.2/28
  ip -n "$(ns srv)" route add default via 203.0.113.1
  echo "host wan $(ns wan) 203.0.113.1 203.0.113.1"
  echo "host srv $(ns srv) 203.0.113.2 203.0.113.2"
  side 1 "$c1"
  side 2 "$c2"
  core_rules
  echo ready
}

case "$cmd" in
  up)
    parse_options "$@"
    # Whatever a failure leaves halfway goes.
    trap 'down' EXIT
    up
    trap - EXIT ;;
  hold)
    parse_options "$@"
    trap 'down' EXIT
    stopping=0
    trap 'stopping=1' TERM INT HUP
    up
    # Until the holder closes our input (also when it dies) or signals; then
    # the EXIT trap takes the hosts down.
    while [ "$stopping" = 0 ] && read -r _; do :; done ;;
  guard)
    # A signal only ends the wait: an "exit" run from a trap that came just
    # as the end of our input had begun the EXIT trap would cut the teardown
    # short (a killed holder's input ends and its signal comes together).
    trap 'guard_down' EXIT
    stopping=0
    trap 'stopping=1' TERM INT HUP
    echo guarding
    while [ "$stopping" = 0 ] && read -r _; do :; done ;;
  down)
    down ;;
  block)
    [ $# -eq 1 ] || die "block needs one kind"
    case "$1" in none|udp|tcp|direct|relayonly) ;; *) die "bad block '$1'" ;; esac
    block="$1"
    in_ns wan nft -f - <<EOF
flush chain ip rigcore block
table ip rigcore {
  chain block {
    $(block_rules)
  }
}
EOF
    ;;
  route)
    [ $# -eq 2 ] || die "route needs a host and off or on"
    case "$1" in c1|c2) ;; *) die "bad route host '$1'" ;; esac
    # The gateway is the first address of the client's own link, whatever
    # the shape (the core router's side, or its NAT's inside).
    cidr="$(ip -n "$(ns "$1")" -4 -o addr show dev eth0 | awk '{print $4; exit}')"
    [ -n "$cidr" ] || die "host '$1' is not up"
    IFS=./ read -r a b c d len <<<"$cidr"
    addr=$(( (a << 24) | (b << 16) | (c << 8) | d ))
    gw=$(( (addr & ~((1 << (32 - len)) - 1) & 0xffffffff) + 1 ))
    gw="$(( gw >> 24 & 255 )).$(( gw >> 16 & 255 )).$(( gw >> 8 & 255 )).$(( gw & 255 ))"
    case "$2" in
      # Both are idempotent: a test restores the route on every way out.
      off) ip -n "$(ns "$1")" route flush exact 0.0.0.0/0 ;;
      on) ip -n "$(ns "$1")" route replace default via "$gw" dev eth0 ;;
      *) die "bad route state '$2'" ;;
    esac ;;
  exec)
    [ $# -ge 2 ] || die "exec needs a host and a command"
    host="$1"; shift
    in_ns "$host" "$@" ;;
  sweep)
    for prefix in $(all_namespaces | sed -nE 's/^(rk([0-9]+)_[0-9]+)-(wan|srv|c1|c2|nat1|nat2)$/\1/p' | sort -u); do
      pid="${prefix#rk}"; pid="${pid%%_*}"
      kill -0 "$pid" 2>/dev/null && continue
      pgrep -f "netrig.sh guard $prefix\$" >/dev/null 2>&1 && continue
      echo "netrig: removing the hosts of the ended run $prefix"
      down
    done ;;
  list)
    all_namespaces |
      grep -E "^${prefix:-[A-Za-z0-9_]+}-(wan|srv|c1|c2|nat1|nat2)\$" || true ;;
  *)
    die "usage: netrig.sh up|hold|guard|down|block|route|exec|list|sweep PREFIX ..." ;;
esac
