#!/usr/bin/env bash
# What scripts/install-deps.sh decides, on a scratch tree standing for /,
# with every system command it runs replaced by a stub on PATH; it never
# touches this machine (checked at the end). Each row sets up the packages
# present, the servers there and their boot state, the policy files and the
# script's list of what it installed; runs the script; checks what it left.
#   bash scripts/install-deps_unittest.sh [SCRIPT]   (default: install-deps.sh)
set -uo pipefail
shopt -s nullglob
here="$(cd "$(dirname "$0")" && pwd)"
script="${1:-$here/install-deps.sh}"
work="$(mktemp -d /tmp/rk_install_test.XXXXXX)"
# The processes that stand for servers and other programs run from copies
# under $work (or scripts there, run by python3) and are listed in
# $work/procs; only those are stopped here.
cleanup() {
  local p
  if [ -f "$work/procs" ]; then
    while read -r p; do
      [[ "$(readlink "/proc/$p/exe" 2>/dev/null)" == "$work"/* ||
         "$(tr '\0' '\n' 2>/dev/null <"/proc/$p/cmdline" | sed -n 2p)" == "$work"/* ]] &&
        kill -9 "$p" 2>/dev/null
    done <"$work/procs"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0

fail() {
  echo "FAIL [$row]: $*"
  failures=$((failures + 1))
}

# --- the stubs -----------------------------------------------------------------
# They act on $T/root (the machine) and write what they were asked to $T/log.
# A package's dpkg status is "install ok installed" unless $T/absent lists it
# (unknown to dpkg) or $T/states gives "PACKAGE WANT STATUS"; $T/held lists
# the ones held at their version.
mkdir -p "$work/bin"
# Run outside a row (no scratch tree), a stub would act on this machine.
# shellcheck disable=SC2016 # written into the stubs
stub_head='#!/bin/bash
[ -d "${T:-}/root" ] && [ -f "${W:-}/pkg-lib" ] || { echo "$0: run outside a row" >&2; exit 99; }
R="$T/root"
. "$W/pkg-lib"'
# What the stubs and the rows share: the packages' states, what their
# maintainer scripts do, and the servers' programs (copies of sleep).
cat >"$work/pkg-lib" <<'EOF'
# The pid file and the program of server $1's package, as Debian ships them,
# and whether that program is a binary or a script run by its interpreter.
server_paths() {
  local s rest
  while read -r s rest; do
    [ "$s" = "$1" ] && echo "$rest"
  done <<'PATHS'
prosody /run/prosody/prosody.pid /usr/bin/prosody script
nginx /run/nginx.pid /usr/sbin/nginx binary
squid /run/squid.pid /usr/sbin/squid binary
tinyproxy /run/tinyproxy/tinyproxy.pid /usr/bin/tinyproxy binary
coturn /run/turnserver.pid /usr/bin/turnserver binary
PATHS
}
# Puts a program at $1: a copy of sleep or, when $2 is "script", a python3
# script that sleeps.
put_program() {
  [ -x "$1" ] && return 0
  mkdir -p "${1%/*}"
  if [ "${2:-}" = script ]; then
    printf '#!/usr/bin/env python3\nimport time\ntime.sleep(600)\n' >"$1"
    chmod 755 "$1"
  else
    cp "$(command -v sleep)" "$1"
  fi
}
# Runs that program in the background; prints its id.
run_program() {
  put_program "$1" "${2:-}"
  "$1" 600 </dev/null >/dev/null 2>&1 &
  echo $! >>"$W/procs"
  echo $!
}
# Starts server $1 as its package would: its program, with the package's pid
# file naming it.
start_server() {
  local pid_file program kind pid
  read -r pid_file program kind <<<"$(server_paths "$1")"
  pid="$(run_program "$R$program" "$kind")"
  mkdir -p "$R${pid_file%/*}"
  echo "$pid" >"$R$pid_file"
  echo "$pid $1" >>"$T/recorded"
  touch "$T/running/$1"
}
status_of() {
  local p want st
  grep -qx -- "$1" "$T/absent" && { echo absent; return; }
  while read -r p want st; do [ "$p" = "$1" ] && { echo "$st"; return; }; done <"$T/states"
  echo installed
}
# Sets package $1 to "WANT STATUS" $2 (empty: installed).
set_status() {
  { grep -vx -- "$1" "$T/absent" || true; } >"$T/absent.new"; mv "$T/absent.new" "$T/absent"
  awk -v p="$1" '$1 != p' "$T/states" >"$T/states.new"; mv "$T/states.new" "$T/states"
  [ -z "${2:-}" ] || echo "$1 $2" >>"$T/states"
}
server_of() {
  case "$1" in prosody|squid|tinyproxy|coturn) echo "$1" ;; nginx-common) echo nginx ;; esac
}
# A server package's files: its program, its unit and its init script.
unpack() {
  local s
  s="$(server_of "$1")"
  [ -n "$s" ] || return 0
  server_files "$s"
}
# Those of server $1.
server_files() {
  local s="$1" program kind
  read -r _ program kind <<<"$(server_paths "$s")"
  put_program "$R$program" "$kind"
  touch "$R/lib/systemd/system/$s.service"
  sed "s/@S@/$s/g" "$W/init-script" >"$R/etc/init.d/$s"
  chmod 755 "$R/etc/init.d/$s"
}
# Its maintainer scripts: files, boot links and the unit's link, then a start
# through invoke-rc.d.
configure() {
  local s l
  s="$(server_of "$1")"
  [ -n "$s" ] || return 0
  unpack "$1"
  ln -sf "/lib/systemd/system/$s.service" "$R/etc/systemd/system/multi-user.target.wants/$s.service"
  for l in 2 3 4 5; do rm -f "$R/etc/rc$l.d/K01$s"; ln -sf "../init.d/$s" "$R/etc/rc$l.d/S01$s"; done
  invoke-rc.d "$s" start
}
# Brings package $1 to installed from wherever it is; apt also selects it
# for install again when it was marked for removal.
finish() {
  local was
  was="$(status_of "$1")"
  set_status "$1"
  [ "$was" = installed ] || configure "$1"
}
EOF
# A server's init script: "stop" ends every process of its program on the
# machine, as the packages' own do (start-stop-daemon --stop --exec).
{ echo "$stub_head"; cat; } >"$work/init-script" <<'EOF'
echo "init.d @S@ $1" >>"$T/log"
if [ "$1" = stop ]; then
  read -r _ program _ <<<"$(server_paths @S@)"
  for _ in $(seq 1 100); do
    found=0
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/exe" 2>/dev/null)" = "$R$program" ] || continue
      found=1
      kill "${p#/proc/}" 2>/dev/null
    done
    [ $found = 0 ] && break
    sleep 0.1
  done
  rm -f "$T/running/@S@"
fi
exit 0
EOF
stub() {
  { echo "$stub_head"; cat; } >"$work/bin/$1"
  chmod 755 "$work/bin/$1"
}
stub id <<'EOF'
[ "${1:-}" = -u ] && { echo "${STUB_UID:-0}"; exit 0; }
exit 1
EOF
stub sudo <<'EOF'
echo "sudo $*" >>"${STUB_LOG:-$T/log}"
STUB_SUDO=1 exec "$@"
EOF
stub dpkg-query <<'EOF'
fmt="" rc=0 held=$'\n'
[ -e "$T/held" ] && held+="$(<"$T/held")"$'\n'
for a in "$@"; do
  case "$a" in
    -f=*) fmt="${a#-f=}" ;;
    -*) ;;
    *)
      st="$(status_of "$a")"
      if [ "$st" = absent ]; then
        echo "dpkg-query: no packages found matching $a" >&2
        rc=1
        continue
      fi
      want=install
      [[ "$held" == *$'\n'"$a"$'\n'* ]] && want=hold
      while read -r p w _; do [ "$p" = "$a" ] && want="$w"; done <"$T/states"
      line="${fmt//'${Package}'/$a}"
      line="${line//'${db:Status-Status}'/$st}"
      printf '%b' "${line//'${Status}'/$want ok $st}" ;;
  esac
done
exit $rc
EOF
# dpkg --configure -a: what the person runs after an interrupted install.
stub dpkg <<'EOF'
echo "dpkg $*" >>"${STUB_LOG:-$T/log}"
[ "$*" = "--configure -a" ] || exit 0
while read -r p _ st; do
  case "$st" in unpacked|half-*|triggers-*) echo "$p" ;; esac
done <"$T/states" | while read -r p; do finish "$p"; done
EOF
stub apt-get <<'EOF'
echo "apt-get${STUB_SUDO:+ (sudo)} $*" >>"${STUB_LOG:-$T/log}"
install_one() {
  case "$1" in nginx) install_one nginx-common ;; esac
  finish "$1"
}
case "$1" in
  update) [ "${STUB_FAIL:-}" = update ] && exit 100; exit 0 ;;
  install)
    if [ -e "$R/usr/sbin/policy-rc.d" ]; then cp "$R/usr/sbin/policy-rc.d" "$T/policy-at-install"
    else echo none >"$T/policy-at-install"; fi
    n=0
    for p in "$@"; do
      case "$p" in install|-*) continue ;; esac
      [ "${STUB_FAIL:-}" = install ] && [ $n = 1 ] && exit 100
      if [ "${STUB_FAIL:-}" = unpack ]; then
        # Killed after unpacking the first package.
        set_status "$p" "install unpacked"
        unpack "$p"
        exit 100
      fi
      install_one "$p"
      n=$((n + 1))
    done ;;
esac
EOF
stub invoke-rc.d <<'EOF'
echo "invoke-rc.d $*" >>"${STUB_LOG:-$T/log}"
if [ -x "$R/usr/sbin/policy-rc.d" ]; then
  "$R/usr/sbin/policy-rc.d" "$1" "$2"
  [ $? = 101 ] && exit 0
fi
[ "$2" = start ] && { echo "started $1" >>"${STUB_LOG:-$T/log}"; start_server "$1"; }
exit 0
EOF
stub systemctl <<'EOF'
echo "systemctl $*" >>"${STUB_LOG:-$T/log}"
args=()
for a in "$@"; do case "$a" in --root=*|-*) ;; *) args+=("$a") ;; esac; done
w="$R/etc/systemd/system/multi-user.target.wants/${args[1]}.service"
case "${args[0]}" in
  stop) rm -f "$T/running/${args[1]}" ;;
  disable) rm -f "$w" ;;
  enable) ln -sf "/lib/systemd/system/${args[1]}.service" "$w" ;;
  is-enabled) if [ -L "$w" ]; then echo enabled; else echo disabled; exit 1; fi ;;
esac
EOF
stub update-rc.d <<'EOF'
echo "update-rc.d $*" >>"${STUB_LOG:-$T/log}"
for n in 2 3 4 5; do
  d="$R/etc/rc$n.d"
  case "$2" in
    disable) [ -e "$d/S01$1" ] && mv "$d/S01$1" "$d/K01$1" ;;
    enable) [ -e "$d/K01$1" ] && mv "$d/K01$1" "$d/S01$1" ;;
  esac
done
exit 0
EOF

# --- one machine ---------------------------------------------------------------
# shellcheck disable=SC2034 # read by the functions of pkg-lib
W="$work"
# shellcheck source=/dev/null # written above
. "$work/pkg-lib"
# Running, and not a zombie.
alive() {
  [ -e "/proc/$1" ] && [ "$(awk '{ sub(/.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null)" != Z ]
}
policy_text() {  # own|machine|allow
  case "$1" in
    own) printf '#!/bin/sh\n# No service starts while the project installs its packages.\nexit 101\n' ;;
    machine) printf '#!/bin/sh\n# this machine: no service starts from a package\nexit 101\n' ;;
    allow) printf '#!/bin/sh\nexit 0\n' ;;
  esac
}
# Which of those a file holds ("none" when there is no file).
own_text="$(policy_text own)" machine_text="$(policy_text machine)" allow_text="$(policy_text allow)"
policy_kind() {
  [ -e "$1" ] || { echo none; return; }
  local text
  IFS= read -r -d '' text <"$1"
  text="${text%$'\n'}"
  case "$text" in
    "$own_text") echo own ;;
    "$machine_text") echo machine ;;
    "$allow_text") echo allow ;;
    *) echo other ;;
  esac
}
# A server that was there before, "on" (enabled at boot, running) or "off".
server_before() {
  local s="$1" mode="$2" R="$T/root" n
  server_files "$s"
  for n in 2 3 4 5; do
    if [ "$mode" = on ]; then ln -s "../init.d/$s" "$R/etc/rc$n.d/S01$s"
    else ln -s "../init.d/$s" "$R/etc/rc$n.d/K01$s"; fi
  done
  if [ "$mode" = on ]; then
    ln -s "/lib/systemd/system/$s.service" "$R/etc/systemd/system/multi-user.target.wants/$s.service"
    touch "$T/running/$s"
  fi
}
# on: every boot link and the unit enabled; off: none; else "mixed".
boot_state() {
  local s="$1" R="$T/root" starts unit=no
  starts=("$R"/etc/rc[2345].d/S??"$s")
  [ -L "$R/etc/systemd/system/multi-user.target.wants/$s.service" ] && unit=yes
  if [ "${#starts[@]}" = 4 ] && [ "$unit" = yes ]; then echo on
  elif [ "${#starts[@]}" = 0 ] && [ "$unit" = no ]; then echo off
  else echo mixed; fi
}
state_entries() {  # "svc:state ..." of the script's list, "-" when empty
  local f="$T/root/var/lib/rokva/install-deps.state" out="" a b
  if [ -f "$f" ]; then
    while read -r a b; do
      case "$a" in ""|"#"*) continue ;; esac
      out="${out:+$out }$a:$b"
    done <"$f"
  fi
  echo "${out:--}"
}

run_script() {
  env T="$T" W="$work" PATH="$work/bin:$PATH" RK_INSTALL_TEST_ROOT="$T/root" RK_SKIP_INSTALL=0 \
    STUB_UID="$uid" STUB_FAIL="$apt_fail" bash "$script" >>"$T/out" 2>&1 </dev/null
}

# --- the table -----------------------------------------------------------------
# Columns: what the row shows | packages not installed before | servers there
# before (name:on|off) | policy-rc.d before | its kept copy (.rokva-saved) |
# the script's list before | options (systemd: systemd runs; uid=N; fail=update
# or install (apt fails, the latter after its first package), or unpack (apt
# is killed after unpacking its first package); reenable=S: S is turned on
# again and the script run once more; configure: the person runs
# `dpkg --configure -a` (the policy of the moment decides whether servers
# start) and then the script once more; held=P,Q: installed packages held at
# their version; states=P:WANT:STATUS,...: dpkg states other than
# "install ok installed" (a half-way one comes with the server's files
# unpacked); pidfile=S:server or S:other: S's package's pid file names its
# server, running, or another program (of the same kind: a binary, or a
# script run by the same interpreter); elsewhere=S: S's program runs on the
# machine, started by someone else; ends=S: the process S's pid file names is
# to be stopped) || exit status (0 or nz) |
# boot state after | policy after | kept copy after | the list after | the
# policy while apt installed (none: apt never ran).
# Every row also checks: no server started while apt ran; no server's init
# script was asked to stop (it stops every process of its program on the
# machine); a server that was there before (and not on the list as
# "installing") is never stopped, turned off or otherwise touched; no process
# stopped but the ones of ends=.
rows='
this machine: all installed, servers on, machine policy | - | prosody:on nginx:on squid:on tinyproxy:on coturn:on | machine | none | - | - || 0 | prosody:on nginx:on squid:on tinyproxy:on coturn:on | machine | none | - | none
all installed, nginx off stays off | - | nginx:off | none | none | - | - || 0 | nginx:off | none | none | - | none
installs prosody; nginx on before | prosody | nginx:on | none | none | - | - || 0 | nginx:on prosody:off | none | none | prosody:quieted | own
installs nginx under running systemd; prosody, coturn on before | nginx nginx-common | prosody:on coturn:on | machine | none | - | systemd || 0 | nginx:off prosody:on coturn:on | machine | none | nginx:quieted | own
installs nginx; nginx-common with its server was there | nginx | nginx:on | none | none | - | - || 0 | nginx:on | none | none | - | own
nginx held at its version counts as installed | - | nginx:on | none | none | - | held=nginx,nginx-common || 0 | nginx:on | none | none | - | none
installs all five servers | prosody nginx nginx-common squid tinyproxy coturn cmake | - | machine | none | - | - || 0 | prosody:off nginx:off squid:off tinyproxy:off coturn:off | machine | none | prosody:quieted nginx:quieted squid:quieted tinyproxy:quieted coturn:quieted | own
turned on again after the install, stays on | nginx nginx-common | - | none | none | - | reenable=nginx || 0 | nginx:on | none | none | nginx:quieted | own
a killed run installed prosody: turned off now | - | prosody:on | none | none | prosody:installing | - || 0 | prosody:off | none | none | prosody:quieted | none
a server turned off once is not touched again | - | coturn:on | none | none | coturn:quieted | - || 0 | coturn:on | none | none | coturn:quieted | none
left by a killed run: own policy, nothing missing | - | nginx:on | own | none | - | - || 0 | nginx:on | none | none | - | none
left by a killed run: own policy, installs | prosody | - | own | none | - | - || 0 | prosody:off | none | none | prosody:quieted | own
left by a killed run: own policy, machine policy kept aside | - | - | own | machine | - | - || 0 | - | machine | none | - | none
left by a killed run: machine policy kept aside, installs | squid | - | own | machine | - | - || 0 | squid:off | machine | none | squid:quieted | own
left by an older run: own policy kept as the machine policy | - | - | own | own | - | - || 0 | - | none | none | - | none
left by a killed run: machine policy kept aside, none in place | - | - | none | machine | - | - || 0 | - | machine | none | - | none
a kept copy and another policy in place: nothing missing | - | - | allow | machine | - | - || 0 | - | allow | machine | - | none
a kept copy and another policy in place: refuses to install | prosody | - | allow | machine | - | - || nz | - | allow | machine | - | none
apt-get update fails: policy back, prosody forgotten | prosody | nginx:on | machine | none | - | fail=update || nz | nginx:on | machine | none | - | none
apt-get install fails after prosody: prosody off, coturn forgotten | prosody coturn | - | machine | none | - | fail=install || nz | prosody:off | machine | none | prosody:quieted | own
not root: through sudo | prosody | nginx:on | none | none | - | uid=1000 || 0 | nginx:on prosody:off | none | none | prosody:quieted | own
# dpkg states between installed and gone
marked for removal but installed: servers there before are not touched | - | prosody:on nginx:on | none | none | - | states=prosody:deinstall:installed,nginx-common:purge:installed pidfile=prosody:server || 0 | prosody:on nginx:on | none | none | - | none
only configuration files left: counts as gone, prosody installed | - | - | none | none | - | states=prosody:deinstall:config-files || 0 | prosody:off | none | none | prosody:quieted | own
apt-get killed after unpacking prosody: prosody stays on the list | prosody | - | machine | none | - | fail=unpack || nz | prosody:off | machine | none | prosody:installing | own
a killed run left its servers half-way in every state: finished and turned off | - | - | none | none | prosody:installing nginx:installing squid:installing tinyproxy:installing coturn:installing | states=prosody:install:unpacked,nginx-common:install:half-configured,squid:install:half-installed,tinyproxy:install:triggers-awaited,coturn:install:triggers-pending || 0 | prosody:off nginx:off squid:off tinyproxy:off coturn:off | none | none | prosody:quieted nginx:quieted squid:quieted tinyproxy:quieted coturn:quieted | own
half-configured by the person, not listed: finished, never turned off | - | - | none | none | - | states=prosody:install:half-configured || 0 | prosody:on | none | none | - | own
killed after unpacking coturn, the person configured it (it started): the next run stops it and turns it off | coturn | - | none | none | - | fail=unpack configure ends=coturn || 0 | coturn:off | none | none | coturn:quieted | own
# stopping only what the package recorded
installs coturn and tinyproxy with starts refused: nothing to stop, others of their programs run on | coturn tinyproxy | - | none | none | - | elsewhere=coturn elsewhere=tinyproxy || 0 | tinyproxy:off coturn:off | none | none | tinyproxy:quieted coturn:quieted | own
a killed run installed coturn and it ran since: its recorded process stops, another turnserver runs on | - | coturn:on | none | none | coturn:installing | pidfile=coturn:server elsewhere=coturn ends=coturn || 0 | coturn:off | none | none | coturn:quieted | none
the pid file of coturn names another program: left alone | - | coturn:on | none | none | coturn:installing | pidfile=coturn:other || 0 | coturn:off | none | none | coturn:quieted | none
prosody (a script) ran since a killed run installed it: its recorded process stops, another prosody runs on | - | prosody:on | none | none | prosody:installing | pidfile=prosody:server elsewhere=prosody ends=prosody || 0 | prosody:off | none | none | prosody:quieted | none
the pid file of prosody names another script of its interpreter: left alone | - | prosody:on | none | none | prosody:installing | pidfile=prosody:other || 0 | prosody:off | none | none | prosody:quieted | none
'

# The machine itself, to check at the end that no row touched it.
machine_now() {
  local s
  for f in /usr/sbin/policy-rc.d /usr/sbin/policy-rc.d.rokva-saved /var/lib/rokva/install-deps.state; do
    if [ -e "$f" ]; then echo "$f $(sha256sum <"$f")"; else echo "$f none"; fi
  done
  for s in prosody nginx squid tinyproxy coturn; do
    compgen -G "/etc/rc[2345].d/[SK]??$s" || true
    compgen -G "/etc/systemd/system/*.wants/$s.service" || true
  done
}
machine_before="$(machine_now)"

i=0
while IFS='|' read -r name absent before pol kept state opts _ rc after pol_after kept_after state_after during; do
  row="$name"
  case "$row" in ""|"#"*) continue ;; esac
  i=$((i + 1))
  T="$work/case$i"
  R="$T/root"
  mkdir -p "$T/running" "$R/usr/sbin" "$R/etc/init.d" "$R/lib/systemd/system" \
    "$R/etc/systemd/system/multi-user.target.wants" "$R/etc/rc2.d" "$R/etc/rc3.d" "$R/etc/rc4.d" "$R/etc/rc5.d"
  : >"$T/log"; : >"$T/out"; : >"$T/absent"; : >"$T/states"; : >"$T/recorded"; : >"$T/others"
  # shellcheck disable=SC2086 # a list of names
  [ "$absent" = - ] || printf '%s\n' $absent >"$T/absent"
  [ "$before" = - ] || for b in $before; do server_before "${b%%:*}" "${b#*:}"; done
  [ "$pol" = none ] || { policy_text "$pol" >"$R/usr/sbin/policy-rc.d"; chmod 755 "$R/usr/sbin/policy-rc.d"; }
  [ "$kept" = none ] || policy_text "$kept" >"$R/usr/sbin/policy-rc.d.rokva-saved"
  if [ "$state" != - ]; then
    mkdir -p "$R/var/lib/rokva"
    for s in $state; do echo "${s%%:*} ${s#*:}"; done >"$R/var/lib/rokva/install-deps.state"
  fi
  uid=0 apt_fail="" reenable="" configure_after="" ends=""
  for o in $opts; do
    case "$o" in
      systemd) mkdir -p "$R/run/systemd/system" ;;
      uid=*) uid="${o#uid=}" ;;
      fail=*) apt_fail="${o#fail=}" ;;
      reenable=*) reenable="${o#reenable=}" ;;
      configure) configure_after=yes ;;
      held=*) tr , '\n' <<<"${o#held=}" >"$T/held" ;;
      states=*)
        e="${o#states=}"
        for e in ${e//,/ }; do
          IFS=: read -r p w st <<<"$e"
          echo "$p $w $st" >>"$T/states"
          case "$st" in installed|not-installed|config-files) ;; *) unpack "$p" ;; esac
        done ;;
      pidfile=*:server) s="${o#pidfile=}"; start_server "${s%:server}" ;;
      pidfile=*:other)
        s="${o#pidfile=}" s="${s%:other}"
        read -r pid_file _ kind <<<"$(server_paths "$s")"
        pid="$(run_program "$work/other/$kind" "$kind")"
        mkdir -p "$R${pid_file%/*}"
        echo "$pid" >"$R$pid_file"
        echo "$pid another program named in $s's pid file" >>"$T/others" ;;
      elsewhere=*)
        s="${o#elsewhere=}"
        read -r _ program kind <<<"$(server_paths "$s")"
        echo "$(run_program "$R$program" "$kind") someone else's $s" >>"$T/others" ;;
      ends=*) ends+=" ${o#ends=}" ;;
    esac
  done

  run_script
  status=$?
  if [ -n "$reenable" ]; then
    # The person's own commands, not logged.
    T="$T" W="$work" STUB_LOG=/dev/null PATH="$work/bin:$PATH" systemctl enable "$reenable"
    T="$T" W="$work" STUB_LOG=/dev/null PATH="$work/bin:$PATH" update-rc.d "$reenable" enable
    run_script
    status=$?
  fi
  if [ -n "$configure_after" ]; then
    T="$T" W="$work" STUB_LOG=/dev/null PATH="$work/bin:$PATH" dpkg --configure -a
    run_script
    status=$?
  fi

  if [ "$rc" = 0 ] && [ "$status" != 0 ]; then fail "exit status $status, expected 0"; fi
  if [ "$rc" = nz ] && [ "$status" = 0 ]; then fail "exit status 0, expected a failure"; fi

  [ "$after" = - ] || for a in $after; do
    got="$(boot_state "${a%%:*}")"
    [ "$got" = "${a#*:}" ] || fail "${a%%:*} is $got at boot, expected ${a#*:}"
  done
  got="$(policy_kind "$R/usr/sbin/policy-rc.d")"
  [ "$got" = "$pol_after" ] || fail "policy-rc.d is $got, expected $pol_after"
  got="$(policy_kind "$R/usr/sbin/policy-rc.d.rokva-saved")"
  [ "$got" = "$kept_after" ] || fail "the kept policy is $got, expected $kept_after"
  got="$(state_entries)"
  [ "$got" = "$state_after" ] || fail "the list says '$got', expected '$state_after'"
  got=none
  [ -e "$T/policy-at-install" ] && got="$(policy_kind "$T/policy-at-install")"
  [ "$got" = "$during" ] || fail "policy while apt installed: $got, expected $during"
  ! grep -q '^started ' "$T/log" || fail "a server started while apt ran: $(grep '^started ' "$T/log" | tr '\n' ' ')"
  ! grep -q '^init.d .* stop$' "$T/log" || fail "ran: $(grep '^init.d .* stop$' "$T/log" | tr '\n' ';')"
  while read -r pid s; do
    case "$ends " in
      *" $s "*) alive "$pid" && fail "the $s process its package recorded still runs" ;;
      *) alive "$pid" || fail "stopped the $s process its package recorded" ;;
    esac
  done <"$T/recorded"
  while read -r pid what; do alive "$pid" || fail "stopped $what"; done <"$T/others"
  [ "$before" = - ] || for b in $before; do
    s="${b%%:*}"
    case " $state " in *" $s:installing "*) continue ;; esac
    touched="$(grep -E "^(systemctl|update-rc.d|init.d)( .*)? $s( |\$)" "$T/log")"
    [ -z "$touched" ] || fail "touched the $s that was there before: $(echo "$touched" | tr '\n' ';')"
    if [ "${b#*:}" = on ] && [ ! -e "$T/running/$s" ]; then fail "stopped the $s that ran before"; fi
  done
  if [ "$uid" != 0 ] && grep '^apt-get' "$T/log" | grep -qv '(sudo)'; then
    fail "apt-get ran without sudo"
  fi
done < <(sed 's/ *| */|/g; s/ *$//' <<<"$rows")

[ "$(machine_now)" = "$machine_before" ] || fail "this machine's policy, list or boot links changed"
if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s) in $i rows"
  exit 1
fi
echo "all $i rows passed"
