#!/usr/bin/env bash
# Time from the client's link coming back to traffic flowing through the tunnel again:
# libcorlith against the openconnect command-line client, on the same lab (tests/e2e/lab.sh,
# the gateway with a 2 s dead-peer interval), in one run. Needs root.
#   bench/reconnect.sh <build dir> [rounds=5] [seconds without the link=5]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?build dir}" && pwd)"; rounds="${2:-5}"; down="${3:-5}"
[ -x "$build/testing/bin/engine_caller" ] || cmake --build "$build" --target engine_caller
exec "$here/../tests/e2e/lab.sh" bash "$here/reconnect_inner.sh" "$build/testing/bin/engine_caller" "$rounds" "$down"
