#!/usr/bin/env bash
# Runs inside the lab's client namespace (see reconnect.sh).
set -euo pipefail
caller="$1"; standin="$2"; rounds="$3"; away="$4"; cap="$5"
GW="$LAB_GATEWAY"; LINK="$LAB_CLIENT_LINK"; CL_IP=192.0.2.2

now() { date +%s%N; }
# A round trip through the tunnel: the gateway's tunnel address refuses a connection to port 1
# (in the lab about a millisecond; 0.1 s is the probe's give-up, so also its resolution).
through() {
  local out
  out=$(timeout 0.1 bash -c 'exec 3<>/dev/tcp/10.79.0.1/1' 2>&1 || true)
  [[ $out == *refused* ]]
}
# The ms from $1 (ns) to the first round trip, or ">cap" once the cap has passed.
to_traffic() {
  local t0=$1
  until through; do
    if [ $(( ($(now) - t0) / 1000000000 )) -ge "$cap" ]; then echo ">$((cap * 1000))"; return; fi
  done
  echo $(( ($(now) - t0) / 1000000 ))
}
wait_up() { # [seconds=30]
  local end=$(( $(date +%s) + ${1:-30} ))
  until through; do [ "$(date +%s)" -lt "$end" ] || return 1; sleep 0.1; done
}

# A private system bus with a logind stand-in of our own on it (tests/e2e/logind_standin.cpp):
# the engine listens there for PrepareForSleep, from the owner of org.freedesktop.login1 only.
# (The lab's lock and other descriptors above 2 stay out of the daemon.)
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-)
export DBUS_SYSTEM_BUS_ADDRESS="${bus%%$'\n'*}"
bus_pid="${bus##*$'\n'}"
mkfifo "$LAB_DIR/logind.in" "$LAB_DIR/logind.out"
"$standin" <"$LAB_DIR/logind.in" >"$LAB_DIR/logind.out" &
logind_pid=$!
exec 7>"$LAB_DIR/logind.in" 8<"$LAB_DIR/logind.out"
read -r line <&8; [ "$line" = ready ] || { echo "the logind stand-in did not start" >&2; exit 1; }
announce() { echo "$1" >&7; read -r _ <&8; } # sleep | wake
silence() { # add | delete: the gateway neither hears nor answers this client
  if [ "$1" = add ]; then
    ip netns exec "$LAB_SERVER_NS" nft -f - <<N
table ip tsw_silence {
  chain in { type filter hook input priority 0; ip saddr $CL_IP drop; }
  chain out { type filter hook output priority 0; ip daddr $CL_IP drop; }
}
N
  else
    ip netns exec "$LAB_SERVER_NS" nft delete table ip tsw_silence
  fi
}
client_pid=
finish() {
  set +e
  ip link set "$LINK" up
  ip netns exec "$LAB_SERVER_NS" nft delete table ip tsw_silence 2>/dev/null
  [ -n "$client_pid" ] && kill -CONT "$client_pid" 2>/dev/null
  kill "$logind_pid" "$bus_pid" 2>/dev/null
}
trap finish EXIT

# One event; prints the ms from its end to the first round trip through the tunnel.
#   link:   the link down for $away s, then up (the end: up);
#   resume: PrepareForSleep(true), half a second for the client to get ready (logind's delay
#           lock), then the machine asleep for $away s: the client's process stopped and the
#           link down (nothing answers the gateway); the wake-up: link up, the process going on,
#           PrepareForSleep(false) (the end: the wake-up's start);
#   dead:   the gateway silenced for $away s with nftables in its namespace, then heard again
#           (the end: the rules gone).
event() {
  local t0
  case "$1" in
    link)
      ip link set "$LINK" down; sleep "$away"
      t0=$(now); ip link set "$LINK" up ;;
    resume)
      announce sleep; sleep 0.5
      kill -STOP "$client_pid"; ip link set "$LINK" down; sleep "$away"
      t0=$(now); ip link set "$LINK" up; kill -CONT "$client_pid"; announce wake ;;
    dead)
      silence add; sleep "$away"
      t0=$(now); silence delete ;;
  esac
  to_traffic "$t0"
}
# Every event, $rounds times, against the client connected now; a round that hit the cap waits
# (up to another minute) for the tunnel to be back before the next.
measure() { # client name
  for ev in resume dead link; do
    for i in $(seq "$rounds"); do
      local ms; ms=$(event "$ev")
      echo "$ev,$i,$1,$ms"
      if [[ $ms == '>'* ]] && ! wait_up 60; then
        echo "# $1 did not come back after $ev round $i; its remaining rounds are skipped" >&2
        return 0
      fi
      sleep 1
    done
  done
}

echo "event,round,client,ms_to_traffic"

# The engine, as the application drives it (libcorlith.so through engine_caller).
request=$(python3 -c '
import json, os
print(json.dumps({"logLevel": "Info", "logPath": os.environ["LAB_DIR"] + "/bench-engine.log", "username": "alice",
  "password": "alice-Secr3t", "caCert": open(os.environ["LAB_DIR"] + "/ca.pem").read(), "ciscoCompat": True,
  "noDtls": False, "host": os.environ["LAB_GATEWAY"] + ":5443", "computerName": "lab-client", "deviceType": "linux"}))')
coproc ENGINE { exec "$caller"; }
client_pid=$ENGINE_PID
read -r _ <&"${ENGINE[0]}" # ready
echo "connect $request" >&"${ENGINE[1]}"
if ! wait_up; then
  echo "the engine did not connect:" >&2
  timeout 1 cat <&"${ENGINE[0]}" >&2 || true
  cat "$LAB_DIR/bench-engine.log" >&2 || true
  exit 1
fi
measure libcorlith
echo disconnect >&"${ENGINE[1]}"
sleep 1
kill "$client_pid" 2>/dev/null || true
wait "$client_pid" 2>/dev/null || true
client_pid=
# (logged off: the CLI starts on a gateway without the engine's session)
for _ in $(seq 50); do occtl -s "$LAB_OCCTL_DPD" show users 2>/dev/null | grep -q alice || break; sleep 0.1; done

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
client_pid=$!
wait_up || { cat "$LAB_DIR/oc.log" >&2; exit 1; }
measure openconnect-cli
kill -INT "$client_pid"; wait "$client_pid" || true
client_pid=
