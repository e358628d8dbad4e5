# Shell helpers of the scripts that run clients across the network rig
# (sourced, not run): the rig itself, the local service on its server host,
# a far computer's desktop (Xvnc) and the command-line host (tools/rkhost)
# on a client host. The caller sets `run` (a private folder), `prefix` (the
# rig's name) and `bin` (the build folder), keeps the `rig_pids` array, and
# calls rig_stop_all from its EXIT trap.

rig_pids=()
# shellcheck source=scripts/service-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/service-lib.sh"

# How long a step may take before the run counts as broken, in seconds.
# Every wait below is for the event the step shows (a line, a window, a
# file); this only bounds a run in which that event never comes, so it is
# generous enough for a machine loaded several times over, where one look
# at a window (a picture taken and read) alone takes most of a minute.
rig_patience=300

# Runs the command until it succeeds, at most `seconds` (counted on the
# shell's own clock, not in tries, so a loaded machine does not shorten
# it); fails when it never did. The command's output is the caller's.
# A wait of more than half a minute says on the standard error what it
# waits for (rig_waiting_for, set by the caller for the call, or else the
# command), and again each minute after: the bound is generous, and a
# person watching a run that waits should not have to guess why.
wait_until() {
  local seconds="$1" end=$((SECONDS + $1)) start=$SECONDS said=0
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    still_waiting "$start" "$*"
    sleep 0.1
  done
}

# still_waiting START WHAT: in a wait that began at START (on $SECONDS),
# says what it waits for (rig_waiting_for, or else WHAT) once it has taken
# half a minute, and each minute after; the caller keeps a local `said`
# (0 at the start).
still_waiting() {
  local waited=$((SECONDS - $1))
  [ "$waited" -ge $((30 + said * 60)) ] || return 0
  echo "${rig_name:-rig}: still waiting for ${rig_waiting_for:-$2} ($waited s)" >&2
  said=$((said + 1))
}

# The count-th line (default the first) of file matching the extended
# pattern, waited for at most `seconds` (default rig_patience); fails when
# none came.
wait_line() {
  local file="$1" pattern="$2" seconds="${3:-$rig_patience}" count="${4:-1}"
  rig_waiting_for="${rig_waiting_for:-a line matching /$pattern/ in ${file##*/}}" \
    wait_until "$seconds" matching_line "$file" "$pattern" "$count"
}

# The count-th line of file matching the pattern, if there is one yet.
matching_line() {
  local line
  line="$(grep -E "$2" "$1" 2>/dev/null | sed -n "${3}p")"
  [ -n "$line" ] && echo "$line"
}

# Seconds between the lines that build_progress says while a build goes on.
build_progress_every=60

# build_progress COMMAND...: runs a build (cmake --build, whose build tool
# writes through a pipe here, not to a terminal) and says what a person
# waiting for it needs to see: once there is something to build, that it
# builds and how many steps the build tool counts; then a line a minute with
# how many of them are done; the build tool's other lines (a compiler's
# errors) as they come; and at the end whether it was built. A first build
# takes many minutes, and a run that says nothing meanwhile looks hung; a
# build with nothing to do says nothing. Returns the build's status.
# The build tool prints a step's [n/m] line when the step ends, failed or
# not, so a build whose last step failed has counted all its steps: only
# its status tells whether it was built.
build_progress() {
  local line partial="" status finished=0 all="" next=0 began=$SECONDS out pid result=0
  exec {out}< <("$@")
  pid=$!
  while :; do
    status=0
    IFS= read -r -t "$build_progress_every" line <&"$out" || status=$?
    line="$partial$line" partial=""
    if [ "$status" -gt 128 ]; then
      # Nothing for a while, or the start of a line that is still coming.
      partial="$line" line=""
    elif [ "$status" != 0 ] && [ -z "$line" ]; then
      break
    fi
    if [[ "$line" =~ ^\[0/[0-9]+\]\  ]]; then
      # The build tool's own look at the sources' folders, before any
      # step; a build with nothing to do makes it too.
      :
    elif [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\]\  ]]; then
      [ -n "$all" ] || {
        echo "${rig_name:-rig}: building what it needs: ${BASH_REMATCH[2]} steps (the first time takes a while)"
        next=$((SECONDS + build_progress_every))
      }
      finished="${BASH_REMATCH[1]}" all="${BASH_REMATCH[2]}"
    elif [ -n "$line" ] && [ "$line" != "ninja: no work to do." ]; then
      echo "$line"
    fi
    if [ -n "$all" ] && [ "$SECONDS" -ge "$next" ]; then
      echo "${rig_name:-rig}: building: $finished of $all steps done ($((SECONDS - began)) s)"
      next=$((SECONDS + build_progress_every))
    fi
    [ "$status" = 0 ] || [ "$status" -gt 128 ] || break
  done
  exec {out}<&-
  wait "$pid" || result=$?
  if [ "$result" != 0 ]; then
    echo "${rig_name:-rig}: the build failed (status $result, after $((SECONDS - began)) s)" >&2
    return "$result"
  fi
  [ -z "$all" ] ||
    echo "${rig_name:-rig}: built what it needs ($all steps, $((SECONDS - began)) s)"
}

# Windows of an X display, found and driven with xdotool. RUNNER is a
# command (or function) that runs its arguments as a client of the display,
# such as "env DISPLAY=:5". xdotool walks the window tree one request at a
# time and exits at the first X error, and a window that goes during the
# walk (a menu closing, a dialog replaced) causes one: a walk that ends so
# is "not yet" and made again. What xdotool wrote to its standard error is
# added to $run/xdotool.err, which x_errors shows when a step fails.

# x_search RUNNER SEARCH-ARGUMENTS...: the ids of the windows that match now
# (xdotool search, without --sync), one a line; none matching is an empty
# answer, not a failure. Fails only when no walk finished within
# rig_patience seconds.
x_search() {
  local runner="$1" end=$((SECONDS + rig_patience)) found status error
  shift
  error="$run/xdotool.$BASHPID"
  while :; do
    status=0
    found="$($runner timeout "$rig_patience" xdotool search "$@" 2>"$error")" || status=$?
    # No match: status 1 and nothing said (but the shell's own trace, when
    # the caller runs with -x).
    if [ "$status" = 0 ] || { [ "$status" = 1 ] && ! grep -qv '^+' "$error"; }; then
      rm -f "$error"
      [ -z "$found" ] || echo "$found"
      return 0
    fi
    { echo "xdotool search $* (status $status):"; cat "$error"; } >>"$run/xdotool.err"
    rm -f "$error"
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# x_window RUNNER SEARCH-ARGUMENTS...: the first window that matches,
# waited for at most rig_patience seconds.
x_window() {
  local runner="$1" start=$SECONDS found said=0
  shift
  while :; do
    found="$(x_search "$runner" "$@")" || return 1
    if [ -n "$found" ]; then
      echo "$found" | head -1
      return 0
    fi
    [ "$SECONDS" -lt $((start + rig_patience)) ] || return 1
    still_waiting "$start" "a window: $*"
    sleep 0.2
  done
}

# x_gone RUNNER SEARCH-ARGUMENTS...: whether no window matches, by a walk
# that finished (one cut short by an X error says nothing).
x_gone() {
  local found
  found="$(x_search "$@")" && [ -z "$found" ]
}

# x_do RUNNER XDOTOOL-ARGUMENTS...: one xdotool command that names its
# windows by id, bounded by x_step seconds (default rig_patience); its
# errors are kept as x_search keeps them.
x_do() {
  local runner="$1" error status=0
  shift
  error="$run/xdotool.$BASHPID"
  $runner timeout "${x_step:-$rig_patience}" xdotool "$@" >/dev/null 2>"$error" || status=$?
  [ "$status" = 0 ] || { echo "xdotool $* (status $status):"; cat "$error"; } >>"$run/xdotool.err"
  rm -f "$error"
  return "$status"
}

# x_focus RUNNER SEARCH-ARGUMENTS...: raises the first window that matches
# and gives it the keyboard, trying again until it takes (a window can
# carry its name before it shows, and then cannot take the keyboard), for
# at most rig_patience seconds; prints the window's id.
x_focus() {
  local runner="$1" start=$SECONDS id said=0
  shift
  while :; do
    id="$(x_window "$runner" "$@")" || return 1
    # Each try bounded on its own: --sync waits for as long as the focus
    # does not come.
    if x_do "$runner" windowraise "$id" &&
       x_step=20 x_do "$runner" windowfocus --sync "$id"; then
      echo "$id"
      return 0
    fi
    [ "$SECONDS" -lt $((start + rig_patience)) ] || return 1
    still_waiting "$start" "the keyboard for the window: $*"
    sleep 0.2
  done
}

# x_errors: the last lines xdotool wrote to its standard error, for the
# message of a step that failed.
x_errors() {
  [ -s "$run/xdotool.err" ] || return 0
  echo "xdotool's last errors:"
  tail -12 "$run/xdotool.err"
}

# rig_up [netrig options]: builds the hosts and holds them until the
# script's descriptor 3 closes; sets srv_ip.
rig_up() {
  mkfifo "$run/rig.in"
  bash scripts/netrig.sh hold "$prefix" "$@" <"$run/rig.in" >"$run/rig.log" 2>&1 &
  rig_pids+=($!)
  exec 3>"$run/rig.in"
  wait_line "$run/rig.log" '^ready' >/dev/null ||
    { cat "$run/rig.log" >&2; echo "rig: the hosts did not come up" >&2; return 1; }
  srv_ip="$(awk '$2 == "srv" {print $4}' "$run/rig.log")"
}

# rig_service ACCOUNTS: the local service on the server host with STUN (on
# port 53, where the client library looks for it) and the relay; with
# RK_SERVICE_REG_DECODER set, the registration endpoint too. Sources its
# variables (RK_SERVICE_DOMAIN, RK_SERVICE_PORT, RK_SERVICE_REG_PORT...).
rig_service() {
  ip netns exec "$prefix-srv" env RK_BINARY_DIR="$bin" RK_SERVICE_IP="$srv_ip" \
    RK_SERVICE_STUN_HOST="$srv_ip" RK_SERVICE_STUN_PORT=53 RK_SERVICE_PORT=0 RK_SERVICE_ACCOUNTS="$1" \
    bash scripts/local-service.sh start --dir "$run/service" --with-stun --with-relay \
    >"$run/service.env" || return 1
  # shellcheck disable=SC1091
  . "$run/service.env"
}

# private_x COMMAND...: runs COMMAND (an X server, perhaps after
# "ip netns exec HOST") in a mount namespace of its own with /var/lib/xkb and
# /tmp/.X11-unix empty and its own. X servers in different network
# namespaces can pick the same display number (free is decided by the
# abstract socket, which is per namespace), and the keymap each compiles at
# start and at reset is /var/lib/xkb/server-N.xkm, named by that number
# alone: two compiling at once remove each other's, and one dies ("Failed to
# activate virtual core keyboard"). Its clients must run in its network
# namespace, reaching it by the abstract socket. Without root, as root of a
# user namespace of its own, which may mount. Run it in the background
# (private_x ... &): it takes that subshell's place, so $! is the server's
# pid and rig_stop_all's kill reaches it.
private_x() {
  local user=()
  [ "$(id -u)" = 0 ] || user=(--map-root-user)
  # /tmp/.X11-unix is covered only where it is: the servers here listen on
  # no socket in it, and one made for the mount would be left on the
  # machine.
  exec unshare --mount --propagation private "${user[@]}" sh -c \
    'mount -t tmpfs -o mode=0755 rkxkb /var/lib/xkb &&
     { [ ! -d /tmp/.X11-unix ] || mount -t tmpfs -o mode=1777 rkx11 /tmp/.X11-unix; } &&
     exec "$@"' sh "$@"
}

# rig_xvnc HOST GEOMETRY: Xvnc on the host's loopback at the client's
# default VNC port (1230), with the password its viewers present, on a
# display number it finds free itself; sets far_display. Its X clients run
# on the host: it listens only on the host's own (abstract) socket, not on
# one in /tmp that every host shares, where an X server of another host with
# the same number would be taken over.
rig_xvnc() {
  x11vnc -storepasswd 530862 "$run/vncpasswd" >/dev/null 2>&1 ||
    { echo "rig: x11vnc could not store the VNC password" >&2; return 1; }
  private_x ip netns exec "$prefix-$1" Xvnc -displayfd 6 -geometry "$2" -depth 24 -rfbport 1230 \
    -localhost -interface 127.0.0.1 -SecurityTypes VncAuth -PasswordFile "$run/vncpasswd" \
    -nolisten tcp -nolisten unix -AlwaysShared -noreset 6>"$run/display" >"$run/xvnc.log" 2>&1 &
  rig_pids+=($!)
  wait_line "$run/display" '^[0-9]+$' >/dev/null ||
    { cat "$run/xvnc.log" >&2; echo "rig: Xvnc did not start" >&2; return 1; }
  far_display=":$(head -1 "$run/display")"
}

# rig_host NAME USER PASSWORD HOST [PROGRAM]: tools/rkhost (or the named
# program of tools/, such as rkhost_static) signed in on a client host,
# reading commands from $run/NAME.in (held open on the returned descriptor
# variable NAME_fd) and writing $run/NAME.log; waits for the open state.
rig_host() {
  local name="$1" fd
  mkfifo "$run/$name.in"
  ip netns exec "$prefix-$4" env RK_CORE_STUN_HOST="$srv_ip" RK_CORE_RELAY_HOST="$srv_ip" \
    "$bin/tools/${5:-rkhost}" "$2" "$RK_SERVICE_DOMAIN" rk_m "$3" "$srv_ip" "$RK_SERVICE_PORT" \
    <"$run/$name.in" >"$run/$name.log" 2>&1 &
  rig_pids+=($!)
  exec {fd}>"$run/$name.in"
  printf -v "${name}_fd" '%s' "$fd"
  wait_line "$run/$name.log" '^state ENGINE_STATE_(OPEN|CLOSED)\(' | grep -q OPEN ||
    { echo "rig: $name did not sign in" >&2; return 1; }
}

# The folder that `ip netns exec` takes a host's own files for /etc from.
rig_netns_dir=/etc/netns

# rig_netns_join HOST: makes the host's folder in rig_netns_dir, and
# rig_netns_dir itself when there is none. One a rig makes carries the
# sticky bit, which nothing else gives it there: the last rig to leave
# removes it (rig_netns_leave), whichever rig made it, and one that was
# there before any rig is left alone. Another rig can remove it, empty,
# between the two steps; it is then made again.
rig_netns_join() {
  local _
  for _ in 1 2 3; do
    mkdir -m 1755 "$rig_netns_dir" 2>/dev/null || true
    mkdir "$rig_netns_dir/$prefix-$1" 2>/dev/null && return 0
  done
  echo "rig: could not make $rig_netns_dir/$prefix-$1" >&2
  return 1
}

# rig_netns_leave: removes this rig's hosts' folders from rig_netns_dir,
# and rig_netns_dir too when a rig made it and no other rig's host is in it.
rig_netns_leave() {
  rm -rf "$rig_netns_dir/$prefix-"*
  [ ! -k "$rig_netns_dir" ] || rmdir "$rig_netns_dir" 2>/dev/null || true
}

# rig_dns_watch HOST: every name lookup that a program started afterwards on
# the host makes (through the system resolver) goes to a watcher on the
# host's own loopback, which refuses it and writes the name to
# $run/dns-HOST.log: a client that sets every service address itself never
# asks. (`ip netns exec` puts /etc/netns/NAMESPACE/resolv.conf in place of
# /etc/resolv.conf.)
rig_dns_watch() {
  rig_netns_join "$1" || return 1
  echo "nameserver 127.0.0.1" >"$rig_netns_dir/$prefix-$1/resolv.conf"
  : >"$run/dns-$1.log"
  ip netns exec "$prefix-$1" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
with open(sys.argv[1], "a") as log:
    while True:
        query, peer = s.recvfrom(512)
        labels, i = [], 12
        while i < len(query) and query[i] != 0:
            labels.append(query[i + 1:i + 1 + query[i]].decode("ascii", "replace"))
            i += 1 + query[i]
        log.write(".".join(labels) + "\n")
        log.flush()
        if len(query) >= 12:  # REFUSED, at once, so nothing waits for it
            s.sendto(query[:2] + bytes([0x81, 0x05]) + query[4:6] + b"\0" * 6 + query[12:], peer)
' "$run/dns-$1.log" 2>>"$run/dns-$1.log" &
  rig_pids+=($!)
  wait_until "$rig_patience" listening_udp "$1" 53 && return 0
  echo "rig: the name-lookup watcher on $1 did not start" >&2
  return 1
}

# listening_udp HOST PORT: whether something on the host listens there.
listening_udp() {
  ip netns exec "$prefix-$1" ss -Hlun "sport = $2" | grep -q .
}

# Sets rig_running to the processes of rig_pids that still run as this
# shell's children (one that ended but was not yet reaped does not, nor
# another process that took the id of one already reaped); fails when there
# are some.
rig_all_ended() {
  local p proc_fields
  rig_running=()
  for p in "${rig_pids[@]}"; do
    if process_fields "$p" && [ "${proc_fields[1]}" = "$BASHPID" ]; then
      rig_running+=("$p")
    fi
  done
  [ "${#rig_running[@]}" = 0 ]
}

# Seconds the programs get to end after SIGTERM before they get SIGKILL.
# A program can miss its SIGTERM for good: an xterm that gets it while it
# is already exiting because its X server went waits on itself for ever.
rig_stop_patience=10

# Stops everything the helpers above started; for the caller's EXIT trap.
# The run's folder goes too, unless rig_keep is set (a failed run's logs).
rig_stop_all() {
  set +e
  # Only the programs that still run: the id of one that ended may be
  # another's by now.
  rig_all_ended || kill "${rig_running[@]}" 2>/dev/null
  rig_netns_leave
  ip netns exec "$prefix-srv" bash scripts/local-service.sh stop --dir "$run/service" \
    >/dev/null 2>&1
  exec 3>&-
  if ! rig_waiting_for="the rig's programs to end" wait_until "$rig_stop_patience" rig_all_ended; then
    local p
    for p in "${rig_running[@]}"; do
      echo "${rig_name:-rig}: $(cat "/proc/$p/comm" 2>/dev/null) (pid $p) still ran" \
        "$rig_stop_patience s after SIGTERM; killed it" >&2
    done
    kill -9 "${rig_running[@]}" 2>/dev/null
  fi
  wait 2>/dev/null
  bash scripts/netrig.sh down "$prefix" >/dev/null 2>&1
  [ -n "${rig_keep:-}" ] || rm -rf "$run"
}
