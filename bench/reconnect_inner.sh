#!/usr/bin/env bash
# Runs inside the lab's client namespace (see reconnect.sh).
set -euo pipefail
caller="$1"; rounds="$2"; down="$3"
GW="$LAB_GATEWAY"; LINK="$LAB_CLIENT_LINK"

# A round trip through the tunnel: the gateway's tunnel address refuses a connection to port 1.
through() {
  local out
  out=$(timeout 0.3 bash -c 'exec 3<>/dev/tcp/10.79.0.1/1' 2>&1 || true)
  [[ $out == *refused* ]]
}
# Takes the link away for $down s, then prints the ms from its return to the first round trip.
gap() {
  ip link set "$LINK" down; sleep "$down"
  local t0 t1; t0=$(date +%s%N)
  ip link set "$LINK" up
  until through; do sleep 0.02; [ $(( ($(date +%s%N) - t0) / 1000000000 )) -lt 120 ] || break; done
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000000 ))
}
wait_up() { for _ in $(seq 300); do through && return 0; sleep 0.1; done; return 1; }

# The engine, as the application drives it (libcorlith.so through engine_caller).
request=$(python3 -c '
import json, os
print(json.dumps({"logLevel": "Info", "logPath": os.environ["LAB_DIR"] + "/bench-engine.log", "username": "alice",
  "password": "alice-Secr3t", "caCert": open(os.environ["LAB_DIR"] + "/ca.pem").read(), "ciscoCompat": True,
  "noDtls": False, "host": os.environ["LAB_GATEWAY"] + ":5443", "computerName": "lab-client", "deviceType": "linux"}))')
coproc ENGINE { "$caller"; }
read -r _ <&"${ENGINE[0]}" # ready
echo "connect $request" >&"${ENGINE[1]}"
if ! wait_up; then
  echo "the engine did not connect:" >&2
  timeout 1 cat <&"${ENGINE[0]}" >&2 || true
  cat "$LAB_DIR/bench-engine.log" >&2 || true
  exit 1
fi
echo "round,client,ms_to_traffic"
for i in $(seq "$rounds"); do echo "$i,libcorlith,$(gap)"; done
echo disconnect >&"${ENGINE[1]}"
sleep 1
kill "$ENGINE_PID" 2>/dev/null || true

# The CLI, with a small script for the tunnel's set-up (as bench/inner.sh).
cat > "$LAB_DIR/oc-script.sh" <<S
#!/bin/sh
if [ "\$reason" = connect ]; then
  ip addr add "\$INTERNAL_IP4_ADDRESS/24" dev "\$TUNDEV"
  ip link set dev "\$TUNDEV" mtu "\$INTERNAL_IP4_MTU" up
  ip route add 0.0.0.0/1 dev "\$TUNDEV"; ip route add 128.0.0.0/1 dev "\$TUNDEV"
fi
S
chmod +x "$LAB_DIR/oc-script.sh"
echo alice-Secr3t | openconnect --non-inter --passwd-on-stdin --user alice --cafile "$LAB_DIR/ca.pem" \
  --script "$LAB_DIR/oc-script.sh" "$GW:5443" >"$LAB_DIR/oc.log" 2>&1 &
oc=$!
wait_up || { cat "$LAB_DIR/oc.log" >&2; exit 1; }
for i in $(seq "$rounds"); do echo "$i,openconnect-cli,$(gap)"; done
kill -INT $oc; wait $oc || true
