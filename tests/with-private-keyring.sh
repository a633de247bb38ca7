#!/bin/sh
# Runs a command on a private D-Bus session bus with a fresh, unlocked gnome-keyring, so
# that keychain tests never meet the real user's secrets.
set -eu
# The keyring's own unlock password must not be empty, or gnome-keyring asks for one on screen.
"$(dirname "$0")/with-private-bus.sh" sh -c \
    'printf "test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "$@"' sh "$@"
