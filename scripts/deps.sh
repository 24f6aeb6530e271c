#!/usr/bin/env bash
# Installs the Debian packages Tessaway needs to build, run and test. Idempotent: asks apt-get
# only for what is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  cmake g++ ninja-build pkg-config
  # tests/fuzz: libFuzzer targets with the address and undefined-behaviour sanitizers
  clang libclang-rt-14-dev
  # Qt Quick with Material, charts, tests
  qt6-base-dev qt6-declarative-dev qt6-charts-dev qt6-tools-dev
  qml6-module-qtquick qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel
  qml6-module-qt-labs-platform qml6-module-qtcharts qml6-module-qttest
  fonts-material-design-icons-iconfont fonts-dejavu-core libgl1-mesa-dri
  # the icon font's TrueType file chosen over its web forms (src/desktop/iconfont.cpp)
  libfontconfig-dev
  # store and channel
  # (libsecret-tools: secret-tool, with which the store tests check what the keyring holds)
  libssl-dev nlohmann-json3-dev gnome-keyring dbus-daemon dbus-x11 libsecret-tools
  # headless runs and desktop checks
  xvfb xauth x11-utils xdotool imagemagick openbox wmctrl trayer xclip
  # scripts/headless-display.sh asks the X server for selection owners through python3 ctypes
  python3 libx11-6
  # screen-reader checks: the accessibility bus (scripts/accessibility-bus.sh) and pyatspi,
  # which also brings python3-gi for the fake desktop portal (tests/desktop/atspi)
  at-spi2-core python3-pyatspi
  # tests/desktop: X round trips with the window manager and the application
  libx11-dev
  # tests/desktop/atspi_settings.py: a screen reader's view (the bus launcher comes with at-spi2-core)
  python3-pyatspi at-spi2-core
  # gdbus, for the message channel call in the README and the desktop tests
  libglib2.0-bin
  # artwork: renders the SVG sources under assets/ (assets/make-images.sh)
  librsvg2-bin
  # scripts/package.sh and its test (tests/package): debhelper, fakeroot and dpkg-shlibdeps
  # build the package; lintian, desktop-file-validate and appstreamcli check it; strace lists
  # the files the installed application opens
  debhelper dpkg-dev fakeroot lintian desktop-file-utils appstream strace
  # engine and its lab
  libopenconnect-dev openconnect ocserv gnutls-bin iproute2 netcat-openbsd iperf3 procps
  # the lab's reconnect tests: a silent gateway, and a counter on the client's uplink
  nftables
  # the engine tells the application on the session bus that the tunnel is up
  libdbus-1-dev
  # unlocking with the desktop's own authentication prompt; a test runs the real polkitd
  polkitd
  # scripts/system-bus.sh starts a system bus where none runs (dbus-daemon --system); its test
  # is an ordinary user who installs the connection service through sudo
  dbus-system-bus-common sudo
  # the package test installs the package inside the engine lab, which has no network: what the
  # package depends on by name (beyond the libraries above) is installed here beforehand
  dbus
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
