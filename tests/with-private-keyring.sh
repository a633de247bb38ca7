#!/bin/sh
# Runs a command on a private D-Bus session bus with a fresh, unlocked gnome-keyring, so
# that keychain tests never meet the real user's secrets.
set -eu
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# The keyring's own unlock password must not be empty, or gnome-keyring asks for one on screen.
dbus-run-session -- sh -c \
    'printf "test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "$@"' sh "$@"
