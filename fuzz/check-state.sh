#!/bin/sh
# The fuzz targets restore a world from a snapshot of its memory and of the
# variables of the driver, the stand-in and the model. A function's static
# object with a dynamic initialiser keeps its guard outside what a snapshot
# saves, so a restored world would see the object and its guard disagree:
# these libraries must have none.
#   fuzz/check-state.sh LIBRARY...
set -u
found=$(nm -C "$@" 2>/dev/null | grep 'guard variable for' | sed 's/^.*guard variable for /  /' | sort -u)
if [ -n "$found" ]; then
    echo "check-state: function statics with initialisation guards (make them namespace-scope):"
    echo "$found"
    exit 1
fi
echo "check-state: no guarded function statics in $#  librar(y/ies)"
