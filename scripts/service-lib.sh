# Shell helpers of the local service's scripts (sourced, not run).

# Prints the id of the live process whose id the file $1 holds; fails when
# there is none.
pid_of() {
  local file="$1" pid
  [ -f "$file" ] || return 1
  pid="$(cat "$file")"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

# Stops the process of the pid file $1 (SIGTERM, up to 5 s, then SIGKILL) and
# removes the file.
stop_pid_file() {
  local pid
  if pid="$(pid_of "$1")"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$1"
}
