#!/usr/bin/env bash
# scripts/debian-root deletes "$DEBIAN_ROOTS/NAME" before making a root; a NAME that is empty
# or climbs out with ".." must not delete anything outside that one root's folder.
# Needs root (as scripts/debian-root does); never reaches mmdebstrap (a stub stands in).
set -uo pipefail
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root, as scripts/debian-root does"; exit 77; }
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/roots/a/b/other" "$work/outside"
printf '#!/bin/sh\nexit 1\n' > "$work/bin/mmdebstrap"
chmod +x "$work/bin/mmdebstrap"
touch "$work/roots/a/b/other/.made-from" "$work/outside/precious"

failed=0
for name in "" "../../../outside" "."; do
    PATH="$work/bin:$PATH" DEBIAN_ROOTS="$work/roots/a/b" \
        "$repo/scripts/debian-root" make "$name" trixie amd64 > /dev/null 2>&1
    for kept in "$work/outside/precious" "$work/roots/a/b/other/.made-from"; do
        if [ ! -e "$kept" ]; then
            echo "FAIL: 'make \"$name\"' deleted ${kept#"$work"/}"
            failed=1
            mkdir -p "$(dirname "$kept")" && touch "$kept"
        fi
    done
done
[ $failed -eq 0 ] && echo "PASS"
exit $failed
