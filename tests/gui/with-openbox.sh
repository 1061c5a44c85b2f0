#!/bin/sh
# Runs a test program on the X display it is given with openbox managing the windows (the
# program waits until windows are framed); the window manager ends with the program.
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
"$@"
rc=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
exit $rc
