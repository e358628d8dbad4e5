#!/usr/bin/env bash
# Two clients through the running local service: bob and alice sign in with
# the command-line host (tools/rkhost), alice finds bob's client by a probe
# and sends him a chat message, bob answers. Every library callback is
# printed as one line, prefixed with the client's name. Each step waits for
# the line that shows the one before it done (at most 120 s: only a broken
# run takes that long, also on a loaded machine).
#   scripts/two-clients.sh <port> <domain>
set -euo pipefail
cd "$(dirname "$0")/.."
port="$1" domain="$2"
host=build/debug/tools/rkhost
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/alice.in" "$work/alice.out" "$work/bob.in" "$work/bob.out"

"$host" bob "$domain" rk_bob bob-pass 127.0.0.1 "$port" \
  <"$work/bob.in" >"$work/bob.out" 2>/dev/null &
pids+=($!)
exec 3>"$work/bob.in" 5<"$work/bob.out"
"$host" alice "$domain" rk_alice alice-pass 127.0.0.1 "$port" \
  <"$work/alice.in" >"$work/alice.out" 2>/dev/null &
pids+=($!)
exec 4>"$work/alice.in" 6<"$work/alice.out"

# expect <fd> <name> <pattern>: prints the client's lines until one matches.
expect() {
  local fd="$1" name="$2" pattern="$3" line
  while IFS= read -r -t 120 line <&"$fd"; do
    case "$line" in
      state*|msg*|probe*|send*|login*|logout*) echo "$name: $line" ;;
    esac
    # shellcheck disable=SC2053
    [[ "$line" == $pattern ]] && return 0
  done
  echo "two-clients: $name printed no line like '$pattern' within 120 s" >&2
  return 1
}

expect 5 bob 'state ENGINE_STATE_OPEN(*'
expect 6 alice 'state ENGINE_STATE_OPEN(*'
echo "probe bob" >&4
expect 6 alice 'probe *'
echo "chat bob@$domain/rk_bob hello bob, this is alice" >&4
expect 5 bob 'msg <cli:message*hello bob, this is alice*'
echo "chat alice@$domain/rk_alice hello alice, bob here" >&3
expect 6 alice 'msg <cli:message*hello alice, bob here*'
echo quit >&4
echo quit >&3
expect 6 alice 'bye'
expect 5 bob 'bye'
exec 3>&- 4>&- 5<&- 6<&-
wait
