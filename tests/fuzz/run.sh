#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each one: first over its corpus in the repository as regression cases, then for a bounded time
# from that corpus. A crash, a sanitizer report or a leak fails the run; the input that caused
# it is saved in the build folder (and printed).
#   tests/fuzz/run.sh <build dir> [seconds per target=60] [targets...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"; seconds="${2:-60}"; shift $(( $# >= 2 ? 2 : $# ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_request fuzz_tunnelrequest fuzz_tunnelchild fuzz_utf8 fuzz_profiles fuzz_status fuzz_store fuzz_channel)
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None >/dev/null
# The build's output is shown only when it fails.
cmake --build "$build" --parallel "$(nproc)" >"$build/build.log" 2>&1 || { tail -n 60 "$build/build.log"; exit 1; }
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for t in "${targets[@]}"; do
  seeds="$here/corpus/$t"
  work="$build/corpus/$t"; crashes="$build/crashes/$t"
  mkdir -p "$work" "$crashes"
  # The repository's inputs, each once.
  if ! "$build/$t" -runs=0 "$seeds" >"$build/$t.regression.log" 2>&1; then
    echo "$t: a corpus input fails"; tail -n 40 "$build/$t.regression.log"; status=1; continue
  fi
  # New inputs go to the build folder's copy of the corpus, never into the repository.
  if "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$crashes/" "$work" "$seeds" >"$build/$t.log" 2>&1; then
    echo "$t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$t.log" | grep -o '[0-9]*$') runs in ${seconds} s, corpus $(ls "$work" | wc -l) inputs, no fault"
  else
    echo "$t: FAULT"; tail -n 60 "$build/$t.log"; ls -l "$crashes"; status=1
  fi
done
exit $status
