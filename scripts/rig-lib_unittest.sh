#!/usr/bin/env bash
# The window helpers of scripts/rig-lib.sh, which every step of the road
# (scripts/run-app.sh) finds its windows with, on a private X server whose
# windows come and go while they search: a search cut short by a window
# that went is not taken for "no window", and not for a failed step; a
# step that fails in the end shows what xdotool said. And the rig's stop,
# which must end even when one of its programs misses SIGTERM; and what a
# build says while a person waits for it.
#   bash scripts/rig-lib_unittest.sh [RIG-LIB]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lib="${1:-$here/rig-lib.sh}"
for program in Xvfb xdotool python3 unshare ninja; do
  command -v "$program" >/dev/null || { echo "SKIP: $program is not installed"; exit 0; }
done
work="$(mktemp -d /tmp/rk_riglib_test.XXXXXX)"
started=()
cleanup() {
  local p
  for p in "${started[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${started[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=scripts/rig-lib.sh
. "$lib"
run="$work"
failures=0
row=""
fail() {
  echo "FAIL [$row]: $*"
  failures=$((failures + 1))
}

# A private X server (never reset: the test's clients come and go).
private_x Xvfb -displayfd 7 -screen 0 640x480x24 -nolisten tcp -nolisten unix -noreset \
  7>"$work/display" 2>"$work/xvfb.log" &
started+=($!)
wait_line "$work/display" '^[0-9]+$' 60 >/dev/null ||
  { cat "$work/xvfb.log"; echo "FAIL: Xvfb did not start"; exit 1; }
display=":$(head -1 "$work/display")"
on_display() { env DISPLAY="$display" "$@"; }

# windows.py churn|show NAME: "churn" makes windows (each with children)
# come and go in bursts, the first 0.4 s of every 2 s (a walk that takes
# longer than the rest cannot finish; one that does finds the windows that
# stay), until killed; "show" shows a window named NAME, prints its id and
# keeps it until killed.
cat >"$work/windows.py" <<'PY'
import ctypes, ctypes.util, sys, time
x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XCreateSimpleWindow.restype = ctypes.c_ulong
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                  ctypes.c_ulong]
x.XStoreName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
display = x.XOpenDisplay(None)
if not display:
    sys.exit("no display")
root = x.XDefaultRootWindow(display)


def window(name, parent=root):
    w = x.XCreateSimpleWindow(display, parent, 0, 0, 60, 40, 0, 0, 0)
    if name:
        x.XStoreName(display, w, name.encode())
    x.XMapWindow(display, w)
    return w


if sys.argv[1] == "show":
    w = window(sys.argv[2])
    x.XSync(display, 0)
    print(hex(w), flush=True)
    while True:
        time.sleep(60)
live, made = [], 0
while True:
    if time.time() % 2.0 < 0.4:
        w = window("passing %d" % made)
        for _ in range(3):
            window("", w)
        live.append(w)
        made += 1
        if len(live) > 15:
            x.XDestroyWindow(display, live.pop(0))
        # Each window waits for the server, which must not fall behind.
        x.XSync(display, 0)
    else:
        time.sleep(0.02)
PY
for _ in 1 2; do
  on_display python3 "$work/windows.py" churn 2>>"$work/churn.log" &
  started+=($!)
done
# Windows come and go once the first of them shows.
rig_patience=60
x_window on_display --name '^passing ' >/dev/null ||
  { cat "$work/churn.log"; x_errors; echo "FAIL: no window came"; exit 1; }

# --- a window that shows while others come and go ---------------------------
row="the window waited for"
(sleep 4; exec env DISPLAY="$display" python3 "$work/windows.py" show "road target") \
  >"$work/target" 2>&1 &
target_pid=$!
started+=($target_pid)
found="$(x_window on_display --name '^road target$')" || fail "not found: $(x_errors)"
wait_line "$work/target" '^0x' 60 >/dev/null || fail "the window did not show: $(cat "$work/target")"
[ "$((found))" = "$(($(head -1 "$work/target")))" ] ||
  fail "found $found, the window is $(head -1 "$work/target")"

row="a window that stays is never gone"
for _ in $(seq 8); do
  ! x_gone on_display --name '^road target$' || { fail "taken for gone"; break; }
  [ -n "$(x_search on_display --name '^road target$')" ] || { fail "not listed"; break; }
done

row="a window that never came is gone"
x_gone on_display --name '^no such window$' || fail "not gone: $(x_errors)"

row="the window focused"
focused="$(x_focus on_display --name '^road target$')" || fail "no focus: $(x_errors)"
[ "$((focused))" = "$((found))" ] || fail "focused $focused, not $found"

# --- what xdotool says, when a step fails in the end -------------------------
row="a step that fails shows xdotool's error"
rm -f "$run/xdotool.err"
# As xdotool does when a window it asks about has gone.
broken_x() {
  echo "X Error of failed request:  BadWindow (invalid Window parameter)" >&2
  return 1
}
rig_patience=2
began=$SECONDS
if x_window broken_x --name anything >/dev/null; then
  fail "a search that never finished found a window"
fi
[ $((SECONDS - began)) -le 10 ] || fail "gave up after $((SECONDS - began)) s, not about 2 s"
x_errors | grep -q 'BadWindow' || fail "the error is not shown: $(x_errors)"

# A walk cut short found nothing because it did not finish: a step that
# waits for a window to go would go on while the window is still there.
# Each runner fails every walk: with an X error, as a real xdotool that
# cannot reach its display, and stopped by timeout without a word.
no_display_x() { env -u DISPLAY "$@"; }
stopped_x() { return 124; }
rig_patience=2
for runner in broken_x no_display_x stopped_x; do
  row="no walk finished ($runner): not gone"
  rm -f "$run/xdotool.err"
  began=$SECONDS
  if x_gone "$runner" --name '^no such window$'; then fail "taken for gone"; fi
  [ $((SECONDS - began)) -le 10 ] || fail "gave up after $((SECONDS - began)) s, not about 2 s"
  [ -s "$run/xdotool.err" ] || fail "no failed walk was recorded"
done

row="a walk cut short, then one that finds nothing: gone"
rm -f "$work/cut-once"
cut_once_x() {
  [ ! -e "$work/cut-once" ] || return 1
  : >"$work/cut-once"
  broken_x
}
rig_patience=60
x_gone cut_once_x --name '^no such window$' || fail "not gone: $(x_errors)"
[ -e "$work/cut-once" ] || fail "the walk was never cut short"

row="no match is an answer, not an error"
quiet_x() { return 1; }
rig_patience=60
began=$SECONDS
found="$(x_search quiet_x --name anything)" || fail "failed"
[ -z "$found" ] || fail "found $found"
# Answered at once, not tried again until the bound.
[ $((SECONDS - began)) -le 20 ] || fail "took $((SECONDS - began)) s"

row="the last rig to leave removes the hosts' folder a rig made, and only that"
# Rigs run side by side (the suite runs its roads at once) and share the
# folder; whichever made it may leave first.
rig_netns_dir="$work/etc/netns"
mkdir "$work/etc"
netns_has() {
  # shellcheck disable=SC2012  # names to read
  [ "$(ls -A "$rig_netns_dir" 2>/dev/null | tr '\n' ' ')" = "$1" ] ||
    fail "$2: the folder holds \"$(ls -A "$rig_netns_dir" 2>&1 | tr '\n' ' ')\", not \"$1\""
}
prefix=rkA; rig_netns_join c1 && rig_netns_join c2 || fail "A could not join"
prefix=rkB; rig_netns_join c1 || fail "B could not join"
netns_has "rkA-c1 rkA-c2 rkB-c1 " "both rigs up"
prefix=rkA; rig_netns_leave
netns_has "rkB-c1 " "the rig that made it left first"
prefix=rkB; rig_netns_leave
[ ! -e "$rig_netns_dir" ] || fail "the folder stayed after the last rig left"
prefix=rkC; rig_netns_join c1 || fail "C could not join after the others left"
rig_netns_leave
[ ! -e "$rig_netns_dir" ] || fail "the folder stayed after a rig made it again and left"
# One that was there before any rig stays, with what else it holds.
mkdir -m 755 "$rig_netns_dir"
: >"$rig_netns_dir/resolv.conf.kept"
prefix=rkA; rig_netns_join c1 || fail "A could not join a folder that was there"
prefix=rkB; rig_netns_join c1 || fail "B could not join a folder that was there"
rig_netns_leave
prefix=rkA; rig_netns_leave
netns_has "resolv.conf.kept " "a folder that was there before"
rm -rf "$work/etc"
unset prefix

row="the rig stops a program that misses its SIGTERM"
# An xterm that gets SIGTERM while it is already exiting because its X
# server went deadlocks with that signal blocked; a program that ignores
# SIGTERM stands in for it. The stop must not wait for it for ever.
mkdir "$work/stop-run"
# shellcheck disable=SC2016  # expanded by the inner shell
timeout 120 bash -c '
  cd "$2/.." && . "$1" || exit 1
  run=$3 prefix="rk$$_t" rig_stop_patience=1
  (trap "" TERM; exec sleep 600) &
  rig_pids+=($!)
  echo "$!" >"$run/../stubborn"
  for _ in $(seq 600); do
    [ "$(cat "/proc/$!/comm" 2>/dev/null)" = sleep ] && break
    sleep 0.1
  done
  rig_stop_all
' stop "$lib" "$here" "$work/stop-run" >"$work/stop.log" 2>&1
status=$?
stubborn="$(cat "$work/stubborn" 2>/dev/null)"
[ "$status" = 0 ] || fail "the stop ended with status $status: $(cat "$work/stop.log")"
grep -q "^rig: sleep (pid $stubborn) still ran 1 s after SIGTERM; killed it\$" \
  "$work/stop.log" || fail "the stop did not say what it killed: $(cat "$work/stop.log")"
if [ -z "$stubborn" ]; then
  fail "the program did not start"
elif [ -e "/proc/$stubborn" ]; then
  fail "the program still runs"
  kill -9 "$stubborn"
fi

row="the stop ends what it started and removes its folder while its programs end at any moment"
# Under the options run-app.sh runs with, where a slip (an unset variable
# read when a program went between two looks at it) ends the shell in the
# middle of its EXIT trap, silently and with the run's status, leaving the
# rig's programs and folder behind. Programs that end on their own over
# the stop's first seconds, whatever it sends them, meet every such moment;
# one round showed such a slip more often than not, five nearly always.
for round in 1 2 3 4 5; do
  mkdir "$work/ending-run"
  # shellcheck disable=SC2016  # expanded by the inner shell
  timeout 120 bash -c '
    set -euo pipefail
    cd "$2/.." && . "$1"
    run=$3 prefix="rk$$_t" rig_stop_patience=8
    trap rig_stop_all EXIT
    for _ in $(seq 600); do
      (trap "" TERM; exec sleep "$((RANDOM % 4)).$((RANDOM % 10))") &
      rig_pids+=($!)
      echo "$!" >>"$run/../ending"
    done
  ' stop "$lib" "$here" "$work/ending-run" >"$work/stop.log" 2>&1
  status=$?
  [ "$status" = 0 ] || fail "round $round: the stop ended with status $status"
  [ ! -s "$work/stop.log" ] || fail "round $round: the stop said: $(head -5 "$work/stop.log")"
  [ ! -e "$work/ending-run" ] || fail "round $round: the run's folder was left"
  while read -r p; do
    [ ! -e "/proc/$p" ] || [ "$(cat "/proc/$p/comm" 2>/dev/null)" != sleep ] ||
      { fail "round $round: program $p still runs"; kill -9 "$p"; }
  done <"$work/ending"
  rm -rf "$work/ending-run" "$work/ending"
  [ "$failures" = 0 ] || break
done

# --- what a person sees of the build ----------------------------------------
# The build's output is the command's: never the test's own input.
row="a build with nothing to do says nothing"
said="$(build_progress printf '%s\n' "[0/2] Re-checking globbed directories..." \
  "ninja: no work to do." </dev/null 2>&1)" || fail "it failed"
[ -z "$said" ] || fail "it said: $said"

row="a long build says that it builds, how far it is while a step is long, and when it is built"
# The fake build's second step ends only once a line said how far the
# build is (bounded: a filter that says nothing must not hang the test).
build_progress_every=1
long_build() {
  local end=$((SECONDS + 120))
  echo "[1/3] Building CXX object a.o"
  for _ in $(seq 1200); do
    ! grep -q 'building: 1 of 3 steps done' "$work/progress" 2>/dev/null || break
    [ "$SECONDS" -lt "$end" ] || break
    sleep 0.1
  done
  echo "[2/3] Building CXX object b.o"
  echo "[3/3] Linking CXX executable c"
}
build_progress long_build </dev/null >"$work/progress"
[ "$(head -1 "$work/progress")" = "rig: building what it needs: 3 steps (the first time takes a while)" ] ||
  fail "it began: $(head -1 "$work/progress")"
grep -q '^rig: building: 1 of 3 steps done ([0-9]* s)$' "$work/progress" ||
  fail "no line said how far it was: $(cat "$work/progress")"
grep -q '^rig: built what it needs (3 steps, [0-9]* s)$' "$work/progress" ||
  fail "it did not say it was built: $(cat "$work/progress")"
! grep -q 'Building CXX' "$work/progress" || fail "it showed the steps one by one"
build_progress_every=60

# The build tool itself, on a chain of three steps of which the given one
# fails (0: none) as a compiler or a linker does: it prints a step's [n/m]
# line when the step ends, failed or not, then the step's errors.
# ninja_chain FOLDER FAILING-STEP: runs the build in FOLDER, made afresh.
ninja_chain() {
  local step command last=""
  rm -rf "$1" && mkdir "$1" && cd "$1" || return 1
  {
    # shellcheck disable=SC2016  # the build tool's variable
    printf 'rule step\n  command = $command\n'
    for step in 1 2 3; do
      command="touch s$step"
      [ "$step" != "$2" ] || command="echo 's$step.o: undefined reference to nowhere' >&2; exit 1"
      printf 'build s%s: step%s\n  command = %s\n' "$step" "${last:+ s$last}" "$command"
      last=$step
    done
  } >build.ninja
  exec env -u NINJA_STATUS ninja
}
for failing in 3 2 0; do
  case "$failing" in
    0) row="a build that succeeds says it is built" ;;
    3) row="a build whose last step fails says so, not that it is built" ;;
    *) row="a build whose step $failing of 3 fails says so" ;;
  esac
  status=0
  build_progress ninja_chain "$work/ninja" "$failing" </dev/null >"$work/said" 2>&1 || status=$?
  said="$(cat "$work/said")"
  if [ "$failing" = 0 ]; then
    [ "$status" = 0 ] || fail "status $status: $said"
    grep -qx 'rig: built what it needs (3 steps, [0-9]* s)' <<<"$said" ||
      fail "it did not say it was built: $said"
    ! grep -q 'fail' <<<"$said" || fail "it spoke of a failure: $said"
    continue
  fi
  [ "$status" != 0 ] || fail "status 0: $said"
  for line in "FAILED: s$failing" "s$failing.o: undefined reference to nowhere" \
    "ninja: build stopped: subcommand failed."; do
    grep -qF "$line" <<<"$said" || fail "\"$line\" was not shown: $said"
  done
  grep -qx 'rig: the build failed (status [1-9][0-9]*, after [0-9]* s)' <<<"$said" ||
    fail "it did not say the build failed: $said"
  ! grep -q 'built what' <<<"$said" || fail "it said it was built: $said"
done

if [ "$failures" = 0 ]; then
  echo "rig-lib window helpers: all rows passed"
  exit 0
fi
echo "$failures failures"
exit 1
