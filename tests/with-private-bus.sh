#!/bin/sh
# Runs a command on a private D-Bus session bus with a throw-away home, so that the keychain
# it talks to is one it starts itself, never the real user's.
set -eu
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- "$@"
