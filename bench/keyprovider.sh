#!/usr/bin/env bash
# The store's key in the Secret Service: the first load of a process, then loads and saves
# (bench/keyprovider_bench.cpp), in a private session with an unlocked gnome-keyring (scripts/private-session.sh).
#   bench/keyprovider.sh <build dir> [rounds=200]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?build dir}" && pwd)"; rounds="${2:-200}"
cmake --build "$build" --parallel 2 --target keyprovider_bench >/dev/null
bench="$build/bench/bin/keyprovider_bench"
# shellcheck disable=SC2016
"$here/../scripts/private-session.sh" -- bash -c '
  set -e; bench="$1"; rounds="$2"
  "$bench" save
  firsts=$(for i in $(seq 15); do "$bench" first; done | sort -n | tr "\n" " ")
  echo "first load of a process (15 processes, sorted, ms): $firsts"
  "$bench" rounds "$rounds"' _ "$bench" "$rounds"
