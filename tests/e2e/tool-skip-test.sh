#!/usr/bin/env bash
# A test that finds a tool it needs missing is skipped (77) in a developer's run and fails (1)
# with its reason when TESSAWAY_REQUIRE_LAB=1 (CI), never passes (QSKIP's 0). Shown with the
# reconnect test run where nft is not on the PATH:
#   tool-skip-test.sh <tst_engine_reconnect_e2e>
set -uo pipefail
bin=$1
fail=0
out=$(env -u TESSAWAY_REQUIRE_LAB LAB_DIR=/nonexistent PATH=/nonexistent "$bin" 2>&1); rc=$?
[ $rc -eq 77 ] || { echo "without TESSAWAY_REQUIRE_LAB: status $rc, expected 77: $out"; fail=1; }
case "$out" in *"nft is not installed"*) ;; *) echo "no reason given: $out"; fail=1 ;; esac
out=$(env TESSAWAY_REQUIRE_LAB=1 LAB_DIR=/nonexistent PATH=/nonexistent "$bin" 2>&1); rc=$?
[ $rc -eq 1 ] || { echo "with TESSAWAY_REQUIRE_LAB=1: status $rc, expected 1: $out"; fail=1; }
case "$out" in *"FAIL!"*"nft is not installed"*"TESSAWAY_REQUIRE_LAB=1"*) ;; *) echo "no failure with its reason: $out"; fail=1 ;; esac
exit $fail
