#!/usr/bin/env bash
# The whole application against the floor that Qt sets on this machine: first frame, memory,
# CPU (tray, window, live chart), 10,000 profiles, store writes. Builds what it needs, then runs
# every measured process inside one private session (scripts/private-session.sh: temporary HOME,
# private session bus, unlocked keyring) on one throwaway X display with a tray host
# (scripts/headless-display.sh), and bench/app_bench.py drives the rounds.
#   bench/app.sh <build dir> [rounds=7] [scenes="start idle chart lists store"]
# Scenes: start (first frame, offscreen and xcb, 10 and 10,000 profiles, `rounds` rounds),
# idle (CPU and RSS over a minute: window shown, window in the tray), chart (a detail screen's
# live chart for a minute, then left), lists (10,000 profiles: read, first frame, stalls; 3
# rounds), store (write latency), engine (bench/run.sh: root and the engine lab; not a default).
# APP_BENCH_IDLE_S (60) sets the idle minute. The table goes to stdout; a CSV and a PNG of the
# run go to <build dir>/bench/results/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?build dir}" && pwd)"; rounds="${2:-7}"; scenes="${3:-start idle chart lists store}"
cmake --build "$build" --parallel 2 --target tessaway corlith home_bench floor_bench barchart_bench >/dev/null
results="$build/bench/results"; mkdir -p "$results"
stamp="$(date +%Y%m%d-%H%M%S)"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(awk '/MemTotal/ {printf "%.1f GB", $2/1048576}' /proc/meminfo), $(. /etc/os-release; echo "$PRETTY_NAME"), Qt $(dpkg-query -W -f='${Version}' libqt6core6 2>/dev/null || echo '?')"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
app_scenes="${scenes//engine/}"
if [ -n "${app_scenes// /}" ]; then
  "$here/../scripts/private-session.sh" -- "$here/../scripts/headless-display.sh" --tray -- \
    python3 "$here/app_bench.py" "$build" "$rounds" "$app_scenes" "$results/app-$stamp.csv"
  QT_QPA_PLATFORM=offscreen "$build/bench/bin/barchart_bench" "$results/app-$stamp.csv" "$results/app-$stamp.png" \
    && echo "chart: $results/app-$stamp.png"
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
case " $scenes " in
  *" engine "*) "$here/run.sh" "$build" 3 5 ;;
  *) echo "engine against the command-line client: bench/run.sh <build dir> (root, engine lab), not run here" ;;
esac
