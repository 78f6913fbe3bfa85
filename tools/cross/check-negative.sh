#!/bin/bash
# The cross-build's checks catch the faults they are there for: each case
# links one more source file (tools/cross/negative/) or import into the
# image, and build-sys.sh must then fail with the fault named.
#
#   tools/cross/check-negative.sh OUTDIR    # OUTDIR as given to build-sys.sh
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: tools/cross/check-negative.sh OUTDIR}
passed=0
failed=0

# $1 case name, $2 text the failure must show, then build-sys.sh's options.
expect_fault() {
    local name=$1 text=$2
    shift 2
    local log
    log=$("$here/build-sys.sh" -j 2 --name "negative-$name.sys" "$@" "$out" 2>&1)
    local rc=$?
    if [ $rc -eq 1 ] && grep -qF -- "$text" <<<"$log"; then
        echo "ok: $name"
        passed=$((passed + 1))
    else
        echo "FAILED: $name: build-sys.sh exited $rc without \"$text\":"
        printf '%s\n' "$log" | sed 's/^/    /'
        failed=$((failed + 1))
    fi
}

expect_fault unexported-routine \
    "imports ntoskrnl.exe!KeAcquireSpinLock, which is not a documented export of ntoskrnl.exe" \
    --with "$here/negative/calls_unexported.cpp" --import ntoskrnl.exe:KeAcquireSpinLock
expect_fault routine-in-no-import-list "a routine the driver calls is in no import list" \
    --with "$here/negative/calls_unexported.cpp"
expect_fault global-constructor "global constructor or destructor: obj/with/global_constructor.o" \
    --with "$here/negative/global_constructor.cpp"
expect_fault floating-point "floating point: obj/with/floating_point.o: negative_scale: mulsd" \
    --with "$here/negative/floating_point.cpp"
expect_fault stale-import "ntoskrnl.def lists KeStallExecutionProcessor, which the driver does not import" \
    --import ntoskrnl.exe:KeStallExecutionProcessor

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
