#!/bin/sh
# The driver allocates nothing, throws nothing and runs no global
# constructors: its objects must not reference the heap, the exception
# run-time or run-time type information, nor define static initialisers.
set -eu
lib="$1"
undefined=$(nm -u "$lib" | awk '{print $NF}' | sort -u)
bad=$(printf '%s\n' "$undefined" | grep -E '^(malloc|calloc|realloc|free|_Znwm|_Znam|_ZdlPv|_ZdaPv|_ZdlPvm|__cxa_throw|__cxa_allocate_exception|__cxa_begin_catch|__gxx_personality_v0|_ZTI.*|__dynamic_cast)$' || true)
ctors=$(nm "$lib" | grep -E '_GLOBAL__sub_I_' || true)
status=0
if [ -n "$bad" ]; then
    echo "driver objects reference forbidden symbols:"; printf '  %s\n' $bad; status=1
fi
if [ -n "$ctors" ]; then
    echo "driver objects define global constructors:"; printf '%s\n' "$ctors"; status=1
fi
exit $status
