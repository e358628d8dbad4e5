#!/usr/bin/env bash
# Runs nginx in the foreground for the web server's tests and benchmark,
# serving one folder, with its own configuration and prefix in a run folder:
#
#   scripts/nginx-peer.sh DIR PORT ROOT
#
# Listens on 127.0.0.1:PORT; GET serves files under ROOT and PUT stores them. nginx replaces this
# script's process (same pid), and a watchdog stops it when the process that
# started it goes away. It never touches a system service.
set -euo pipefail

dir="${1:?dir}"; port="${2:?port}"; docroot="${3:?root}"
case "$port" in *[!0-9]*|"") echo "nginx-peer: bad port '$port'" >&2; exit 2 ;; esac
mkdir -p "$dir/temp"
dir="$(cd "$dir" && pwd)"
docroot="$(cd "$docroot" && pwd)"

user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$dir/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
master_process on;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  types { text/plain txt; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $docroot;
    location / {
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
    }
  }
}
CONF

parent=$PPID
self=$$
( while kill -0 "$parent" 2>/dev/null && kill -0 "$self" 2>/dev/null; do sleep 1; done
  if kill -0 "$self" 2>/dev/null; then
    kill -TERM "$self" 2>/dev/null; sleep 2; kill -KILL "$self" 2>/dev/null
  fi ) </dev/null >/dev/null 2>&1 &

exec nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log"
