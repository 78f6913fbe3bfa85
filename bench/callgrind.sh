#!/bin/sh
# The driver's instructions per 4 KiB READ, for every disk kind read_bench
# can drive, at queue depth 1 and 32.
#
#   bench/callgrind.sh [--functions] [--added-work] BUILD_DIR [IOS]
#
# read_bench runs under callgrind, which counts only its measured loop. What
# is counted is what a kernel would run for the driver:
# - every function whose symbol the driver's library defines, whatever
#   source its code came from (code inlined from any header counts where it
#   was inlined);
# - the whole of every call a driver function makes to the run-time's copy,
#   fill and format routines (RtlCopyMemory and RtlFillMemory are memcpy and
#   memset here, the debug printer formats with _vsnprintf).
# The stand-in (port driver, register and DMA routing) and the model are
# not counted. --functions adds the per-function breakdown, per I/O;
# --added-work counts read_bench_added_work instead (a build configured with
# -DHBA_BENCH_ADDED_WORK=ON, for the test of the instruction check).
set -eu
usage="usage: bench/callgrind.sh [--functions] [--added-work] BUILD_DIR [IOS]"
functions=0
variant=""
while [ $# -gt 0 ]; do
    case "$1" in
        --functions) functions=1; shift ;;
        --added-work) variant=_added_work; shift ;;
        -*) echo "$usage" >&2; exit 2 ;;
        *) break ;;
    esac
done
build=${1:?$usage}
ios=${2:-2000}
bin="$build/bench/read_bench$variant"
lib="$build/libhbadriver.a"
[ -z "$variant" ] || lib="$build/bench/libhbadriver$variant.a"
[ -x "$bin" ] || { echo "callgrind.sh: $bin not built" >&2; exit 2; }
[ -f "$lib" ] || { echo "callgrind.sh: $lib not built" >&2; exit 2; }
command -v valgrind >/dev/null 2>&1 || { echo "callgrind.sh: valgrind is not installed" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The driver's function symbols, demangled as callgrind names them. The
# objects' own symbol tables are read (not nm's, which shows only what a
# link-time-optimising linker sees and leaves file-local functions out).
readelf -sW -C "$lib" |
    awk '$4 == "FUNC" && $7 != "UND" { sub(/^ *[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ +/, ""); print }' |
    sort -u >"$out/symbols"

for disk in $("$bin" --disks); do
    for depth in 1 32; do
        run="$out/cg.$disk.$depth"
        valgrind --tool=callgrind --collect-atstart=yes --dump-instr=no \
            --callgrind-out-file="$run" "$bin" --disk "$disk" --ios "$ios" --depth "$depth" \
            >"$out/log" 2>&1 || { cat "$out/log" >&2; exit 1; }
        # The dump taken at the end of the measured loop is part 1.
        profile="$run.1"
        [ -f "$profile" ] || { echo "callgrind.sh: no dump of the measured loop" >&2; exit 1; }
        driver=$(awk -v ios="$ios" -f "$here/callgrind_count.awk" "$out/symbols" "$profile")
        all=$(awk '/^summary:/ { print $2 }' "$profile")
        printf '%s queue depth %2s: %s driver instructions per I/O (of %s in all per I/O)\n' \
            "$disk" "$depth" "$driver" "$((all / ios))"
        if [ "$functions" = 1 ]; then
            awk -v ios="$ios" -v mode=functions -f "$here/callgrind_count.awk" \
                "$out/symbols" "$profile" | sort -k1,1nr
        fi
    done
done
