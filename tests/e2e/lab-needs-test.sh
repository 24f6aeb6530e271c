#!/usr/bin/env bash
# A lab that cannot be built is skipped (77) in a developer's run, and fails (1) with its reason
# when TESSAWAY_REQUIRE_LAB=1 (CI). Shown with a user who may not build it: not root.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root to act as another user"; exit 77; }
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
fail=0
for script in lab.sh tsan.sh; do
  args=(true); [ "$script" = tsan.sh ] && args=(/nonexistent /nonexistent 1)
  out=$(env -u TESSAWAY_REQUIRE_LAB setpriv --reuid=nobody --regid=nogroup --clear-groups bash "$here/$script" "${args[@]}" 2>&1); rc=$?
  [ $rc -eq 77 ] || { echo "$script without TESSAWAY_REQUIRE_LAB: status $rc, expected 77: $out"; fail=1; }
  out=$(TESSAWAY_REQUIRE_LAB=1 as_nobody bash "$here/$script" "${args[@]}" 2>&1); rc=$?
  [ $rc -eq 1 ] || { echo "$script with TESSAWAY_REQUIRE_LAB=1: status $rc, expected 1: $out"; fail=1; }
  case "$out" in *"FAIL: the engine lab needs root"*) ;; *) echo "$script gave no reason: $out"; fail=1 ;; esac
done
exit $fail
