#!/usr/bin/env bash
# Runs one real proxy in the foreground for the proxy sockets' tests, with the
# repository's configuration (service/proxies) rendered into a run folder.
#
#   scripts/proxy-peer.sh tinyproxy  DIR PORT [USER PASS]
#   scripts/proxy-peer.sh squid      DIR PORT [USER PASS [basic|digest]]
#   scripts/proxy-peer.sh microsocks DIR PORT [USER PASS]
#
# Listens on 127.0.0.1:PORT. The proxy replaces this script's process (same
# pid) and stays in the foreground, in the process group of its starter (the
# tests' launcher stops that group, also when a test dies). It never touches
# a system service.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:?kind}"; dir="${2:?dir}"; port="${3:?port}"
user="${4:-}"; pass="${5:-}"; scheme="${6:-basic}"

case "$port" in *[!0-9]*|"") echo "proxy-peer: bad port '$port'" >&2; exit 2 ;; esac
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"

render() {  # template auth-lines output
  local auth_file="$dir/auth.lines"
  printf '%s\n' "$2" > "$auth_file"
  sed -e "s|@PORT@|$port|g" -e "s|@DIR@|$dir|g" "$1" |
    awk -v f="$auth_file" '/^@AUTH@$/ { while ((getline l < f) > 0) print l; next } { print }' > "$3"
}

case "$kind" in
  tinyproxy)
    auth=""
    [ -n "$user" ] && auth="BasicAuth $user $pass"
    render "$root/service/proxies/tinyproxy.conf.in" "$auth" "$dir/tinyproxy.conf"
    exec tinyproxy -d -c "$dir/tinyproxy.conf"
    ;;
  squid)
    if [ -z "$user" ]; then
      auth="http_access allow localhost_src"
    elif [ "$scheme" = digest ]; then
      printf '%s:%s\n' "$user" "$pass" > "$dir/digest.passwd"
      auth="auth_param digest program /usr/lib/squid/digest_file_auth $dir/digest.passwd
auth_param digest realm rokva-test
auth_param digest children 1 startup=1 idle=1
acl authed proxy_auth REQUIRED
http_access allow localhost_src authed"
    else
      printf '%s:%s\n' "$user" "$(openssl passwd -apr1 "$pass")" > "$dir/basic.passwd"
      auth="auth_param basic program /usr/lib/squid/basic_ncsa_auth $dir/basic.passwd
auth_param basic realm rokva-test
auth_param basic children 1 startup=1 idle=1
acl authed proxy_auth REQUIRED
http_access allow localhost_src authed"
    fi
    render "$root/service/proxies/squid.conf.in" "$auth" "$dir/squid.conf"
    # squid drops to the proxy user, which must reach its files.
    if [ "$(id -u)" = 0 ] && id proxy >/dev/null 2>&1; then
      chmod 755 "$dir"; chown -R proxy "$dir"
    fi
    exec squid -N -d 1 -f "$dir/squid.conf"
    ;;
  microsocks)
    if [ -n "$user" ]; then
      exec microsocks -i 127.0.0.1 -p "$port" -u "$user" -P "$pass"
    fi
    exec microsocks -i 127.0.0.1 -p "$port"
    ;;
  *)
    echo "proxy-peer: unknown kind '$kind'" >&2; exit 2 ;;
esac
