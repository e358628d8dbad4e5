#!/usr/bin/env bash
# The command-line demo of the client library, beside the main job
# (scripts/run-app.sh, the desktop application on a far computer's desktop):
# installs what is needed, builds, starts the local service
# (prosody on 127.0.0.1, scripts/local-service.sh) and signs a client in,
# with the command-line host of the client library (tools/rkhost), printing
# its states and the JID it signed in as; then two clients exchange a probe
# and chat (scripts/two-clients.sh), and across the network rig a viewer
# client takes a remote desktop's frame through the service and saves it
# (scripts/remote-desktop.sh; needs root for the network namespaces). The
# service is stopped on exit.
#   scripts/demo.sh [--user alice] [--password alice-pass] [--resource rk_demo]
# RK_JOBS=N: parallel build jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
user=alice password=alice-pass resource=rk_demo
while [ $# -gt 0 ]; do
  case "$1" in
    --user|--password|--resource)
      [ $# -ge 2 ] || { echo "demo: $1 needs a value" >&2; exit 2; }
      declare "${1#--}=$2"
      shift 2 ;;
    *) echo "demo: unknown option $1 (--user, --password, --resource)" >&2; exit 2 ;;
  esac
done
# shellcheck source=scripts/rig-lib.sh
. scripts/rig-lib.sh
rig_name=demo
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
cmake --preset debug >/dev/null
build_progress cmake --build --preset debug -j "${RK_JOBS:-$(nproc)}" \
  --target rkhost rkxdraw rk_relay_server

run_dir="$PWD/build/local-service"
trap 'bash scripts/local-service.sh stop --dir "$run_dir"' EXIT
eval "$(bash scripts/local-service.sh start --dir "$run_dir" --port "${RK_SERVICE_PORT:-0}")"
echo "local service: $RK_SERVICE_DOMAIN on 127.0.0.1:$RK_SERVICE_PORT"
echo "signing in as $user@$RK_SERVICE_DOMAIN"
coproc HOST { build/debug/tools/rkhost "$user" "$RK_SERVICE_DOMAIN" "$resource" \
                "$password" 127.0.0.1 "$RK_SERVICE_PORT" 2>/dev/null; }
# Bash forgets a finished coprocess's descriptors and pid: keep copies.
host_pid=$HOST_PID
exec {to_host}>&"${HOST[1]}" {from_host}<&"${HOST[0]}"
signed_in=0
# Every line waits at most 15 s; the sign-in ends in the open or a closed state.
while IFS= read -r -t 15 line <&"$from_host"; do
  case "$line" in
    state*|login*) echo "$line" ;;
  esac
  case "$line" in
    "state ENGINE_STATE_OPEN("*) signed_in=1; break ;;
    "state ENGINE_STATE_CLOSED("*|"state SOCKET_CLOSED("*) break ;;
  esac
done
echo quit >&"$to_host" 2>/dev/null || true
while IFS= read -r -t 15 line <&"$from_host"; do
  [ "$line" = bye ] && break
done
exec {to_host}>&- {from_host}<&-
wait "$host_pid" 2>/dev/null || true
if [ $signed_in != 1 ]; then
  echo "demo: the client did not sign in" >&2
  exit 1
fi
echo "signed in as $user@$RK_SERVICE_DOMAIN/$resource, signed out"
echo
echo "two clients through the local service (tools/rkhost):"
bash scripts/two-clients.sh "$RK_SERVICE_PORT" "$RK_SERVICE_DOMAIN"
echo
echo "a remote desktop across the network rig (tools/rkhost, Xvnc):"
if [ "$(id -u)" = 0 ]; then
  bash scripts/remote-desktop.sh
else
  echo "skipped: the network rig needs root (sudo bash scripts/remote-desktop.sh)"
fi
