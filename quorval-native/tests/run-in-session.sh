#!/bin/sh
# Runs a command on a private X server (Xvfb) with a private session bus; the accessibility bus is
# started on demand from that bus, as on a desktop. Nothing of the user's session leaks in.
set -eu
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorval-native-session-XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -m 700 "$tmp/run"
export HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_SESSION_TYPE=x11
unset WAYLAND_DISPLAY AT_SPI_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" dbus-run-session -- "$@"
