#!/bin/sh
# The driver's own instructions per discovered device, for generated trees
# of 16, 64 and 256 SAS disks: discovery_bench runs under callgrind, which
# counts only the discovery (HwInitialize's end to the gate's opening); the self cost of every function
# compiled from windows/osi/ and driver/ is summed (the stand-in and the
# model are excluded) and divided by the devices the driver found (disks,
# expanders and the adapter's own phy as an expander shows it).
#
#   bench/discovery_callgrind.sh BUILD_DIR
set -eu
build=${1:?usage: bench/discovery_callgrind.sh BUILD_DIR}
bin="$build/bench/discovery_bench"
[ -x "$bin" ] || { echo "discovery_callgrind.sh: $bin not built" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for disks in 16 64 256; do
    valgrind --tool=callgrind --collect-atstart=yes --dump-instr=no \
        --callgrind-out-file="$out/cg.$disks" "$bin" --disks "$disks" \
        >"$out/log.$disks" 2>&1 || { cat "$out/log.$disks" >&2; exit 1; }
    file=$(ls "$out"/cg.$disks.1 2>/dev/null || ls "$out"/cg.$disks* | head -1)
    devices=$(sed -n 's/.* \([0-9]*\) devices found.*/\1/p' "$out/log.$disks")
    smp=$(sed -n 's/.*SMP requests \([0-9]*\), minimum \([0-9]*\), ratio \([0-9.]*\).*/\1 \2 \3/p' "$out/log.$disks")
    driver=$(callgrind_annotate --auto=no --threshold=100 --inclusive=no "$file" 2>/dev/null |
        awk '/[ \/](windows\/osi|driver)\/[^ ]*:/ { gsub(",", "", $1); sum += $1 } END { print sum + 0 }')
    set -- $smp
    printf '%3s disks: %s devices, SMP requests %s (minimum %s, ratio %s), %s driver instructions per device\n' \
        "$disks" "$devices" "$1" "$2" "$3" "$((driver / devices))"
done
