#!/usr/bin/env bash
# scripts/service.sh into a throwaway root (TESSAWAY_SERVICE_ROOT): install puts every file in
# place, owned by root, with the service's real path in the activation files; a second install
# changes nothing and says nothing; uninstall removes everything it installed.
#   service-install-test.sh <source dir> <build dir>
# Needs root (the files are installed owned by root); otherwise skipped (77).
set -euo pipefail
src="$1"; build="$2"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: installs files owned by root"; exit 77; }
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
export TESSAWAY_SERVICE_ROOT="$root"
fail() { echo "FAIL: $*" >&2; exit 1; }

out="$("$src/scripts/service.sh" install "$build")"
files=(
  usr/local/libexec/tessaway/corlithd
  usr/local/libexec/tessaway/corlith-tunnel
  usr/share/dbus-1/system.d/com.brannox.Corlith1.conf
  usr/share/dbus-1/system-services/com.brannox.Corlith1.service
  usr/share/polkit-1/actions/com.brannox.corlith.policy
  etc/systemd/system/corlithd.service
)
for f in "${files[@]}"; do
  [ -f "$root/$f" ] || fail "$f was not installed"
  [ "$(stat -c %U "$root/$f")" = root ] || fail "$f is not owned by root"
  grep -qF "$root/$f" <<<"$out" || fail "the install did not say it installed $f"
done
[ "$(stat -c %a "$root/usr/local/libexec/tessaway/corlithd")" = 755 ] || fail "corlithd's mode"
cmp -s "$build/bin/corlithd" "$root/usr/local/libexec/tessaway/corlithd" || fail "corlithd is not the built one"
grep -qx "Exec=/usr/local/libexec/tessaway/corlithd" "$root/usr/share/dbus-1/system-services/com.brannox.Corlith1.service" ||
  fail "the activation file does not start the installed copy"
grep -qx "ExecStart=/usr/local/libexec/tessaway/corlithd" "$root/etc/systemd/system/corlithd.service" ||
  fail "the unit does not start the installed copy"

again="$("$src/scripts/service.sh" install "$build")"
[ -z "$again" ] || fail "a second install changed something: $again"

out="$("$src/scripts/service.sh" uninstall)"
for f in "${files[@]}"; do
  [ ! -e "$root/$f" ] || fail "$f is still there after uninstall"
  grep -qF "$root/$f" <<<"$out" || fail "the uninstall did not say it removed $f"
done
[ "$("$src/scripts/service.sh" uninstall)" = "The connection service is not installed." ] || fail "a second uninstall"
echo "PASS"
