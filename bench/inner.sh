#!/usr/bin/env bash
# Runs inside the lab's client namespace (see run.sh).
set -euo pipefail
bench="$1"; rounds="$2"; secs="$3"
GW="$LAB_GATEWAY"
# iperf3 server in the gateway namespace; it listens on all addresses, so also on the gateway's
# tunnel address once a client is connected.
ip netns exec "$LAB_SERVER_NS" iperf3 -s -D -I "$LAB_DIR/iperf.pid" >/dev/null
trap 'kill $(cat "$LAB_DIR/iperf.pid") 2>/dev/null || true' EXIT
sleep 0.3
iperf="iperf3 -c 10.77.0.1 -t $secs -J"

# The CLI's tunnel set-up: the same work the engine does (address, MTU, up, full-tunnel
# routes, host route to the gateway), as a small script instead of vpnc-script, which would
# also edit the host's resolver configuration.
cat > "$LAB_DIR/oc-script.sh" <<S
#!/bin/sh
if [ "\$reason" = connect ]; then
  ip addr add "\$INTERNAL_IP4_ADDRESS/24" dev "\$TUNDEV"
  ip link set dev "\$TUNDEV" mtu "\$INTERNAL_IP4_MTU" up
  ip route add "$GW/32" dev $(ip -o -4 route get "$GW" | sed -n 's/.* dev \([^ ]*\).*/\1/p')
  ip route add 0.0.0.0/1 dev "\$TUNDEV"; ip route add 128.0.0.0/1 dev "\$TUNDEV"
  touch "$LAB_DIR/oc-up"
elif [ "\$reason" = disconnect ]; then
  ip route del "$GW/32" 2>/dev/null || true
fi
S
chmod +x "$LAB_DIR/oc-script.sh"

cli_round() { # prints connect ms, runs iperf if asked
  rm -f "$LAB_DIR/oc-up"
  local t0 t1
  t0=$(date +%s%N)
  echo bob-Secr3t | openconnect --non-inter --passwd-on-stdin --user bob --authgroup staff --cafile "$LAB_DIR/ca.pem" \
    --script "$LAB_DIR/oc-script.sh" --pid-file "$LAB_DIR/oc.pid" "$GW" >"$LAB_DIR/oc.log" 2>&1 &
  local pid=$!
  while [ ! -e "$LAB_DIR/oc-up" ]; do sleep 0.001; kill -0 $pid 2>/dev/null || { cat "$LAB_DIR/oc.log"; return 1; }; done
  t1=$(date +%s%N)
  echo "connect_ms $(( (t1 - t0) / 100000 ))" | awk '{printf "connect_ms %.1f\n", $2/10}'
  if [ "${1:-}" = iperf ]; then sleep 1; "$LAB_DIR/measure.sh" $pid cli; fi
  kill -INT $pid; wait $pid || true
}

# measure.sh <client pid> <name>: iperf through the tunnel, then the client's CPU time
# (user + system, of that process only) over the run, so that the two clients can be compared
# by work per byte too: the throughput itself is CPU-bound and moves with the machine's load.
cat > "$LAB_DIR/measure.sh" <<M
#!/bin/sh
ticks() { awk '{print \$14 + \$15}' /proc/\$1/stat; }
a=\$(ticks \$1)
$iperf > "$LAB_DIR/\$2-iperf.json" || true
b=\$(ticks \$1)
echo \$((b - a)) > "$LAB_DIR/\$2-cpu"
M
chmod +x "$LAB_DIR/measure.sh"
hz=$(getconf CLK_TCK)

mbps() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print('%.0f' % (d['end']['sum_received']['bits_per_second']/1e6))" "$1"; }

{
echo "round,client,connect_ms"
for i in $(seq "$rounds"); do
  echo "$i,libcorlith,$("$bench" | awk '/connect_ms/{print $2}')"
  echo "$i,openconnect-cli,$(cli_round | awk '/connect_ms/{print $2}')"
done
# CPU seconds of the client per GB carried.
cpu_per_gb() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print('%.1f' % (int(open(sys.argv[2]).read()) / $hz / (d['end']['sum_received']['bytes'] / 1e9)))" "$1" "$2"; }
lib_tput() {
  "$bench" sleep 1 \&\& "$LAB_DIR/measure.sh" '$PPID' lib >/dev/null
  echo "$1,libcorlith,$(mbps "$LAB_DIR/lib-iperf.json"),$(cpu_per_gb "$LAB_DIR/lib-iperf.json" "$LAB_DIR/lib-cpu")"
}
cli_tput() {
  cli_round iperf >/dev/null
  echo "$1,openconnect-cli,$(mbps "$LAB_DIR/cli-iperf.json"),$(cpu_per_gb "$LAB_DIR/cli-iperf.json" "$LAB_DIR/cli-cpu")"
}
echo "round,client,throughput_mbit_s,client_cpu_s_per_gb"
# The order alternates, so that neither client always runs first.
for i in $(seq "$rounds"); do
  if [ $((i % 2)) -eq 1 ]; then lib_tput "$i"; cli_tput "$i"; else cli_tput "$i"; lib_tput "$i"; fi
done
} | tee "$LAB_DIR/results.csv"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$LAB_DIR/results.csv" <<'P'
import sys, statistics
conn, tput, cpu, paired = {}, {}, {}, {}
section = None
for l in open(sys.argv[1]):
    f = l.strip().split(",")
    if f[0] == "round":
        section = "conn" if f[2] == "connect_ms" else "tput"
    elif len(f) >= 3 and f[2]:
        if section == "conn":
            conn.setdefault(f[1], []).append(float(f[2]))
        else:
            tput.setdefault(f[1], []).append(float(f[2]))
            paired.setdefault(f[0], {})[f[1]] = float(f[2])
            if len(f) > 3 and f[3]:
                cpu.setdefault(f[1], []).append(float(f[3]))
m = lambda d, k: statistics.median(d[k]) if d.get(k) else float("nan")
L, C = "libcorlith", "openconnect-cli"
print("median connect ms: libcorlith %.1f, openconnect-cli %.1f (ratio %.2f)" % (m(conn, L), m(conn, C), m(conn, L) / m(conn, C)))
print("median throughput Mbit/s: libcorlith %.0f, openconnect-cli %.0f (ratio %.2f)" % (m(tput, L), m(tput, C), m(tput, L) / m(tput, C)))
ratios = [r[L] / r[C] for r in paired.values() if L in r and C in r]
if ratios:
    print("median of the per-round throughput ratios: %.2f" % statistics.median(ratios))
if cpu.get(L) and cpu.get(C):
    print("median client CPU s per GB: libcorlith %.1f, openconnect-cli %.1f (ratio %.2f)" % (m(cpu, L), m(cpu, C), m(cpu, L) / m(cpu, C)))
P