#!/usr/bin/env bash
# Connect time and tunnel throughput: libcorlith against the openconnect command-line client,
# on the same lab (tests/e2e/lab.sh), in one run. Needs root.
#   bench/run.sh <build dir> [rounds=5] [iperf seconds=5]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?build dir}" && pwd)"; rounds="${2:-5}"; secs="${3:-5}"
[ -x "$build/bin/corlith_bench" ] || cmake --build "$build" --target corlith_bench
exec "$here/../tests/e2e/lab.sh" bash "$here/inner.sh" "$build/bin/corlith_bench" "$rounds" "$secs"
