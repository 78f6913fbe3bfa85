#!/bin/sh
# Keeps the driver's cost per I/O from creeping up. The benchmark is built as
# its figures are measured (g++ -O2, no sanitizers) in a tree of its own,
# with the variant that adds a debug format call to every I/O; the check
# counts the driver's instructions per I/O with bench/callgrind.sh and
# compares each queue-depth-32 figure with the one recorded in
# bench/instructions-per-io. A figure more than 10% above its record fails.
#
#   bench/instruction_check.sh --build SOURCE_DIR WORK_DIR   # the tree
#   bench/instruction_check.sh SOURCE_DIR WORK_DIR           # the check
#   bench/instruction_check.sh --expect-rise SOURCE_DIR WORK_DIR
#
# --expect-rise checks the check: on the variant that adds work, it passes
# only when the rise is caught. Exit status: 0 passed, 1 a figure above its
# bound (or, with --expect-rise, none), 2 the build or the count failed,
# 77 no valgrind here (the check is skipped).
set -u
mode=check
case "${1:-}" in
    --build) mode=build; shift ;;
    --expect-rise) mode=rise; shift ;;
esac
usage="usage: instruction_check.sh [--build | --expect-rise] SOURCE_DIR WORK_DIR"
src=${1:?$usage}
work=${2:?$usage}
ios=500
record="$src/bench/instructions-per-io"

if ! command -v valgrind >/dev/null 2>&1; then
    echo "instruction_check: valgrind is not installed, check skipped"
    exit 77
fi

if [ "$mode" = build ]; then
    mkdir -p "$work" || exit 2
    launcher=""
    command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
    if ! cmake -S "$src" -B "$work" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHBA_SANITIZE=OFF \
        -DHBA_BENCH_ADDED_WORK=ON $launcher >"$work/check.log" 2>&1 ||
        ! cmake --build "$work" -j4 --target read_bench read_bench_added_work \
            >>"$work/check.log" 2>&1; then
        cat "$work/check.log"
        echo "instruction_check: the benchmark build failed"
        exit 2
    fi
    exit 0
fi

variant=""
[ "$mode" = rise ] && variant=--added-work
if ! figures=$("$src/bench/callgrind.sh" $variant "$work" "$ios"); then
    echo "instruction_check: the count failed"
    exit 2
fi
echo "$figures"

# Recorded lines: disk kind, queue depth, instructions per I/O.
status=0
checked=0
while read -r disk depth recorded; do
    case "$disk" in '' | '#'*) continue ;; esac
    [ "$depth" = 32 ] || continue
    measured=$(echo "$figures" | awk -v d="$disk" '$1 == d && $4 == "32:" { print $5 }')
    if [ -z "$measured" ]; then
        echo "instruction_check: no $disk figure at queue depth 32 was measured"
        exit 2
    fi
    checked=$((checked + 1))
    if [ $((measured * 10)) -gt $((recorded * 11)) ]; then
        echo "instruction_check: $disk at queue depth 32 costs $measured instructions per I/O," \
            "more than 10% above the $recorded recorded"
        status=1
    else
        echo "instruction_check: $disk at queue depth 32: $measured, recorded $recorded"
    fi
done <"$record"
if [ "$checked" = 0 ]; then
    echo "instruction_check: $record records no queue-depth-32 figure"
    exit 2
fi
if [ "$mode" = rise ]; then
    [ "$status" = 1 ] && echo "instruction_check: the added work was caught" && exit 0
    echo "instruction_check: the added work went unnoticed"
    exit 1
fi
exit "$status"
