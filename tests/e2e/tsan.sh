#!/usr/bin/env bash
# Builds the engine and the stress driver with ThreadSanitizer and runs the stress in the lab:
#   tsan.sh <source dir> <build dir> <rounds>
# Any report from the sanitizer fails the run (halt_on_error).
set -euo pipefail
src="$1"; build="$2"; rounds="${3:-200}"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lab-needs.sh"
cmake -S "$here/tsan" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORLITH_SOURCE_DIR="$src/libcorlith" >/dev/null
cmake --build "$build" --parallel 2 >/dev/null
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
exec "$here/lab.sh" "$build/engine_stress" "$rounds"
