#!/bin/sh
# Runs a Qt test with the toolkit's real accessibility bridge switched on: a private D-Bus
# session, an X server (Xvfb) and the accessibility bus, all started here and stopped with the
# test, with a throw-away home, so nothing of the user's desktop is met.
set -eu
launcher=/usr/libexec/at-spi-bus-launcher
for tool in dbus-run-session Xvfb "$launcher"; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: missing $tool (scripts/install-deps installs it)"
        exit 77
    fi
done

if [ "${1:-}" != --inside-session ]; then
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
    export XDG_RUNTIME_DIR="$scratch/runtime" ACCESSIBILITY_SCRATCH="$scratch"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    status=0
    dbus-run-session -- "$0" --inside-session "$@" || status=$?
    exit "$status"
fi
shift

display_file="$ACCESSIBILITY_SCRATCH/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
x_server=$!
"$launcher" --launch-immediately 2>/dev/null &
bus_launcher=$!
trap 'kill "$bus_launcher" "$x_server" 2>/dev/null || true' EXIT
tries=0
while [ ! -s "$display_file" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ]; then
        echo "FAIL: the X server announced no display"
        exit 1
    fi
    sleep 0.1
done
export DISPLAY=":$(cat "$display_file")" QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
"$@"
