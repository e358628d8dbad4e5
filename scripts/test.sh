#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds the plain, the
# AddressSanitizer+UndefinedBehaviorSanitizer and the ThreadSanitizer
# configurations, and runs them (the sanitizer ones without the slow label),
# then the libFuzzer targets. Exits non-zero on any failure.
#   RK_CONFIGS="debug asan tsan"  which configurations to run (default: all three)
#   RK_CTEST_ARGS="-L base"       extra ctest arguments (label filters and the like)
#   RK_JOBS=4                     parallel jobs (default: all cores in CI, else at most 6)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The four builds take about 5 GiB under build/, the compiler cache up to
# 5 GiB more: say so at once rather than through a compiler's write error.
free_kib="$(df -Pk . | awk 'NR == 2 { print $4 }')"
if [ -n "$free_kib" ] && [ "$free_kib" -lt $((8 * 1024 * 1024)) ]; then
  echo "=== warning: only $((free_kib / 1024)) MiB free here; the builds need about 5 GiB (8 with a cold compiler cache)"
fi

export CCACHE_BASEDIR="$PWD"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
jobs="${RK_JOBS:-$(nproc)}"
# Developers share this machine's cores; CI has its own.
if [ -z "${CI:-}" ] && [ -z "${RK_JOBS:-}" ] && [ "$jobs" -gt 6 ]; then jobs=6; fi
configs="${RK_CONFIGS:-debug asan tsan}"
status=0

# Real-peer tests start the local service (scripts/local-service.sh) in run
# folders under this one; whatever a killed test left running is stopped here.
RK_SERVICE_TMPDIR="$(mktemp -d /tmp/rk_services.XXXXXX)"
# Services that drop their privileges read their run folders below it.
chmod 755 "$RK_SERVICE_TMPDIR"
export RK_SERVICE_TMPDIR
stop_services() {
  for d in "$RK_SERVICE_TMPDIR"/*/; do
    [ -d "$d" ] || continue
    bash scripts/local-service.sh stop --dir "$d" >/dev/null 2>&1 || true
  done
  rm -rf "$RK_SERVICE_TMPDIR"
  # Network-rig hosts of a test killed together with its guard.
  bash scripts/netrig.sh sweep || true
}
# The steps: each configuration, then the libFuzzer targets, each run bounded
# in inputs and time (clang only; RK_FUZZ_RUNS=0 or RK_FUZZ_SECONDS=0 skips;
# see scripts/fuzz.sh).
steps=()
for c in $configs; do steps+=("$c"); done
if [ -z "${RK_CONFIGS:-}" ] && [ "${RK_FUZZ_RUNS:-20000}" != 0 ] && [ "${RK_FUZZ_SECONDS:-15}" != 0 ] && command -v clang++ >/dev/null; then
  steps+=(fuzz)
fi

# Once the first step is built, the later ones build one after another at
# the lowest priority while the earlier steps' tests run: most tests wait on
# peers, sockets and clocks, and the builds take the idle time without slowing
# them. The builder runs in a session of its own so that an early exit stops
# it whole.
build_pid=""
build_dir="$(mktemp -d /tmp/rk_build.XXXXXX)"
stop_build() {
  if [ -n "$build_pid" ]; then
    kill -- "-$build_pid" 2>/dev/null || kill "$build_pid" 2>/dev/null || true
    wait "$build_pid" 2>/dev/null || true
  fi
  rm -rf "$build_dir"
}
trap 'stop_build; stop_services' EXIT
build_in_background() {
  # shellcheck disable=SC2016
  setsid -w bash -c '
    dir=$1 jobs=$2
    shift 2
    for s in "$@"; do
      rc=0
      { cmake --preset "$s" >/dev/null && nice -n 19 cmake --build --preset "$s" -j "$jobs"; } \
        >"$dir/$s.log" 2>&1 || rc=$?
      echo "$rc" >"$dir/$s.rc.new" && mv "$dir/$s.rc.new" "$dir/$s.rc"
    done' build "$build_dir" "$jobs" "$@" &
  build_pid=$!
}
# Waits for the background build of step $1 and prints its output.
wait_for_build() {
  while [ ! -e "$build_dir/$1.rc" ] && kill -0 "$build_pid" 2>/dev/null; do
    sleep 1
  done
  cat "$build_dir/$1.log" 2>/dev/null || true
  [ "$(cat "$build_dir/$1.rc" 2>/dev/null)" = 0 ]
}

for i in "${!steps[@]}"; do
  c="${steps[$i]}"
  if [ "$c" = fuzz ]; then
    echo "=== libFuzzer targets"
  else
    echo "=== configuration: $c"
  fi
  if [ "$i" = 0 ]; then
    cmake --preset "$c" >/dev/null
    cmake --build --preset "$c" -j "$jobs"
    [ ${#steps[@]} -lt 2 ] || build_in_background "${steps[@]:1}"
  elif ! wait_for_build "$c"; then
    echo "=== build of $c failed"
    exit 1
  fi
  if [ "$c" = fuzz ]; then
    bash scripts/fuzz.sh || status=1
    continue
  fi
  # The slow-labelled cases (bulk transfers, real-clock time-outs, long
  # network-rig runs) mostly wait on peers and clocks; they run in the plain
  # configuration only, which keeps the whole command within its time on two
  # cores. `ctest --preset asan -L slow` runs them under a sanitizer.
  skip=()
  [ "$c" = debug ] || skip=(-LE slow)
  # shellcheck disable=SC2086
  if ! ctest --preset "$c" -j "$jobs" --timeout 300 "${skip[@]}" ${RK_CTEST_ARGS:-}; then
    status=1
  fi
done

if [ $status -ne 0 ]; then
  echo "=== FAILED"
else
  echo "=== all configurations passed"
fi
exit $status
