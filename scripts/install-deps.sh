#!/usr/bin/env bash
# Installs what the build, the tests and the local service need, from Debian's
# archive only. Safe to run again; skipped when RK_SKIP_INSTALL=1.
#
# Several of these packages ship a server that would start at once and at
# every boot (an XMPP server, a web server, proxies, a STUN/TURN server). The
# project starts its own on loopback when a test or the local service needs
# one, so none of them may run on the machine: starts are refused while apt
# runs, and on every run, even when nothing was missing, each of these
# services is stopped and kept from starting at boot.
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
  # a window manager as on a desktop, for the application's start-up test
  openbox
  # X-based VNC servers the viewer's tests run against, the X client that
  # draws their known screen, and xev, which watches the remote desktop's keys
  tigervnc-standalone-server x11vnc libx11-dev x11-utils
  # the far computer's desktop in scripts/run-app.sh (a window manager, a
  # terminal, a clock) and its screenshots of the application's windows
  twm xterm x11-apps imagemagick
  # the host program's PNG frames
  zlib1g-dev
)

# The system services of the packages above that the project replaces with
# its own loopback instances.
services=(prosody nginx squid tinyproxy coturn)

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# Stops a system service and keeps it from starting at boot, whichever init
# system the machine has: systemd running (systemctl), systemd installed but
# not running (a container: systemctl edits the unit links offline) and the
# init scripts' boot links (update-rc.d). A service that is not installed is
# skipped; every step may find nothing to do.
quiet_service() {
  local svc="$1"
  local unit=no script=no
  if command -v systemctl >/dev/null 2>&1 &&
     { [ -e "/lib/systemd/system/$svc.service" ] || [ -e "/usr/lib/systemd/system/$svc.service" ] ||
       [ -e "/etc/systemd/system/$svc.service" ]; }; then
    unit=yes
  fi
  [ -x "/etc/init.d/$svc" ] && script=yes
  [ "$unit" = no ] && [ "$script" = no ] && return 0
  if [ "$unit" = yes ]; then
    if [ -d /run/systemd/system ]; then
      $SUDO systemctl stop "$svc" >/dev/null 2>&1 || true
      $SUDO systemctl disable "$svc" >/dev/null 2>&1 || true
    else
      $SUDO systemctl --root=/ disable "$svc" >/dev/null 2>&1 || true
    fi
  fi
  if [ "$script" = yes ]; then
    [ -d /run/systemd/system ] || $SUDO "/etc/init.d/$svc" stop >/dev/null 2>&1 || true
    if command -v update-rc.d >/dev/null 2>&1; then
      $SUDO update-rc.d "$svc" disable >/dev/null 2>&1 || true
    fi
  fi
  # What is left: the unit or a boot link still enabled.
  local left=""
  if [ "$unit" = yes ] &&
     [ "$(systemctl --root=/ is-enabled "$svc" 2>/dev/null || true)" = enabled ]; then
    left="its systemd unit"
  fi
  if [ "$script" = yes ] && compgen -G "/etc/rc[2345].d/S[0-9][0-9]$svc" >/dev/null; then
    left="${left:+$left and }its boot links"
  fi
  if [ -n "$left" ]; then
    echo "install-deps: could not disable the system $svc ($left still enabled)" >&2
    return 1
  fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # While apt runs, the packages' maintainer scripts may start no service
  # (invoke-rc.d asks policy-rc.d; 101 is "action forbidden"). A policy the
  # machine already has is put back afterwards, on every way out.
  policy=/usr/sbin/policy-rc.d
  saved="$policy.rokva-saved"
  restore_policy() {
    if [ -e "$saved" ]; then
      $SUDO mv -f "$saved" "$policy"
    else
      $SUDO rm -f "$policy"
    fi
  }
  # A saved policy left by an interrupted run is the machine's own: keep it.
  if [ -e "$policy" ] && [ ! -e "$saved" ]; then
    $SUDO mv -f "$policy" "$saved"
  fi
  trap restore_policy EXIT
  printf '#!/bin/sh\n# No service starts while the project installs its packages.\nexit 101\n' |
    $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  restore_policy
  trap - EXIT
fi

status=0
for svc in "${services[@]}"; do
  quiet_service "$svc" || status=1
done
exit "$status"
