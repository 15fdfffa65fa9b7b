#!/bin/sh
# Runs a Windows program under Wine, in the prefix named first (made on first use). Files the
# program makes are private to the user (umask 077): Wine derives a file's access list from its
# mode bits, and the bridge's folder and file must read as this user's alone, as the desktop
# program makes them on Windows.
# Debian's Wine has no preloader to reserve the addresses Windows programs expect before anything
# else is mapped, so now and then a randomised mapping takes the shared user data's page and the
# program never starts ("failed to map the shared user data", no output, a test failed in 0.01 s):
# the address space is not randomised for it (setarch -R), which leaves those pages free.
prefix=$1
shift
umask 077
WINEPREFIX=$prefix WINEDEBUG=-all exec setarch "$(uname -m)" -R "${QUORVAL_WINE:-/usr/lib/wine/wine64}" "$@"
