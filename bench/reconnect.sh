#!/usr/bin/env bash
# Time from the end of a network event to traffic flowing through the tunnel again, libcorlith
# against the openconnect command-line client, on the same lab (tests/e2e/lab.sh, the gateway
# with a 2 s dead-peer interval), in one run. Needs root. Events: the machine's sleep and wake-up
# (a logind stand-in of our own on a private system bus), a dead peer (the gateway silenced with
# nftables), the link down and up. See bench/README.md.
#   bench/reconnect.sh <build dir> [rounds=3] [seconds away=10] [cap per round in s=60]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?build dir}" && pwd)"; rounds="${2:-3}"; away="${3:-10}"; cap="${4:-60}"
bin="$build/testing/bin"
[ -x "$bin/engine_caller" ] && [ -x "$bin/logind_standin" ] || cmake --build "$build" --target engine_caller logind_standin
out="$(mktemp)"; trap 'rm -f "$out"' EXIT
"$here/../tests/e2e/lab.sh" bash "$here/reconnect_inner.sh" "$bin/engine_caller" "$bin/logind_standin" \
  "$rounds" "$away" "$cap" | tee "$out"
# The median per event and client (a capped round counts as the cap: the median is then marked ">").
python3 - "$out" <<'P'
import csv, statistics, sys
rows = [r for r in csv.DictReader(l for l in open(sys.argv[1]) if not l.startswith("#"))]
print("\nevent,client,rounds,median_ms")
for ev in dict.fromkeys(r["event"] for r in rows):
    for cl in dict.fromkeys(r["client"] for r in rows):
        v = [r["ms_to_traffic"] for r in rows if r["event"] == ev and r["client"] == cl]
        if not v:
            continue
        ms = sorted((int(x.lstrip(">")), x.startswith(">")) for x in v)
        m = ms[(len(ms) - 1) // 2] if len(ms) % 2 else None
        if m is None:
            lo, hi = ms[len(ms) // 2 - 1], ms[len(ms) // 2]
            med = (">" if hi[1] else "") + str((lo[0] + hi[0]) // 2)
        else:
            med = (">" if m[1] else "") + str(m[0])
        print(f"{ev},{cl},{len(v)},{med}")
P
