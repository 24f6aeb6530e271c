#!/usr/bin/env bash
# Connect time and tunnel throughput of libcorlith with the tunnel in the connection service
# (corlithd, started by activation on a private system-like bus) against the tunnel in the
# caller's own process, side by side on the same lab (tests/e2e/lab.sh), in one run. Needs root.
#   bench/service.sh <build dir> [rounds=7] [iperf seconds=5] [connect rounds=3 x rounds]
# A connect takes a tenth of a second and spreads by 20-30 % between rounds, so it gets more
# rounds than the throughput.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?build dir}" && pwd)"; rounds="${2:-7}"; secs="${3:-5}"; connects="${4:-$((3 * rounds))}"
cmake --build "$build" --target corlith_bench corlith corlithd >/dev/null
exec "$here/../tests/e2e/lab.sh" "$here/../tests/e2e/service-bus.sh" "$here/.." "$build/bin/corlithd" \
  bash "$here/service_inner.sh" "$build/bin/corlith_bench" "$rounds" "$secs" "$connects"
