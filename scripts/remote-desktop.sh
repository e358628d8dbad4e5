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

# shellcheck source=scripts/rig-lib.sh
. scripts/rig-lib.sh
prefix="rk$$_9"
run="$(mktemp -d /tmp/rk_remote_desktop.XXXXXX)"
trap rig_stop_all EXIT

rig_up --c1 "$c1" --c2 "$c2"
echo "rig: c1 $c1, c2 $c2, server host $srv_ip"
rig_service "alice:alice-pass bob:bob-pass"
echo "local service: $RK_SERVICE_DOMAIN on $srv_ip:$RK_SERVICE_PORT (STUN, relay)"

# The far side's screen: a known picture drawn on Xvnc on c2's loopback.
rig_xvnc c2 320x200
drawn="$(ip netns exec "$prefix-c2" env DISPLAY="$far_display" timeout "$rig_patience" \
           "$bin/service/vnc/rkxdraw" 7 "$run/screen.rgb" 2>/dev/null)" ||
  { cat "$run/xvnc.log" >&2; echo "remote-desktop: rkxdraw could not draw" >&2; exit 1; }
echo "far side's screen: $drawn"

# bob first, so that his presence is there when alice asks.
rig_host bob bob bob-pass c2
rig_host alice alice alice-pass c1
echo "bob signed in on c2 with authorisation code 'demo-code'; his VNC server listens"
echo "at the client's default port 1230"
echo "setcode demo-code" >&"$bob_fd"
echo "alice on c1 asks for bob's desktop"
echo "query bob demo-code" >&"$alice_fd"
frame="$(wait_line "$run/alice.log" '^frame [0-9]+ ')" ||
  { grep -E '^(vnc|query)' "$run/alice.log" >&2 || true
    echo "remote-desktop: no frame came" >&2; exit 1; }
id="$(echo "$frame" | awk '{print $2}')"
echo "viewer $id: first frame $(echo "$frame" | awk '{print $3 "x" $4}')"
# The frame fills in over several deliveries: save it until its pixels
# equal the far side's screen (PPM: three header lines), waiting for the
# viewer's next frame in between.
same=0
for ((try = 1; try <= 10; try++)); do
  echo "save $id $run/frame.ppm" >&"$alice_fd"
  wait_line "$run/alice.log" "^saved $id " "" "$try" | grep -qv -- " -1" ||
    { echo "remote-desktop: the viewer could not save its frame" >&2; exit 1; }
  if cmp -s <(tail -c +"$(($(head -3 "$run/frame.ppm" | wc -c) + 1))" "$run/frame.ppm") \
            <(tail -c +"$(($(head -1 "$run/screen.rgb" | wc -c) + 1))" "$run/screen.rgb"); then
    same=1
    break
  fi
  echo "next $id" >&"$alice_fd"
  wait_line "$run/alice.log" "^next $id " 20 "$try" >/dev/null || true
done
[ "$same" = 1 ] ||
  { echo "remote-desktop: the frame differs from the far side's screen" >&2; exit 1; }
echo "the frame's pixels equal the far side's screen"
echo "save $id $out" >&"$alice_fd"
wait_line "$run/alice.log" "^saved $id " "" "$((try + 1))" | grep -qv -- " -1" ||
  { echo "remote-desktop: the viewer could not save its frame" >&2; exit 1; }
echo "frame saved to $out"
echo "terminate $id 0" >&"$alice_fd"
echo quit >&"$alice_fd"
echo quit >&"$bob_fd"
wait_line "$run/alice.log" '^bye' >/dev/null || true
