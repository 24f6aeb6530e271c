# Sourced by lab.sh and tsan.sh: stops the script when the lab cannot be built here. Skipped
# (77, the reason printed); with TESSAWAY_REQUIRE_LAB=1 (CI) that fails the run (status 1).
skip() {
  if [ "${TESSAWAY_REQUIRE_LAB:-}" = 1 ]; then
    echo "FAIL: $* (TESSAWAY_REQUIRE_LAB=1: the engine lab must run)" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "the engine lab needs root (network namespaces, tun devices)"
[ -c /dev/net/tun ] || skip "/dev/net/tun is missing"
