#!/usr/bin/env bash
# tests/package/lintian-check.sh against stand-ins for lintian (a script on PATH that prints a
# report and ends with a status), a table of cases: what the package test must take and refuse.
#   lintian-check-test.sh <source dir>
set -euo pipefail
src="$1"
check="$src/tests/package/lintian-check.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
printf '# kept for a reason\nkept-tag # why\n' >"$work/kept.txt"
: >"$work/tessaway.deb"
failures=0
# case <name> <expected: pass|fail> <lintian's exit status> <lintian's report>
case_() {
  local name="$1" expected="$2" status="$3" report="$4" got=pass
  printf '#!/bin/sh\nprintf "%%s" "%s"\nexit %s\n' "$report" "$status" >"$work/bin/lintian"
  chmod +x "$work/bin/lintian"
  PATH="$work/bin:$PATH" "$check" "$work/tessaway.deb" "$work/kept.txt" >"$work/out" 2>&1 || got=fail
  if [ "$got" = "$expected" ]; then
    echo "ok: $name"
  else
    echo "WRONG: $name: expected $expected, got $got"
    sed 's/^/  | /' "$work/out"
    failures=$((failures + 1))
  fi
}
case_ "clean" pass 0 ""
case_ "a kept warning" pass 0 "W: tessaway: kept-tag usr/bin/tessaway
"
case_ "informational tags" pass 0 "I: tessaway: hardening-no-bindnow usr/bin/tessaway
"
case_ "an error" fail 0 "E: tessaway: bad-tag usr/bin/tessaway
"
case_ "a warning not kept" fail 0 "W: tessaway: other-tag usr/bin/tessaway
"
case_ "lintian did not run, saying nothing" fail 1 ""
case_ "lintian skipped the package" fail 1 "Skipping tessaway.deb: Non-zero status 2 from tar
No packages selected.
"
case_ "lintian crashed after a kept warning" fail 255 "W: tessaway: kept-tag usr/bin/tessaway
"
# The real lintian, with the options the check gives it: a package it cannot read is a failure.
if command -v lintian >/dev/null; then
  echo garbage >"$work/broken.deb"
  if "$check" "$work/broken.deb" "$work/kept.txt" >"$work/out" 2>&1; then
    echo "WRONG: the real lintian on a broken package: taken"
    failures=$((failures + 1))
  else
    echo "ok: the real lintian on a broken package"
  fi
fi
[ "$failures" -eq 0 ] || { echo "$failures case(s) wrong"; exit 1; }
