#!/bin/sh
# The driver's own instructions per 4 KiB READ, at queue depth 1 and 32:
# read_bench runs under callgrind, which counts only its measured loop; the
# self cost of every function compiled from windows/osi/ and driver/ is
# summed (the stand-in and the model are excluded) and divided by the I/Os.
#
#   bench/callgrind.sh BUILD_DIR [IOS]
set -eu
build=${1:?usage: bench/callgrind.sh BUILD_DIR [IOS]}
ios=${2:-2000}
bin="$build/bench/read_bench"
[ -x "$bin" ] || { echo "callgrind.sh: $bin not built" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for depth in 1 32; do
    valgrind --tool=callgrind --collect-atstart=yes --dump-instr=no \
        --callgrind-out-file="$out/cg.$depth" "$bin" --ios "$ios" --depth "$depth" \
        >"$out/log.$depth" 2>&1 || { cat "$out/log.$depth" >&2; exit 1; }
    # The dump taken at the end of the measured loop is the file with part 1.
    file=$(ls "$out"/cg.$depth.1 2>/dev/null || ls "$out"/cg.$depth* | head -1)
    driver=$(callgrind_annotate --auto=no --threshold=100 --inclusive=no "$file" 2>/dev/null |
        awk '/[ \/](windows\/osi|driver)\/[^ ]*:/ { gsub(",", "", $1); sum += $1 } END { print sum + 0 }')
    total=$(callgrind_annotate --auto=no --threshold=100 --inclusive=no "$file" 2>/dev/null |
        awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
    printf 'queue depth %2s: %s driver instructions per I/O (of %s in all per I/O)\n' "$depth" \
        "$((driver / ios))" "$((total / ios))"
done
