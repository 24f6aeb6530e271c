#!/usr/bin/env bash
# Builds the Debian package tessaway_<version>_amd64.deb from this tree:
#   package.sh [--no-build] [build dir]      (default build dir: build/, or $TESSAWAY_BUILD_DIR)
# Configures the build folder for the installed layout (prefix /usr) when it is not, builds it,
# installs it into a staging folder and packs that with debhelper (packaging/debian): run paths,
# stripping, dependencies from the binaries (dpkg-shlibdeps), maintainer scripts. The package is
# written to <build dir>/deb/; its path is printed on the last line.
# --no-build packs the build as it is (for the package test, which runs inside that build's
# ctest): it must then already be configured with the prefix /usr and built.
# Release packages: configure the build with -DTESSAWAY_ASSERTIONS=OFF first.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

build_it=1
if [ "${1:-}" = "--no-build" ]; then
  build_it=0
  shift
fi
build="${1:-${TESSAWAY_BUILD_DIR:-$here/build}}"
build="$(mkdir -p "$build" && cd "$build" && pwd)"

cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" 2>/dev/null; }

if [ "$build_it" -eq 1 ]; then
  "$here/scripts/deps.sh"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
  elif [ "$(cached CMAKE_INSTALL_PREFIX)" != /usr ]; then
    echo "package.sh: configuring $build with the prefix /usr (was $(cached CMAKE_INSTALL_PREFIX))"
    cmake "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  fi
  cmake --build "$build" --parallel "$(nproc)"
elif [ "$(cached CMAKE_INSTALL_PREFIX)" != /usr ]; then
  echo "package.sh: $build is configured for the prefix '$(cached CMAKE_INSTALL_PREFIX)', not /usr:" \
    "the installed application would not find its files (run without --no-build)" >&2
  exit 1
fi

# The package's version is the project's.
version="$(cached CMAKE_PROJECT_VERSION)"
changelog_version="$(dpkg-parsechangelog -l "$here/packaging/debian/changelog" -S Version)"
if [ "$version" != "$changelog_version" ]; then
  echo "package.sh: the project is version $version, packaging/debian/changelog says $changelog_version" >&2
  exit 1
fi
manual_version="$(sed -n 's/^\.TH [^"]*"[^"]*" "Tessaway \([^"]*\)".*/\1/p' "$here/packaging/debian/tessaway.1")"
if [ "$version" != "$manual_version" ]; then
  echo "package.sh: the project is version $version, packaging/debian/tessaway.1 says ${manual_version:-nothing}" >&2
  exit 1
fi

# debhelper works in <staging>/debian and writes the package to <staging>/.. (= deb/).
out="$build/deb"
staging="$out/tessaway-$version"
rm -rf "$out"
mkdir -p "$staging"
cp -r "$here/packaging/debian" "$staging/debian"
(
  cd "$staging"
  export TESSAWAY_BUILD_DIR="$build"
  # No debug symbol package: the build keeps its own symbols (RelWithDebInfo).
  export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }noautodbgsym"
  fakeroot debian/rules binary
) >"$out/build.log" 2>&1 || {
  cat "$out/build.log" >&2
  echo "package.sh: debhelper failed (log: $out/build.log)" >&2
  exit 1
}
deb="$out/tessaway_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "package.sh: $deb was not written (log: $out/build.log)" >&2; exit 1; }
echo "$deb"
