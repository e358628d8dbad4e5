#!/usr/bin/env bash
# Installs what the build, the tests and the local service need, from Debian's
# archive only. Safe to run again; skipped when RK_SKIP_INSTALL=1. A run that
# finds everything installed changes nothing but finishing what a killed run
# began.
#
# Several of these packages ship a server that would start at once and at
# every boot (an XMPP server, a web server, proxies, a STUN/TURN server). The
# project starts its own on loopback when a test or the local service needs
# one. When this script installs such a package, its server may not start
# while apt runs and is turned off at boot afterwards, once: whoever turns it
# on again later keeps it on. A package that was on the machine before this
# script installed it is never touched. The servers it installed are listed
# in /var/lib/rokva/install-deps.state.
set -euo pipefail
[ "${RK_SKIP_INSTALL:-0}" = 1 ] && exit 0

# Only this script's own tests set it: a scratch tree standing for /, with the
# system commands replaced on PATH.
sysroot="${RK_INSTALL_TEST_ROOT:-}"

# shellcheck source=scripts/service-lib.sh
if [[ "${BASH_SOURCE[0]}" == */* ]]; then . "${BASH_SOURCE[0]%/*}/service-lib.sh"; else . ./service-lib.sh; fi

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
# its own loopback instances, each with the package that ships its unit and
# init script (nginx's come with nginx-common, which nginx pulls in).
services=(prosody:prosody nginx:nginx-common squid:squid tinyproxy:tinyproxy coturn:coturn)

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ -n "$SUDO" ]; then
  # The servers run as root or as users of their own: stop_pid_file's signals
  # go through sudo, which runs the kill program, not this function.
  # shellcheck disable=SC2032,SC2033
  kill() { sudo kill "$@"; }
fi

# The dpkg status word of every package above and of the servers' packages,
# in one query; package_status() answers from it. The word alone counts, not
# what the package is selected for: one held at its version or marked for
# removal is still installed.
read_status() {
  local e server_packages=()
  for e in "${services[@]}"; do server_packages+=("${e#*:}"); done
  status_now=$'\n'"$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" \
    "${server_packages[@]}" 2>/dev/null || true)"$'\n'
}

# Sets pkg_status to installed, not-installed (also when dpkg does not know
# it), config-files, or a step of an install that did not finish: unpacked,
# half-configured, half-installed, triggers-awaited, triggers-pending. This
# and the helpers below answer in variables, not on output: a command
# substitution is a process, and the check runs for every package each time
# the build or a test starts.
package_status() {
  local rest="${status_now#*$'\n'"$1 "}"
  if [ "$rest" = "$status_now" ]; then pkg_status=not-installed; else pkg_status="${rest%%$'\n'*}"; fi
}

installed() {
  package_status "$1"
  [ "$pkg_status" = installed ]
}

# Not on the machine: never installed, removed, or only its configuration
# left. A package half-way is there, if not finished.
gone() {
  package_status "$1"
  case "$pkg_status" in not-installed|config-files) return 0 ;; *) return 1 ;; esac
}

# Runs at once on one machine take turns: the policy file and the list below
# are one for all of them. The lock is on a folder every user may read.
exec {lock_fd}<"$sysroot/usr/sbin"
flock -w 3600 "$lock_fd" || { echo "install-deps: another run holds the lock for an hour" >&2; exit 1; }

# The servers whose package this script installed: "SERVICE installing" from
# just before apt runs, "SERVICE quieted" once turned off at boot. A run killed
# meanwhile is finished by the next.
state_file="$sysroot/var/lib/rokva/install-deps.state"

# Sets svc_state to the state of service $1 (empty when not listed).
state_of() {
  local name state
  svc_state=""
  [ -f "$state_file" ] || return 0
  while read -r name state; do
    [ "$name" = "$1" ] && svc_state="$state"
  done <"$state_file"
  return 0
}

# Writes the text $2 to the file $1 (through sudo when not root).
write_file() {
  if [ -n "$SUDO" ]; then
    printf '%s' "$2" | $SUDO tee "$1" >/dev/null
  else
    printf '%s' "$2" >"$1"
  fi
}

# Sets the state of the services $2... to $1 (empty: forgets them), in one
# write. Every other line but comments is kept as it stands.
set_state() {
  local state="$1" lines="" line first text svc
  shift
  if [ -f "$state_file" ]; then
    while IFS= read -r line || [ -n "$line" ]; do
      read -r first _ <<<"$line"
      [[ " $* " != *" $first "* ]] && [ "${line:0:1}" != "#" ] && lines+="$line"$'\n'
    done <"$state_file"
    # As a command substitution would: no empty lines at the end.
    lines="${lines%"${lines##*[!$'\n']}"}"
  fi
  if [ -n "$state" ]; then
    for svc in "$@"; do
      lines="${lines:+$lines
}$svc $state"
    done
  fi
  [ -d "${state_file%/*}" ] || $SUDO mkdir -p "${state_file%/*}"
  printf -v text '# Servers that scripts/install-deps.sh of Rokva installed (turned off at boot once).\n%s\n' "$lines"
  write_file "$state_file.new" "$text"
  $SUDO mv -f "$state_file.new" "$state_file"
}

# While apt runs, the packages' maintainer scripts may start no service
# (invoke-rc.d asks policy-rc.d; 101 is "action forbidden"). The policy the
# machine had is kept aside meanwhile and put back on every way out. This
# script's own policy is known by its text, so that one left by a killed run
# (this script's or an older one's) is removed, never kept as the machine's.
policy="$sysroot/usr/sbin/policy-rc.d"
saved="$policy.rokva-saved"
own_policy='#!/bin/sh
# No service starts while the project installs its packages.
exit 101'

# A file with a NUL byte in it is someone else's.
own_policy_in() {
  local text=""
  [ -f "$1" ] || return 1
  IFS= read -r -d '' text <"$1" && return 1
  [ "${text%"${text##*[!$'\n']}"}" = "$own_policy" ]
}

# Puts the machine's policy back (or none, when it had none) unless someone
# else's policy stands there now.
put_back_policy() {
  if own_policy_in "$saved"; then
    $SUDO rm -f "$saved"
  fi
  if [ ! -e "$policy" ] || own_policy_in "$policy"; then
    if [ -e "$saved" ]; then
      $SUDO mv -f "$saved" "$policy"
    elif [ -e "$policy" ]; then
      $SUDO rm -f "$policy"
    fi
  fi
}

# Sets pid_file and program to those of server $1, as its package starts it.
server_process() {
  pid_file="" program=""
  case "$1" in
    prosody) pid_file=/run/prosody/prosody.pid program=/usr/bin/prosody ;;
    nginx) pid_file=/run/nginx.pid program=/usr/sbin/nginx ;;
    squid) pid_file=/run/squid.pid program=/usr/sbin/squid ;;
    tinyproxy) pid_file=/run/tinyproxy/tinyproxy.pid program=/usr/bin/tinyproxy ;;
    coturn) pid_file=/run/turnserver.pid program=/usr/bin/turnserver ;;
  esac
}

# Whether process $1 runs the program $2: as itself, or, for a script, as its
# interpreter given the script as first argument.
runs_program() {
  local exe first
  exe="$($SUDO readlink "/proc/$1/exe" 2>/dev/null)" || return 1
  [ "$exe" = "$2" ] && return 0
  [ "$(head -c 2 "$2" 2>/dev/null)" = '#!' ] || return 1
  first="$(tr '\0' '\n' 2>/dev/null <"/proc/$1/cmdline" | sed -n 2p)"
  [ "$first" = "$2" ]
}

# Stops server $1 where its package's init script started it (someone
# configured a package that a killed run left half-way, while no policy
# refused starts): only the process its pid file names, and only while that
# process runs the server's program. The init script's own stop is never
# used: it stops every process of the program on the machine, other people's
# servers too. One installed while starts were refused has nothing to stop.
stop_started_server() {
  local pid_file program pid="" record
  server_process "$1"
  [ -n "$pid_file" ] && [ -f "$sysroot$pid_file" ] || return 0
  { read -r pid <"$sysroot$pid_file"; } 2>/dev/null || true
  [[ "$pid" =~ ^[1-9][0-9]*$ ]] || return 0
  # Its identity before the check: a process given the id after the check
  # differs from it and gets no signal.
  record="$(mktemp)"
  record_pid "$record" "$pid"
  if runs_program "$pid" "$sysroot$program"; then
    stop_pid_file "$record"
  else
    rm -f "$record"
  fi
}

# Stops a system service this script installed and keeps it from starting at
# boot, whichever init system the machine has: systemd running (systemctl),
# systemd installed but not running (a container: systemctl edits the unit
# links offline) and the init scripts' boot links (update-rc.d). Every step
# may find nothing to do.
quiet_service() {
  local svc="$1"
  local unit=no script=no
  if command -v systemctl >/dev/null 2>&1 &&
     { [ -e "$sysroot/lib/systemd/system/$svc.service" ] ||
       [ -e "$sysroot/usr/lib/systemd/system/$svc.service" ] ||
       [ -e "$sysroot/etc/systemd/system/$svc.service" ]; }; then
    unit=yes
  fi
  [ -x "$sysroot/etc/init.d/$svc" ] && script=yes
  [ "$unit" = no ] && [ "$script" = no ] && return 0
  if [ "$unit" = yes ]; then
    if [ -d "$sysroot/run/systemd/system" ]; then
      $SUDO systemctl stop "$svc" >/dev/null 2>&1 || true
      $SUDO systemctl disable "$svc" >/dev/null 2>&1 || true
    else
      $SUDO systemctl --root="${sysroot:-/}" disable "$svc" >/dev/null 2>&1 || true
    fi
  fi
  if [ "$script" = yes ]; then
    [ -d "$sysroot/run/systemd/system" ] || stop_started_server "$svc"
    if command -v update-rc.d >/dev/null 2>&1; then
      $SUDO update-rc.d "$svc" disable >/dev/null 2>&1 || true
    fi
  fi
  # What is left: the unit or a boot link still enabled.
  local left=""
  if [ "$unit" = yes ] &&
     [ "$(systemctl --root="${sysroot:-/}" is-enabled "$svc" 2>/dev/null || true)" = enabled ]; then
    left="its systemd unit"
  fi
  if [ "$script" = yes ] && compgen -G "$sysroot/etc/rc[2345].d/S[0-9][0-9]$svc" >/dev/null; then
    left="${left:+$left and }its boot links"
  fi
  if [ -n "$left" ]; then
    echo "install-deps: could not turn off the $svc server it installed ($left still enabled)" >&2
    return 1
  fi
  echo "install-deps: installed the $svc server and turned it off at boot (the project starts its" \
    "own); this script will not touch it again"
}

put_back_policy

read_status
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
# A server package that a killed run left half-way is finished by apt too.
for entry in "${services[@]}"; do
  p="${entry#*:}"
  state_of "${entry%%:*}"
  if [ "$svc_state" = installing ] && ! installed "$p" &&
     [[ " ${missing[*]} " != *" $p "* ]]; then
    missing+=("$p")
  fi
done

apt_status=0
if [ ${#missing[@]} -gt 0 ]; then
  if [ -e "$saved" ]; then
    echo "install-deps: $saved is left from an interrupted run and $policy differs from it;" \
      "keep the one this machine needs, remove the other, and run again" >&2
    exit 1
  fi
  # Only what is not on the machine is this script's to install; a package
  # someone else's install left half-way stays theirs.
  fresh=()
  for entry in "${services[@]}"; do
    if gone "${entry#*:}"; then fresh+=("${entry%%:*}"); fi
  done
  [ "${#fresh[@]}" = 0 ] || set_state installing "${fresh[@]}"
  export DEBIAN_FRONTEND=noninteractive
  trap put_back_policy EXIT
  if [ -e "$policy" ]; then
    $SUDO mv -f "$policy" "$saved"
  fi
  write_file "$policy" "$own_policy"$'\n'
  $SUDO chmod 755 "$policy"
  { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } ||
    apt_status=$?
  put_back_policy
  trap - EXIT
  read_status
fi

# Also what a killed run installed but did not turn off yet. A package that
# did not get onto the machine is forgotten; one left half-way stays listed,
# since whoever finishes it (`dpkg --configure -a`) starts its server and
# turns it on at boot, and the next run turns it off.
status=0
for entry in "${services[@]}"; do
  svc="${entry%%:*}"
  state_of "$svc"
  [ "$svc_state" = installing ] || continue
  if gone "${entry#*:}"; then
    set_state "" "$svc"
  elif ! installed "${entry#*:}"; then
    echo "install-deps: the $svc server's package is not fully installed" \
      "($pkg_status); run again to finish it and turn it off at boot" >&2
    status=1
  elif quiet_service "$svc"; then
    set_state quieted "$svc"
  else
    status=1
  fi
done
[ "$apt_status" = 0 ] || exit "$apt_status"
exit "$status"
