#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset: clang, ASan, UBSan) and runs each
# from its checked-in seeds with a fixed random seed, until it has tried
# RK_FUZZ_RUNS inputs or RK_FUZZ_SECONDS have passed, whichever comes first:
# the time bound keeps one slow target from taking the whole CI budget.
# Exits non-zero when a target finds a crash, a leak or undefined behaviour.
#   RK_FUZZ_RUNS=20000     inputs per target at most
#   RK_FUZZ_SECONDS=15     seconds of fuzzing per target at most
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${RK_FUZZ_RUNS:-20000}"
seconds="${RK_FUZZ_SECONDS:-15}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${RK_JOBS:-6}"

status=0
for f in build/fuzz/fuzz/*_fuzzer; do
  [ -x "$f" ] || continue
  echo "=== fuzz: $(basename "$f") ($runs runs or $seconds s)"
  corpus="$(mktemp -d)"
  # The checked-in seeds of the target, when it has any.
  seeds="fuzz/corpus/$(basename "$f")"
  [ -d "$seeds" ] && cp "$seeds"/* "$corpus"/
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      timeout $((seconds + 120)) "$f" -runs="$runs" -max_total_time="$seconds" \
      -seed=1 -max_len=4096 \
      -artifact_prefix="$corpus." "$corpus" \
      >"$corpus.log" 2>&1; then
    tail -40 "$corpus.log"
    status=1
  else
    tail -1 "$corpus.log"
  fi
  rm -rf "$corpus" "$corpus.log"
done
exit $status
