#!/usr/bin/env bash
# The home screen with many stored profiles: first frame after the store is read, UI-thread
# stalls while scrolling the whole list and on one notification. Builds home_bench if needed and
# runs every round in its own process, inside a private session (scripts/private-session.sh:
# temporary HOME, private session bus, unlocked keyring), on the offscreen platform with the
# basic render loop, against the test engine.
#   bench/home.sh <build dir> [rounds=7] [profile counts="10000 100"]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?build dir}" && pwd)"; rounds="${2:-7}"; counts="${3:-10000 100}"
cmake --build "$build" --target home_bench >/dev/null
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
out="$(mktemp)"; log="$(mktemp)"
trap 'rm -f "$out" "$log"' EXIT
export QT_QPA_PLATFORM=offscreen QSG_RENDER_LOOP=basic
export LD_LIBRARY_PATH="$build/testengines/full${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
"$here/../scripts/private-session.sh" -- bash -c '
  set -euo pipefail
  bench="$1"; rounds="$2"; counts="$3"
  for n in $counts; do "$bench" write "$HOME/store-$n" "$n"; "$bench" parts "$HOME/store-$n"; done
  for r in $(seq "$rounds"); do
    for n in $counts; do
      "$bench" write "$HOME/store-$n" "$n" # every round reads the same list
      "$bench" run "$HOME/store-$n"
    done
  done' bash "$build/bench/bin/home_bench" "$rounds" "$counts" 2>"$log" | tee "$out"
# What the rounds wrote on stderr (QML warnings among them), most frequent first.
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
    if not f or f[0] != "run":
        continue
    kv = dict(x.split("=", 1) for x in f[1:])
    runs.setdefault(int(kv["profiles"]), []).append(kv)
keys = [("read_ms", "store read"), ("first_frame_ms", "first frame after the read"),
        ("qml_load_ms", "  of which Main.qml load"),
        ("first_frame_event_ms", "  of which the first frame's event"),
        ("view_minor_faults", "page faults while the view is built"), ("scroll_stall_ms", "scroll: longest UI event"),
        ("scroll_stall_cpu_ms", "  its CPU time (UI thread)"),
        ("scroll_event_cpu_max_ms", "scroll: most CPU time of one event"),
        ("scroll_heartbeat_gap_ms", "scroll: longest heartbeat gap"),
        ("scroll_events_over_16ms", "scroll: events over 16 ms"),
        ("frame_median_ms", "scroll: frame event, median"), ("frame_max_ms", "scroll: frame event, max"),
        ("warm_frame_max_ms", "scroll: frame event, max after step 2"),
        ("connect_stall_ms", "connect: longest UI event"),
        ("connect_event_cpu_max_ms", "connect: most CPU time of one event"), ("connect_heartbeat_gap_ms", "connect: longest heartbeat gap"),
        ("add_stall_ms", "add: longest UI event"),
        ("add_event_cpu_max_ms", "add: most CPU time of one event"), ("add_heartbeat_gap_ms", "add: longest heartbeat gap"),
        ("encode_list_ms", "list encoded as JSON, timed apart")]
for n in sorted(runs, reverse=True):
    rs = runs[n]
    print("\n%d profiles, %d rounds (%s scroll steps; checks %s)" % (
        n, len(rs), rs[0]["scroll_steps"], ",".join(sorted({r["checks"] for r in rs}))))
    print("%-38s %9s %9s   rounds" % ("", "median", "max"))
    for k, label in keys:
        v = [float(r[k]) for r in rs]
        print("%-38s %9.1f %9.1f   %s" % (label, statistics.median(v), max(v), " ".join("%.1f" % x for x in v)))
P
