#!/bin/sh
# Runs a Windows test program (the arguments: Wine's loader and the program)
# on a virtual display of its own, then waits for the prefix's Wine session to
# end, so that the next window test starts a desktop on its own display.
xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
status=$?
wineserver -w
exit $status
