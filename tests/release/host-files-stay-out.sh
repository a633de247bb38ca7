#!/usr/bin/env bash
# What a root holds must never make scripts/debian-root write outside it: a root whose
# /etc/resolv.conf is an absolute symbolic link (left by a package, a test or a broken
# earlier run) must not send the host's resolver file to that path on the host.
# Needs root. Uses a stand-in root with just the mark and the link: the write, if any,
# happens before the root is entered.
set -uo pipefail
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root, as scripts/debian-root does"; exit 77; }
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/roots/fake/etc"
touch "$work/roots/fake/.made-from"
echo "host file" > "$work/victim"
ln -s "$work/victim" "$work/roots/fake/etc/resolv.conf"
DEBIAN_ROOTS="$work/roots" "$repo/scripts/debian-root" run fake /bin/true > /dev/null 2>&1
if [ "$(cat "$work/victim")" != "host file" ]; then
    echo "FAIL: entering the root overwrote a host file through its /etc/resolv.conf link"
    exit 1
fi
echo PASS
