#!/usr/bin/env bash
# Builds a throwaway VPN lab and runs a command inside its client side:
#   lab.sh <command> [args...]
# Two network namespaces (gateway and client) joined by a veth pair, certificates made with
# certtool, and ocserv in the gateway namespace: one instance for password, group and client
# certificate logins, one that also asks for a counter-based one-time password, one with quick
# dead-peer detection (2 s), one that pushes split routes per user. The client also has IPv6
# through its link to the gateway side. The command runs in the client namespace with the lab
# described in LAB_* variables. Everything is torn down on exit, also on failure. Exit status 77 means skipped
# (the reason is printed); with TESSAWAY_REQUIRE_LAB=1 (CI) a lab that cannot be built fails the
# run instead (status 1, same reason).
set -euo pipefail

. "$(dirname "$0")/lab-needs.sh"
for tool in ocserv occtl certtool ip openssl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps.sh)"
done
# The client side's /etc is an overlay of the host's (see the end).
grep -qw overlay /proc/filesystems || modprobe -q overlay 2>/dev/null || true
grep -qw overlay /proc/filesystems || skip "overlayfs is not available (the lab's client side needs a private /etc)"

orig="$PWD"
id=$$
SNS="tsw-gw-$id"; CNS="tsw-cl-$id"
VS="tswg$id"; VC="tswc$id"
LAB="$(mktemp -d /tmp/tsw-lab.XXXXXX)"
chmod 755 "$LAB"
GW_IP=192.0.2.1; CL_IP=192.0.2.2
pids=()

cleanup() {
  set +e
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null
  done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  for f in "$LAB"/ocserv-*.pid; do
    [ -f "$f" ] || continue
    p=$(cat "$f"); kill "$p" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  ip netns del "$SNS" 2>/dev/null
  ip netns del "$CNS" 2>/dev/null
  ip link del "$VS" 2>/dev/null
  # LAB_KEEP=<dir>: keep the logs (ocserv's and the engine's) for a look after the run.
  [ -n "${LAB_KEEP:-}" ] && mkdir -p "$LAB_KEEP" && cp "$LAB"/*.log "$LAB_KEEP"/ 2>/dev/null
  rm -rf "$LAB"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- network ---
ip netns add "$SNS"
ip netns add "$CNS"
ip link add "$VS" type veth peer name "$VC"
ip link set "$VS" netns "$SNS"
ip link set "$VC" netns "$CNS"
ip -n "$SNS" addr add "$GW_IP/24" dev "$VS"
ip -n "$CNS" addr add "$CL_IP/24" dev "$VC"
ip -n "$SNS" link set lo up; ip -n "$SNS" link set "$VS" up
ip -n "$CNS" link set lo up; ip -n "$CNS" link set "$VC" up
# IPv6 through the same link (the client's uplink): an address on each side and a default
# route to the gateway side, so that the client has IPv6 connectivity around any tunnel.
GW_IP6=2001:db8:77::1; CL_IP6=2001:db8:77::2
ip -n "$SNS" -6 addr add "$GW_IP6/64" dev "$VS" nodad
ip -n "$CNS" -6 addr add "$CL_IP6/64" dev "$VC" nodad
ip -n "$CNS" -6 route add default via "$GW_IP6" dev "$VC"
# A second address of the gateway, off the link's network: reached through a router (the
# gateway side) once a test gives the client a default route.
GW_ROUTED=198.51.100.1
ip -n "$SNS" addr add "$GW_ROUTED/32" dev "$VS"

# --- certificates ---
cd "$LAB"
cat > ca.tmpl <<T
cn = "Tessaway Lab CA"
ca
cert_signing_key
expiration_days = 30
T
cat > server.tmpl <<T
cn = "vpn.lab.test"
dns_name = "vpn.lab.test"
ip_address = "$GW_IP"
tls_www_server
signing_key
encryption_key
expiration_days = 30
T
cat > client.tmpl <<T
cn = "certuser"
uid = "certuser"
tls_www_client
signing_key
expiration_days = 30
T
certtool --generate-privkey --key-type=ecdsa --outfile ca-key.pem 2>/dev/null
certtool --generate-self-signed --load-privkey ca-key.pem --template ca.tmpl --outfile ca.pem 2>/dev/null
certtool --generate-privkey --key-type=ecdsa --outfile server-key.pem 2>/dev/null
certtool --generate-certificate --load-privkey server-key.pem --load-ca-certificate ca.pem \
  --load-ca-privkey ca-key.pem --template server.tmpl --outfile server.pem 2>/dev/null
# The same names on another key, signed by the same CA: a renewed certificate (a gateway that
# changes its certificate under a running tunnel).
certtool --generate-privkey --key-type=ecdsa --outfile server-other-key.pem 2>/dev/null
certtool --generate-certificate --load-privkey server-other-key.pem --load-ca-certificate ca.pem \
  --load-ca-privkey ca-key.pem --template server.tmpl --outfile server-other.pem 2>/dev/null
certtool --generate-privkey --key-type=ecdsa --outfile client-key.pem 2>/dev/null
certtool --generate-certificate --load-privkey client-key.pem --load-ca-certificate ca.pem \
  --load-ca-privkey ca-key.pem --template client.tmpl --outfile client.pem 2>/dev/null
openssl pkcs12 -export -in client.pem -inkey client-key.pem -passout pass: -out client-nopass.p12
openssl pkcs12 -export -in client.pem -inkey client-key.pem -passout pass:certpass -out client-pass.p12
openssl pkcs12 -export -in client.pem -inkey client-key.pem -passout pass:other-phrase -out client-otherpass.p12

# --- accounts ---
hash() { openssl passwd -5 "$1"; }
{
  echo "alice:*:$(hash 'alice-Secr3t')"
  echo "bob:staff,engineering:$(hash 'bob-Secr3t')"
  echo "certuser:*:$(hash 'certpass')"
  echo "otpuser:*:$(hash 'otp-Secr3t')"
  echo "tokhotp:*:$(hash 'tok-Secr3t')"
  echo "toktotp:*:$(hash 'tok-Secr3t')"
} > passwd
# Counter-based (HOTP) codes, so one code can be used once by one test.
OTP_SECRET=3132333435363738393031323334353637383930
echo "HOTP otpuser - $OTP_SECRET 0" > users.oath
# Soft tokens of profiles (the engine computes their codes): one counter-based, one time-based.
TOKEN_HOTP_TEXT=token-hotp-secret-01
TOKEN_TOTP_TEXT=token-totp-secret-01
hexOf() { printf %s "$1" | od -An -tx1 | tr -d ' \n'; }
echo "HOTP tokhotp - $(hexOf "$TOKEN_HOTP_TEXT") 0" >> users.oath
echo "HOTP/T30 toktotp - $(hexOf "$TOKEN_TOTP_TEXT")" >> users.oath

write_conf() { # name port auth-lines network [dpd seconds]
  cat > "ocserv-$1.conf" <<C
$3
tcp-port = $2
udp-port = $2
run-as-user = root
run-as-group = root
socket-file = $LAB/ocserv-$1.sock
occtl-socket-file = $LAB/occtl-$1.sock
pid-file = $LAB/ocserv-$1.pid
server-cert = $LAB/server.pem
server-key = $LAB/server-key.pem
ca-cert = $LAB/ca.pem
cert-user-oid = 0.9.2342.19200300.100.1.1
isolate-workers = false
max-clients = 64
max-same-clients = 0
rate-limit-ms = 0
max-ban-score = 0
server-stats-reset-time = 604800
keepalive = 32400
dpd = ${5:-90}
mobile-dpd = 1800
switch-to-tcp-timeout = 25
try-mtu-discovery = false
tls-priorities = "NORMAL:%SERVER_PRECEDENCE"
auth-timeout = 240
idle-timeout = 1200
cookie-timeout = 300
deny-roaming = false
rekey-time = 172800
rekey-method = ssl
use-occtl = true
device = vpns
predictable-ips = true
ipv4-network = $4
ipv4-netmask = 255.255.255.0
ping-leases = false
cisco-client-compat = true
dtls-legacy = true
log-level = 1
C
}
write_conf main 443 "auth = \"plain[passwd=$LAB/passwd]\"
enable-auth = \"certificate\"
select-group = staff
select-group = engineering[Engineering Team]
auto-select-group = false" 10.77.0.0
write_conf otp 4443 "auth = \"plain[passwd=$LAB/passwd,otp=$LAB/users.oath]\"" 10.78.0.0
# Quick dead-peer detection, for losing the link and getting it back.
write_conf dpd 5443 "auth = \"plain[passwd=$LAB/passwd]\"
dns = 192.0.2.53
default-domain = lab.test" 10.79.0.0 2

# Split routes pushed by the gateway, per user: alice gets a network that the client may route
# elsewhere already (a container bridge's), certuser one that contains the gateway itself.
mkdir -p per-user
echo "route = 172.17.0.0/255.255.0.0" > per-user/alice
echo "route = 192.0.2.0/255.255.255.128" > per-user/certuser
write_conf split 6443 "auth = \"plain[passwd=$LAB/passwd]\"
config-per-user = $LAB/per-user/" 10.80.0.0

for inst in main otp dpd split; do
  # LAB_OCSERV_DEBUG=<0-9>: ocserv stays in the foreground and logs at that level.
  ip netns exec "$SNS" ocserv ${LAB_OCSERV_DEBUG:+-f -d "$LAB_OCSERV_DEBUG"} -c "$LAB/ocserv-$inst.conf" \
    >"$LAB/ocserv-$inst.log" 2>&1 &
  pids+=($!)
done
for port in 443 4443 5443 6443; do
  for _ in $(seq 100); do
    ip netns exec "$SNS" ss -ltn "sport = :$port" | grep -q LISTEN && break
    sleep 0.05
  done
done

export LAB_DIR="$LAB" LAB_GATEWAY="$GW_IP" LAB_SERVER_NS="$SNS" LAB_CLIENT_NS="$CNS" \
  LAB_OTP_SECRET="$OTP_SECRET" LAB_TOKEN_HOTP_BASE32="$(printf %s "$TOKEN_HOTP_TEXT" | base32)" \
  LAB_TOKEN_TOTP_BASE32="$(printf %s "$TOKEN_TOTP_TEXT" | base32)" LAB_OCCTL_MAIN="$LAB/occtl-main.sock" LAB_OCCTL_OTP="$LAB/occtl-otp.sock" \
  LAB_OCCTL_DPD="$LAB/occtl-dpd.sock" LAB_SERVER_LINK="$VS" \
  LAB_OCCTL_SPLIT="$LAB/occtl-split.sock" LAB_CLIENT_LINK="$VC" LAB_GATEWAY6="$GW_IP6" \
  LAB_GATEWAY_ROUTED="$GW_ROUTED"
# The engine hands tunnels to the connection service when it finds one on the system bus: in
# the lab it finds none (a connection service installed on the host would build them in the
# host's network namespace). Tests of the service run a system bus of their own.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$LAB/no-system-bus"
set +e
cd "$orig"
# The client side runs in a mount namespace of its own, with a private /run (its /run/corlith,
# the lock that marks the engine process holding a tunnel, shared by the engines of this lab
# apart from the host's and other labs'; systemd-resolved hidden, which serves the host's network
# namespace) and a private /etc (the engine writes /etc/resolv.conf and its backup there): see
# lab-mounts.sh, which also fails the run when one of them is no longer the lab's own.
ip netns exec "$CNS" unshare --mount --propagation private "$(dirname "$0")/lab-mounts.sh" "$@"
rc=$?
exit $rc
