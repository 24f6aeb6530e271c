#!/usr/bin/env bash
# Installs or removes the connection service (corlithd), which builds VPN tunnels as root for
# the application run by an ordinary user:
#   service.sh install [build dir]   (scripts/run.sh does this before starting the application)
#   service.sh uninstall
# Installed: the service itself, a copy owned by root (never the build folder's file, which its
# user could change), its system bus policy and activation files, the polkit action for
# starting a connection, and its systemd unit where systemd runs. Uses sudo when not root; says
# what it installed or removed. Files already up to date are left alone.
# TESSAWAY_SERVICE_ROOT=<dir> installs under that folder instead of / (for tests: then neither
# systemd nor the bus is told).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

# Where the files go on the system (the activation files name the first).
daemon=/usr/local/libexec/tessaway/corlithd
# The unprivileged part of each tunnel, which corlithd starts from beside itself.
tunnel_program=/usr/local/libexec/tessaway/corlith-tunnel
root="${TESSAWAY_SERVICE_ROOT:-}"
libexec="$root/usr/local/libexec/tessaway"
bus_policy="$root/usr/share/dbus-1/system.d/com.brannox.Corlith1.conf"
bus_service="$root/usr/share/dbus-1/system-services/com.brannox.Corlith1.service"
polkit_action="$root/usr/share/polkit-1/actions/com.brannox.corlith.policy"
unit="$root/etc/systemd/system/corlithd.service"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    return 1
  fi
}

has_systemd() { [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; }
has_system_bus() { [ -S /run/dbus/system_bus_socket ] && command -v dbus-send >/dev/null 2>&1; }
tell_system() { [ -z "$root" ]; } # systemd and the bus hear of the real installation only

reload_bus() {
  if has_system_bus; then
    as_root dbus-send --system --type=method_call --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.ReloadConfig >/dev/null 2>&1 || true
  fi
}

# install_file <source> <target> <mode>: copies when missing or different (noted in $changed).
changed=""
install_file() {
  if cmp -s "$1" "$2"; then
    return 0
  fi
  as_root install -D -o root -g root -m "$3" "$1" "$2" || return 1
  changed+="  $2"$'\n'
}

install_service() {
  local build="${1:-${TESSAWAY_BUILD_DIR:-$here/build}}"
  local binary="$build/bin/corlithd"
  if [ ! -x "$binary" ]; then
    echo "The connection service is not built ($binary is missing); run scripts/build.sh first." >&2
    return 1
  fi
  local tmp ok=1
  tmp="$(mktemp -d)"
  sed "s|@CORLITHD@|$daemon|g" "$here/data/com.brannox.Corlith1.service.in" >"$tmp/bus.service"
  sed "s|@CORLITHD@|$daemon|g" "$here/data/corlithd.service.in" >"$tmp/corlithd.service"
  install_file "$binary" "$root$daemon" 0755 &&
    install_file "$build/bin/corlith-tunnel" "$root$tunnel_program" 0755 &&
    install_file "$here/data/com.brannox.Corlith1.conf" "$bus_policy" 0644 &&
    install_file "$tmp/bus.service" "$bus_service" 0644 &&
    install_file "$here/data/com.brannox.corlith.policy" "$polkit_action" 0644 &&
    { ! { has_systemd || [ -n "$root" ]; } || install_file "$tmp/corlithd.service" "$unit" 0644; } || ok=0
  rm -rf "$tmp"
  if [ "$ok" -eq 0 ]; then
    echo "The connection service could not be installed (it needs root or sudo): connecting will" >&2
    echo "say so. Install it later with: scripts/service.sh install" >&2
    return 1
  fi
  if [ -n "$changed" ]; then
    echo "Installed the connection service (remove it with scripts/service.sh uninstall):"
    printf '%s' "$changed"
    if tell_system && has_systemd; then
      as_root systemctl daemon-reload
      # A service still running from an older copy ends its tunnels and is started anew on demand.
      as_root systemctl try-restart corlithd.service 2>/dev/null || true
    fi
    tell_system && reload_bus
  fi
  return 0
}

uninstall_service() {
  local removed=""
  if tell_system && has_systemd && [ -f "$unit" ]; then
    as_root systemctl stop corlithd.service 2>/dev/null || true
  fi
  for f in "$unit" "$polkit_action" "$bus_service" "$bus_policy" "$root$daemon" "$root$tunnel_program"; do
    if [ -e "$f" ]; then
      as_root rm -f "$f"
      removed+="  $f"$'\n'
    fi
  done
  [ -d "$libexec" ] && as_root rmdir "$libexec" 2>/dev/null || true
  if [ -z "$removed" ]; then
    echo "The connection service is not installed."
    return 0
  fi
  if tell_system; then
    has_systemd && as_root systemctl daemon-reload
    reload_bus
  fi
  echo "Removed the connection service:"
  printf '%s' "$removed"
  echo "A copy still running (outside systemd) ends by itself once it has no tunnel."
}

case "${1:-}" in
  install) install_service "${2:-}" ;;
  uninstall) uninstall_service ;;
  *)
    echo "usage: $0 install [build dir] | uninstall" >&2
    exit 2
    ;;
esac
