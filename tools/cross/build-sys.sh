#!/bin/bash
# Builds the driver as a Windows x64 kernel-mode image and checks it:
# every source file of windows/osi/ and driver/ is compiled twice, for the
# normal build and for the crash-dump build (DFL_DUMP_BUILD=1), against the
# MinGW-w64 DDK instead of the stand-in's platform/include/, and linked into
# one native-subsystem .sys whose entry is DriverEntry and whose imports come
# from storport.sys and ntoskrnl.exe only (import libraries made from the
# .def files beside this script). check-image.sh then checks the image and
# its objects. The image has never been loaded on Windows.
#
#   tools/cross/build-sys.sh [-j N] OUTDIR         # gives OUTDIR/hbasas.sys
#
# Only for the tests of the checks (tools/cross/check-negative.sh):
#   --with FILE          compile FILE in the normal build and link it in
#   --import MODULE:NAME add NAME to MODULE's import library
#   --name FILE          name of the image in OUTDIR (default hbasas.sys)
#
# Needs g++-mingw-w64-x86-64, mingw-w64-x86-64-dev and
# binutils-mingw-w64-x86-64 (.ci/run installs them), and make. Uses ccache
# when it is there. Exit status: 0 built and checked, 1 a compile, link or
# check failure, 2 bad usage or missing tools.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
prefix=${HBA_CROSS_PREFIX:-x86_64-w64-mingw32-}

usage() {
    echo "usage: tools/cross/build-sys.sh [-j N] [--with FILE]... [--import MODULE:NAME]..." \
        "[--name FILE] OUTDIR" >&2
    exit 2
}

jobs=$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))
extra_sources=()
extra_imports=()
name=hbasas.sys
out=""
while [ $# -gt 0 ]; do
    case "$1" in
        -j) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
        -j*) jobs=${1#-j}; shift ;;
        --with) [ $# -ge 2 ] || usage; extra_sources+=("$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"); shift 2 ;;
        --import) [ $# -ge 2 ] || usage; extra_imports+=("$2"); shift 2 ;;
        --name) [ $# -ge 2 ] || usage; name=$2; shift 2 ;;
        -*) usage ;;
        *) [ -z "$out" ] || usage; out=$1; shift ;;
    esac
done
[ -n "$out" ] || usage
case "$jobs" in '' | *[!0-9]*) usage ;; esac

for tool in g++ dlltool objdump nm; do
    if ! command -v "$prefix$tool" >/dev/null 2>&1; then
        echo "build-sys: $prefix$tool not found: install g++-mingw-w64-x86-64," \
            "mingw-w64-x86-64-dev and binutils-mingw-w64-x86-64" >&2
        exit 2
    fi
done
command -v make >/dev/null 2>&1 || { echo "build-sys: make not found" >&2; exit 2; }
cxx="$prefix"g++
# The DDK's folder: its headers include one another by bare name.
ddk=$(echo '#include <ddk/wdm.h>' | "$cxx" -x c++ -M -E - 2>/dev/null |
    tr ' \\' '\n\n' | grep '/ddk/wdm\.h$' | head -1 || true)
if [ -z "$ddk" ]; then
    echo "build-sys: the MinGW-w64 DDK (ddk/wdm.h) was not found: install mingw-w64-x86-64-dev" >&2
    exit 2
fi
ddk=$(dirname "$ddk")

mkdir -p "$out"
out=$(cd "$out" && pwd)
launcher=""
if [ -z "${HBA_CROSS_NO_CCACHE:-}" ] && command -v ccache >/dev/null 2>&1; then
    launcher=ccache
fi

# Kernel mode: no exceptions, no run-time type information, no
# thread-safe statics (they need the C++ run-time), nothing from the hosted
# library; the stand-in's headers are replaced by the DDK's.
cxxflags=(-std=c++17 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -Wall -Wextra -Werror
    # A larger frame would need the stack probe of the compiler's run-time;
    # kernel stacks are small anyway.
    -Wframe-larger-than=4096
    -I"$root/driver/include" -I"$root/driver" -I"$root/windows/osi" -I"$here/include"
    -isystem "$ddk")

# Every source file of the driver, found anew on each run.
mapfile -t sources < <(cd "$root" && find windows/osi driver -name '*.cpp' | LC_ALL=C sort)
if [ ${#sources[@]} -eq 0 ]; then
    echo "build-sys: no driver sources under $root" >&2
    exit 1
fi

mk="$out/${name%.sys}.mk"
objects=()
{
    echo "CXX := $launcher $cxx"
    printf 'FLAGS :='
    printf ' %q' "${cxxflags[@]}"
    echo
    echo ".PHONY: all"
    echo "all:"
    echo ".DELETE_ON_ERROR:"
    echo "obj/normal/%.o: $root/%.cpp"
    printf '\t@mkdir -p $(@D)\n\t$(CXX) $(FLAGS) -MMD -MP -c $< -o $@\n'
    echo "obj/dump/%.o: $root/%.cpp"
    printf '\t@mkdir -p $(@D)\n\t$(CXX) $(FLAGS) -DDFL_DUMP_BUILD=1 -MMD -MP -c $< -o $@\n'
    # The records' compile-time checks, once.
    echo "obj/records_check.o: $here/records_check.cpp"
    printf '\t@mkdir -p $(@D)\n\t$(CXX) $(FLAGS) -MMD -MP -c $< -o $@\n'
    objects+=(obj/records_check.o)
    for s in "${sources[@]}"; do
        objects+=("obj/normal/${s%.cpp}.o" "obj/dump/${s%.cpp}.o")
    done
    for s in "${extra_sources[@]+"${extra_sources[@]}"}"; do
        o="obj/with/$(basename "${s%.cpp}").o"
        echo "$o: $s"
        printf '\t@mkdir -p $(@D)\n\t$(CXX) $(FLAGS) -MMD -MP -c $< -o $@\n'
        objects+=("$o")
    done
    echo "OBJECTS := ${objects[*]}"
    echo "all: \$(OBJECTS)"
    echo "-include \$(OBJECTS:.o=.d)"
} >"$mk"

log="$out/${name%.sys}.log"
if ! make -C "$out" -f "$mk" -j"$jobs" --no-print-directory -s >"$log" 2>&1; then
    grep -E 'error|warning|Error' "$log" | head -40 >&2 || cat "$log" >&2
    echo "build-sys: compile FAILED (full log $log)" >&2
    exit 1
fi
if grep -q 'warning' "$log"; then
    grep 'warning' "$log" | head -40 >&2
    echo "build-sys: compile warnings (full log $log)" >&2
    exit 1
fi

# Import libraries: the repository's lists, and the test's additions.
defs="$out/${name%.sys}.imports"
rm -rf "$defs"
mkdir -p "$defs"
for def in "$here"/*.def; do
    cp "$def" "$defs/"
done
for entry in "${extra_imports[@]+"${extra_imports[@]}"}"; do
    module=${entry%%:*}
    routine=${entry#*:}
    def="$defs/${module%.*}.def"
    [ -f "$def" ] || { echo "build-sys: no import list for $module" >&2; exit 2; }
    echo "$routine" >>"$def"
done
libs=()
for def in "$defs"/*.def; do
    lib="$defs/lib$(basename "${def%.def}").a"
    "$prefix"dlltool -d "$def" -l "$lib"
    libs+=("$lib")
done

image="$out/$name"
rm -f "$image"
# A native image entered at DriverEntry, relocatable (the kernel chooses
# where it lies), with no C run-time start-up and no run-time fix-ups of
# its imports (nothing in the kernel would apply them).
if ! (cd "$out" && "$cxx" -nostdlib -o "$image" "${objects[@]}" "${libs[@]}" \
    -Wl,--subsystem,native:6.1 -Wl,--major-os-version,6 -Wl,--minor-os-version,1 \
    -Wl,--entry,DriverEntry -Wl,--dynamicbase -Wl,--nxcompat \
    -Xlinker --stack -Xlinker 0x40000,0x1000 -Xlinker --heap -Xlinker 0,0 \
    -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc \
    -Wl,--no-insert-timestamp -Wl,--fatal-warnings \
    -Wl,-Map,"${image%.sys}.map") >"$log.link" 2>&1; then
    cat "$log.link" >&2
    # What the objects need of a C++ run-time also ends as an undefined
    # reference: name it.
    (cd "$out" && "$here/check-image.sh" - "$defs" "${objects[@]}") >&2 || true
    if grep -q 'undefined reference' "$log.link"; then
        echo "build-sys: a routine the driver calls is in no import list" \
            "(tools/cross/*.def) or is not a routine of the kernel or the port driver" >&2
    fi
    echo "build-sys: link FAILED" >&2
    exit 1
fi

(cd "$out" && "$here/check-image.sh" "$image" "$defs" "${objects[@]}")
echo "build-sys: $image: built from ${#sources[@]} sources in both builds and checked"
