# shellcheck shell=bash
# Shell helpers of the local service's scripts (sourced, not run).
#
# A pid file holds the process's id on its first line and, on its second,
# what tells that process from a later one given the same id after it ended,
# a crash or a reboot: its start time (clock ticks after boot) and the boot it
# started in. A file with an id alone (written before that second line
# existed) names no process that can be told apart: it counts as stopped, and
# its id is never signalled.

# Sets proc_fields (which the caller declares local) to the fields of
# /proc/$1/stat after the program's name: the state first, then the
# parent's id; the start time is the 20th. Fails when the process is gone
# or has ended (a zombie, not yet reaped). One read of the whole line, so the
# fields are of one moment, and nothing of the file stays buffered: bash
# keeps what a read took beyond the line for the next read of that
# descriptor number when it cannot seek back, as in the file of a process
# that has just gone.
process_fields() {
  local stat
  proc_fields=()
  [[ "$1" =~ ^[1-9][0-9]*$ ]] || return 1
  { IFS= read -r stat </proc/"$1"/stat; } 2>/dev/null || return 1
  # The program's name comes in parentheses and may hold anything.
  read -r -a proc_fields <<<"${stat##*) }"
  [ "${#proc_fields[@]}" -ge 20 ] || return 1
  case "${proc_fields[0]}" in Z|X) return 1 ;; esac
}

# Prints "START-TIME BOOT-ID" of the live process $1; fails when there is none
# (a process that ended but was not yet reaped counts as none).
process_identity() {
  local boot proc_fields
  process_fields "$1" || return 1
  IFS= read -r boot </proc/sys/kernel/random/boot_id || return 1
  echo "${proc_fields[19]} $boot"
}

# Writes the pid file $1 for the process $2, just started. The start time
# does not change when the started shell becomes the program.
record_pid() {
  local identity=""
  identity="$(process_identity "$2")" || identity=""
  printf '%s\n%s\n' "$2" "$identity" >"$1"
}

# Prints the id of the process that the pid file $1 recorded while it runs;
# fails when it does not (or the file cannot tell).
pid_of() {
  local file="$1" pid="" identity="" now
  [ -f "$file" ] || return 1
  { IFS= read -r pid; IFS= read -r identity; } <"$file" || true
  [ -n "$pid" ] && [ -n "$identity" ] || return 1
  now="$(process_identity "$pid")" && [ "$now" = "$identity" ] && echo "$pid"
}

# Seconds a server may take to show it is ready before its start counts as
# failed. A bound for a hung start only, by the clock: a loaded machine
# stretches every check, and a count of checks ran out while healthy
# servers were still starting.
# shellcheck disable=SC2034  # read by the scripts that source this one
start_patience=120

# Stops the process that the pid file $1 recorded (SIGTERM, up to 5 s, then
# SIGKILL if it still runs) and removes the file. Whatever else holds that id
# now is left alone. The 5 s are the clock's: on a loaded machine each check
# takes longer, and fifty of them took most of a minute.
stop_pid_file() {
  local pid="" end
  if [ -f "$1" ] && [ "$(wc -l <"$1")" -lt 2 ]; then
    read -r pid <"$1" || true
    [ -n "$pid" ] && process_identity "$pid" >/dev/null &&
      echo "left process $pid alone: $1 does not say which process it was" >&2
  elif pid="$(pid_of "$1")"; then
    kill "$pid" 2>/dev/null || true
    end=$((${EPOCHREALTIME/[.,]/} + 5000000))
    while pid_of "$1" >/dev/null && [ "${EPOCHREALTIME/[.,]/}" -lt "$end" ]; do
      sleep 0.1
    done
    if pid_of "$1" >/dev/null; then
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$1"
}
