#!/usr/bin/env bash
# Runs a command on a throwaway X display: Xvfb (on the first free display number), openbox as
# window manager and, with --tray, trayer as system-tray host. DISPLAY is set for the command.
# Everything started here is ended by pid when the command returns; its status is kept.
#
#   headless-display.sh [--tray] [--size WxH] -- command args...
set -uo pipefail

with_tray=0
size="1280x800"
while [ $# -gt 0 ]; do
  case "$1" in
    --tray) with_tray=1; shift ;;
    --size) size="$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done

for tool in Xvfb openbox; do
  command -v "$tool" >/dev/null || { echo "headless-display.sh: $tool is not installed" >&2; exit 1; }
done
if [ "$with_tray" -eq 1 ] && ! command -v trayer >/dev/null; then
  echo "headless-display.sh: trayer is not installed" >&2; exit 1
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/tessaway-display.XXXXXX")"
pids=()
cleanup() {
  local p
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[$i]}" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$p" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# -displayfd: Xvfb picks a free display number itself and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
pids+=("$!")
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$tmp/display" ]; then
  echo "headless-display.sh: Xvfb did not start:" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$tmp/display")"
unset WAYLAND_DISPLAY

# Waits until the X selection named in $1 (with the screen number appended) has an owner, for
# up to $2 seconds. Selections are not root-window properties (xprop cannot list them): ask the
# server with XGetSelectionOwner, through libX11 from python3's ctypes.
wait_for_selection() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import ctypes, sys, time
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XGetSelectionOwner.restype = ctypes.c_ulong
x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
atom = x11.XInternAtom(display, b"%s%d" % (sys.argv[1].encode(), x11.XDefaultScreen(display)), 0)
deadline = time.monotonic() + float(sys.argv[2])
while not x11.XGetSelectionOwner(display, atom):
    if time.monotonic() > deadline:
        sys.exit(1)
    time.sleep(0.05)
x11.XCloseDisplay(display)
EOF
}

openbox --sm-disable >/dev/null 2>&1 &
pids+=("$!")
# The window manager is up once it owns the screen's WM selection (WM_S0).
if ! wait_for_selection WM_S 20; then
  echo "headless-display.sh: openbox did not take the window manager selection within 20 s" >&2
  exit 1
fi

if [ "$with_tray" -eq 1 ]; then
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
    --expand true --transparent false >/dev/null 2>&1 &
  pids+=("$!")
  # The tray host is up once it owns the screen's system tray selection (_NET_SYSTEM_TRAY_S0).
  if ! wait_for_selection _NET_SYSTEM_TRAY_S 20; then
    echo "headless-display.sh: trayer did not take the system tray selection within 20 s" >&2
    exit 1
  fi
fi

"$@"
exit $?
