#!/usr/bin/env bash
# The client side's private folders, for lab.sh (which runs this in the client's network
# namespace and a private mount namespace of its own):
#   lab-mounts.sh <command> [args...]
# - /run: an overlay of the machine's, whose changes go to a tmpfs of the lab's own; the mounts
#   below the machine's /run (the network namespaces' files, among them) are carried over.
# - /run/corlith, the lock that marks the engine process holding a tunnel: an empty tmpfs,
#   shared by the engines of this lab, apart from the machine's and other labs'.
# - /run/systemd/resolve, where it exists: an empty tmpfs (systemd-resolved serves the machine's
#   network namespace; the engine in the lab must not hand it DNS servers).
# - /etc: an overlay of the machine's, whose changes go to a tmpfs of the lab's own (the engine
#   writes /etc/resolv.conf and its backup there).
# Each is mounted on a folder of the lab's own /run or /etc overlay, never on the machine's own
# folder: a folder that is a mount point in another mount namespace can still be removed from
# any namespace where it is not one, and that takes the mount away in the others too. Mounted
# on the machine's /run/corlith, a lab lost its lock folder to whatever removed that folder
# outside it (a package's removal, a clean-up of a stale lock, another lab's run that made and
# removed it, as the package test does with /run/systemd), and its engines then made and used
# the machine's own lock. Whatever the lab writes to /run stays in the lab as well. The command
# sees the mounts as LAB_MOUNTS ("ID:PATH ..."); once it has ended, each must still be the
# topmost mount at its path, or the lab fails with that reason (the test cases check the same
# after each case: lab_mounts.h).
set -uo pipefail
[ -n "${LAB_DIR:-}" ] || { echo "lab-mounts.sh runs inside lab.sh" >&2; exit 1; }
mounted() { echo "lab-mounts.sh: cannot set up the lab's private $1" >&2; exit 1; }

below="$(awk '$5 ~ "^/run/" {print $5}' /proc/self/mountinfo | sort -u)"
mkdir -p "$LAB_DIR/run" && mount -t tmpfs -o size=8m,mode=0755 tmpfs "$LAB_DIR/run" &&
  mkdir "$LAB_DIR/run/up" "$LAB_DIR/run/work" "$LAB_DIR/run/host" &&
  mount --rbind /run "$LAB_DIR/run/host" &&
  mount -t overlay overlay -o "lowerdir=/run,upperdir=$LAB_DIR/run/up,workdir=$LAB_DIR/run/work" /run || mounted /run
top=//
for m in $below; do
  case "$m" in "$top"/*) continue ;; esac # carried over with the mount above it
  top="$m"
  mount --rbind "$LAB_DIR/run/host/${m#/run/}" "$m" || mounted "$m"
done
umount -l "$LAB_DIR/run/host"
if [ -d /run/systemd/resolve ]; then
  mount -t tmpfs -o size=64k tmpfs /run/systemd/resolve || mounted /run/systemd/resolve
fi
mkdir -p -m 0700 /run/corlith && mount -t tmpfs -o size=64k,mode=0700 tmpfs /run/corlith || mounted /run/corlith
mkdir -p "$LAB_DIR/etc" && mount -t tmpfs -o size=4m tmpfs "$LAB_DIR/etc" && mkdir "$LAB_DIR/etc/up" "$LAB_DIR/etc/work" &&
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$LAB_DIR/etc/up,workdir=$LAB_DIR/etc/work" /etc || mounted /etc

# The topmost mount at a path (its ID), as /proc/self/mountinfo lists them.
top_mount() { awk -v p="$1" '$5 == p {id = $1} END {print id}' /proc/self/mountinfo; }
LAB_MOUNTS=""
for p in /run /run/corlith /etc $([ -d /run/systemd/resolve ] && echo /run/systemd/resolve); do
  LAB_MOUNTS+="${LAB_MOUNTS:+ }$(top_mount "$p"):$p"
done
export LAB_MOUNTS

"$@"
status=$?
for m in $LAB_MOUNTS; do
  now="$(top_mount "${m#*:}")"
  if [ "$now" != "${m%%:*}" ]; then
    echo "FAIL: the lab's private ${m#*:} is no longer its own (mount ${m%%:*}; now ${now:-nothing is mounted there}): its tests ran on the machine's own" >&2
    exit 1
  fi
done
exit $status
