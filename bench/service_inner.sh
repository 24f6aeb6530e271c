#!/usr/bin/env bash
# Runs inside the lab's client namespace with the service's bus (see service.sh). Each round runs
# corlith_bench twice, once with the tunnel in the service and once in-process (the system bus
# pointed at nothing, so the library, as root, keeps the tunnel), in alternating order.
set -euo pipefail
bench="$1"; rounds="$2"; secs="$3"; connects="$4"
service_bus="$DBUS_SYSTEM_BUS_ADDRESS"
no_bus="unix:path=$LAB_DIR/no-system-bus"
ip netns exec "$LAB_SERVER_NS" iperf3 -s -D -I "$LAB_DIR/iperf.pid" >/dev/null
trap 'kill $(cat "$LAB_DIR/iperf.pid") 2>/dev/null || true' EXIT
sleep 0.3
hz=$(getconf CLK_TCK)

# run <mode> [command]: corlith_bench in that mode, printing its connect_ms line.
run() {
  local mode="$1"; shift
  if [ "$mode" = service ]; then
    DBUS_SYSTEM_BUS_ADDRESS="$service_bus" "$bench" "$@"
  else
    DBUS_SYSTEM_BUS_ADDRESS="$no_bus" "$bench" "$@"
  fi
}

# measure.sh <name> <caller pid>: iperf through the tunnel, then the CPU time (user + system) spent over it
# by the processes that carry the tunnel: the caller, and in the service mode corlithd and its
# tunnel process (corlith-tunnel) too.
cat > "$LAB_DIR/measure.sh" <<M
#!/bin/sh
ticks() { t=0; for p in "\$@"; do t=\$((t + \$(awk '{print \$14 + \$15}' /proc/\$p/stat))); done; echo \$t; }
pids="\$2"
[ "\$1" = service ] && pids="\$pids \$(pgrep -f -- 'corlithd --idle-exit' | head -n1) \$(pgrep -x corlith-tunnel | head -n1)"
a=\$(ticks \$pids)
iperf3 -c 10.77.0.1 -t $secs -J > "$LAB_DIR/\$1-iperf.json" || true
b=\$(ticks \$pids)
echo \$((b - a)) > "$LAB_DIR/\$1-cpu"
M
chmod +x "$LAB_DIR/measure.sh"

mbps() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print('%.0f' % (d['end']['sum_received']['bits_per_second']/1e6))" "$1"; }
cpu_per_gb() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print('%.1f' % (int(open(sys.argv[2]).read()) / $hz / (d['end']['sum_received']['bytes'] / 1e9)))" "$1" "$2"; }
tput() { # tput <round> <mode>
  run "$2" sleep 1 \&\& "$LAB_DIR/measure.sh" "$2" '$PPID' >/dev/null
  echo "$1,$2,$(mbps "$LAB_DIR/$2-iperf.json"),$(cpu_per_gb "$LAB_DIR/$2-iperf.json" "$LAB_DIR/$2-cpu")"
}

# One connect through the service first, which also starts it by activation: the figure of a
# cold start, kept apart from the rounds (the service stays up between them).
cold=$(run service | awk '/connect_ms/{print $2}')
{
echo "round,mode,connect_ms"
for i in $(seq "$connects"); do
  if [ $((i % 2)) -eq 1 ]; then order="service in-process"; else order="in-process service"; fi
  for m in $order; do echo "$i,$m,$(run "$m" | awk '/connect_ms/{print $2}')"; done
done
echo "round,mode,throughput_mbit_s,cpu_s_per_gb"
for i in $(seq "$rounds"); do
  if [ $((i % 2)) -eq 1 ]; then tput "$i" service; tput "$i" in-process; else tput "$i" in-process; tput "$i" service; fi
done
} | tee "$LAB_DIR/service-results.csv"
echo "first connect through the service, with its activation: $cold ms"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$LAB_DIR/service-results.csv" <<'P'
import sys, statistics
conn, tput, cpu, paired, cpaired = {}, {}, {}, {}, {}
section = None
for l in open(sys.argv[1]):
    f = l.strip().split(",")
    if f[0] == "round":
        section = "conn" if f[2] == "connect_ms" else "tput"
    elif len(f) >= 3 and f[2]:
        if section == "conn":
            conn.setdefault(f[1], []).append(float(f[2]))
            cpaired.setdefault(f[0], {})[f[1]] = float(f[2])
        else:
            tput.setdefault(f[1], []).append(float(f[2]))
            paired.setdefault(f[0], {})[f[1]] = float(f[2])
            if len(f) > 3 and f[3]:
                cpu.setdefault(f[1], []).append(float(f[3]))
m = lambda d, k: statistics.median(d[k]) if d.get(k) else float("nan")
S, I = "service", "in-process"
print("median connect ms: service %.1f, in-process %.1f (ratio %.2f; goal at most 1.10)" % (m(conn, S), m(conn, I), m(conn, S) / m(conn, I)))
pairs = [(c[S], c[I]) for c in cpaired.values() if S in c and I in c]
if pairs:
    print("median of the per-round connect ratios: %.2f" % statistics.median(s / i for s, i in pairs))
print("median throughput Mbit/s: service %.0f, in-process %.0f (ratio %.2f; goal at least 0.97)" % (m(tput, S), m(tput, I), m(tput, S) / m(tput, I)))
ratios = [r[S] / r[I] for r in paired.values() if S in r and I in r]
if ratios:
    print("median of the per-round throughput ratios: %.2f" % statistics.median(ratios))
if cpu.get(S) and cpu.get(I):
    print("median CPU s per GB (caller, plus the service): service %.1f, in-process %.1f (ratio %.2f)" % (m(cpu, S), m(cpu, I), m(cpu, S) / m(cpu, I)))
P
