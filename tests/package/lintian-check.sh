#!/usr/bin/env bash
# lintian on the package, judged: lintian-check.sh <package.deb> <lintian-kept.txt>
# Fails when lintian cannot run or check the package (any exit status but 0: it is run with
# --fail-on none, so that only its own failures set one), when it reports an error, and when it
# warns with a tag that the kept list (one tag a line, each with its reason) does not name. Its
# report is shown either way.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 <package.deb> <lintian-kept.txt>" >&2; exit 2; }
deb="$1"
kept_file="$2"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
status=0
lintian --allow-root --fail-on none --tag-display-limit 0 "$deb" >"$report" 2>&1 || status=$?
cat "$report"
[ "$status" -eq 0 ] || fail "lintian did not check the package (exit status $status)"
if grep -q "^E:" "$report"; then
  fail "lintian reports errors"
fi
kept="$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$kept_file" | awk '{print $1}')"
while read -r tag; do
  [ -n "$tag" ] || continue
  grep -qxF "$tag" <<<"$kept" || fail "lintian warns '$tag', which $(basename "$kept_file") does not list"
done < <(sed -n 's/^W: [^ ]*: \([^ ]*\).*/\1/p' "$report" | sort -u)
