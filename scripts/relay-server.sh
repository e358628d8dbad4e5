#!/usr/bin/env bash
# The local service's relay test server (service/relay, built with the
# project) on its own, for tests that place it on a namespaced server host.
#
#   scripts/relay-server.sh start [--mode normal|silent|refuse] [--no-lock]
#   scripts/relay-server.sh stop
#
# Taken from the environment, as the local service takes them:
#   RK_SERVICE_IP                 address to listen on (default: 127.0.0.1)
#   RK_SERVICE_DIR                run folder (default: build/local-service)
#   RK_SERVICE_RELAY_UDP_PORT, RK_SERVICE_RELAY_TCP_PORT,
#   RK_SERVICE_RELAY_SSLTCP_PORT  ports (0 or empty: free ones)
#   RK_BINARY_DIR                 build folder (default: build/debug)
#
# "start" prints RK_SERVICE_RELAY_UDP_PORT=..., RK_SERVICE_RELAY_TCP_PORT=...,
# RK_SERVICE_RELAY_SSLTCP_PORT=... and RK_SERVICE_RELAY_PID=..., and keeps
# them in DIR/relay.env.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cmd="${1:-}"
[ $# -gt 0 ] && shift

ip="${RK_SERVICE_IP:-127.0.0.1}"
dir="${RK_SERVICE_DIR:-$root/build/local-service}"
bin="${RK_BINARY_DIR:-$root/build/debug}/service/relay/rk_relay_server"
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --mode) extra+=(--mode "$2"); shift 2 ;;
    --no-lock) extra+=(--no-lock); shift ;;
    --dir) dir="$2"; shift 2 ;;
    *) echo "relay-server: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
pid_file="$dir/relay.pid.script"
log_file="$dir/relay.log"

# shellcheck source=scripts/service-lib.sh
. "$root/scripts/service-lib.sh"

stop_relay() {
  stop_pid_file "$pid_file"
  rm -f "$dir/relay.env"
}

case "$cmd" in
  start)
    [ -x "$bin" ] || { echo "relay-server: $bin is not built" >&2; exit 1; }
    stop_relay
    : >"$log_file"
    "$bin" --ip "$ip" \
      --udp-port "${RK_SERVICE_RELAY_UDP_PORT:-0}" \
      --tcp-port "${RK_SERVICE_RELAY_TCP_PORT:-0}" \
      --ssltcp-port "${RK_SERVICE_RELAY_SSLTCP_PORT:-0}" \
      ${extra[@]+"${extra[@]}"} </dev/null >>"$log_file" 2>&1 &
    record_pid "$pid_file" $!
    # Bounded wait for the ready line (or the end of the program).
    end=$((SECONDS + start_patience))
    while [ "$SECONDS" -lt "$end" ]; do
      line="$(grep -m1 '^ready ' "$log_file" || true)"
      if [ -n "$line" ]; then
        set -- $line
        {
          echo "RK_SERVICE_RELAY_UDP_PORT=${3#udp=}"
          echo "RK_SERVICE_RELAY_TCP_PORT=${4#tcp=}"
          echo "RK_SERVICE_RELAY_SSLTCP_PORT=${5#ssltcp=}"
          echo "RK_SERVICE_RELAY_PID=$(head -n 1 "$pid_file")"
        } >"$dir/relay.env"
        cat "$dir/relay.env"
        exit 0
      fi
      pid_of "$pid_file" >/dev/null || break
      sleep 0.1
    done
    echo "relay-server: the relay test server did not start; log follows" >&2
    tail -n 20 "$log_file" >&2
    stop_relay
    exit 1
    ;;
  stop)
    stop_relay
    ;;
  *)
    echo "usage: $0 start|stop [--dir DIR] [--mode normal|silent|refuse] [--no-lock]" >&2
    exit 2
    ;;
esac
