#!/usr/bin/env bash
# Runs the desktop application (build/debug/app/ui/rokva) against the local
# service: prosody and the account registration endpoint on loopback, a
# settings folder of its own (so the first start registers a new account and
# signs in with it). Stops the service when the application ends.
#   RK_APP_BUILD=build/debug   the build folder
#   RK_APP_CONFIG=DIR          the settings folder (default: a new one)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${RK_APP_BUILD:-$root/build/debug}"
[ -x "$build/app/ui/rokva" ] || { echo "run-app: build the project first ($build/app/ui/rokva)" >&2; exit 1; }
service_dir="$(mktemp -d /tmp/rokva-service.XXXXXX)"
config="${RK_APP_CONFIG:-$(mktemp -d /tmp/rokva-config.XXXXXX)}"
cleanup() {
  bash "$root/scripts/local-service.sh" stop --dir "$service_dir" >/dev/null 2>&1 || true
  rm -rf "$service_dir"
}
trap cleanup EXIT
eval "$(RK_SERVICE_REG_DECODER="$build/service/registration/regdecode" \
  bash "$root/scripts/local-service.sh" start --dir "$service_dir" | grep '^RK_SERVICE_')"
export XDG_CONFIG_HOME="$config"
export RK_APP_XMPP_SERVER="127.0.0.1:$RK_SERVICE_PORT"
export RK_APP_XMPP_DOMAIN="$RK_SERVICE_DOMAIN"
export RK_APP_REG_URL="http://127.0.0.1:$RK_SERVICE_REG_PORT"
echo "run-app: settings in $config; service on 127.0.0.1:$RK_SERVICE_PORT"
"$build/app/ui/rokva" "$@"
