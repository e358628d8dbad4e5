#!/usr/bin/env bash
# Installs what the build, the tests and the local service need, from Debian's
# archive only. Safe to run again; skipped when RK_SKIP_INSTALL=1.
set -euo pipefail
[ "${RK_SKIP_INSTALL:-0}" = 1 ] && exit 0

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libFuzzer targets (fuzz preset; clang comes without its fuzzer and
  # sanitizer runtime when recommends are off), benchmark drops and
  # instruction counts
  clang libclang-rt-14-dev nftables valgrind
  # libraries the client calls
  libexpat1-dev libssl-dev libjsoncpp-dev libcurl4-openssl-dev libudt-dev libvncserver-dev
  # real peers and tools the tests drive
  python3 socat ncat libxml2-utils iproute2 openssl curl prosody
  # proxies the proxy sockets' tests run on loopback
  tinyproxy squid microsocks
  # web server the HTTP client's tests and benchmark run on loopback
  nginx
  # the embedded web server's tests: download clients and htdigest
  wget apache2-utils
  # the local service's STUN server (coturn, answering binding requests only)
  coturn
  # the network test rig (scripts/netrig.sh): NAT and loss rules, the queue
  # target for its delay program (scripts/nfqdelay.c), ping, and sysctl and
  # pgrep (otherwise only there because cmake happens to depend on them)
  iptables libnetfilter-queue-dev iputils-ping procps
  # the desktop application: Qt 6 widgets, a CJK font for its Chinese texts,
  # and a headless X server with input injection for its tests
  qt6-base-dev libgl-dev fonts-wqy-zenhei xvfb xdotool
  # X-based VNC servers the viewer's tests run against, the X client that
  # draws their known screen, and xev, which watches the remote desktop's keys
  tigervnc-standalone-server x11vnc libx11-dev x11-utils
  # the far computer's desktop in scripts/run-app.sh (a window manager, a
  # terminal, a clock) and its screenshots of the application's windows
  twm xterm x11-apps imagemagick
  # the host program's PNG frames
  zlib1g-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# A package install may start a system prosody; the project runs its own.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl stop prosody 2>/dev/null || true; fi
$SUDO service prosody stop >/dev/null 2>&1 || true
# Nor system proxies, web or STUN servers: the tests start their own on free
# loopback ports.
for svc in squid tinyproxy nginx coturn; do
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl stop "$svc" 2>/dev/null || true; fi
  $SUDO service "$svc" stop >/dev/null 2>&1 || true
done
