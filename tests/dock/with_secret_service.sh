#!/bin/sh
# Runs a test inside a private D-Bus session with an unlocked gnome-keyring,
# in a scratch HOME: with_secret_service.sh PROGRAM [ARG...]
set -eu
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_CONFIG_HOME="$scratch/.config" XDG_DATA_HOME="$scratch/.local/share"
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec "$@"' sh "$@"
