#!/usr/bin/env bash
# Builds Tessaway and starts it.
#
# On a desktop (DISPLAY or WAYLAND_DISPLAY set, and a session bus) the application runs in the
# user's own session. Without one it says so and provides a throwaway desktop: Xvfb with openbox
# and a tray host (trayer), a private session bus and an unlocked keyring in a temporary home.
# There it saves a screenshot after a few seconds, prints its path, and keeps the application
# running until Ctrl-C (or ends after the screenshot when TESSAWAY_RUN_ONCE=1).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${TESSAWAY_BUILD_DIR:-$here/build}"

"$here/scripts/build.sh"
app="$build/bin/tessaway"

# The privacy lock unlocks through polkit, which knows only the actions in its own folder: copy
# ours there when it is missing or out of date (as root, or through sudo).
install_polkit_action() {
  local action="$here/data/com.brannox.demo.unlock.policy"
  local target="/usr/share/polkit-1/actions/com.brannox.demo.unlock.policy"
  cmp -s "$action" "$target" && return 0
  if [ "$(id -u)" -eq 0 ]; then
    install -D -m 0644 "$action" "$target" 2>/dev/null && return 0
  elif command -v sudo >/dev/null 2>&1; then
    sudo install -D -m 0644 "$action" "$target" 2>/dev/null && return 0
  fi
  echo "Unlocking with the desktop's password prompt is unavailable: could not install $target."
}
install_polkit_action

# The connection service builds the VPN tunnels as root, so that the application runs as its
# user: installed (or brought up to date) here, through sudo when not root. Without it, only root
# can connect, and connecting says how to install it. Removed with scripts/service.sh uninstall.
"$here/scripts/service.sh" install "$build" || true

has_display=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then has_display=1; fi
has_bus=0
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then has_bus=1; fi

# A machine that runs no system bus (a bare container) gets one for the session, with the
# connection service on it (scripts/system-bus.sh); elsewhere this only starts the application.
system_bus=("$here/scripts/system-bus.sh" --)

if [ "$has_display" -eq 1 ] && [ "$has_bus" -eq 1 ]; then
  exec "${system_bus[@]}" "$app"
fi

if [ "$has_display" -eq 0 ]; then
  echo "No desktop session found (neither DISPLAY nor WAYLAND_DISPLAY is set)."
else
  echo "No session bus found for this desktop."
fi
echo "Starting a throwaway one: Xvfb with openbox and a tray host, a private session bus and"
echo "an unlocked keyring in a temporary home. Nothing of it is kept."

shots="${TESSAWAY_SCREENSHOT_DIR:-$build/screenshots}"
mkdir -p "$shots"
shot="$shots/tessaway-$(date +%Y%m%d-%H%M%S).png"

# Runs inside the throwaway session: starts the app, takes the screenshot, then waits.
inner='
set -u
app="$1"; shot="$2"
export QT_QPA_PLATFORM=xcb
"$app" &
pid=$!
trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null" EXIT
trap "exit 130" INT TERM
sleep "${TESSAWAY_SCREENSHOT_DELAY:-5}"
if ! kill -0 "$pid" 2>/dev/null; then
  wait "$pid"; status=$?
  echo "Tessaway ended with status $status before the screenshot."
  exit "$status"
fi
import -window root "$shot"
echo "Screenshot: $shot"
if [ "${TESSAWAY_RUN_ONCE:-0}" = "1" ]; then exit 0; fi
echo "Tessaway is running on display $DISPLAY; press Ctrl-C to end it."
wait "$pid"
'
exec "$here/scripts/private-session.sh" -- "${system_bus[@]}" \
  "$here/scripts/headless-display.sh" --tray -- bash -c "$inner" run-inner "$app" "$shot"
