#!/usr/bin/env bash
# The desktop application on a far computer's desktop, as a person uses it.
# Builds what it needs, then brings up the network rig: the server host runs
# the local service (XMPP, STUN, relay, account registration); client host
# c2 is the "remote computer" (a VNC server showing a desktop with a window
# manager, a terminal and a clock, and the command-line host signed in with a
# number and an authorisation code); client host c1 runs the application,
# whose first start registers a new account and signs in.
#
# With a display (DISPLAY set and reachable) the application opens there:
# type the printed number into its main window and the printed code into the
# connect window. Everything stops when the application quits or the script
# is interrupted. Without a display (or with --headless) the script drives
# the application itself on a private X server (Xvfb): it connects, presses a
# key and clicks in the remote desktop, checks that both reached the far
# computer, chats, downloads and uploads a file through the file-manager
# window (printing the far listing), saves screenshots and prints their paths.
#
#   scripts/run-app.sh [--c1 open|cone|sym] [--c2 open|cone|sym]
#                      [--loss PERCENT] [--delay MS] [--headless] [--shots DIR]
#
# RK_JOBS=N: parallel build jobs (default: all cores). A failed run keeps
# its folder of logs and names it last; a road that passed says so last.
# RK_RUN_APP_KEEP and RK_RUN_APP_DEBUG (README.md) keep and show more.
# Needs root (network namespaces). Nothing is looked up outside the rig:
# every service address the application and the library use is set here.
set -euo pipefail
# A relative --shots folder is the caller's, named from where the command
# was run, not from the project's folder that the script works in.
called_from="$PWD"
cd "$(dirname "$0")/.."
c1=open c2=open loss="" delay="" headless=0 shots=""
while [ $# -gt 0 ]; do
  case "$1" in
    --c1|--c2|--loss|--delay|--shots)
      [ $# -ge 2 ] || { echo "run-app: $1 needs a value" >&2; exit 2; }
      declare "${1#--}=$2"
      shift 2 ;;
    --headless) headless=1; shift ;;
    *) echo "run-app: unknown option $1 (--c1, --c2, --loss, --delay, --headless, --shots)" >&2
       exit 2 ;;
  esac
done
# The project's own folder of pictures unless one was given.
own_shots=0
case "$shots" in
  "") shots="$PWD/build/app-shots" own_shots=1 ;;
  /*) ;;
  *) shots="$called_from/$shots" ;;
esac
[ "$(id -u)" = 0 ] || { echo "run-app: the network rig needs root (sudo bash $0)" >&2; exit 2; }

# shellcheck source=scripts/rig-lib.sh
. scripts/rig-lib.sh
rig_name=run-app
bin="${RK_BUILD_DIR:-$PWD/build/debug}"
if [ "${RK_APP_NO_BUILD:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  export CCACHE_BASEDIR="$PWD"
  cmake --preset debug >/dev/null
  build_progress cmake --build --preset debug -j "${RK_JOBS:-$(nproc)}" \
    --target rokva rkcore rkhost_static rkxdraw rk_relay_server regdecode
fi
for program in "$bin/app/ui/rokva" "$bin/tools/rkhost_static" \
  "$bin/service/registration/regdecode" "$bin/service/relay/rk_relay_server"; do
  [ -x "$program" ] || { echo "run-app: $program is not built" >&2; exit 2; }
done
if [ "$headless" = 0 ] && { [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; }; then
  echo "run-app: no display reachable; driving the application on a private X server"
  headless=1
fi

prefix="rk$$_7"
run="$(mktemp -d /tmp/rk_run_app.XXXXXX)"
chmod 755 "$run"
# A run that fails keeps its folder (the logs, a picture of the screen)
# and says where it is; one that passes leaves nothing. Either way the last
# line says how it ended, so that a person need not look at the status.
road_passed=0
finish() {
  local status=$?
  [ "$status" = 0 ] || rig_keep=1
  rig_stop_all
  if [ "$status" != 0 ]; then
    echo "run-app: failed (status $status); its logs are kept in $run${headless_shots:+, the screenshots of its steps in $headless_shots}" >&2
  elif [ "$road_passed" = 1 ]; then
    echo "run-app: the road passed in $((SECONDS - road_began)) s; its screenshots are in $shots"
  fi
}
trap finish EXIT
# Stopped by a signal (Ctrl-C, a test's bound) counts as failed too.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

road_began=$SECONDS
rig_options=(--c1 "$c1" --c2 "$c2")
[ -n "$loss" ] && rig_options+=(--loss "$loss")
[ -n "$delay" ] && rig_options+=(--delay "$delay")
rig_up "${rig_options[@]}"
echo "rig: c1 $c1, c2 $c2${loss:+, loss $loss%}${delay:+, delay $delay ms}; server host $srv_ip"

far_number=800100200 far_password=far-pass far_code=314159
RK_SERVICE_REG_DECODER="$bin/service/registration/regdecode" \
  rig_service "$far_number:$far_password"
echo "local service: $RK_SERVICE_DOMAIN on $srv_ip:$RK_SERVICE_PORT (STUN, relay," \
  "registration on port $RK_SERVICE_REG_PORT)"

# The far computer's desktop. First a window that reports the keys and
# clicks it gets (the window manager owns the root window's clicks), in the
# lower middle of the screen where the road below clicks, shown before the
# window manager starts; then the window manager, a terminal that says whose
# desktop this is, and a clock.
rig_xvnc c2 1024x768
# far_x COMMAND...: an X client of the far desktop, on the far host.
far_x() { ip netns exec "$prefix-c2" env DISPLAY="$far_display" "$@"; }
far_x xev -geometry 400x200+312+540 \
  -name "input watcher" -event keyboard -event button >"$run/far-input.log" 2>&1 &
rig_pids+=($!)
x_window far_x --onlyvisible --name "input watcher" >/dev/null ||
  { cat "$run/far-input.log" >&2; x_errors >&2
    echo "run-app: the far desktop's input watcher did not show" >&2; exit 1; }
# The window manager's fonts are the X server's built-in one: twm's own
# choices need font packages, and without them it does not start.
printf '%s\n' RandomPlacement 'UsePPosition "on"' NoGrabServer 'TitleFont "fixed"' \
  'ResizeFont "fixed"' 'MenuFont "fixed"' 'IconFont "fixed"' 'IconManagerFont "fixed"' \
  >"$run/twmrc"
for client in "twm -f $run/twmrc" "xclock -geometry 160x160-10+10 -update 1" \
  "xterm -geometry 80x20+20+20 -T far-computer -e sh -c 'echo This is the far computer, number $far_number.; echo; exec sh'"; do
  ip netns exec "$prefix-c2" env DISPLAY="$far_display" HOME="$run" sh -c "exec $client" \
    >>"$run/far-desktop.log" 2>&1 &
  rig_pids+=($!)
done

rig_dns_watch c1
rig_dns_watch c2
# The far computer's folder that its file manager serves: a note at the
# top, a document in a folder below it.
far_files="$run/far-files"
mkdir -p "$far_files/documents"
echo "The far computer's shared folder." >"$far_files/notes.txt"
head -c 1048576 /dev/urandom >"$far_files/documents/far-report.bin"
# The host program with the client object's calls, for the folder.
rig_host far "$far_number" "$far_password" c2 rkhost_static
echo "setcode $far_code" >&"$far_fd"
wait_line "$run/far.log" '^setcode' >/dev/null ||
  { tail -5 "$run/far.log" >&2; echo "run-app: the far computer did not take its code" >&2; exit 1; }
echo "ftproot $far_files" >&"$far_fd"
wait_line "$run/far.log" '^ftproot' >/dev/null ||
  { tail -5 "$run/far.log" >&2; echo "run-app: the far computer did not take its folder" >&2; exit 1; }

# The application on c1, with every deployment value pointing into the rig.
config="$run/app-config"
mkdir -m 700 "$config"
# Its own temporary folder, so that what it leaves there can be seen.
mkdir -m 700 "$run/app-tmp"
# Built with the leak checker, the caches that the libraries under Qt keep to
# the end are not the application's leaks (nor a reason for a failed exit).
app_env=(XDG_CONFIG_HOME="$config" XDG_RUNTIME_DIR="$config" TMPDIR="$run/app-tmp" LC_ALL=C.UTF-8
  LSAN_OPTIONS="suppressions=$PWD/app/ui/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  RK_APP_XMPP_SERVER="$srv_ip:$RK_SERVICE_PORT" RK_APP_XMPP_DOMAIN="$RK_SERVICE_DOMAIN"
  RK_APP_REG_URL="http://$srv_ip:$RK_SERVICE_REG_PORT"
  RK_CORE_STUN_HOST="$srv_ip" RK_CORE_RELAY_HOST="$srv_ip")
if [ "$headless" = 1 ]; then
  # The private X server sits on the application's host and is reached only
  # there: X servers on other hosts of this machine (other rigs' far
  # desktops) pick display numbers free on their own host, and one that picks
  # this number would take over, and on leaving remove, a socket in /tmp
  # that all hosts share; the host's own (abstract) socket is its alone.
  # Never reset: the application and the X tools come and go.
  private_x ip netns exec "$prefix-c1" Xvfb -displayfd 7 -screen 0 1600x1000x24 -nolisten tcp \
    -nolisten unix -noreset 7>"$run/app-display" >"$run/xvfb.log" 2>&1 &
  rig_pids+=($!)
  wait_line "$run/app-display" '^[0-9]+$' >/dev/null ||
    { cat "$run/xvfb.log" >&2; echo "run-app: Xvfb did not start" >&2; exit 1; }
  app_display=":$(head -1 "$run/app-display")"
else
  app_display="$DISPLAY"
fi
listening_before="$(ip netns exec "$prefix-c1" ss -Hltun | sort)"
ip netns exec "$prefix-c1" env "${app_env[@]}" DISPLAY="$app_display" \
  ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} QT_QPA_PLATFORM=xcb \
  "$bin/app/ui/rokva" >"$run/app.log" 2>&1 &
app_pid=$!
rig_pids+=($app_pid)
wait_line "$run/app.log" 'OnXmppStateCallback >> 3 ' >/dev/null ||
  { tail -20 "$run/app.log" >&2; echo "run-app: the application did not sign in" >&2; exit 1; }

echo "the application is signed in (its first start registered a new account)"

# Every service address is set here, so no client may have asked a name
# server anything.
no_lookups() {
  local host
  for host in c1 c2; do
    if [ -s "$run/dns-$host.log" ]; then
      echo "run-app: names were looked up on $host:" >&2
      sort -u "$run/dns-$host.log" >&2
      exit 1
    fi
  done
  echo "no client looked up a name outside the rig"
}

if [ "$headless" = 0 ]; then
  cat <<EOF

The remote computer is on host c2:
    number              $far_number
    authorisation code  $far_code
Type the number into the main window and press Return (or 连接), then the
code into the connect window and press Return. 远程 > 文件管理 opens the far
computer's folder (documents/far-report.bin) in the file-manager window.
Quit the application (or press Ctrl-C here) to stop everything.
EOF
  wait "$app_pid" || true
  no_lookups
  exit 0
fi

# The road a person takes, driven with xdotool; a screenshot of each step.
# Windows are found with the helpers of scripts/rig-lib.sh, which wait for
# the window and take a search that a window going cut short for "not yet".
# The road's pictures, numbered in the order it takes them. The folder
# shows this run's only: the project's own folder loses every earlier
# road picture (those of an earlier numbering too); a folder given with --shots
# may be a person's own (~/Pictures), where only an earlier run's pictures
# under these names go, and nothing else there is touched.
road_shots=(1-main-window 2-connect-window 3-remote-desktop 4-chat-window 5-session-menu
  6-file-manager 7-file-manager-after 8-end-question 9-quit-menu)
shots_taken=0
mkdir -p "$shots"
if [ "$own_shots" = 1 ]; then
  # Only pictures named as the road names its own (a number, a dash).
  find "$shots" -maxdepth 1 -name '[0-9]-*.png' -type f -delete
else
  for name in "${road_shots[@]}"; do
    rm -f "$shots/$name.png"
  done
fi
headless_shots="$shots"
geometry=""
# app_x COMMAND...: an X client of the application's display, which is
# reached from the application's host.
app_x() { ip netns exec "$prefix-c1" env DISPLAY="$app_display" "$@"; }
# xdo XDOTOOL-ARGUMENTS...: a command for windows named by id.
xdo() { x_do app_x "$@"; }
# window_id TITLE: the first window that shows with that title, waited for.
window_id() { x_window app_x --onlyvisible --name "$1"; }
# focus TITLE: the first window that shows with that title raised and given
# the keyboard (without a window manager every window sits at the top left);
# prints its id.
focus() { x_focus app_x --onlyvisible --name "$1"; }
# Qt takes a press of a button for the second of a double click when it
# comes within the desktop's double-click interval (400 ms unless the
# desktop sets another) and a few pixels of the press before it. The road's
# steps are only as far apart in time as the machine is slow, so no click
# of it may rely on time: each press lands more than press_apart pixels
# (on one axis at least) from the press before it, but the second of a
# double click. A step that must press near the last press first presses
# a spot that does nothing, far from both: the file-manager window's top
# margin, above its middle column (the only window whose clicks come
# close together).
press_apart=40
last_press=""
# screen_point WINDOW X Y: "X Y" on the screen of that point of the window.
screen_point() {
  local geometry wx wy
  geometry="$(app_x timeout "$rig_patience" xdotool getwindowgeometry --shell "$1")" || return 1
  wx="$(echo "$geometry" | sed -n 's/^X=//p')" wy="$(echo "$geometry" | sed -n 's/^Y=//p')"
  [ -n "$wx" ] && [ -n "$wy" ] && echo "$((wx + $2)) $((wy + $3))"
}
# near "X Y" "X Y": whether two points of the screen are close enough for
# their presses to make a double click (never when either is empty).
near() {
  local ax ay bx by
  read -r ax ay <<<"$1"
  read -r bx by <<<"$2"
  [ -n "${ax:-}" ] && [ -n "${bx:-}" ] &&
    [ $((ax > bx ? ax - bx : bx - ax)) -le "$press_apart" ] &&
    [ $((ay > by ? ay - by : by - ay)) -le "$press_apart" ]
}
# press WINDOW X Y [double|control]: presses the first button at that point
# of the window once, twice as a double click ("double"), or with the
# control key held ("control").
press() {
  local window="$1" x="$2" y="$3" at quiet
  at="$(screen_point "$window" "$x" "$y")" || fail "the window $window could not be found on the screen"
  if near "$at" "$last_press"; then
    [ -n "${files_id:-}" ] || fail "the road would press at $at right after its press at $last_press"
    quiet="$(screen_point "$files_id" $((files_width / 2)) 4)" ||
      fail "the file-manager window could not be found on the screen"
    if near "$quiet" "$at" || near "$quiet" "$last_press"; then
      fail "the road would press at $at right after its press at $last_press, with no spot between"
    fi
    last_press="$quiet"
    xdo mousemove --window "$files_id" $((files_width / 2)) 4 click 1 ||
      fail "xdotool could not click the file-manager window's margin"
  fi
  last_press="$at"
  case "${4:-}" in
    double) xdo mousemove --window "$window" "$x" "$y" click --repeat 2 --delay 80 1 ;;
    control) xdo keydown ctrl mousemove --window "$window" "$x" "$y" click 1 keyup ctrl ;;
    *) xdo mousemove --window "$window" "$x" "$y" click 1 ;;
  esac
}
# next_shot NAME: NAME is the road's next picture (road_shots), counted.
next_shot() {
  [ "$1" = "${road_shots[$shots_taken]:-}" ] ||
    fail "the road's picture $1 is not its next one (${road_shots[$shots_taken]:-none})"
  shots_taken=$((shots_taken + 1))
}
# shot NAME TITLE WHAT: a screenshot of the window with that title.
shot() {
  local id
  next_shot "$1"
  id="$(window_id "$2")" || fail "no window $2 for a screenshot"
  app_x timeout "$rig_patience" import -window "$id" "$shots/$1.png" ||
    fail "no screenshot of the window $2"
  echo "screenshot: $shots/$1.png ($3)"
}
# The application's windows that show, sorted: an open menu is one of them
# (a window of its own, shown while the menu is open).
shown_windows() {
  local found
  found="$(x_search app_x --onlyvisible --class rokva)" || return 1
  echo "$found" | sort
}
# menu_opened BEFORE: whether a window shows that did not in BEFORE (what
# shown_windows gave before the menu was asked for).
menu_opened() {
  local now
  now="$(shown_windows)" && [ -n "$(comm -13 <(echo "$1") <(echo "$now"))" ]
}
# The Rokva menu (the main window's first menu) opened with a click, the
# main window raised first; returns once the menu shows.
rokva_menu() {
  local before main
  main="$(focus 'Rokva个人版')" || fail "no main window for its menu"
  before="$(shown_windows)" || fail "the application's windows could not be listed"
  press "$main" 20 10 || fail "xdotool could not open the Rokva menu"
  wait_until "$rig_patience" menu_opened "$before" || fail "the Rokva menu did not open"
}
# shot_screen NAME WHAT: a screenshot of the whole screen (an open menu is a
# window of its own, which a picture of the main window leaves black).
shot_screen() {
  next_shot "$1"
  app_x timeout "$rig_patience" import -window root "$shots/$1.png" \
    2>/dev/null || fail "no screenshot of the screen"
  echo "screenshot: $shots/$1.png ($2)"
}
fail() {
  local status
  tail -30 "$run/app.log" >&2
  [ "${RK_RUN_APP_DEBUG:-0}" = 1 ] && { echo "$geometry"; cat "$run/far-input.log"; } >&2
  # A picture of the screen as the step left it, kept with the run's logs.
  app_x timeout 20 import -window root "$run/screen.png" 2>/dev/null || true
  # RK_RUN_APP_KEEP=FOLDER: the logs of a failed road and that picture are
  # copied there too.
  if [ -n "${RK_RUN_APP_KEEP:-}" ]; then
    mkdir -p "$RK_RUN_APP_KEEP" && cp "$run"/*.log "$RK_RUN_APP_KEEP"
    cp "$run/screen.png" "$RK_RUN_APP_KEEP" 2>/dev/null || true
  fi
  # Window names are UTF-8, which xwininfo prints only in such a locale.
  app_x env LC_ALL=C.UTF-8 timeout 10 xwininfo -root -tree 2>/dev/null | grep -E "^ +0x" |
    grep -v "has no name" >&2
  x_errors >&2
  if ! kill -0 "$app_pid" 2>/dev/null; then
    status=0
    wait "$app_pid" || status=$?
    echo "run-app: the application had ended (status $status)" >&2
  fi
  echo "run-app: $1" >&2
  exit 1
}
focus 'Rokva个人版' >/dev/null || fail "no main window"
shot 1-main-window "Rokva个人版" "the main window, signed in"
{ xdo type --delay 40 "$far_number" && xdo key Return; } || fail "xdotool could not type the number"
focus "授权码验证－$far_number" >/dev/null || fail "no connect window"
xdo type --delay 40 "$far_code" || fail "xdotool could not type the code"
shot 2-connect-window "授权码验证－$far_number" "the connect window with the code typed"
xdo key Return || fail "xdotool could not press Return"
wait_line "$run/app.log" 'Get screen size : ' >/dev/null || fail "no remote desktop came"
wait_line "$run/app.log" 'first frame ' >/dev/null ||
  fail "no frame reached the remote-desktop window"
remote_id="$(focus "远程桌面－${far_number}")" || fail "no remote-desktop window"
sleep 2  # the first full frame fills in over a few updates
shot 3-remote-desktop "远程桌面－${far_number}" \
  "the far computer's desktop in the remote-desktop window"
# In the far desktop's input watcher (lower middle; the frame is scaled to
# the window).
geometry="$(app_x timeout "$rig_patience" xdotool getwindowgeometry --shell "$remote_id")" ||
  fail "no remote-desktop window geometry"
width="$(echo "$geometry" | sed -n 's/^WIDTH=//p')"
height="$(echo "$geometry" | sed -n 's/^HEIGHT=//p')"
press "$remote_id" $((width / 2)) $((height * 4 / 5)) ||
  fail "xdotool could not click"
xdo key x || fail "xdotool could not press x"
wait_line "$run/far-input.log" 'ButtonPress' >/dev/null ||
  fail "the click did not reach the far computer"
wait_line "$run/far-input.log" 'keysym 0x78' >/dev/null ||
  fail "the key did not reach the far computer"
echo "a click and the key x reached the far computer's X server"

# A chat line each way: the far computer writes first; the application
# opens a chat window for it, in which the answer is typed.
main_id="$(x_window app_x --name '^Rokva个人版－[0-9]')" ||
  fail "the main window does not name the application's number"
app_number="$(app_x timeout "$rig_patience" xdotool getwindowname "$main_id" |
                sed -n 's/^Rokva个人版－//p')"
[ -n "$app_number" ] || fail "the main window does not name the application's number"
echo "chat $app_number@$RK_SERVICE_DOMAIN hello from the far computer" >&"$far_fd"
wait_line "$run/app.log" 'XmppMessage:.*hello from the far computer' >/dev/null ||
  fail "the far computer's chat line did not arrive"
focus "^${far_number}\\(" >/dev/null || fail "no chat window opened"
{ xdo type --delay 40 "hello from the application" && xdo key Return; } ||
  fail "xdotool could not type the chat line"
wait_line "$run/far.log" '^msg .*hello from the application' >/dev/null ||
  fail "the application's chat line did not reach the far computer"
shot 4-chat-window "^${far_number}\\(" "the chat window with a line each way"
echo "a chat line went each way"

# The far computer's files, from the session's menu (远程, 文件管理) as a
# person opens them: the file-manager window lists the far folder; in it a
# file is downloaded from the far folder "documents" into a folder of this
# computer, and a file of this computer is uploaded into "documents".
# Qt draws the tables and buttons itself, so where to point is read from a
# picture of the window (scripts/x-window-look.py).
app_files="$run/app-files"
mkdir -p "$app_files"
head -c 524288 /dev/urandom >"$app_files/app-upload.bin"
look() { app_x timeout "$rig_patience" python3 scripts/x-window-look.py "$@"; }
# pane_picture PANE-FROM PANE-TO: a digest of what the window shows between
# those fractions of its width, each of two decimals (above its status line,
# which reports what happens elsewhere too); the same picture gives the same
# digest.
pane_picture() {
  local x0=$((files_width * 10#${1#0.} / 100)) x1=$((files_width * 10#${2#0.} / 100))
  app_x timeout "$rig_patience" import -window "$files_id" \
    -crop "$((x1 - x0))x$((files_height * 9 / 10))+$x0+0" ppm:- | sha256sum
}
# pane_changed PANE-FROM PANE-TO BEFORE: whether the pane shows something else
# than BEFORE (what pane_picture gave then): the window has handled what was
# done to it since.
pane_changed() {
  local now
  now="$(pane_picture "$1" "$2")" && [ "$now" != "$3" ]
}
# selected_row PANE-FROM PANE-TO: "X Y" of the pane's selected row; status
# 1 when none is, 2 when the window could not be pictured for rig_patience
# seconds (what look said is in $run/look.err).
selected_row() {
  local where status end=$((SECONDS + rig_patience))
  while :; do
    status=0
    where="$(look selected "$files_id" "$1" "$2" 2>>"$run/look.err")" || status=$?
    case "$status" in
      0) echo "$where"; return 0 ;;
      1) return 1 ;;
    esac
    [ "$SECONDS" -lt "$end" ] || return 2
    sleep 0.2
  done
}
# selected_at PANE-FROM PANE-TO Y: whether the pane's selected row spans Y
# (its middle within a row's height of Y).
selected_at() {
  local where status=0
  where="$(selected_row "$1" "$2")" || status=$?
  [ "$status" -le 1 ] || fail "the file-manager window could not be pictured: $(tail -3 "$run/look.err")"
  where="${where#* }"
  [ "$status" = 0 ] && [ "$where" -ge $(($3 - 25)) ] && [ "$where" -le $(($3 + 25)) ]
}
# pane_keyboard PANE-FROM PANE-TO: the pane's table gets the keyboard, by a
# click low in the pane; returns once the window has handled the click (a
# row there shows selected; where there is none the click changes nothing
# to see, and the keys typed later are handled after it anyway).
pane_keyboard() {
  local x=$((files_width * 10#${1#0.} / 100 + 20)) y=$((files_height - 70)) status=0
  look row "$files_id" "$1" "$2" "$y" 2>>"$run/look.err" || status=$?
  [ "$status" -le 1 ] ||
    fail "the file-manager window could not be pictured: $(tail -3 "$run/look.err")"
  press "$files_id" "$x" "$y" || fail "xdotool could not click in the pane"
  if [ "$status" = 0 ]; then
    wait_until "$rig_patience" selected_at "$1" "$2" "$y" ||
      fail "the click on a row of the pane selected nothing"
  fi
}
# deselect PANE-FROM PANE-TO: no row of the pane shows selected, whichever
# was (the window's own choice after a listing, or a click's): a row that
# is gets a control-click, which takes its selection back, and the next
# look waits until the window has handled it.
deselect() {
  local where before status end=$((SECONDS + rig_patience))
  while :; do
    status=0
    where="$(selected_row "$1" "$2")" || status=$?
    [ "$status" = 1 ] && return 0
    [ "$status" = 0 ] ||
      fail "the file-manager window could not be pictured: $(tail -3 "$run/look.err")"
    [ "$SECONDS" -lt "$end" ] || fail "the selected row of the pane stayed selected"
    before="$(pane_picture "$1" "$2")"
    # shellcheck disable=SC2086
    press "$files_id" $where control || fail "xdotool could not control-click the selected row"
    wait_until "$rig_patience" pane_changed "$1" "$2" "$before" ||
      fail "the control-click on the selected row changed nothing"
  done
}
# The table's search takes the keys of a name as one only while each comes
# within 0.4 s of the one before, as the window handles them: typed slowly
# to a window that a loaded machine keeps waiting, a name such as
# rk_run_app.XXXXXX is searched for again from a later key, and another
# entry of /tmp starting with rk_ is selected. Typed in one burst, the keys
# wait in the window's queue together and are handled together.
# typed_and_selected PANE-FROM PANE-TO NAME: where the selected row is, once
# one is (only the name typed selects one: none was before). When none has
# for a few seconds, the name is typed again (keys typed before the table
# was filled select nothing; the table's search starts afresh after a
# pause).
typed_and_selected() {
  local status=0
  selected_row "$1" "$2" || status=$?
  [ "$status" = 0 ] && return 0
  [ "$status" = 1 ] ||
    fail "the file-manager window could not be pictured: $(tail -3 "$run/look.err")"
  if [ "$SECONDS" -ge "$retype_at" ]; then
    xdo type --delay 1 "$3" || fail "xdotool could not type $3"
    retype_at=$((SECONDS + 5))
  fi
  return 1
}
# select_row PANE-FROM PANE-TO NAME: selects NAME in the table between those
# fractions of the window's width (the table has the keyboard, and the
# window has handled every earlier input) by typing its name; sets
# selected_where to where the row is. Neither where the row stands nor what
# was selected before matters: first nothing is.
select_row() {
  deselect "$1" "$2"
  xdo type --delay 1 "$3" || fail "xdotool could not type $3"
  retype_at=$((SECONDS + 5))
  selected_where="$(wait_until "$rig_patience" typed_and_selected "$1" "$2" "$3")" ||
    fail "no row $3 was selected"
}
# The application's log names each folder a pane of the file-manager
# window shows, as it shows it ("file manager: local folder PATH", "...:
# far folder PATH"): what a click opened is read there, and a step that
# opened another folder than it meant fails at once, naming it.
local_listings=0 far_listings=0
# next_folder local|far WHAT: waits for the pane's next listing (WHAT says
# which, while the wait is long) and sets shown_folder to its folder.
next_folder() {
  local count="${1}_listings" line
  count=$((${!count} + 1))
  line="$(rig_waiting_for="$2" wait_line "$run/app.log" "file manager: $1 folder " \
    "$rig_patience" "$count")" || fail "no $2 came"
  printf -v "${1}_listings" %s "$count"
  shown_folder="${line#*file manager: "$1" folder }"
}
# pick_row PANE-FROM PANE-TO NAME local|far: selects NAME as select_row
# does and opens it with a double click; returns once the pane lists it.
pick_row() {
  select_row "$1" "$2" "$3"
  # shellcheck disable=SC2086
  press "$files_id" $selected_where double || fail "xdotool could not open $3"
  next_folder "$4" "the folder $3 to open"
  [ "${shown_folder##*/}" = "$3" ] ||
    fail "the double click on $3 opened the folder $shown_folder"
}
sha() { sha256sum "$1" | cut -d' ' -f1; }
rokva_menu
menus="$(shown_windows)" || fail "the application's windows could not be listed"
xdo key Right || fail "xdotool could not press Right"
wait_until "$rig_patience" menu_opened "$menus" || fail "the session's menu did not open"
xdo key Up || fail "xdotool could not press Up"
shot_screen 5-session-menu "the session's menu with 文件管理 chosen"
xdo key Return || fail "xdotool could not press Return"
files_title="^文件管理－.*\\(${far_number}\\)\$"
files_id="$(focus "$files_title")" || fail "no file-manager window for the far computer"
wait_line "$run/app.log" 'XmppMessage:.*rk:filemanager.*notes\.txt' >/dev/null ||
  fail "the file-manager window got no listing of the far folder"
# Both panes have listed their first folders (the far top, /home here).
next_folder far "the far folder's listing"
next_folder local "this computer's first listing"
geometry="$(app_x timeout "$rig_patience" xdotool getwindowgeometry --shell "$files_id")" ||
  fail "no file-manager window geometry"
eval "$geometry"
files_width="$WIDTH" files_height="$HEIGHT"
shot 6-file-manager "$files_title" "the file-manager window listing the far computer's folder"
# What the window was sent: the far folder's entries.
python3 - "$run/app.log" <<'PY' || fail "the far folder's listing could not be read"
import json, re, sys
listing = None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.search(r'rk:filemanager.*<data><!\[CDATA\[(.*?)\]\]></data>', line) or \
        re.search(r'rk:filemanager.*<data>(\{.*?\})</data>', line)
    if m and '"notes.txt"' in m.group(1):
        listing = json.loads(m.group(1))
        break
if listing is None:
    sys.exit(1)
print("the far computer's folder, as the file-manager window lists it:")
for group in ("folder", "file"):
    for entry in listing.get(group, []):
        print("    %-7s %-24s %s" % (group, entry.get("name"), entry.get("size", "")))
PY
# Into the far folder "documents": the remote pane (the right half) gets
# the keyboard by a click in it.
pane_keyboard 0.56 0.95
pick_row 0.56 0.95 documents far
wait_line "$run/app.log" 'XmppMessage:.*rk:filemanager.*far-report\.bin' >/dev/null ||
  fail "no listing of the far folder documents came"
select_row 0.56 0.95 far-report
# This computer's pane (the left half) starts at /home; its 向上 button
# (the first of the pane's buttons) goes to /, and from there to the road's
# folder.
buttons="$(look buttons "$files_id" 0.03)" || fail "the local pane's buttons could not be found"
read -r top bottom <<<"$(echo "$buttons" | head -1)"
[ -n "${bottom:-}" ] || fail "the local pane's buttons could not be found"
# Each step waits until the pane shows it done: the folder / listed, then
# the pane's table holding the keyboard.
press "$files_id" $((files_width * 3 / 100)) $(((top + bottom) / 2)) ||
  fail "xdotool could not press 向上"
next_folder local "向上 to list /"
[ "$shown_folder" = / ] || fail "向上 listed $shown_folder, not /"
pane_keyboard 0.03 0.44
IFS=/ read -r -a parts <<<"${app_files#/}"
for folder in "${parts[@]}"; do
  pick_row 0.03 0.44 "$folder" local
done
[ "$shown_folder" = "$app_files" ] || fail "this computer's pane lists $shown_folder, not $app_files"
# Download: the far file is still selected in the remote pane; the
# transfer buttons sit in the middle column (← 下载 below 上传 →).
buttons="$(look buttons "$files_id" 0.475)" || fail "the transfer buttons could not be found"
[ "$(echo "$buttons" | wc -l)" = 2 ] || fail "the transfer buttons could not be found: $buttons"
# The window logs each file it asks the far side for or sends there
# ("... RemotePath :PATH  LocalPath:PATH"), and each warning it shows
# ("file manager: alert TEXT").
transfers=0
# press_transfer BUTTON WHICH NAME PANE: presses the transfer button (the
# WHICH-th of the middle column) and waits until the window starts the
# transfer of NAME, the row the road selected in PANE. A press that the
# window answers with a warning (the row's selection lost before it, or
# another transfer still going) fails at once, naming it, as does one that
# starts another row's transfer.
press_transfer() {
  local line
  read -r top bottom <<<"$(echo "$buttons" | sed -n "${2}p")"
  press "$files_id" $((files_width / 2)) $(((top + bottom) / 2)) || fail "xdotool could not press $1"
  transfers=$((transfers + 1))
  line="$(rig_waiting_for="the window to start the transfer of $3" wait_line "$run/app.log" \
    'RemotePath :.*LocalPath:|file manager: alert ' "$rig_patience" "$transfers")" ||
    fail "$1 started no transfer"
  case "$line" in
    *"file manager: alert "*)
      fail "the window answered $1 with the warning \"${line#*file manager: alert }\", not the transfer of $3 selected in $4" ;;
    *"/$3  LocalPath:"*) ;;
    *) fail "$1 started another transfer than that of $3 selected in $4: ${line#*rokva: }" ;;
  esac
}
press_transfer "← 下载" 2 far-report.bin "the far pane"
# only_entries FOLDER NAME...: fails the run at once, naming it, when FOLDER
# shows another entry than those (a transfer of a row the road did not
# select). Files being written are hidden until whole, and not looked at.
only_entries() {
  local folder="$1" entry name
  shift
  for entry in "$folder"/*; do
    [ -e "$entry" ] || continue
    for name in "$@"; do
      [ "${entry##*/}" != "$name" ] || continue 2
    done
    fail "a transfer brought ${entry##*/} into $folder, which the road did not select"
  done
}
# Whole once the file holds what the far one does (it may show before the
# last bytes came).
downloaded() {
  only_entries "$app_files" app-upload.bin far-report.bin
  [ "$(sha "$app_files/far-report.bin" 2>/dev/null)" = "$(sha "$far_files/documents/far-report.bin")" ]
}
if ! wait_until "$rig_patience" downloaded; then
  [ -f "$app_files/far-report.bin" ] || fail "the far file was not downloaded"
  fail "the downloaded file differs from the far one"
fi
# The file has its name before the window learns that the download ended:
# it then closes the progress window and lists this computer's folder
# again, which would drop a row selected there meanwhile. The next step
# begins once the window has done so.
next_folder local "this computer's listing after the download"
[ "$shown_folder" = "$app_files" ] ||
  fail "after the download this computer's pane lists $shown_folder, not $app_files"
echo "downloaded documents/far-report.bin through the window's transfer queue:" \
  "$(stat -c %s "$app_files/far-report.bin") bytes, SHA-256 $(sha "$app_files/far-report.bin")" \
  "on both sides"
# Upload: app-upload.bin, selected in this computer's pane (which gets the
# keyboard back from the button), into the far folder documents.
pane_keyboard 0.03 0.44
select_row 0.03 0.44 app-upload
press_transfer "上传 →" 1 app-upload.bin "this computer's pane"
uploaded() {
  only_entries "$far_files/documents" far-report.bin app-upload.bin
  [ "$(sha "$far_files/documents/app-upload.bin" 2>/dev/null)" = "$(sha "$app_files/app-upload.bin")" ]
}
wait_until "$rig_patience" uploaded || fail "the file was not uploaded whole into the far folder"
# The window lists the far folder again once it learns that the upload
# ended.
next_folder far "the far folder's listing after the upload"
[ "${shown_folder##*/}" = documents ] ||
  fail "after the upload the far pane lists $shown_folder, not documents"
echo "uploaded app-upload.bin into the far folder documents:" \
  "$(stat -c %s "$far_files/documents/app-upload.bin") bytes," \
  "SHA-256 $(sha "$far_files/documents/app-upload.bin") on both sides"
wait_line "$run/app.log" 'XmppMessage:.*rk:filemanager.*app-upload\.bin' >/dev/null ||
  fail "the remote pane was not listed again after the upload"
sleep 1
shot 7-file-manager-after "$files_title" "the file-manager window after the download and the upload"

# Closing the remote-desktop window as a person does: the window's close
# button, which the window manager passes on as WM_DELETE_WINDOW (this X
# server has no window manager, so the message is sent as one would), then
# 是 in the question whether to end the session.
remote_id="$(window_id "远程桌面－${far_number}")" || fail "no remote-desktop window to close"
app_x timeout "$rig_patience" python3 scripts/x-close-window.py "$remote_id" ||
  fail "the close request could not be sent"
focus '^Rokva 个人版$' >/dev/null || fail "no question whether to end"
shot 8-end-question '^Rokva 个人版$' "the question whether to end the session"
xdo key Return || fail "xdotool could not press Return"
wait_line "$run/far.log" '^vnc [0-9]+ E_VNC_EVENT_STATE\(0\) PEER_TERMINATED\(56\)' >/dev/null ||
  fail "the far computer's controlled session did not end"
remote_window_gone() { x_gone app_x --name "远程桌面－${far_number}"; }
wait_until "$rig_patience" remote_window_gone || fail "the remote-desktop window stayed open"
echo "closing the remote-desktop window ended the session on both sides"

# Quitting as a person does: 退出 at the foot of the Rokva menu (the
# menu bar's first menu). It exits with status 0 within seconds and leaves
# no process, no listening socket and no temporary file behind. (This X
# server has no window manager: every window sits at the top left, so the
# main window is raised over the chat window first, as a click would.)
rokva_menu
xdo key Up || fail "xdotool could not press Up"
shot_screen 9-quit-menu "the Rokva menu with 退出 chosen"
xdo key Return || fail "xdotool could not press Return"
app_ended() { ! kill -0 "$app_pid" 2>/dev/null; }
wait_until "$rig_patience" app_ended ||
  fail "the application was still running $rig_patience s after 退出"
status=0
wait "$app_pid" || status=$?
[ "$status" = 0 ] || fail "the application quit with status $status"
grep -q 'rokva: exit 0' "$run/app.log" || fail "the application did not say it quit"
left="$(grep -lsz "^XDG_CONFIG_HOME=$config\$" /proc/[0-9]*/environ)" || true
[ -z "$left" ] || fail "the application left processes running: $left"
[ "$(ip netns exec "$prefix-c1" ss -Hltun | sort)" = "$listening_before" ] ||
  fail "the application left a listening socket: $(ip netns exec "$prefix-c1" ss -Hltunp)"
[ -z "$(ls -A "$run/app-tmp")" ] ||
  fail "the application left temporary files: $(ls -A "$run/app-tmp")"
echo "退出 quit the application (status 0); it left no process, listening socket or temporary file"
# The code's digest is what a far side compares (the file manager's
# requests carry it): no log of either side shows it.
digest="$(printf %s "$far_code" | md5sum | cut -c1-32)"
if grep -qi "$digest" "$run/app.log" "$run/far.log"; then
  grep -i "$digest" "$run/app.log" "$run/far.log" | cut -c1-200 | head -5 >&2
  fail "a log shows the authorisation code's digest"
fi
echo "no log showed the authorisation code's digest"
no_lookups
echo "stopping the rig"
road_passed=1
