#!/bin/sh
# The front end on the default adapter: it runs, its trace follows the
# documented format, and a bad option or file is one line and a non-zero exit.
set -u
hbasim="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0

if ! "$hbasim" --trace "$dir/trace" --debug-log "$dir/debug" > "$dir/out"; then
    echo "hbasim on the default adapter failed:"; cat "$dir/out"; status=1
fi
grep -q "claimed by the normal build" "$dir/out" || { echo "no adapter claimed"; status=1; }
if ! grep -qE '^[0-9]+ MMIO-R [0-3] [0-9a-f]+ [0-9a-f]+$' "$dir/trace"; then
    echo "trace has no MMIO-R line in the documented format"; status=1
fi
for kind in "IB 0 0" "OB 0 0" "IRQ 0"; do
    grep -qE "^[0-9]+ $kind( |$)" "$dir/trace" || { echo "trace has no '$kind' line"; status=1; }
done
grep -q "came up after soft reset" "$dir/out" || { echo "controller state not shown"; status=1; }
bad=$(grep -vE '^[0-9]+ (MMIO-[RW] [0-3] [0-9a-f]+ [0-9a-f]+|IRQ [0-9a-f]+|(IB|OB) [0-9a-f]+ [0-9a-f]+( [0-9a-f]{2})+|SRB-DONE( [0-9a-f]+){5}|BUS-CHANGE [0-9a-f]+|[A-Z][A-Z-]* .*)$' "$dir/trace" | head -3)
[ -z "$bad" ] || { echo "trace lines out of format:"; echo "$bad"; status=1; }

"$hbasim" --dump-build > "$dir/dump" || { echo "hbasim --dump-build failed"; status=1; }
grep -q "claimed by the crash-dump build" "$dir/dump" || { echo "dump build did not claim"; status=1; }

for args in "--no-such-option" "--registry $dir/missing.reg" "--trace" "--trace $dir/no/such/dir/t"; do
    "$hbasim" $args > "$dir/o" 2> "$dir/e"
    rc=$?
    if [ $rc -eq 0 ] || [ "$(wc -l < "$dir/e")" -ne 1 ]; then
        echo "hbasim $args: exit $rc with:"; cat "$dir/e"; status=1
    fi
done
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters]\n"InitialHoldTime"=dword:0000000a\n' > "$dir/p.reg"
"$hbasim" --registry "$dir/p.reg" > "$dir/r" || { echo "hbasim --registry failed"; status=1; }
grep -q "InitialHoldTime 10 s" "$dir/r" || { echo "registry value not in force"; status=1; }
exit $status
