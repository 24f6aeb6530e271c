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
  if [ "${1:-}" = iperf ]; then sleep 1; $iperf > "$LAB_DIR/cli-iperf.json" || true; fi
  kill -INT $pid; wait $pid || true
}

mbps() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print('%.0f' % (d['end']['sum_received']['bits_per_second']/1e6))" "$1"; }

{
echo "round,client,connect_ms"
for i in $(seq "$rounds"); do
  echo "$i,libcorlith,$("$bench" | awk '/connect_ms/{print $2}')"
  echo "$i,openconnect-cli,$(cli_round | awk '/connect_ms/{print $2}')"
done
echo "round,client,throughput_mbit_s"
for i in 1 2 3; do
  "$bench" sleep 1 \&\& $iperf > "$LAB_DIR/lib-iperf.json.raw"; sed -n '/^{/,$p' "$LAB_DIR/lib-iperf.json.raw" > "$LAB_DIR/lib-iperf.json"
  echo "$i,libcorlith,$(mbps "$LAB_DIR/lib-iperf.json")"
  cli_round iperf >/dev/null
  echo "$i,openconnect-cli,$(mbps "$LAB_DIR/cli-iperf.json")"
done
} | tee "$LAB_DIR/results.csv"
python3 - "$LAB_DIR/results.csv" <<'P'
import sys, statistics
conn, tput = {}, {}
section = conn
for l in open(sys.argv[1]):
    f = l.strip().split(",")
    if f[0] == "round":
        section = conn if f[2] == "connect_ms" else tput
    elif len(f) == 3 and f[2]:
        section.setdefault(f[1], []).append(float(f[2]))
m = lambda d, k: statistics.median(d[k]) if d.get(k) else float("nan")
print("median connect ms: libcorlith %.1f, openconnect-cli %.1f (ratio %.2f)" % (m(conn, "libcorlith"), m(conn, "openconnect-cli"), m(conn, "libcorlith") / m(conn, "openconnect-cli")))
print("median throughput Mbit/s: libcorlith %.0f, openconnect-cli %.0f (ratio %.2f)" % (m(tput, "libcorlith"), m(tput, "openconnect-cli"), m(tput, "libcorlith") / m(tput, "openconnect-cli")))
P
