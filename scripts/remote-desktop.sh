#!/usr/bin/env bash
# A remote desktop across the network rig, with the command-line host of the
# client library (tools/rkhost): a server host runs the local service
# (XMPP, STUN and relay servers); on client host c2 a VNC server (Xvnc) shows
# a known picture and bob's client is signed in with an authorisation code;
# on client host c1 alice's client asks for bob's desktop with that code, and
# its viewer saves the first frame that came through the tunnel. The frame is
# compared with what the far side's screen holds.
#   scripts/remote-desktop.sh [--c1 open|cone|sym] [--c2 open|cone|sym]
#                             [--out FILE.png]
# Needs root (network namespaces) and a debug build (scripts/demo.sh makes
# it). Everything it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
c1=open c2=open out="$PWD/build/remote-frame.png"
while [ $# -gt 0 ]; do
  case "$1" in
    --c1|--c2|--out)
      [ $# -ge 2 ] || { echo "remote-desktop: $1 needs a value" >&2; exit 2; }
      declare "${1#--}=$2"
      shift 2 ;;
    *) echo "remote-desktop: unknown option $1 (--c1, --c2, --out)" >&2; exit 2 ;;
  esac
done
bin="${RK_BUILD_DIR:-$PWD/build/debug}"
for program in "$bin/tools/rkhost" "$bin/service/vnc/rkxdraw"; do
  [ -x "$program" ] || { echo "remote-desktop: $program is not built" >&2; exit 2; }
done

prefix="rk$$_9"
run="$(mktemp -d /tmp/rk_remote_desktop.XXXXXX)"
pids=()
stop_all() {
  set +e
  kill "${pids[@]}" 2>/dev/null
  ip netns exec "$prefix-srv" bash scripts/local-service.sh stop --dir "$run/service" \
    >/dev/null 2>&1
  exec 3>&- 4>&- 5>&-
  wait 2>/dev/null
  bash scripts/netrig.sh down "$prefix" >/dev/null 2>&1
  rm -rf "$run"
}
trap stop_all EXIT

# The count-th line (default the first) of file matching the extended
# pattern, waited for at most `seconds`; fails when none came.
wait_line() {
  local file="$1" pattern="$2" seconds="$3" count="${4:-1}" line i
  for ((i = 0; i < seconds * 10; i++)); do
    line="$(grep -E "$pattern" "$file" 2>/dev/null | sed -n "${count}p")"
    if [ -n "$line" ]; then
      echo "$line"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

mkfifo "$run/rig.in" "$run/a.in" "$run/b.in"
bash scripts/netrig.sh hold "$prefix" --c1 "$c1" --c2 "$c2" <"$run/rig.in" \
  >"$run/rig.log" 2>&1 &
pids+=($!)
exec 3>"$run/rig.in"
wait_line "$run/rig.log" '^ready' 60 >/dev/null ||
  { cat "$run/rig.log" >&2; echo "remote-desktop: the rig did not come up" >&2; exit 1; }
srv_ip="$(awk '$2 == "srv" {print $4}' "$run/rig.log")"
echo "rig: c1 $c1, c2 $c2, server host $srv_ip"

# The STUN server on port 53, where the client library looks for it.
ip netns exec "$prefix-srv" env RK_SERVICE_IP="$srv_ip" RK_SERVICE_STUN_HOST="$srv_ip" \
  RK_SERVICE_STUN_PORT=53 \
  RK_SERVICE_PORT=0 RK_SERVICE_ACCOUNTS="alice:alice-pass bob:bob-pass" \
  bash scripts/local-service.sh start --dir "$run/service" --with-stun --with-relay \
  >"$run/service.env"
# shellcheck disable=SC1091
. "$run/service.env"
echo "local service: $RK_SERVICE_DOMAIN on $srv_ip:$RK_SERVICE_PORT (STUN, relay)"

# The far side's screen: Xvnc on c2's loopback at the client's default VNC
# port, with the password its viewers present, on a display number it finds
# free itself; a known picture drawn on it.
x11vnc -storepasswd 530862 "$run/vncpasswd" >/dev/null 2>&1 ||
  { echo "remote-desktop: x11vnc could not store the VNC password" >&2; exit 1; }
ip netns exec "$prefix-c2" Xvnc -displayfd 6 -geometry 320x200 -depth 24 -rfbport 1230 \
  -localhost -interface 127.0.0.1 -SecurityTypes VncAuth -PasswordFile "$run/vncpasswd" \
  -nolisten tcp -AlwaysShared -noreset 6>"$run/display" >"$run/xvnc.log" 2>&1 &
pids+=($!)
wait_line "$run/display" '^[0-9]+$' 30 >/dev/null ||
  { cat "$run/xvnc.log" >&2; echo "remote-desktop: Xvnc did not start" >&2; exit 1; }
display=":$(head -1 "$run/display")"
drawn="$(ip netns exec "$prefix-c2" env DISPLAY="$display" timeout 10 \
           "$bin/service/vnc/rkxdraw" 7 "$run/screen.rgb" 2>/dev/null)" ||
  { cat "$run/xvnc.log" >&2; echo "remote-desktop: rkxdraw could not draw" >&2; exit 1; }
echo "far side's screen: $drawn"

start_host() {  # name user password host log fifo
  ip netns exec "$prefix-$4" env RK_CORE_STUN_HOST="$srv_ip" "$bin/tools/rkhost" "$2" \
    "$RK_SERVICE_DOMAIN" rk_m "$3" "$srv_ip" "$RK_SERVICE_PORT" <"$6" >"$5" 2>&1 &
  pids+=($!)
}
start_host bob bob bob-pass c2 "$run/b.log" "$run/b.in"
exec 5>"$run/b.in"
start_host alice alice alice-pass c1 "$run/a.log" "$run/a.in"
exec 4>"$run/a.in"
for side in a b; do
  # "OPEN(" and not "OPEN": the opening state (2) comes first and must not
  # count as signed in.
  wait_line "$run/$side.log" '^state ENGINE_STATE_(OPEN|CLOSED)\(' 30 | grep -q 'OPEN(' ||
    { echo "remote-desktop: a client did not sign in" >&2; exit 1; }
done
echo "bob signed in on c2 with authorisation code 'demo-code'; his VNC server listens"
echo "at the client's default port 1230"
echo "setcode demo-code" >&5
echo "alice on c1 asks for bob's desktop"
echo "query bob demo-code" >&4
frame="$(wait_line "$run/a.log" '^frame [0-9]+ ' 60)" ||
  { grep -E '^(vnc|query)' "$run/a.log" >&2 || true
    echo "remote-desktop: no frame came" >&2; exit 1; }
id="$(echo "$frame" | awk '{print $2}')"
echo "viewer $id: first frame $(echo "$frame" | awk '{print $3 "x" $4}')"
# The frame fills in over several deliveries: save it until its pixels
# equal the far side's screen (PPM: three header lines), waiting for the
# viewer's next frame in between.
same=0
for ((try = 1; try <= 10; try++)); do
  echo "save $id $run/frame.ppm" >&4
  wait_line "$run/a.log" "^saved $id " 20 "$try" | grep -qv -- " -1" ||
    { echo "remote-desktop: the viewer could not save its frame" >&2; exit 1; }
  if cmp -s <(tail -c +"$(($(head -3 "$run/frame.ppm" | wc -c) + 1))" "$run/frame.ppm") \
            <(tail -c +"$(($(head -1 "$run/screen.rgb" | wc -c) + 1))" "$run/screen.rgb"); then
    same=1
    break
  fi
  echo "next $id" >&4
  wait_line "$run/a.log" "^next $id " 20 "$try" >/dev/null || true
done
[ "$same" = 1 ] ||
  { echo "remote-desktop: the frame differs from the far side's screen" >&2; exit 1; }
echo "the frame's pixels equal the far side's screen"
echo "save $id $out" >&4
wait_line "$run/a.log" "^saved $id " 20 "$((try + 1))" | grep -qv -- " -1" ||
  { echo "remote-desktop: the viewer could not save its frame" >&2; exit 1; }
echo "frame saved to $out"
echo "terminate $id 0" >&4
echo quit >&4
echo quit >&5
wait_line "$run/a.log" '^bye' 15 >/dev/null || true
