#!/bin/sh
# Runs a Windows program under Wine, in the prefix named first (made on first use). Files the
# program makes are private to the user (umask 077): Wine derives a file's access list from its
# mode bits, and the bridge's folder and file must read as this user's alone, as the desktop
# program makes them on Windows.
prefix=$1
shift
umask 077
WINEPREFIX=$prefix WINEDEBUG=-all exec "${QUORVAL_WINE:-/usr/lib/wine/wine64}" "$@"
