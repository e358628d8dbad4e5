#!/usr/bin/env bash
# Which processes the pid-file helpers of scripts/service-lib.sh signal: the
# one a pid file recorded, and only while it runs; never another process that
# holds the recorded id now (the recorded one ended, crashed, or the machine
# rebooted). The local service's stop command goes through them. A line tells
# when each row starts and ends, so that a run stopped by its time-out shows
# which hung.
#   bash scripts/service-lib_unittest.sh [SERVICE-LIB]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lib="${1:-$here/service-lib.sh}"
work="$(mktemp -d /tmp/rk_servicelib_test.XXXXXX)"
started=()
cleanup() {
  local p
  for p in "${started[@]}"; do builtin kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=scripts/service-lib.sh
. "$lib"
failures=0
row=""
fail() {
  echo "FAIL [$row]: $*"
  failures=$((failures + 1))
}
# Ends the row under way (its time and whether it failed) and starts row $1
# (none when empty).
row_failures=0 row_start=""
begin_row() {
  local ms
  if [ -n "$row" ]; then
    ms=$(( (${EPOCHREALTIME/[.,]/} - ${row_start/[.,]/}) / 1000 ))
    if [ "$failures" = "$row_failures" ]; then echo "  passed in $((ms / 1000)).$(printf '%03d' $((ms % 1000))) s"
    else echo "  FAILED in $((ms / 1000)).$(printf '%03d' $((ms % 1000))) s"; fi
  fi
  row="$1" row_failures="$failures" row_start="$EPOCHREALTIME"
  [ -z "$row" ] || echo "row: $row"
}

# Every signal the helpers send goes to $work/signals too.
kill() {
  echo "kill ${*//$'\n'/ }" >>"$work/signals"
  builtin kill "$@"
}
# The signals sent (a probe with signal 0 sends none).
signals() { grep -v '^kill -0 ' "$work/signals" 2>/dev/null; }

# Starts `sleep 600` in the background ($1: "ignore-term" makes it ignore
# SIGTERM, which its program inherits); its id in $last. Returns once the
# child runs sleep: until then it is a copy of this shell, which a SIGTERM
# ends before it ignores the signal, and which then runs this script's EXIT
# trap (removing $work) because bash had not yet reset the traps it copied.
# A loaded machine leaves a child that long unscheduled.
start_sleeper() {
  local comm="" i
  if [ "${1:-}" = ignore-term ]; then
    (trap '' TERM; exec sleep 600) &
  else
    sleep 600 &
  fi
  last=$!
  disown "$last"
  started+=("$last")
  for ((i = 0; i < 600; i++)); do
    { IFS= read -r comm <"/proc/$last/comm"; } 2>/dev/null || comm=""
    [ "$comm" = sleep ] && return 0
    command sleep 0.1
  done
  echo "start_sleeper: process $last did not start sleep within 60 s" >&2
}
# Sets fields to the fields of process $1's stat after its name (which comes
# in parentheses and may hold anything): its state letter (R, S, Z, ...)
# first, its start time 20th; none once it is gone. Read in the shell: the
# waits below check often, and a process costs much on a loaded machine.
proc_fields() {
  local stat=""
  fields=()
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  read -r -a fields <<<"${stat##*) }"
}
# The state letter of process $1; empty once it is gone.
proc_state() { proc_fields "$1"; echo "${fields[0]:-}"; }
alive() { proc_fields "$1"; [ -n "${fields[0]:-}" ] && [ "${fields[0]}" != Z ]; }
start_time() { proc_fields "$1"; echo "${fields[19]}"; }
IFS= read -r boot </proc/sys/kernel/random/boot_id

# --- pid files that name another process now -----------------------------------
# Someone else's process, which holds the id that a pid file names.
other=""
another_process() {
  if [ -z "$other" ] || ! alive "$other"; then
    start_sleeper
    other=$last
  fi
  st="$(start_time "$other")"
}
# Writes to $1 a pid file of kind $2 naming $other.
stale_pid_file() {
  case "$2" in
    id-alone) printf '%s\n' "$other" ;;
    earlier-process) printf '%s\n%s\n' "$other" "$((st - 1)) $boot" ;;
    earlier-boot) printf '%s\n%s\n' "$other" "$st 00000000-0000-0000-0000-000000000000" ;;
    no-start-time) printf '%s\n\n' "$other" ;;
  esac >"$1"
}
stale_rows="id-alone|written before start times were recorded
earlier-process|an earlier process had the same id
earlier-boot|a process of an earlier boot had the same id
no-start-time|no start time was readable when it was written"
while IFS='|' read -r kind name; do
  begin_row "$name"
  another_process
  stale_pid_file "$work/stale.pid" "$kind"
  : >"$work/signals"
  if pid_of "$work/stale.pid" >/dev/null; then fail "pid_of names the process"; fi
  stop_pid_file "$work/stale.pid" 2>/dev/null
  alive "$other" || fail "the other process was stopped"
  [ -z "$(signals)" ] || fail "sent: $(signals | tr '\n' ';')"
  [ ! -e "$work/stale.pid" ] || fail "the pid file is still there"
done <<<"$stale_rows"

# --- the processes the scripts started ------------------------------------------
begin_row "the recorded process stops at SIGTERM, and no SIGKILL follows"
start_sleeper
mine=$last
record_pid "$work/mine.pid" "$mine"
[ "$(pid_of "$work/mine.pid")" = "$mine" ] || fail "pid_of does not name it"
: >"$work/signals"
stop_pid_file "$work/mine.pid"
alive "$mine" && fail "it still runs"
[ "$(signals)" = "kill $mine" ] || fail "sent: $(signals | tr '\n' ';')"
[ ! -e "$work/mine.pid" ] || fail "the pid file is still there"
pid_of "$work/mine.pid" >/dev/null && fail "pid_of still names it"

begin_row "a recorded process that ignores SIGTERM gets SIGKILL after 5 s"
start_sleeper ignore-term
stubborn=$last
record_pid "$work/stubborn.pid" "$stubborn"
: >"$work/signals"
stop_pid_file "$work/stubborn.pid"
for _ in $(seq 1 50); do alive "$stubborn" || break; sleep 0.1; done
alive "$stubborn" && fail "it still runs"
[ "$(signals)" = "kill $stubborn"$'\n'"kill -9 $stubborn" ] || fail "sent: $(signals | tr '\n' ';')"

begin_row "on a loaded machine too, SIGKILL follows 5 s after SIGTERM, not fifty checks later"
# Each check of whether it still runs takes a second here, as a loaded
# machine makes it: the 5 s are still the clock's, not a count of checks.
start_sleeper ignore-term
stubborn=$last
record_pid "$work/stubborn.pid" "$stubborn"
: >"$work/signals"
sleep() { command sleep 1; }
began=$SECONDS
stop_pid_file "$work/stubborn.pid"
took=$((SECONDS - began))
unset -f sleep
[ "$(signals)" = "kill $stubborn"$'\n'"kill -9 $stubborn" ] || fail "sent: $(signals | tr '\n' ';')"
[ "$took" -lt 30 ] || fail "SIGKILL came $took s after SIGTERM"

begin_row "a recorded process that ended but was not reaped gets no signal"
# Its parent never waits for it: it stays a zombie until the parent ends. It
# ends only when released, after its identity was recorded while it ran.
mkfifo "$work/release"
# Debian's interpreter itself, not one that a version manager on PATH starts
# through a shell of its own.
/usr/bin/python3 -c 'import os, sys, time
pid = os.fork()
if pid == 0:
    with open(sys.argv[1]) as release:
        release.read()
    os._exit(0)
print(pid, flush=True)
time.sleep(600)' "$work/release" >"$work/zombie.out" &
started+=($!)
disown $!
for _ in $(seq 1 600); do [ -s "$work/zombie.out" ] && break; sleep 0.1; done
zombie="$(cat "$work/zombie.out")"
record_pid "$work/zombie.pid" "$zombie"
{ read -r _; IFS= read -r recorded; } <"$work/zombie.pid"
[ -n "$recorded" ] || fail "no identity was recorded for the running child"
# shellcheck disable=SC2016 # the fifo is the inner shell's $1
timeout 60 sh -c 'echo >"$1"' sh "$work/release" || fail "the child did not take its release"
for _ in $(seq 1 600); do alive "$zombie" || break; sleep 0.1; done
[ "$(proc_state "$zombie")" = Z ] || fail "the child is not a zombie"
: >"$work/signals"
pid_of "$work/zombie.pid" >/dev/null && fail "pid_of names the zombie"
stop_pid_file "$work/zombie.pid"
[ -z "$(signals)" ] || fail "sent: $(signals | tr '\n' ';')"

# --- through the local service's stop command -----------------------------------
begin_row "local-service.sh stop with stale pid files of every server"
dir="$work/service"
mkdir -p "$dir"
another_process
stale_pid_file "$dir/prosody.pid.script" id-alone
stale_pid_file "$dir/stun.pid.script" earlier-process
stale_pid_file "$dir/regserver.pid" earlier-boot
stale_pid_file "$dir/relay.pid.script" id-alone
RK_SERVICE_DIR="$dir" bash "$here/local-service.sh" stop --dir "$dir" >/dev/null 2>&1 ||
  fail "stop ended with an error"
alive "$other" || fail "the other process was stopped"
for f in prosody.pid.script stun.pid.script regserver.pid relay.pid.script; do
  [ ! -e "$dir/$f" ] || fail "$f is still there"
done
begin_row ""

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all rows passed"
