#!/bin/sh
# The front end on the default adapter: it runs, finds the built-in domain's
# disks and passes its I/O check, its trace follows the documented format,
# --scsi answers decode with a SCSI decoder, --topology reads a file, and a
# bad option or file is one line and a non-zero exit; the sample
# topologies of docs/topologies map every disk behind their expanders and
# pass the I/O check.
set -u
hbasim="$1"
source_dir="${2:-$(dirname "$0")/..}"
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
maps=$(grep -cE '^ +0 +[0-9]+ +0 +SAS +5000c50000a0000[123]  2097152 x 512' "$dir/out")
[ "$maps" -eq 3 ] || { echo "device map shows $maps of the 3 SAS disks"; status=1; }
grep -qE '^ +0 +[0-9]+ +0 +SATA +[0-9a-f]{16}  2097152 x 512' "$dir/out" || { echo "device map lacks the SATA disk"; status=1; }
grep -q "^I/O check: 4 of 4 disk(s) passed: PASS" "$dir/out" || { echo "I/O check did not pass"; status=1; }
passes=$(grep -c "write, read back and compare: passed" "$dir/out")
[ "$passes" -eq 4 ] || { echo "only $passes disk(s) passed the I/O check"; status=1; }
grep -qE '^[0-9]+ SRB-DONE 0 0 0 1 0$' "$dir/trace" || { echo "trace has no SRB-DONE line"; status=1; }

# One command: INQUIRY and READ CAPACITY(16) of the first disk. The output
# is '#' lines and hex, which the SCSI decoders read as it is.
"$hbasim" --scsi 0:0:0:120000002400 > "$dir/inq" || { echo "hbasim --scsi INQUIRY failed"; status=1; }
grep -q "^# SRB status 0x01 SRB_STATUS_SUCCESS" "$dir/inq" || { echo "INQUIRY did not succeed:"; cat "$dir/inq"; status=1; }
grep -q "^# data in 36 byte(s)" "$dir/inq" || { echo "INQUIRY data length"; cat "$dir/inq"; status=1; }
"$hbasim" --scsi 0:0:0:9e100000000000000000000000200000 > "$dir/cap" ||
    { echo "hbasim --scsi READ CAPACITY(16) failed"; status=1; }
grep -q "^00 00 00 00 00 1f ff ff 00 00 02 00" "$dir/cap" || { echo "READ CAPACITY(16) data:"; cat "$dir/cap"; status=1; }
"$hbasim" --scsi 7:9:0:00000000000000 > "$dir/none" 2>&1
grep -q "^# SRB status 0x0a SRB_STATUS_SELECTION_TIMEOUT" "$dir/none" || { echo "missing target:"; cat "$dir/none"; status=1; }
if command -v sg_inq >/dev/null 2>&1; then
    sg_inq --inhex="$dir/inq" > "$dir/inq.txt" 2>&1 || { echo "sg_inq could not read:"; cat "$dir/inq.txt"; status=1; }
    grep -q "Peripheral device type: disk" "$dir/inq.txt" || { echo "sg_inq:"; cat "$dir/inq.txt"; status=1; }
    "$hbasim" --scsi 0:0:0:12018300ff00 > "$dir/vpd" || { echo "hbasim --scsi VPD 0x83 failed"; status=1; }
    sg_vpd --page=di --inhex="$dir/vpd" > "$dir/vpd.txt" 2>&1 || { echo "sg_vpd could not read:"; cat "$dir/vpd.txt"; status=1; }
    grep -q "0x5000c50000a00001" "$dir/vpd.txt" || { echo "sg_vpd:"; cat "$dir/vpd.txt"; status=1; }
    # The SATA disk (target 3) through the translation, decoded by the same tools.
    sata() { "$hbasim" --scsi "0:3:0:$1" > "$dir/sata" || { echo "hbasim --scsi SATA $1 failed"; status=1; }; }
    judge() { "$@" > "$dir/sata.txt" 2>&1 || { echo "$* could not read:"; cat "$dir/sata" "$dir/sata.txt"; status=1; }; }
    sata 120000002400; judge sg_inq --inhex="$dir/sata"
    grep -q "Vendor identification: ATA" "$dir/sata.txt" || { echo "SATA INQUIRY:"; cat "$dir/sata.txt"; status=1; }
    sata 12018000ff00; judge sg_vpd --page=sn --inhex="$dir/sata"
    grep -q "Unit serial number" "$dir/sata.txt" || { echo "SATA VPD 0x80:"; cat "$dir/sata.txt"; status=1; }
    sata 12018300ff00; judge sg_vpd --page=di --inhex="$dir/sata"
    grep -q "vendor id: ATA" "$dir/sata.txt" || { echo "SATA VPD 0x83:"; cat "$dir/sata.txt"; status=1; }
    sata 12018902ff00:767; judge sg_vpd --page=ai --inhex="$dir/sata"
    grep -q "model: HBASIM SATA DISK" "$dir/sata.txt" || { echo "SATA VPD 0x89:"; cat "$dir/sata.txt"; status=1; }
    sata 1a003f00ff00; judge sdparm --inhex="$dir/sata" --six --all
    grep -q "WCE *1" "$dir/sata.txt" || { echo "SATA MODE SENSE:"; cat "$dir/sata.txt"; status=1; }
    sata 25000000000000000000
    grep -q "^00 1f ff ff 00 00 02 00" "$dir/sata" || { echo "SATA READ CAPACITY(10):"; cat "$dir/sata"; status=1; }
    sata 1a1900000000
    grep '^# sense' "$dir/sata" | cut -d: -f2 > "$dir/sense"
    judge sg_decode_sense --file="$dir/sense"
    grep -q "Invalid command operation code" "$dir/sata.txt" || { echo "SATA sense:"; cat "$dir/sata.txt"; status=1; }
fi

# One management request: the memory trace of the bring-up and discovery,
# and a window of the AAP1 event log (the word at byte 520192 is 0xa007f000).
"$hbasim" --mgmt 7:0 > "$dir/mtrace" || { echo "hbasim --mgmt 7:0 failed"; status=1; }
grep -q "^# ReturnCode 0x0, payload status 0 (success)" "$dir/mtrace" || { echo "trace read:"; cat "$dir/mtrace"; status=1; }
for record in "WARNING  hardware reset: resetType:1" "INFO     discover start: " "INFO     register target: bus:0, target:0, lun:0"; do
    grep -q "$record" "$dir/mtrace" || { echo "trace has no '$record':"; cat "$dir/mtrace"; status=1; }
done
"$hbasim" --mgmt 5:0:4115:127 > "$dir/aap1" || { echo "hbasim --mgmt 5:0 failed"; status=1; }
grep -q "^# data 4096 byte(s)" "$dir/aap1" || { echo "AAP1 window:"; head -5 "$dir/aap1"; status=1; }
grep -q "^00 f0 07 a0 04 f0 07 a0" "$dir/aap1" || { echo "AAP1 window bytes:"; head -5 "$dir/aap1"; status=1; }
"$hbasim" --mgmt 5:0:4115:128 > "$dir/past" || { echo "hbasim --mgmt past the log failed"; status=1; }
grep -q "payload status 2 (rejected), length 0" "$dir/past" || { echo "window past the log:"; cat "$dir/past"; status=1; }

# The adapter's SAS address as read from its EEPROM; the port, phy and
# target lists and the performance block decoded.
grep -q "^  SAS address       5000d0a800a80000, as read from the adapter's EEPROM" "$dir/out" || { echo "adapter SAS address not shown"; status=1; }
"$hbasim" --mgmt 64:4 > "$dir/ports" && grep -q "^# ports: 4" "$dir/ports" || { echo "port list:"; cat "$dir/ports"; status=1; }
"$hbasim" --mgmt 64:6 > "$dir/phys" && grep -q "^#   phy 0, controller port id" "$dir/phys" || { echo "phy list:"; cat "$dir/phys"; status=1; }
"$hbasim" --mgmt 64:8:::00ff > "$dir/tgts" && grep -q "^# targets: 4" "$dir/tgts" || { echo "target list:"; head -8 "$dir/tgts"; status=1; }
grep -q "^#   0:3:0 SATA" "$dir/tgts" || { echo "target list lacks the SATA disk:"; head -8 "$dir/tgts"; status=1; }
"$hbasim" --mgmt 10:0 > "$dir/perf" && grep -q "^#   target 0:0:0, 0 I/O(s) outstanding" "$dir/perf" || { echo "performance block:"; head -8 "$dir/perf"; status=1; }
# A firmware image (its little-endian words sum to 0) flashed in segments
# and read back; one whose checksum is wrong is refused by the controller.
head -c 40000 /dev/zero > "$dir/fw.bin"
"$hbasim" --flash "$dir/fw.bin:16000" > "$dir/flash" || { echo "hbasim --flash failed:"; cat "$dir/flash"; status=1; }
[ "$(grep -c "^# segment at .*: status 0x0 (success)" "$dir/flash")" -eq 3 ] || { echo "flash segments:"; cat "$dir/flash"; status=1; }
grep -q "^# read back: the flash holds 40000 byte(s), the image: PASS" "$dir/flash" || { echo "flash read back:"; cat "$dir/flash"; status=1; }
printf '\001' | cat - "$dir/fw.bin" | head -c 40000 > "$dir/bad.bin"
if "$hbasim" --flash "$dir/bad.bin" > "$dir/badflash"; then echo "a bad image flashed"; status=1; fi
grep -q "^# segment at 32768, 7232 byte(s): status 0x12" "$dir/badflash" || { echo "bad image:"; cat "$dir/badflash"; status=1; }

# A topology file: one SAS disk on phy 5.
printf 'phy 5 sas-disk address=5000c500000000aa\n' > "$dir/t.topo"
"$hbasim" --topology "$dir/t.topo" > "$dir/topo" 2>&1 || { echo "hbasim --topology failed:"; cat "$dir/topo"; status=1; }
grep -q "5000c500000000aa" "$dir/topo" || { echo "topology disk not found"; status=1; }
# A disk behind an expander that the driver does not reach fails the verdict
# by its address.
printf 'phy 0 sas-disk address=5000c50000000001\nphy 2-3 expander name=ex0 address=500605b000000100 phys=16\nex0 phy 4 sas-disk address=5000c50000000002\n' > "$dir/x.topo"
"$hbasim" --topology "$dir/x.topo" > "$dir/x" 2>&1
rc=$?
if grep -q "5000c50000000002  *[0-9]* x 512" "$dir/x"; then
    # Once the expander walk maps it, the disk must pass.
    grep -qE "^I/O check: 2 of 2 disk\(s\) passed.*: PASS$" "$dir/x" || { echo "expander disk mapped but:"; cat "$dir/x"; status=1; }
else
    [ $rc -eq 1 ] || { echo "an unmapped expander disk exits $rc, not 1"; status=1; }
    grep -qE "^I/O check: .*not mapped: 5000c50000000002: FAIL$" "$dir/x" || { echo "verdict does not name the missing disk:"; tail -3 "$dir/x"; status=1; }
fi
# Slow and empty disks hold the gate only as long as they need; timed
# events are followed by the rediscovery, the device map and the bus change.
cat > "$dir/e.topo" <<'TOPO'
phy 0 sas-disk address=5000c500000000a1 spin-up=3
phy 1 sas-disk address=5000c500000000a2 no-medium
phy 2 sas-disk address=5000c500000000a3
phy 3 sas-disk address=5000c500000000a4 absent
event at 15 s: pull 5000c500000000a3
event at 25 s: plug 5000c500000000a4
TOPO
"$hbasim" --topology "$dir/e.topo" > "$dir/events" 2>&1 || { echo "hbasim with events failed:"; cat "$dir/events"; status=1; }
grep -q "Spin-up sweep     done: every mapped SAS target ready" "$dir/events" || { echo "spin-up sweep not shown"; status=1; }
grep -q "0:1:0 not checked: no medium" "$dir/events" || { echo "disk without medium checked"; status=1; }
grep -q "^Topology event at 15.000 s: pull 5000c500000000a3" "$dir/events" || { echo "pull event not shown"; status=1; }
grep -q "^Topology event at 25.000 s: plug 5000c500000000a4" "$dir/events" || { echo "plug event not shown"; status=1; }
[ "$(grep -c "Bus changes       1 reported since the last look: path 0" "$dir/events")" -eq 2 ] ||
    { echo "bus changes after the events:"; grep "Bus changes" "$dir/events"; status=1; }
after=$(sed -n '/^Topology event at 25.000/,$p' "$dir/events")
echo "$after" | grep -qE '^ +0 +[0-9]+ +0 +SAS +5000c500000000a4 ' || { echo "plugged disk not mapped"; status=1; }
if echo "$after" | grep -qE 'SAS +5000c500000000a3 '; then echo "pulled disk still mapped"; status=1; fi
# Behind two levels of expanders: a disk plugged in and one pulled out are
# reported by their expander's broadcast; the rediscovery maps the one and
# drops the other, and the bus change follows.
cat > "$dir/x.topo" <<'TOPO'
phy 0 expander name=ex0 address=500605b000000100 route-indexes=16 configurable
ex0 phy 2 expander name=ex1 address=500605b000000200 phys=8
ex1 phy 1 sas-disk address=5000c500000000b1
ex1 phy 3 sas-disk address=5000c500000000b2 absent
ex1 phy 4 sata-disk address=5000c500000000b3
event at 20 s: plug 5000c500000000b2
event at 30 s: pull 5000c500000000b1
TOPO
"$hbasim" --topology "$dir/x.topo" > "$dir/xev" 2>&1 || { echo "hbasim with expander events failed:"; cat "$dir/xev"; status=1; }
grep -q "^I/O check: 2 of 2 disk(s) passed: PASS" "$dir/xev" || { echo "expander events: first I/O check:"; grep "I/O check" "$dir/xev"; status=1; }
for t in 20 30; do
    look=$(sed -n "/^Topology event at $t.000 s/,/Bus changes/p" "$dir/xev")
    echo "$look" | grep -qE '^ +[0-9.]+ s +BROADCAST_CHANGE +phy 0, port 0' || { echo "no broadcast shown after the event at $t s:"; echo "$look"; status=1; }
    echo "$look" | grep -q "discovery completed (dynamic run)" || { echo "no rediscovery shown after the event at $t s"; status=1; }
    echo "$look" | grep -q "Bus changes       1 reported since the last look: path 0" || { echo "bus change after the event at $t s:"; echo "$look" | grep "Bus changes"; status=1; }
done
plugged=$(sed -n '/^Topology event at 20.000 s/,/Bus changes/p' "$dir/xev")
echo "$plugged" | grep -qE '^ +0 +[0-9]+ +0 +SAS +5000c500000000b2  2097152 x 512' || { echo "disk plugged behind the expanders not mapped"; status=1; }
pulled=$(sed -n '/^Topology event at 30.000 s/,$p' "$dir/xev")
if echo "$pulled" | grep -qE 'SAS +5000c500000000b1 '; then echo "disk pulled behind the expanders still mapped"; status=1; fi
echo "$pulled" | grep -qE '^ +0 +[0-9]+ +0 +SAS +5000c500000000b2  2097152' || { echo "plugged disk lost after the pull"; status=1; }
echo "$pulled" | grep -qE '^ +0 +[0-9]+ +0 +SATA +5000c500000000b3  2097152' || { echo "SATA disk lost after the pull"; status=1; }
printf 'phy 0 sas-disk address=5000c500000000a1\nevent at 1 s: pull 5000c5000000ffff\n' > "$dir/bad.topo"
"$hbasim" --topology "$dir/bad.topo" > "$dir/o" 2> "$dir/e"
[ $? -eq 2 ] && grep -q "line 2: no device has address 5000c5000000ffff" "$dir/e" ||
    { echo "event for an unknown address:"; cat "$dir/e"; status=1; }

# A registry binding reserves its slot: the disk configured at 0:5:0 lands there.
printf 'phy 0 sas-disk address=5000c500000000c1\nphy 1 sas-disk address=5000c500000000c2\n' > "$dir/b.topo"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters\\PersistentBinding]\n"0:5:0"="0x5000C500000000C2"\n' > "$dir/b.reg"
"$hbasim" --registry "$dir/b.reg" --topology "$dir/b.topo" > "$dir/bind" || { echo "hbasim with a binding failed"; status=1; }
grep -qE '^ +0 +5 +0 +SAS +5000c500000000c2 ' "$dir/bind" || { echo "bound disk not at 0:5:0:"; grep -A3 "Device map" "$dir/bind"; status=1; }
grep -qE '^ +0 +0 +0 +SAS +5000c500000000c1 ' "$dir/bind" || { echo "unbound disk not at 0:0:0"; status=1; }
# The same behind an expander, for a SAS disk and a SATA disk named by the
# address the expander gives it; the disk without a record takes 0:0:0.
printf 'phy 0 expander name=e address=500605b000000100\ne phy 1 sas-disk address=5000c500000000d1\ne phy 2 sas-disk address=5000c500000000d2\ne phy 3 sata-disk address=500605b0000001d3\n' > "$dir/be.topo"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters\\PersistentBinding]\n"0:5:0"="0x5000C500000000D2"\n"0:6:0"="0x500605B0000001D3"\n' > "$dir/be.reg"
"$hbasim" --registry "$dir/be.reg" --topology "$dir/be.topo" > "$dir/bindexp" || { echo "hbasim with bindings behind an expander failed"; status=1; }
grep -qE '^ +0 +5 +0 +SAS +5000c500000000d2 ' "$dir/bindexp" || { echo "bound disk behind the expander not at 0:5:0:"; grep -A4 "Device map" "$dir/bindexp"; status=1; }
grep -qE '^ +0 +6 +0 +SATA +500605b0000001d3 ' "$dir/bindexp" || { echo "bound SATA disk behind the expander not at 0:6:0"; status=1; }
grep -qE '^ +0 +0 +0 +SAS +5000c500000000d1 ' "$dir/bindexp" || { echo "unbound disk behind the expander not at 0:0:0"; status=1; }
grep -q "^I/O check: 3 of 3 disk(s) passed: PASS" "$dir/bindexp" || { echo "bound disks behind the expander: I/O check failed"; status=1; }

bad=$(grep -vE '^[0-9]+ (MMIO-[RW] [0-3] [0-9a-f]+ [0-9a-f]+|IRQ [0-9a-f]+|(IB|OB) [0-9a-f]+ [0-9a-f]+( [0-9a-f]{2})+|SRB-DONE( [0-9a-f]+){5}|BUS-CHANGE [0-9a-f]+|[A-Z][A-Z-]* .*)$' "$dir/trace" | head -3)
[ -z "$bad" ] || { echo "trace lines out of format:"; echo "$bad"; status=1; }

# The sample topologies: every disk mapped behind the expanders, every one
# written, read back and compared; the expanders and their routes shown.
for sample in edge-12-disks:12 two-level-table-routed:112; do
    file="$source_dir/docs/topologies/${sample%%:*}.topo"
    disks="${sample##*:}"
    "$hbasim" --topology "$file" > "$dir/sample" 2>&1 || { echo "hbasim --topology $file failed:"; tail -5 "$dir/sample"; status=1; }
    grep -q "^I/O check: $disks of $disks disk(s) passed: PASS" "$dir/sample" ||
        { echo "$file: I/O check:"; grep "I/O check:" "$dir/sample"; status=1; }
    grep -q "^  Expander " "$dir/sample" || { echo "$file: no expander shown"; status=1; }
    # Four of the disks are SATA, reached over STP through the expanders.
    [ "$(grep -cE '^ +[0-9]+ +[0-9]+ +0 +SATA +500605b0' "$dir/sample")" -eq 4 ] ||
        { echo "$file: not four SATA disks mapped"; status=1; }
done
grep -q "route entries written 224 " "$dir/sample" || { echo "two-level routes not shown"; status=1; }

"$hbasim" --dump-build > "$dir/dump" || { echo "hbasim --dump-build failed"; status=1; }
grep -q "claimed by the crash-dump build" "$dir/dump" || { echo "dump build did not claim"; status=1; }
# The crash-dump build has no management protocol: the request is refused
# and nothing of its buffer is shown as an answer.
"$hbasim" --dump-build --mgmt 7:0 > "$dir/dumpmgmt" || { echo "hbasim --dump-build --mgmt 7:0 failed"; status=1; }
grep -q "^# SRB status 0x06 SRB_STATUS_INVALID_REQUEST" "$dir/dumpmgmt" || { echo "dump build management request:"; cat "$dir/dumpmgmt"; status=1; }
grep -q "^# no data: the request was refused" "$dir/dumpmgmt" || { echo "dump build management request shows data:"; cat "$dir/dumpmgmt"; status=1; }
[ "$(grep -c "empty slot" "$dir/dumpmgmt")" -eq 0 ] || { echo "dump build request decoded as a trace"; status=1; }

printf 'phy 0 sas-disk address=5000c50000000001 block-size=1000\n' > "$dir/bs.topo"
printf 'phy 0 sas-disk address=5000c50000000001 block-size=4096 capacity=2KiB\n' > "$dir/small.topo"
for args in "--no-such-option" "--registry $dir/missing.reg" "--trace" "--trace $dir/no/such/dir/t" \
    "--topology $dir/missing.topo" "--scsi 0:0:0" "--scsi 0:0:0:12zz" "--topology $dir" \
    "--registry $dir" "--registry /dev/zero" "--topology /dev/zero" "--topology $dir/bs.topo" \
    "--topology $dir/small.topo" "--scsi 0:0:0:a000000000ffffff0000" \
    "--mgmt 7" "--mgmt 7:x" "--mgmt 70000:0" "--mgmt 7:0:70000" "--mgmt 7:0:4115:0:abc" \
    "--mgmt 7:0:::zz" "--mgmt 7:0 --scsi 0:0:0:00" "--flash" "--flash $dir/none.bin" \
    "--flash $dir/fw.bin:0" "--flash $dir/fw.bin:40000" "--flash $dir/fw.bin --mgmt 7:0"; do
    "$hbasim" $args > "$dir/o" 2> "$dir/e"
    rc=$?
    if [ $rc -ne 2 ] || [ "$(wc -l < "$dir/e")" -ne 1 ]; then
        echo "hbasim $args: exit $rc with:"; cat "$dir/e"; status=1
    fi
done
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters]\n"InitialHoldTime"=dword:0000000a\n' > "$dir/p.reg"
"$hbasim" --registry "$dir/p.reg" > "$dir/r" || { echo "hbasim --registry failed"; status=1; }
grep -q "InitialHoldTime 10 s" "$dir/r" || { echo "registry value not in force"; status=1; }
# Raw bytes and long names in a message are shown escaped and cut.
"$hbasim" "--x$(printf '\033')[31m$(printf '%0500d' 0)" > "$dir/o" 2> "$dir/e"
if grep -q "$(printf '\033')" "$dir/e" || [ "$(wc -c < "$dir/e")" -gt 400 ]; then
    echo "a bad option is echoed raw:"; status=1
fi
exit $status
