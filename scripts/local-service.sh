#!/usr/bin/env bash
# The local stand-in for the service's XMPP server: prosody on loopback with the
# repository's configuration (service/prosody) and module, its own data folder
# under a run directory, and test accounts; and the service's STUN server
# (coturn answering STUN binding requests only) on a loopback UDP port.
#
#   scripts/local-service.sh start  [--dir DIR] [--port PORT] [--domain DOMAIN]
#                                   [--with-stun] [--stun-port PORT]
#                                   [--with-relay]
#   scripts/local-service.sh stop   [--dir DIR]
#   scripts/local-service.sh xmpp-restart [--dir DIR]
#   scripts/local-service.sh status [--dir DIR]
#   scripts/local-service.sh stun-start [--dir DIR] [--stun-port PORT]
#   scripts/local-service.sh stun-stop  [--dir DIR]
#
# "xmpp-restart" starts the XMPP server of a started DIR again (after it was
# killed, or stops it first), on the same port with the same records and
# accounts, as a restart of the service's server would; the STUN and relay
# servers keep running. Give it the environment "start" had.
# "start --with-stun" starts the STUN server first, so that the records the
# XMPP server hands out name its port; "stun-start" runs it alone.
# "start --with-relay" likewise starts the relay test server
# (scripts/relay-server.sh, which also runs it alone). "stop" stops them all.
#
# Defaults come from the environment:
#   RK_SERVICE_DIR       run directory (default: build/local-service)
#   RK_SERVICE_PORT      client port; 0 or empty picks a free one
#   RK_SERVICE_IP        the address the XMPP server (and the relay test
#                        server, the registration endpoint) listen on
#                        (default 127.0.0.1; a network test
#                        host gives its own)
#   RK_SERVICE_DOMAIN    the service's XMPP domain (default: rokva.test)
#   RK_SERVICE_ACCOUNTS  "user:password ..." accounts to create
#                        (default: "alice:alice-pass bob:bob-pass")
#   RK_SERVICE_REG_DECODER  when set: also start the account registration
#                        endpoint (service/registration) with this decoder
#                        program; "start" then prints RK_SERVICE_REG_PORT=...
#   RK_SERVICE_STUN_PORT, RK_SERVICE_RELAY_UDP_PORT, RK_SERVICE_RELAY_TCP_PORT,
#   RK_SERVICE_RELAY_SSLTCP_PORT  ports named in the STUN and relay records;
#                        the STUN server listens on RK_SERVICE_STUN_PORT (0 or
#                        empty with --with-stun or stun-start: a free one)
#   RK_SERVICE_STUN_HOST the address the STUN server listens on (default
#                        127.0.0.1; a network test host gives its own)
#
# Several instances may run at once, each with its own run directory and port.
# "start" prints shell assignments (RK_SERVICE_PORT=..., RK_SERVICE_DOMAIN=...,
# RK_SERVICE_DIR=..., RK_SERVICE_PID=...) and keeps them in DIR/service.env;
# the STUN server's (RK_SERVICE_STUN_HOST=127.0.0.1, RK_SERVICE_STUN_PORT=...,
# RK_SERVICE_STUN_PID=...) are printed too and kept in DIR/stun.env.
# It never starts or touches a system service.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cmd="${1:-}"
[ $# -gt 0 ] && shift

dir="${RK_SERVICE_DIR:-$root/build/local-service}"
port="${RK_SERVICE_PORT:-0}"
domain="${RK_SERVICE_DOMAIN:-rokva.test}"
accounts="${RK_SERVICE_ACCOUNTS:-alice:alice-pass bob:bob-pass}"
stun_port="${RK_SERVICE_STUN_PORT:-0}"
stun_host="${RK_SERVICE_STUN_HOST:-127.0.0.1}"
self_ip="${RK_SERVICE_IP:-127.0.0.1}"
with_stun=0
with_relay=0

while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir="$2"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    --domain) domain="$2"; shift 2 ;;
    --with-stun) with_stun=1; shift ;;
    --with-relay) with_relay=1; shift ;;
    --stun-port) stun_port="$2"; shift 2 ;;
    *) echo "local-service: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

case "$domain" in
  *[!A-Za-z0-9.-]*|"") echo "local-service: bad domain '$domain'" >&2; exit 2 ;;
esac
case "$port" in
  *[!0-9]*|"") echo "local-service: bad port '$port'" >&2; exit 2 ;;
esac
case "$stun_port" in
  *[!0-9]*|"") echo "local-service: bad STUN port '$stun_port'" >&2; exit 2 ;;
esac

mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
pid_file="$dir/prosody.pid.script"
log_file="$dir/prosody.log"

# shellcheck source=scripts/service-lib.sh
. "$root/scripts/service-lib.sh"

# The live process whose id the file ($1, default: prosody's) holds.
running_pid() {
  pid_of "${1:-$pid_file}"
}

free_port() {
  python3 -c 'import socket, sys
s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1]); s.close()' "$self_ip"
}

# --- STUN server -------------------------------------------------------------
stun_pid_file="$dir/stun.pid.script"
stun_log="$dir/stun.log"


free_udp_port() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((sys.argv[1], 0))
print(s.getsockname()[1]); s.close()' "$stun_host"
}

# True once a binding request to $stun_host:$1 is answered (one try, 200 ms).
stun_answers() {
  python3 - "$1" "$stun_host" <<'PY'
import os, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.2)
tid = os.urandom(12)
s.sendto(struct.pack(">HHI", 1, 0, 0x2112A442) + tid, (sys.argv[2], int(sys.argv[1])))
try:
    data = s.recv(2048)
except OSError:
    sys.exit(1)
sys.exit(0 if data[:2] == b"\x01\x01" and data[8:20] == tid else 1)
PY
}

stop_stun() {
  stop_pid_file "$stun_pid_file"
  rm -f "$dir/stun.env"
}

# Starts the STUN server on $stun_host:$1 (0: a free port); 1 when the port was
# taken meanwhile (try again), 2 on any other failure.
start_stun_once() {
  local p="$1"
  [ "$p" = 0 ] && p="$(free_udp_port)"
  : >"$stun_log.run"
  # STUN binding only: no TURN allocations, no TCP/TLS/DTLS listeners, no
  # CLI, and a database file of its own.
  turnserver -n --stun-only --no-auth --listening-ip "$stun_host" \
    --listening-port "$p" --no-tcp --no-tls --no-dtls --no-cli \
    --relay-threads 1 --min-port 65000 --max-port 65001 --db "$dir/turndb" --pidfile "$dir/turnserver.pid" \
    --log-file stdout --simple-log \
    </dev/null >>"$stun_log.run" 2>&1 &
  record_pid "$stun_pid_file" $!
  local end=$((SECONDS + start_patience))
  while [ "$SECONDS" -lt "$end" ]; do
    if ! running_pid "$stun_pid_file" >/dev/null; then
      cat "$stun_log.run" >>"$stun_log"
      grep -qi "address already in use\|cannot bind" "$stun_log.run" && return 1
      return 2
    fi
    if stun_answers "$p"; then
      cat "$stun_log.run" >>"$stun_log"
      {
        echo "RK_SERVICE_STUN_HOST=$stun_host"
        echo "RK_SERVICE_STUN_PORT=$p"
        echo "RK_SERVICE_STUN_PID=$(head -n 1 "$stun_pid_file")"
      } >"$dir/stun.env"
      stun_port="$p"
      return 0
    fi
    sleep 0.1
  done
  cat "$stun_log.run" >>"$stun_log"
  stop_stun
  return 2
}

start_stun() {
  command -v turnserver >/dev/null || { echo "local-service: coturn (turnserver) is not installed (scripts/install-deps.sh)" >&2; return 1; }
  stop_stun
  : >"$stun_log"
  local tries=1 rc=1
  [ "$stun_port" = 0 ] && tries=5
  for _ in $(seq 1 "$tries"); do
    set +e
    start_stun_once "$stun_port"
    rc=$?
    set -e
    [ $rc -ne 1 ] && break
  done
  if [ $rc -ne 0 ]; then
    echo "local-service: the STUN server did not start; log follows" >&2
    tail -n 30 "$stun_log" >&2
    return 1
  fi
  export RK_SERVICE_STUN_PORT="$stun_port"
}

export_settings() {
  export RK_SERVICE_DIR="$dir" RK_SERVICE_PORT="$1" RK_SERVICE_DOMAIN="$domain"
  export RK_SERVICE_MODULES="$root/service/prosody/modules"
}

prosody_cmd() {
  # prosodyctl and prosody switch to the prosody user when started as root.
  local tool="$1"; shift
  "$tool" --config "$root/service/prosody/prosody.cfg.lua" "$@"
}

reg_pid_file="$dir/regserver.pid"

stop_registration() {
  stop_pid_file "$reg_pid_file"
}

# The registration endpoint, once prosody runs; bounded wait for its port.
start_registration() {
  [ -n "${RK_SERVICE_REG_DECODER:-}" ] || return 0
  : >"$dir/regserver.out"
  python3 "$root/service/registration/regserver.py" \
    --decoder "$RK_SERVICE_REG_DECODER" --service-env "$dir/service.env" --host "$self_ip" \
    </dev/null >"$dir/regserver.out" 2>>"$log_file" &
  record_pid "$reg_pid_file" $!
  local end=$((SECONDS + start_patience))
  while [ "$SECONDS" -lt "$end" ]; do
    if grep -q '^RK_SERVICE_REG_PORT=' "$dir/regserver.out"; then
      grep '^RK_SERVICE_REG_PORT=' "$dir/regserver.out" | tee -a "$dir/service.env"
      return 0
    fi
    pid_of "$reg_pid_file" >/dev/null || break
    sleep 0.1
  done
  echo "local-service: the registration endpoint did not start" >&2
  stop_registration
  return 1
}

stop_service() {
  stop_registration
  stop_pid_file "$pid_file"
}

start_once() {
  local want="$1" p
  p="$want"
  [ "$p" = 0 ] && p="$(free_port)"
  export_settings "$p"

  rm -rf "$dir/data"
  mkdir -p "$dir/data"
  if [ "$(id -u)" = 0 ] && id prosody >/dev/null 2>&1; then
    chown prosody:prosody "$dir/data"
    chmod 750 "$dir/data"
  fi
  for a in $accounts; do
    local user="${a%%:*}" pass="${a#*:}"
    prosody_cmd prosodyctl register "$user" "$domain" "$pass" >>"$log_file" 2>&1 || {
      echo "local-service: could not create account $user@$domain (see $log_file)" >&2
      return 2
    }
  done

  : >"$log_file.run"
  prosody --config "$root/service/prosody/prosody.cfg.lua" -F \
    </dev/null >>"$log_file.run" 2>&1 &
  record_pid "$pid_file" $!

  # Bounded wait: listening on our port, or dead, or a bind failure logged.
  local end=$((SECONDS + start_patience))
  while [ "$SECONDS" -lt "$end" ]; do
    if ! running_pid >/dev/null; then
      break
    fi
    if grep -q "Failed to open server port" "$log_file.run"; then
      cat "$log_file.run" >>"$log_file"
      stop_service
      return 1
    fi
    if grep -q "Activated service 'c2s' on \[${self_ip//./\\.}\]:$p\$" "$log_file.run"; then
      cat "$log_file.run" >>"$log_file"
      {
        echo "RK_SERVICE_PORT=$p"
        echo "RK_SERVICE_DOMAIN=$domain"
        echo "RK_SERVICE_DIR=$dir"
        echo "RK_SERVICE_PID=$(head -n 1 "$pid_file")"
      } >"$dir/service.env"
      cat "$dir/service.env"
      start_registration || { stop_service; return 2; }
      return 0
    fi
    sleep 0.1
  done
  cat "$log_file.run" >>"$log_file"
  stop_service
  return 2
}

case "$cmd" in
  start)
    command -v prosody >/dev/null || { echo "local-service: prosody is not installed (scripts/install-deps.sh)" >&2; exit 1; }
    if [ "$with_stun" = 1 ]; then
      start_stun || exit 1
    fi
    if [ "$with_relay" = 1 ]; then
      # Its ports go into the records the XMPP server hands out.
      relay_env="$(RK_SERVICE_DIR="$dir" bash "$root/scripts/relay-server.sh" start)" || { stop_stun; exit 1; }
      # shellcheck disable=SC2046
      export $(echo "$relay_env" | grep '^RK_SERVICE_RELAY_')
    fi
    stop_service
    : >"$log_file"
    # A port picked as free may be taken before prosody binds it: try again.
    tries=1
    [ "$port" = 0 ] && tries=5
    rc=1
    for _ in $(seq 1 "$tries"); do
      set +e
      start_once "$port"
      rc=$?
      set -e
      [ $rc -ne 1 ] && break
    done
    if [ $rc -ne 0 ]; then
      echo "local-service: prosody did not start; log follows" >&2
      tail -n 30 "$log_file" >&2
      stop_stun
      RK_SERVICE_DIR="$dir" bash "$root/scripts/relay-server.sh" stop
      exit 1
    fi
    if [ -f "$dir/stun.env" ]; then cat "$dir/stun.env"; fi
    if [ -f "$dir/relay.env" ]; then cat "$dir/relay.env"; fi
    ;;
  xmpp-restart)
    [ -f "$dir/service.env" ] ||
      { echo "local-service: no service was started in $dir" >&2; exit 1; }
    port="$(sed -n 's/^RK_SERVICE_PORT=//p' "$dir/service.env")"
    # The records name the STUN and relay servers that still run.
    for f in "$dir/stun.env" "$dir/relay.env"; do
      # shellcheck disable=SC2046
      [ -f "$f" ] && export $(grep '^RK_SERVICE_' "$f")
    done
    stop_registration
    stop_pid_file "$pid_file"
    : >"$log_file"
    # The old server's port may take a moment to become free.
    rc=1
    for _ in $(seq 1 20); do
      set +e
      start_once "$port"
      rc=$?
      set -e
      [ $rc -ne 1 ] && break
      sleep 0.25
    done
    if [ $rc -ne 0 ]; then
      echo "local-service: prosody did not start again; log follows" >&2
      tail -n 30 "$log_file" >&2
      exit 1
    fi
    ;;
  stop)
    stop_service
    stop_stun
    RK_SERVICE_DIR="$dir" bash "$root/scripts/relay-server.sh" stop
    ;;
  stun-start)
    start_stun || exit 1
    cat "$dir/stun.env"
    ;;
  stun-stop)
    stop_stun
    ;;
  status)
    if pid="$(running_pid)"; then
      echo "running (pid $pid)"
      [ -f "$dir/service.env" ] && cat "$dir/service.env"
    else
      echo "stopped"
      exit 3
    fi
    ;;
  *)
    echo "usage: $0 start|stop|status|stun-start|stun-stop [--dir DIR] [--port PORT] [--domain DOMAIN] [--with-stun] [--stun-port PORT]" >&2
    exit 2
    ;;
esac
