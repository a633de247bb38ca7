#!/usr/bin/env bash
# The arm64 build on an amd64 machine, under the emulator, in a network of its own:
#   tests/smoke-emulated.sh BUILD_DIR PACKAGE.deb
# Starts the arm64 stand-in node and then the packaged arm64 program, each directly, both
# headless; passes when the program has asked the node for the balance and the window built
# from the same code shows the node's balance. Run by scripts/test-arm64 inside the arm64
# root, where the arm64 libraries are the system's own.
set -euo pipefail
build=$1 deb=$2
emulator=qemu-aarch64-static
# Not a balance the window could show by itself: it can only come from the node.
balance=21.5 shown_balance="21.50000000 VELMOR"

scratch="$(mktemp -d)"
node="" program=""
finish() {
    for pid in $program $node; do
        kill "$pid" 2> /dev/null && wait "$pid" 2> /dev/null || true
    done
    rm -rf "$scratch"
}
trap finish EXIT

# Waits up to a minute (emulated programs start slowly) for a line in a file.
await_line() {
    local pattern=$1 file=$2
    for _ in $(seq 600); do
        grep -q -- "$pattern" "$file" && return 0
        sleep 0.1
    done
    echo "smoke test: no line matching '$pattern' in $file within a minute:" >&2
    cat "$file" >&2
    return 1
}

dpkg-deb --extract "$deb" "$scratch/package"
mkdir "$scratch/home"
mkdir -m 700 "$scratch/runtime"
cd "$scratch/home"
# Headless, with a home of its own and no session bus, so no keychain is reached.
export HOME="$scratch/home" QT_QPA_PLATFORM=offscreen
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus XDG_RUNTIME_DIR="$scratch/runtime"

"$emulator" "$build/node/standin-node" --port 8332 --balance "$balance" > "$scratch/node.log" &
node=$!
await_line "listening on 127.0.0.1:8332" "$scratch/node.log"

"$emulator" "$scratch/package/usr/bin/rivedediza-duza" 2> "$scratch/program.log" &
program=$!
await_line " getbalance 200" "$scratch/node.log" || { cat "$scratch/program.log" >&2; exit 1; }
# A program that asked once and then fell over is no pass: it must still run, and end as
# asked when told to stop.
sleep 2
if ! kill -0 "$program" 2> /dev/null; then
    echo "smoke test: the program ended on its own after its balance call:" >&2
    cat "$scratch/program.log" >&2
    exit 1
fi
kill "$program"
status=0
wait "$program" || status=$?
program=""
if [ "$status" -ne 143 ]; then
    echo "smoke test: told to stop, the program ended with status $status, not 143:" >&2
    cat "$scratch/program.log" >&2
    exit 1
fi

shown="$(timeout 120 "$emulator" "$build/tests/balanceonscreen")"
echo "The stand-in node's log:"
cat "$scratch/node.log"
echo "The window's balance label: $shown"
if [ "$shown" != "$shown_balance" ]; then
    echo "smoke test: the window shows '$shown', not the node's '$shown_balance'" >&2
    exit 1
fi
