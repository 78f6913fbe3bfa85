#!/bin/bash
# Checks a cross-built driver image and the objects it was linked from:
#  - a PE32+ image of the native subsystem, entered at DriverEntry, with a
#    base-relocation table (the kernel places it where it likes), holding
#    both the normal and the crash-dump build;
#  - imports from storport.sys and ntoskrnl.exe only, each name a
#    documented export of its module (exports/*.txt), and exactly the names
#    of the import lists used for the link (IMPORTDIR/*.def);
#  - no C++ run-time: no global constructors or destructors, no guard
#    variables, no operator new or delete, no __cxa_* or unwinder, no
#    thread-local storage, no floating point.
#
#   tools/cross/check-image.sh IMAGE IMPORTDIR OBJECT...
#
# With IMAGE "-" only the objects are checked (when the link failed).
#
# Prints one line per fault and exits 1 when there is any.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
prefix=${HBA_CROSS_PREFIX:-x86_64-w64-mingw32-}
[ $# -ge 3 ] || { echo "usage: tools/cross/check-image.sh IMAGE IMPORTDIR OBJECT..." >&2; exit 2; }
image=$1
importdir=$2
shift 2
objdump="$prefix"objdump
nm="$prefix"nm
faults=0
fault() {
    echo "check-image: $*"
    faults=$((faults + 1))
}

# ---- the image ---------------------------------------------------------------------------------

check_image() {
    headers=$("$objdump" -p "$image")
    grep -qE '^Magic[[:space:]]+020b' <<<"$headers" || fault "$image is not a PE32+ image"
    grep -qE '^Subsystem[[:space:]]+00000001' <<<"$headers" || fault "$image is not a native-subsystem image"
    if grep -qE '^[[:space:]]+DLL$' <<<"$headers"; then
        fault "$image is marked as a DLL"
    fi
    entry=$(awk '/^AddressOfEntryPoint/ { print $2 }' <<<"$headers")
    base=$(awk '/^ImageBase/ { print $2 }' <<<"$headers")
    image_symbols=$("$nm" "$image")
    driver_entry=$(awk '$3 == "DriverEntry" { print $1 }' <<<"$image_symbols")
    if [ -z "$driver_entry" ]; then
        fault "$image defines no DriverEntry with C linkage"
    elif [ $((16#$driver_entry - 16#$base)) -ne $((16#$entry)) ]; then
        fault "$image is not entered at DriverEntry"
    fi
    # The crash-dump build is served by the same image (DriverEntry with
    # NULL arguments): its code, in namespace dfl_dump, must be linked in.
    if ! grep -qE ' [Tt] _ZN8dfl_dump' <<<"$image_symbols"; then
        fault "$image holds no code of the crash-dump build (namespace dfl_dump)"
    fi
    if ! grep -qE '^Entry 5 [0-9a-f]+ 0*[1-9a-f]' <<<"$headers"; then
        fault "$image has no base relocations"
    fi
    sections=$("$objdump" -h "$image" | awk '$1 ~ /^[0-9]+$/ { print $2 }')
    for s in .tls .CRT; do
        if grep -qxF "$s" <<<"$sections"; then
            fault "$image has a $s section (it needs a run-time the kernel does not have)"
        fi
    done

    # Imports, as "module name" pairs.
    imports=$(awk '
        /^[[:space:]]*DLL Name:/ { module = $3; next }
        module != "" && /^[[:space:]]*$/ { module = ""; next }
        module != "" && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ && NF >= 3 { print module, $3 }
    ' <<<"$headers")
    while read -r module routine; do
        [ -n "$module" ] || continue
        list="$here/exports/$module.txt"
        if [ ! -f "$list" ]; then
            fault "imports $routine from $module: the driver may import from storport.sys and ntoskrnl.exe only"
        elif ! grep -qxF "$routine" "$list"; then
            fault "imports $module!$routine, which is not a documented export of $module" \
                "(tools/cross/exports/$module.txt)"
        fi
    done <<<"$imports"
    for def in "$importdir"/*.def; do
        module=$(awk '$1 == "LIBRARY" { print $2 }' "$def")
        while read -r routine; do
            if ! grep -qxF "$module $routine" <<<"$imports"; then
                fault "$(basename "$def") lists $routine, which the driver does not import: remove it"
            fi
        done < <(awk '/^EXPORTS/ { on = 1; next } on && $1 !~ /^;/ && NF { print $1 }' "$def")
    done
}
[ "$image" = - ] || check_image

# ---- the objects -------------------------------------------------------------------------------

symbols=$("$nm" -A "$@" 2>/dev/null)
report() {
    # $1 what, $2 extended regular expression over "file: [address] type name" lines
    local hits
    hits=$(grep -E "$2" <<<"$symbols" | awk '{ sub(/:.*/, "", $1); print $1 ": " $NF }' | sort -u || true)
    if [ -n "$hits" ]; then
        while read -r hit; do
            fault "$1: $hit"
        done <<<"$hits"
    fi
}
report "global constructor or destructor" ' [Tt] _GLOBAL__sub_[ID]_'
report "guard variable of a local static" ' [BbDdRrVv] _ZGV'
report "operator new or delete" ' U _Z(nw|na|dl|da)[a-zA-Z0-9_]*$'
report "C++ run-time" ' U (__cxa_|__gxx_personality|_Unwind_|__dynamic_cast|_ZTVN10__cxxabiv|_ZTI|_ZTS)'
report "exit-time destructor" ' U (atexit|_onexit|__dso_handle)$'
report "thread-local storage" ' (U|[BbDd]) (__emutls_|_tls_index|_tls_used|__tls)'
report "floating-point run-time" \
    ' U (__(add|sub|mul|div|neg|cmp|eq|ne|lt|le|gt|ge|unord|pow[ix])[sdtx]f[23]?|__(float|fix|extend|trunc)[a-z]*[sdtx]f[a-z0-9]*|_fltused)$'

for object in "$@"; do
    object_sections=$("$objdump" -h "$object" | awk '$1 ~ /^[0-9]+$/ { print $2 }')
    if grep -qE '^(\.ctors|\.dtors|\.init_array|\.fini_array|\.tls)(\$|\.|$)' <<<"$object_sections"; then
        fault "$object: has constructor, destructor or thread-local sections"
    fi
done

# Floating point in the code: x87 instructions, and SSE arithmetic and
# conversions on single or double values (the compiler's integer use of
# the vector registers, for copies and clears, is no floating point).
fp=$("$objdump" -d --no-show-raw-insn "$@" 2>/dev/null | awk '
    /^[^ ].*:[[:space:]]+file format/ { file = $1; sub(/:$/, "", file); next }
    /^[0-9a-f]+ <.*>:$/ { fn = $2; gsub(/^<|>:$/, "", fn); next }
    /^[[:space:]]+[0-9a-f]+:/ {
        m = $2
        if ((m ~ /^f[a-z0-9]+$/ && m != "fs") ||
            m ~ /^v?(add|sub|mul|div|sqrt|min|max|rcp|rsqrt|hadd|hsub|addsub|round|dp|cmp[a-z]*)(ss|sd|ps|pd)$/ ||
            m ~ /^v?cvt/ || m ~ /^v?u?comis[sd]$/ || m ~ /^vf(n)?m(add|sub)/)
            print file ": " fn ": " m
    }' | sort -u)
if [ -n "$fp" ]; then
    while read -r hit; do
        fault "floating point: $hit"
    done <<<"$fp"
fi

if [ "$faults" -ne 0 ]; then
    echo "check-image: $faults fault(s)"
    exit 1
fi
