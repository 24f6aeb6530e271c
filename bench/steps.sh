#!/usr/bin/env bash
# The application's start and the floor's, step by step (see bench/steps.py and bench/README.md):
#   bench/steps.sh <build dir> [rounds=11] [profiles=10] [platform=offscreen]
# xcb runs on a throwaway X display with a tray host, as bench/app.sh does.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?build dir}" && pwd)"; rounds="${2:-11}"; count="${3:-10}"; platform="${4:-offscreen}"
cmake --build "$build" --parallel 2 --target tessaway corlith home_bench floor_bench >/dev/null
if [ "$platform" = xcb ]; then
  "$here/../scripts/private-session.sh" -- "$here/../scripts/headless-display.sh" --tray -- \
    python3 "$here/steps.py" "$build" "$rounds" "$count" "$platform"
else
  "$here/../scripts/private-session.sh" -- python3 "$here/steps.py" "$build" "$rounds" "$count" "$platform"
fi
