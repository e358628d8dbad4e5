#!/usr/bin/env bash
# Two clients through the running local service: bob and alice sign in with
# the command-line host (tools/rkhost), alice finds bob's client by a probe
# and sends him a chat message, bob answers. Every library callback is
# printed as one line, prefixed with the client's name.
#   scripts/two-clients.sh <port> <domain>
set -euo pipefail
cd "$(dirname "$0")/.."
port="$1" domain="$2"
host=build/debug/tools/rkhost
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkfifo "$work/alice" "$work/bob"

client() {  # name password resource fifo
  "$host" "$1" "$domain" "$3" "$2" 127.0.0.1 "$port" <"$4" 2>/dev/null |
    grep --line-buffered -E '^(state|msg|probe|send|login|logout)' |
    sed -u "s/^/$1: /"
}

client bob bob-pass rk_bob "$work/bob" &
client alice alice-pass rk_alice "$work/alice" &
exec 3>"$work/bob" 4>"$work/alice"
sleep 2
echo "probe bob" >&4
sleep 1
echo "chat bob@$domain/rk_bob hello bob, this is alice" >&4
sleep 1
echo "chat alice@$domain/rk_alice hello alice, bob here" >&3
sleep 1
echo quit >&4
echo quit >&3
exec 3>&- 4>&-
wait
