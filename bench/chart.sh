#!/usr/bin/env bash
# CPU time and memory of the application left alone for a minute: the idle home screen, a
# connected profile's detail screen with its live traffic chart (the engine's totals growing
# every second), and a disconnected profile's detail screen. Builds home_bench if needed and
# runs every round of every scene in its own process, inside a private session
# (scripts/private-session.sh), on the offscreen platform against the test engine, with the
# basic render loop unless QSG_RENDER_LOOP is set.
#   bench/chart.sh <build dir> [rounds=3] [scenes="home detail disconnected"]
# CHART_BENCH_SECONDS (60) and CHART_BENCH_WARMUP_S (10) set the measured and the warm-up time;
# the scenes "hidden" (chart not drawn) and "still" (totals never change) help find the cost.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?build dir}" && pwd)"; rounds="${2:-3}"; scenes="${3:-home detail disconnected}"
cmake --build "$build" --target home_bench >/dev/null
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
out="$(mktemp)"; log="$(mktemp)"
trap 'rm -f "$out" "$log"' EXIT
export QT_QPA_PLATFORM=offscreen QSG_RENDER_LOOP="${QSG_RENDER_LOOP:-basic}"
export LD_LIBRARY_PATH="$build/testengines/full${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
"$here/../scripts/private-session.sh" -- bash -c '
  set -euo pipefail
  bench="$1"; rounds="$2"; scenes="$3"
  "$bench" write "$HOME/store" 5
  for r in $(seq "$rounds"); do
    for s in $scenes; do "$bench" chart "$HOME/store" "$s" || echo "round of $s failed" >&2; done
  done' bash "$build/bench/bin/home_bench" "$rounds" "$scenes" 2>"$log" | tee "$out"
if [ -s "$log" ]; then
  echo "stderr of the rounds ($(wc -l <"$log") lines), most frequent:"
  sort "$log" | uniq -c | sort -rn | head -n 8
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$out" <<'P'
import sys, statistics
runs = {}
for line in open(sys.argv[1]):
    f = line.split()
    if not f or f[0] != "chart":
        continue
    kv = dict(x.split("=", 1) for x in f[1:])
    runs.setdefault(kv["scene"], []).append(kv)
keys = [("cpu_pct", "CPU, % of one core"), ("cpu_ms", "CPU time (ms)"), ("ui_cpu_ms", "  of which the UI thread (ms)"),
        ("frames", "frames drawn"), ("samples_added", "samples added"), ("rss_start_kb", "RSS at the start (kB)"),
        ("rss_end_kb", "RSS at the end (kB)")]
for scene, rs in runs.items():
    print("\n%s: %d rounds of %s s (render loop %s, warm-up %s s)" % (
        scene, len(rs), rs[0]["wall_s"], rs[0]["render_loop"], rs[0]["warmup_s"]))
    print("%-32s %9s %9s   rounds" % ("", "median", "max"))
    for k, label in keys:
        v = [float(r[k]) for r in rs]
        print("%-32s %9.2f %9.2f   %s" % (label, statistics.median(v), max(v), " ".join("%.2f" % x for x in v)))
    growth = [float(r["rss_end_kb"]) - float(r["rss_start_kb"]) for r in rs]
    print("%-32s %9.0f %9.0f   %s" % ("RSS growth over the minute (kB)", statistics.median(growth), max(growth),
                                      " ".join("%.0f" % x for x in growth)))
P
