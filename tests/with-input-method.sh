#!/bin/sh
# Runs a Qt test with the toolkit's real ibus plugin talking to a stand-in ibus daemon, on an
# X server (Xvfb) and a private D-Bus session of the test's own, with a throw-away home.
#
#   with-input-method.sh QT_PLUGIN_DIR STANDIN_DAEMON TEST [ARGUMENTS...]
#
# The plugin finds the daemon as on a desktop: it takes ibus for present when an ibus-daemon
# program is on the PATH, and reads the daemon's address and process id from the file
# IBUS_ADDRESS_FILE names. The daemon records every message it receives in the file
# IBUS_RECORD names, for the test to read.
set -eu
plugins="$1"
daemon=$(readlink -f "$2")
plugin="$plugins/platforminputcontexts/libibusplatforminputcontextplugin.so"
shift 2
if [ ! -e "$plugin" ]; then
    echo "SKIP: the toolkit's ibus plugin $plugin is missing (Debian's libqt6gui6 ships it)"
    exit 77
fi
for tool in dbus-run-session Xvfb xdotool; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: missing $tool (scripts/install-deps installs it)"
        exit 77
    fi
done
if ! /usr/bin/python3 -c 'import dbus, dbus.mainloop.glib, gi.repository.GLib' 2>/dev/null; then
    echo "SKIP: the stand-in ibus daemon needs python3-dbus and python3-gi" \
         "(scripts/install-deps installs them)"
    exit 77
fi

if [ "${INPUT_METHOD_SCRATCH:-}" = "" ]; then
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
    export XDG_RUNTIME_DIR="$scratch/runtime" INPUT_METHOD_SCRATCH="$scratch"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    status=0
    dbus-run-session --config-file="$(dirname "$0")/session-bus-without-services.conf" \
        -- "$0" "$plugins" "$daemon" "$@" || status=$?
    exit "$status"
fi

scratch="$INPUT_METHOD_SCRATCH"
display_file="$scratch/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
x_server=$!
export IBUS_ADDRESS_FILE="$scratch/ibus-address" IBUS_RECORD="$scratch/ibus-record"
/usr/bin/python3 "$daemon" --record "$IBUS_RECORD" --address-file "$IBUS_ADDRESS_FILE" &
ibus=$!
trap 'kill "$ibus" "$x_server" 2>/dev/null || true' EXIT
mkdir "$scratch/bin"
ln -s "$daemon" "$scratch/bin/ibus-daemon"
tries=0
while [ ! -s "$display_file" ] || [ ! -s "$IBUS_ADDRESS_FILE" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ]; then
        echo "FAIL: the X server or the stand-in ibus daemon did not start"
        exit 1
    fi
    sleep 0.1
done
export DISPLAY=":$(cat "$display_file")" QT_QPA_PLATFORM=xcb QT_IM_MODULE=ibus
export PATH="$scratch/bin:$PATH"
"$@"
