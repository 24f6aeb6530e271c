#!/usr/bin/env bash
# The file system that the connection service's unit gives it, from the unit file's own lines:
#   unit-sandbox.sh <corlithd.service>
# systemd checks the file (systemd-analyze verify: no warning). Then a probe runs with the unit's
# ProtectSystem=, ReadWritePaths=, RuntimeDirectory= and PrivateTmp=: under systemd-run where
# systemd runs, otherwise in a mount namespace built as systemd builds it (every mount read-only
# but /dev, /proc and /sys; each ReadWritePaths= path, its link followed as systemd follows it,
# and each RuntimeDirectory= folder bound writable over that; /tmp and /var/tmp the service's
# own). In it, each path the service writes takes a write, and every other place in /etc, /run,
# /usr and /var that a compromised service would write refuses it.
#   unit-sandbox.sh --enter <corlithd.service> <folder>... -- <command>...
# runs the command in that file system instead (systemd or not), with the folders writable too
# and /tmp left as it is (the package test's private bus, whose socket is in /tmp, and so the
# service that bus starts, run in it).
# Root only; 77 when a tool is missing (a failure under TESSAWAY_REQUIRE_LAB=1).
set -euo pipefail

skip() {
  if [ "${TESSAWAY_REQUIRE_LAB:-}" = 1 ]; then
    echo "FAIL: $* (TESSAWAY_REQUIRE_LAB=1: the unit's sandbox must be checked)" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The probe itself, inside the sandbox: unit-sandbox.sh --probe <writable path>...
if [ "${1:-}" = --probe ]; then
  shift
  status=0
  # A write that changes nothing: an append of nothing to a file, a new file in a folder.
  try_write() {
    if [ -d "$1" ]; then
      local f="$1/.unit-sandbox.$$"
      (: >"$f") 2>/dev/null && rm -f "$f"
    else
      (: >>"$1") 2>/dev/null
    fi
  }
  for p in "$@"; do
    try_write "$p" || { echo "refused where the service writes: $p" >&2; status=1; }
  done
  for p in /etc/passwd /etc/shadow /etc/ld.so.preload /etc/cron.d /etc/sudoers.d /etc/polkit-1 /etc \
           /etc/resolv.conf.corlith-new /run /run/dbus /usr/lib /usr/libexec /var/lib /var/log; do
    [ -e "$p" ] || [ -d "$(dirname "$p")" ] || continue
    made=0
    [ -e "$p" ] || made=1
    if try_write "$p"; then
      echo "written outside the service's paths: $p" >&2
      status=1
      [ "$made" = 0 ] || rm -f "$p"
    fi
  done
  exit "$status"
fi

enter=0
extra=()
command=()
if [ "${1:-}" = --enter ]; then
  enter=1
  shift
  unit="${1:-}"
  shift || true
  while [ $# -gt 0 ] && [ "$1" != -- ]; do extra+=("$(realpath -e -- "$1")"); shift; done
  [ "${1:-}" = -- ] && shift
  command=("$@")
  [ ${#command[@]} -gt 0 ] || { echo "usage: $0 --enter <corlithd.service> <folder>... -- <command>..." >&2; exit 2; }
else
  [ $# -eq 1 ] || { echo "usage: $0 <corlithd.service>" >&2; exit 2; }
  unit="$1"
fi
[ "$(id -u)" -eq 0 ] || skip "the unit's sandbox is built as root"
for tool in systemd-analyze unshare findmnt mount realpath; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

if [ "$enter" = 0 ]; then
  verify="$(systemd-analyze verify "$unit" 2>&1)" || fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"
fi

value() { sed -n "s/^$1=//p" "$unit"; }
[ "$(value ProtectSystem)" = strict ] || fail "the unit does not say ProtectSystem=strict"
[ "$(value PrivateTmp)" = yes ] || fail "the unit does not say PrivateTmp=yes"
# What the unit makes writable, as systemd resolves it ("-": left out when missing).
writable=()
for p in $(value ReadWritePaths); do
  optional=0
  case "$p" in -*) optional=1; p="${p#-}" ;; esac
  if resolved="$(realpath -e -- "$p" 2>/dev/null)"; then
    writable+=("$resolved")
  elif [ "$optional" = 0 ]; then
    fail "ReadWritePaths= names $p, which is missing: the service would not start"
  fi
done
runtime=()
for d in $(value RuntimeDirectory); do
  runtime+=("/run/$d")
done
if [ ${#runtime[@]} -gt 0 ] && [ "$(value RuntimeDirectoryPreserve)" != yes ]; then
  fail "the unit's runtime folder (the tunnel lock's) would go with the service"
fi

if [ "$enter" = 0 ] && [ -d /run/systemd/system ] && systemctl is-system-running >/dev/null 2>&1; then
  echo "systemd-run with the unit's properties"
  props=()
  for key in ProtectSystem ReadWritePaths RuntimeDirectory RuntimeDirectoryMode RuntimeDirectoryPreserve PrivateTmp ProtectHome; do
    while read -r v; do props+=(-p "$key=$v"); done < <(value "$key")
  done
  systemd-run --quiet --wait --pipe --collect "${props[@]}" /bin/bash -c "$(cat "$(realpath "$0")")" unit-sandbox.sh \
    --probe "${writable[@]}" "${runtime[@]}" ||
    fail "the unit's properties under systemd-run"
  exit 0
fi

[ "$enter" = 1 ] || echo "systemd does not run here: the unit's file system in a mount namespace of its own"
for d in "${runtime[@]}"; do
  [ -d "$d" ] || skip "$d is missing (systemd makes it when it starts the unit)"
done
if [ "$enter" = 1 ]; then
  set -- "${writable[@]}" "${runtime[@]}" "${extra[@]}"
  inner=(exec "${command[@]}")
else
  set -- "${writable[@]}" "${runtime[@]}"
  # By its text, not its path: the sandbox's /tmp (or /home) may hide the tree it is in.
  inner=(exec bash -c "$(cat "$(realpath "$0")")" unit-sandbox.sh --probe "$@")
fi
sandbox='
  private_tmp="$1"
  shift
  paths=()
  while [ "$1" != -- ]; do paths+=("$1"); shift; done
  shift
  set -- "${paths[@]}" -- "$@"
  for p in "${paths[@]}"; do mount --bind "$p" "$p"; done
  # Every mount read-only but the API file systems and what was just bound writable.
  findmnt -rn -o TARGET | while read -r target; do
    target="$(printf "%b" "$target")"
    case "$target" in /proc | /proc/* | /sys | /sys/* | /dev | /dev/*) continue ;; esac
    keep=0
    for p in "${paths[@]}"; do [ "$target" = "$p" ] && keep=1; done
    [ "$keep" = 1 ] || mount -o remount,bind,ro "$target" 2>/dev/null || true
  done
  for p in "${paths[@]}"; do mount -o remount,bind,rw "$p"; done
  [ "$private_tmp" = 0 ] || mount -t tmpfs -o mode=1777 tmpfs /tmp
  mount -t tmpfs -o mode=1777 tmpfs /var/tmp
  shift $((${#paths[@]} + 1))
  "$@"
'
# (The paths, then "--" and what runs in the namespace; entered, it takes this process's place.)
[ "$enter" = 0 ] || exec unshare --mount --propagation private -- bash -euo pipefail -c "$sandbox" unit-sandbox 0 "$@" -- "${inner[@]}"
unshare --mount --propagation private -- bash -euo pipefail -c "$sandbox" unit-sandbox 1 "$@" -- "${inner[@]}" ||
  fail "the unit's file system"
