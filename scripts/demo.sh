#!/usr/bin/env bash
# The main job: installs what is needed, builds, starts the local service
# (prosody on 127.0.0.1, scripts/local-service.sh) and signs a client in,
# printing the states and the bound JID. The service is stopped on exit.
# Options after the script's name go to rokva_demo (--user, --password,
# --resource).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc)" --target rokva_demo rkhost

run_dir="$PWD/build/local-service"
trap 'bash scripts/local-service.sh stop --dir "$run_dir"' EXIT
eval "$(bash scripts/local-service.sh start --dir "$run_dir" --port "${RK_SERVICE_PORT:-0}")"
echo "local service: $RK_SERVICE_DOMAIN on 127.0.0.1:$RK_SERVICE_PORT"
build/debug/tools/rokva_demo --port "$RK_SERVICE_PORT" --domain "$RK_SERVICE_DOMAIN" "$@"
echo
echo "two clients through the local service (tools/rkhost):"
bash scripts/two-clients.sh "$RK_SERVICE_PORT" "$RK_SERVICE_DOMAIN"
