#!/usr/bin/env bash
# What scripts/install-deps.sh decides, on a scratch tree standing for /,
# with every system command it runs replaced by a stub on PATH; it never
# touches this machine (checked at the end). Each row sets up the packages
# present, the servers there and their boot state, the policy files and the
# script's list of what it installed; runs the script; checks what it left.
# Rows run a few at a time, each on a tree of its own; a line tells when each
# starts and ends, so that a run stopped by its time-out shows which hung.
#   bash scripts/install-deps_unittest.sh [SCRIPT]   (default: install-deps.sh)
#   RK_INSTALL_TEST_JOBS=N   rows at a time (default 8)
set -uo pipefail
shopt -s nullglob
here="$(cd "$(dirname "$0")" && pwd)"
script="${1:-$here/install-deps.sh}"
jobs_max="${RK_INSTALL_TEST_JOBS:-8}"
[[ "$jobs_max" =~ ^[1-9][0-9]*$ ]] || { echo "RK_INSTALL_TEST_JOBS: a positive number" >&2; exit 2; }
work="$(mktemp -d /tmp/rk_install_test.XXXXXX)"
# The processes that stand for servers and other programs run from copies
# under $work (or scripts there, run by python3) and are listed in
# $work/procs with that copy; only those still running it are stopped here,
# after the rows still running.
row_pids=()
cleanup() {
  local p program kind
  for p in "${row_pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  if [ -f "$work/procs" ]; then
    while read -r p program kind; do
      runs "$p" "$program" "$kind" && kill -9 "$p" 2>/dev/null
    done <"$work/procs"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
  echo "FAIL [$row]: $*"
}

# --- the stubs -----------------------------------------------------------------
# They act on $T/root (the machine) and write what they were asked to $T/log.
# A package's dpkg status is "install ok installed" unless $T/absent lists it
# (unknown to dpkg) or $T/states gives "PACKAGE WANT STATUS"; $T/held lists
# the ones held at their version. A run of the script calls them many times,
# and each process costs tens of milliseconds on a loaded machine: the stubs
# and the rows start only the programs that make files and processes (their
# helpers answer in variables, and a server package's files and boot links
# come from a copy made once).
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
# Sets pid_file, program and kind of server $1's package, as Debian ships
# them: kind tells whether the program is a binary or a script run by its
# interpreter.
server_paths() {
  case "$1" in
    prosody) pid_file=/run/prosody/prosody.pid program=/usr/bin/prosody kind=script ;;
    nginx) pid_file=/run/nginx.pid program=/usr/sbin/nginx kind=binary ;;
    squid) pid_file=/run/squid.pid program=/usr/sbin/squid kind=binary ;;
    tinyproxy) pid_file=/run/tinyproxy/tinyproxy.pid program=/usr/bin/tinyproxy kind=binary ;;
    coturn) pid_file=/run/turnserver.pid program=/usr/bin/turnserver kind=binary ;;
  esac
}
# Puts a program at $1: a copy of sleep or, when $2 is "script", a python3
# script that sleeps.
put_program() {
  [ -x "$1" ] && return 0
  [ -d "${1%/*}" ] || mkdir -p "${1%/*}"
  cp "$W/programs/${2:-binary}" "$1"
}
# Whether process $1 runs the program $2 of kind $3: as itself, or a script
# as its interpreter's first argument.
runs() {
  local args=()
  if [ "$3" = script ]; then
    { mapfile -d '' -t args <"/proc/$1/cmdline"; } 2>/dev/null
    [ "${args[1]:-}" = "$2" ]
  else
    [ "/proc/$1/exe" -ef "$2" ]
  fi
}
# Runs that program in the background; sets pid to its id. A server runs
# its program long before anyone looks at it: so does this one before the
# row goes on (not a shell that has yet to start it).
run_program() {
  local k
  put_program "$1" "${2:-}"
  "$1" 600 </dev/null >/dev/null 2>&1 &
  pid=$!
  echo "$pid $1 ${2:-binary}" >>"$W/procs"
  for ((k = 0; k < 600; k++)); do
    runs "$pid" "$1" "${2:-binary}" && return 0
    sleep 0.05
  done
  echo "process $pid never ran $1" >&2
}
# Starts server $1 as its package would: its program, with the package's pid
# file naming it.
start_server() {
  local pid_file program kind pid
  server_paths "$1"
  run_program "$R$program" "$kind"
  [ -d "$R${pid_file%/*}" ] || mkdir -p "$R${pid_file%/*}"
  echo "$pid" >"$R$pid_file"
  echo "$pid $1" >>"$T/recorded"
  : >"$T/running/$1"
}
# Sets st to package $1's status word, or "absent".
status_of() {
  local p w s
  st=installed
  while read -r p; do [ "$p" = "$1" ] && { st=absent; return 0; }; done <"$T/absent"
  while read -r p w s; do [ "$p" = "$1" ] && { st="$s"; return 0; }; done <"$T/states"
  return 0
}
# Sets package $1 to "WANT STATUS" $2 (empty: installed).
set_status() {
  local p rest absent="" states=""
  while read -r p; do [ "$p" = "$1" ] || absent+="$p"$'\n'; done <"$T/absent"
  while read -r p rest; do [ "$p" = "$1" ] || states+="$p $rest"$'\n'; done <"$T/states"
  [ -z "${2:-}" ] || states+="$1 $2"$'\n'
  printf '%s' "$absent" >"$T/absent"
  printf '%s' "$states" >"$T/states"
}
# Sets srv to the server of package $1 (empty: none).
server_of() {
  case "$1" in prosody|squid|tinyproxy|coturn) srv="$1" ;; nginx-common) srv=nginx ;; *) srv="" ;; esac
}
# A server package's files: its program, its unit and its init script. What
# is there already stays (a running program cannot be written over).
unpack() {
  local srv
  server_of "$1"
  [ -z "$srv" ] || cp -an "$W/tmpl/$srv/files/." "$T/"
}
# Its maintainer scripts: files, boot links and the unit's link, then a start
# through invoke-rc.d.
configure() {
  local srv l stops=()
  server_of "$1"
  [ -n "$srv" ] || return 0
  for l in 2 3 4 5; do [ -L "$R/etc/rc$l.d/K01$srv" ] && stops+=("$R/etc/rc$l.d/K01$srv"); done
  [ "${#stops[@]}" = 0 ] || rm -f "${stops[@]}"
  cp -an "$W/tmpl/$srv/files/." "$W/tmpl/$srv/on/." "$T/"
  invoke-rc.d "$srv" start
}
# Brings package $1 to installed from wherever it is; apt also selects it
# for install again when it was marked for removal.
finish() {
  local st
  status_of "$1"
  set_status "$1"
  [ "$st" = installed ] || configure "$1"
}
EOF
# A server's init script: "stop" ends every process of its program on the
# machine, as the packages' own do (start-stop-daemon --stop --exec).
IFS= read -r -d '' init_script <<'EOF'
echo "init.d @S@ $1" >>"$T/log"
if [ "$1" = stop ]; then
  server_paths @S@
  for _ in $(seq 1 100); do
    found=0
    for p in /proc/[0-9]*; do
      # Not a process each: a script that stops servers would take most of
      # an hour on a loaded machine instead of failing its row.
      [ "$p/exe" -ef "$R$program" ] || continue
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
init_script="$stub_head"$'\n'"$init_script"
# Writes the stub $1 from its body on input (made runnable below, all at once).
stub() {
  local body
  IFS= read -r -d '' body
  printf '%s\n%s' "$stub_head" "$body" >"$work/bin/$1"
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
if [ -e "$T/held" ]; then
  while read -r p; do held+="$p"$'\n'; done <"$T/held"
fi
for a in "$@"; do
  case "$a" in
    -f=*) fmt="${a#-f=}" ;;
    -*) ;;
    *)
      status_of "$a"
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
half=()
while read -r p _ st; do
  case "$st" in unpacked|half-*|triggers-*) half+=("$p") ;; esac
done <"$T/states"
for p in "${half[@]}"; do finish "$p"; done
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
  disable) [ ! -L "$w" ] || rm -f "$w" ;;
  enable) ln -sf "/lib/systemd/system/${args[1]}.service" "$w" ;;
  is-enabled) if [ -L "$w" ]; then echo enabled; else echo disabled; exit 1; fi ;;
esac
EOF
stub update-rc.d <<'EOF'
echo "update-rc.d $*" >>"${STUB_LOG:-$T/log}"
case "$2" in
  disable) from=S01 to=K01 ;;
  enable) from=K01 to=S01 ;;
  *) exit 0 ;;
esac
links=()
for n in 2 3 4 5; do [ -e "$R/etc/rc$n.d/$from$1" ] && links+=("$R/etc/rc$n.d/$from$1"); done
if [ "$2" = disable ] && [ "${#links[@]}" = 4 ] && [ -d "$W/tmpl/$1/off" ]; then
  # All four at once: the stop links from their template, then no start link.
  cp -a "$W/tmpl/$1/off/." "$T/" && rm -f "${links[@]}"
else
  for l in "${links[@]}"; do mv "$l" "${l%/*}/$to$1"; done
fi
exit 0
EOF
chmod 755 "$work"/bin/*

# The programs the servers run; and the parts a row's tree ($T, its machine
# under root/) is made of, each in a folder under $work/tmpl that a row or a
# stub copies in one process with the others it needs: the bare machine
# (skel), each server package's files (its program, its unit, its init
# script), its boot links on (every runlevel and the unit) and off (stop
# links only) as its package leaves them, the mark that it runs, the policy
# files, the folder of the script's list and systemd running.
servers=(prosody nginx squid tinyproxy coturn)
mkdir -p "$work/programs" "$work/other"
cp "$(command -v sleep)" "$work/programs/binary"
# Debian's interpreter itself, as a package's script names it (not one that
# a version manager on PATH starts through a shell of its own).
printf '#!/usr/bin/python3\nimport time\ntime.sleep(600)\n' >"$work/programs/script"
chmod 755 "$work/programs/script"
cp "$work/programs/binary" "$work/programs/script" "$work/other/"
# shellcheck disable=SC2034 # read by the functions of pkg-lib
W="$work"
# shellcheck source=/dev/null # written above
. "$work/pkg-lib"
# Set by server_paths and run_program.
pid_file="" program="" kind="" pid=""
tmpl="$work/tmpl"
dirs=("$tmpl/skel/running" "$tmpl/skel/root/usr/sbin" "$tmpl/skel/root/etc/init.d" "$tmpl/skel/root/lib/systemd/system"
  "$tmpl/skel/root/etc/systemd/system/multi-user.target.wants" "$tmpl/list/root/var/lib/rokva"
  "$tmpl/systemd/root/run/systemd/system")
for n in 2 3 4 5; do dirs+=("$tmpl/skel/root/etc/rc$n.d"); done
for s in "${servers[@]}"; do
  server_paths "$s"
  p="$tmpl/$s"
  dirs+=("$p/files/root${program%/*}" "$p/files/root/lib/systemd/system" "$p/files/root/etc/init.d"
    "$p/on/root/etc/systemd/system/multi-user.target.wants" "$p/running/running")
  for n in 2 3 4 5; do dirs+=("$p/on/root/etc/rc$n.d" "$p/off/root/etc/rc$n.d"); done
done
for k in own machine allow; do dirs+=("$tmpl/policy-$k/root/usr/sbin" "$tmpl/kept-$k/root/usr/sbin"); done
mkdir -p "${dirs[@]}"
execs=() links=()
for s in "${servers[@]}"; do
  server_paths "$s"
  p="$tmpl/$s"
  cp "$work/programs/$kind" "$p/files/root$program"
  : >"$p/files/root/lib/systemd/system/$s.service"
  printf '%s' "${init_script//@S@/$s}" >"$p/files/root/etc/init.d/$s"
  execs+=("$p/files/root/etc/init.d/$s")
  : >"$p/running/running/$s"
  links+=("/lib/systemd/system/$s.service" "$p/on/root/etc/systemd/system/multi-user.target.wants/$s.service")
  for n in 2 3 4 5; do
    links+=("../init.d/$s" "$p/on/root/etc/rc$n.d/S01$s" "../init.d/$s" "$p/off/root/etc/rc$n.d/K01$s")
  done
done
# All of them in one process rather than one each.
/usr/bin/python3 -c 'import os, sys
a = sys.argv[1:]
for i in range(0, len(a), 2):
    os.symlink(a[i], a[i + 1])' "${links[@]}"

# --- one machine ---------------------------------------------------------------
# Running, and not a zombie.
alive() {
  local stat
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat="${stat##*) }"
  [ "${stat%% *}" != Z ]
}
policy_text() {  # own|machine|allow
  case "$1" in
    own) printf '#!/bin/sh\n# No service starts while the project installs its packages.\nexit 101\n' ;;
    machine) printf '#!/bin/sh\n# this machine: no service starts from a package\nexit 101\n' ;;
    allow) printf '#!/bin/sh\nexit 0\n' ;;
  esac
}
own_text="$(policy_text own)" machine_text="$(policy_text machine)" allow_text="$(policy_text allow)"
for k in own machine allow; do
  policy_text "$k" >"$tmpl/policy-$k/root/usr/sbin/policy-rc.d"
  execs+=("$tmpl/policy-$k/root/usr/sbin/policy-rc.d")
  policy_text "$k" >"$tmpl/kept-$k/root/usr/sbin/policy-rc.d.rokva-saved"
done
chmod 755 "${execs[@]}"
# Sets got to which of those the file $1 holds ("none" when there is no file).
policy_kind() {
  got=none
  [ -e "$1" ] || return 0
  local text
  IFS= read -r -d '' text <"$1"
  text="${text%$'\n'}"
  case "$text" in
    "$own_text") got=own ;;
    "$machine_text") got=machine ;;
    "$allow_text") got=allow ;;
    *) got=other ;;
  esac
}
# Sets got to the boot state of server $1: on (every boot link and the unit
# enabled), off (none), else "mixed".
boot_state() {
  local s="$1" R="$T/root" starts unit=no
  starts=("$R"/etc/rc[2345].d/S??"$s")
  [ -L "$R/etc/systemd/system/multi-user.target.wants/$s.service" ] && unit=yes
  if [ "${#starts[@]}" = 4 ] && [ "$unit" = yes ]; then got=on
  elif [ "${#starts[@]}" = 0 ] && [ "$unit" = no ]; then got=off
  else got=mixed; fi
}
# Sets got to "svc:state ..." of the script's list, "-" when empty.
state_entries() {
  local f="$T/root/var/lib/rokva/install-deps.state" a b
  got=""
  if [ -f "$f" ]; then
    while read -r a b; do
      case "$a" in ""|"#"*) continue ;; esac
      got="${got:+$got }$a:$b"
    done <"$f"
  fi
  got="${got:--}"
}

run_script() {
  T="$T" W="$work" PATH="$work/bin:$PATH" RK_INSTALL_TEST_ROOT="$R" RK_SKIP_INSTALL=0 \
    STUB_UID="$uid" STUB_FAIL="$apt_fail" bash "$script" >>"$T/out" 2>&1 </dev/null
}

# Row $1 of the table: sets up its machine in $work/case$1, runs the script
# and prints what went wrong.
run_row() {
  local name absent before pol kept state opts rc after pol_after kept_after state_after during
  IFS='|' read -r name absent before pol kept state opts _ rc after pol_after kept_after state_after during <<<"$2"
  row="$name"
  T="$work/case$1"
  R="$T/root"
  # The machine: a server there before is "on" (enabled at boot, running)
  # or "off".
  local parts=("$tmpl/skel/.")
  [ "$before" = - ] || for b in $before; do
    parts+=("$tmpl/${b%%:*}/files/." "$tmpl/${b%%:*}/${b#*:}/.")
    [ "${b#*:}" = off ] || parts+=("$tmpl/${b%%:*}/running/.")
  done
  [ "$pol" = none ] || parts+=("$tmpl/policy-$pol/.")
  [ "$kept" = none ] || parts+=("$tmpl/kept-$kept/.")
  [ "$state" = - ] || parts+=("$tmpl/list/.")
  case " $opts " in *" systemd "*) parts+=("$tmpl/systemd/.") ;; esac
  cp -an "${parts[@]}" "$T/"
  : >"$T/log"; : >"$T/out"; : >"$T/absent"; : >"$T/states"; : >"$T/recorded"; : >"$T/others"
  # shellcheck disable=SC2086 # a list of names
  [ "$absent" = - ] || printf '%s\n' $absent >"$T/absent"
  if [ "$state" != - ]; then
    for s in $state; do echo "${s%%:*} ${s#*:}"; done >"$R/var/lib/rokva/install-deps.state"
  fi
  uid=0 apt_fail="" reenable="" configure_after="" ends=""
  for o in $opts; do
    case "$o" in
      systemd) ;;
      uid=*) uid="${o#uid=}" ;;
      fail=*) apt_fail="${o#fail=}" ;;
      reenable=*) reenable="${o#reenable=}" ;;
      configure) configure_after=yes ;;
      held=*) e="${o#held=}"; printf '%s\n' "${e//,/$'\n'}" >"$T/held" ;;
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
        server_paths "$s"
        run_program "$work/other/$kind" "$kind"
        mkdir -p "$R${pid_file%/*}"
        echo "$pid" >"$R$pid_file"
        echo "$pid another program named in $s's pid file" >>"$T/others" ;;
      elsewhere=*)
        s="${o#elsewhere=}"
        server_paths "$s"
        run_program "$R$program" "$kind"
        echo "$pid someone else's $s" >>"$T/others" ;;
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
    boot_state "${a%%:*}"
    [ "$got" = "${a#*:}" ] || fail "${a%%:*} is $got at boot, expected ${a#*:}"
  done
  policy_kind "$R/usr/sbin/policy-rc.d"
  [ "$got" = "$pol_after" ] || fail "policy-rc.d is $got, expected $pol_after"
  policy_kind "$R/usr/sbin/policy-rc.d.rokva-saved"
  [ "$got" = "$kept_after" ] || fail "the kept policy is $got, expected $kept_after"
  state_entries
  [ "$got" = "$state_after" ] || fail "the list says '$got', expected '$state_after'"
  got=none
  [ -e "$T/policy-at-install" ] && policy_kind "$T/policy-at-install"
  [ "$got" = "$during" ] || fail "policy while apt installed: $got, expected $during"
  # What the stubs were asked, in one pass over their log.
  local line started="" stops="" unsudo="" touched s re
  declare -A touched_by=()
  while IFS= read -r line; do
    case "$line" in
      "started "*) started+="$line " ;;
      "init.d "*" stop") stops+="$line;" ;;
      "apt-get"*) [[ "$line" == *"(sudo)"* ]] || unsudo=yes ;;
    esac
    [ "$before" = - ] || for b in $before; do
      s="${b%%:*}" re="^(systemctl|update-rc.d|init.d)( .*)? ${b%%:*}( |\$)"
      [[ "$line" =~ $re ]] && touched_by[$s]+="$line;"
    done
  done <"$T/log"
  [ -z "$started" ] || fail "a server started while apt ran: $started"
  [ -z "$stops" ] || fail "ran: $stops"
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
    touched="${touched_by[$s]:-}"
    [ -z "$touched" ] || fail "touched the $s that was there before: $touched"
    if [ "${b#*:}" = on ] && [ ! -e "$T/running/$s" ]; then fail "stopped the $s that ran before"; fi
  done
  if [ "$uid" != 0 ] && [ -n "$unsudo" ]; then
    fail "apt-get ran without sudo"
  fi
  # The runner counts a row that never got here as failed, whatever it
  # printed before.
  : >"$T/checked"
  return 0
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


mapfile -t table < <(sed 's/ *| */|/g; s/ *$//; /^#/d; /^$/d' <<<"$rows")
n="${#table[@]}"
# Rows at a time, each in a subshell of its own writing to its report; the
# next starts as soon as one ends. A row that exits (an unset variable under
# set -u, a command of its set-up that ends the subshell) before its checks
# printed nothing wrong, and fails on its exit status or on the mark its last
# check leaves. The longest rows start first: a row's
# length follows the servers it sets up and the runs it makes, and a long row
# started last would end the run alone.
order=()
while read -r _ k; do order+=("$k"); done < <(for k in "${!table[@]}"; do echo "${#table[k]} $k"; done | sort -k1,1nr)
declare -A row_of=() started_at=()
cases=()
for ((i = 1; i <= n; i++)); do cases+=("$work/case$i"); done
mkdir "${cases[@]}"
next=0 running=0 failures=0 failed_rows=0
while [ "$next" -lt "$n" ] || [ "$running" -gt 0 ]; do
  while [ "$next" -lt "$n" ] && [ "$running" -lt "$jobs_max" ]; do
    k="${order[next]}" i=$((order[next] + 1))
    echo "row $i/$n starts: ${table[k]%%|*}"
    run_row "$i" "${table[k]}" >"$work/case$i/report" 2>&1 &
    row_of[$!]=$i started_at[$i]="$EPOCHREALTIME"
    row_pids+=("$!")
    next=$((next + 1)) running=$((running + 1))
  done
  done_pid="" row_status=0
  wait -n -p done_pid "${row_pids[@]}" || row_status=$?
  [ -n "$done_pid" ] || continue
  i="${row_of[$done_pid]}"
  pids=()
  for p in "${row_pids[@]}"; do [ "$p" = "$done_pid" ] || pids+=("$p"); done
  row_pids=("${pids[@]}")
  running=$((running - 1))
  ms=$(( (${EPOCHREALTIME/[.,]/} - ${started_at[$i]/[.,]/}) / 1000 ))
  count=0
  while IFS= read -r line; do
    echo "$line"
    [[ "$line" == "FAIL "* ]] && count=$((count + 1))
  done <"$work/case$i/report"
  row="${table[i - 1]%%|*}"
  if [ "$row_status" != 0 ]; then
    fail "the row exited with status $row_status"
    count=$((count + 1))
  elif [ ! -e "$work/case$i/checked" ]; then
    fail "the row ended before its checks"
    count=$((count + 1))
  fi
  if [ "$count" = 0 ]; then
    echo "row $i/$n passed in $((ms / 1000)).$(printf '%03d' $((ms % 1000))) s"
  else
    echo "row $i/$n FAILED in $((ms / 1000)).$(printf '%03d' $((ms % 1000))) s"
    failures=$((failures + count)) failed_rows=$((failed_rows + 1))
  fi
done

row="after all rows"
if [ "$(machine_now)" != "$machine_before" ]; then
  fail "this machine's policy, list or boot links changed"
  failures=$((failures + 1))
fi
if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s) in $n rows"
  exit 1
fi
echo "all $n rows passed"
