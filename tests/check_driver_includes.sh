#!/bin/sh
# The driver includes only its own headers, the stand-in's declarations of
# the port-driver and kernel API, and the freestanding C++ headers.
set -eu
root="$1"
allowed='^(cstdint|cstddef|cstdarg|type_traits|storport\.h|wdm\.h|ntdef\.h|srb\.h|scsi\.h)$'
status=0
for f in $(find "$root/windows/osi" "$root/driver" -name '*.h' -o -name '*.cpp'); do
    grep -hoE '^#include <[^>]+>' "$f" | sed 's/#include <\(.*\)>/\1/' | while read -r h; do
        if ! printf '%s' "$h" | grep -qE "$allowed"; then
            echo "$f: includes <$h>"; exit 1
        fi
    done || status=1
    if grep -qE '^#include "(model|standin|tests?)/' "$f"; then
        echo "$f: includes a header outside the driver"; status=1
    fi
done
exit $status
