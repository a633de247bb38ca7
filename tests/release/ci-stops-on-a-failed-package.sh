#!/usr/bin/env bash
# .ci/run must fail at the package stage when scripts/package fails, not report the stage
# as done and hand its last line of output to the Debian 13 stage as the package's path.
# Runs .ci/run in a copy of the tree whose scripts are stand-ins.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/.ci" "$work/scripts"
cp "$repo/.ci/run" "$work/.ci/run"
printf '#!/bin/sh\nexit 0\n' > "$work/scripts/test"
printf '#!/bin/sh\necho "E: rivedediza-duza: lintian says no"\nexit 1\n' > "$work/scripts/package"
printf '#!/bin/sh\necho "$@" > "%s/release-args"\nexit 0\n' "$work" > "$work/scripts/test-release"
chmod +x "$work/scripts/"*
bash "$work/.ci/run" > "$work/out" 2>&1
status=$?
if [ $status -eq 0 ]; then
    echo "FAIL: .ci/run passed though scripts/package failed; the Debian 13 stage got: $(cat "$work/release-args" 2>/dev/null)"
    grep "====" "$work/out"
    exit 1
fi
echo PASS
