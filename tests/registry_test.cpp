// The configuration reader, end to end: a registry export loaded into the
// stand-in, the driver loaded, the configuration template checked. Also the
// stand-in's registry itself: the export-format loader and the kernel's
// registry and counted-string routines.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <wdm.h>

#include "dfl_debug.h"
#include "dfl_target.h"
#include "model/controller.h"
#include "osi_card.h"
#include "osi_entry.h"
#include "osi_registry.h"
#include "standin/registry.h"
#include "support/bench.h"

namespace {

// Export-file spelling of the service key. The same spelling is passed to the registry's setDword,
// setString and setBinary, while the driver's readers are given the kernel spelling below, so a
// value stored under one must be found under the other.
const char kService[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas";
// The capitals in SERVICES differ from the spelling above on purpose of the lookup: the
// single-value readers find the values only because key names are compared without regard to case.
const char kKernelParameters[] =
    "\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\hbasas\\Parameters";

// ---- building export files ---------------------------------------------------------------------

std::string header() {
    return "Windows Registry Editor Version 5.00\r\n\r\n";
}

// The section of "\Parameters" or of a key below it.
std::string section(const std::string& subkey = "") {
    // A subkey goes in as it stands, with single backslashes between levels, since section lines
    // take no escapes; "A\PersistentBinding" therefore names two levels. An empty subkey adds no
    // trailing backslash.
    return "[" + std::string(kService) + "\\Parameters" + (subkey.empty() ? "" : "\\" + subkey) +
           "]\r\n";
}

// Puts a name or a text into the quoted form that loadText parses.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Backslash and quote are the two characters that need an escape: C:\path is written as
        // C:\\path. Without it the loader would end the string early or meet an escape it refuses.
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// A REG_SZ line; both sides go through quoted(), so a test can pass plain text with backslashes or
// quotes in it.
std::string sz(const std::string& name, const std::string& text) {
    return quoted(name) + "=" + quoted(text) + "\r\n";
}

// A REG_DWORD line with the number always in eight hex digits: 7 becomes dword:00000007.
std::string dw(const std::string& name, uint32_t value) {
    // "dword:" and eight digits take 14 characters, 15 with the terminator, so 16 bytes hold any
    // 32-bit value.
    char data[16];
    std::snprintf(data, sizeof(data), "dword:%08x", value);
    return quoted(name) + "=" + data + "\r\n";
}

// ---- the expected template -------------------------------------------------------------------

// The default column of the configuration record, written out field by field.
DflConfig_t defaultColumn() {
    DflConfig_t c;
    // Clears the padding as well as the fields, because differences() ends with a byte compare of
    // the whole record. Fields not set below are expected to be 0.
    std::memset(&c, 0, sizeof(c));
    c.LoginWaitTime = 30;
    c.InitialHoldTime = 40;
    c.DeviceRemovalWaitTime = 40;
    c.DebugLevel = 2;
    c.MaxTargets = 256;
    c.UsecsPerTick = 1000000;
    c.MaxActiveIO = 512;
    c.physicalBreaks = 255;
    c.eventLogOptions = 0x33;
    c.NumInboundQueues = 1;
    c.NumOutboundQueues = 1;
    c.IBQueueNumElements = 512;
    c.IBQueueElementSize = 64;
    c.OBQueueNumElements = 512;
    c.OBQueueElementSize = 64;
    c.TraceBufferSize = 0x10000;
    c.TraceDestination = 1;
    c.TraceMask = 0xFFFFFFFF;
    c.EventLogOption1 = 3;
    c.EventLogOption2 = 3;
    c.SystemLog = 1;
    // Interrupts are enabled for the whole array of outbound queues by default, while the counts
    // and delays beside it keep the 0 of the memset.
    for (auto& e : c.OBQueueInterruptEnable) {
        e = 1;
    }
    c.resetHoldTime = 5;
    c.portRecoveryTime = 20;
    c.aap1EventLogSize = 512;
    c.iopEventLogSize = 512;
    c.interruptVectorInfo = 3;
    // The phys share one default address and one set of link settings, so a PhyParms<n> case has
    // to change a single element of this array and leave its neighbours equal.
    for (auto& phy : c.phyParms) {
        phy.sasAddressHigh = 0x11223344;
        phy.sasAddressLow = 0x55667788;
        phy.LinkRate = 7;
        phy.Mode = 3;
        phy.StpIdleTime = 35;
    }
    c.numPhys = 8;
    c.MaxPorts = 8;
    c.OpenRejectCmdRetries = 128;
    c.OpenRejectDataRetries = 128;
    c.SataHeadOfLineTimeout = 5;
    return c;
}

// Names the fields where two records differ, for readable failures.
std::string differences(const DflConfig_t& actual, const DflConfig_t& expected) {
    // One row per member of the record: its name for the message, and the byte range to compare.
    struct Field {
        const char* name;
        size_t offset;
        size_t size;
    };
// Takes name, offset and size from the one member name, so that a row cannot describe one field
// and compare another. For an array member the size is that of the whole array.
#define F(member)                                                                                  \
    { #member, offsetof(DflConfig_t, member), sizeof(DflConfig_t::member) }
    // A new member of DflConfig_t needs a row here. Without one a difference in it is still
    // noticed by the whole-record compare below, but it is then reported as padding.
    static const Field fields[] = {
        F(NumberOfRequests),
        F(LoginWaitTime),
        F(InitialHoldTime),
        F(DeviceRemovalWaitTime),
        F(DebugLevel),
        F(MaxTargets),
        F(UsecsPerTick),
        F(EnableEDC),
        F(MaxActiveIO),
        F(physicalBreaks),
        F(mainConfigWord24),
        F(eventLogOptions),
        F(NumInboundQueues),
        F(NumOutboundQueues),
        F(IBQueueNumElements),
        F(IBQueueElementSize),
        F(OBQueueNumElements),
        F(OBQueueElementSize),
        F(TraceBufferSize),
        F(TraceDestination),
        F(TraceMask),
        F(EventLogOption1),
        F(EventLogOption2),
        F(SystemLog),
        F(IBQueuePriority),
        F(OBQueueInterruptCount),
        F(OBQueueInterruptDelay),
        F(OBQueueInterruptEnable),
        F(resetHoldTime),
        F(portRecoveryTime),
        F(aap1EventLogSize),
        F(iopEventLogSize),
        F(interruptVectorInfo),
        F(phyParms),
        F(numPhys),
        F(HwIntCoalControl),
        F(HwIntCoalTimer),
        F(IntReassertionOpt),
        F(MaxPorts),
        F(RemapOpenRejectNoDestination),
        F(OpenRejectCmdRetries),
        F(OpenRejectDataRetries),
        F(SataHeadOfLineTimeout),
        F(sasReinitializeFlag),
        F(persistentBinding),
    };
#undef F
    // Comparing bytes lets one loop handle numbers, arrays and nested records alike.
    const auto* a = reinterpret_cast<const uint8_t*>(&actual);
    const auto* e = reinterpret_cast<const uint8_t*>(&expected);
    std::string out;
    size_t covered = 0;
    for (const Field& f : fields) {
        // An array that differs is named once, without the index: a wrong IBQueuePriority[63]
        // reads just "IBQueuePriority ".
        if (std::memcmp(a + f.offset, e + f.offset, f.size) != 0) {
            out += std::string(f.name) + " ";
        }
        covered += f.size;
    }
    // Reached with equal fields but unequal bytes. As the template is filled with 0xA5 before the
    // driver is loaded, this shows bytes the driver never cleared, which a compare by fields would
    // miss.
    if (out.empty() && std::memcmp(a, e, sizeof(actual)) != 0) {
        out = "padding bytes (the record was not zeroed as a whole)";
    }
    // Distinct members can never add up to more than the record, so a larger sum means that a
    // member was listed twice.
    EXPECT_LE(covered, sizeof(DflConfig_t));
    return out;
}

// ---- running the driver ----------------------------------------------------------------------

// Loads `body` (sections and values) into the bench's registry and loads
// the driver, whose entry fills the template; the template starts as
// garbage so that nothing is taken for granted.
void loadDriverWith(hbatest::Bench& b, const std::string& body) {
    // The ASSERTs below return from this helper alone, which is why it returns void. After a
    // failure the calling test still runs on to its own checks.
    std::string error;
    ASSERT_TRUE(b.pd().registry().loadText(header() + body, &error)) << error;
    // Has to come before load(), because the driver's entry fills the template there; afterwards
    // it would wipe the result.
    std::memset(&gConfigTemplate, 0xA5, sizeof(gConfigTemplate));
    ASSERT_EQ(b.load(), STATUS_SUCCESS);
}

// The driver leaves no key open and no string allocated.
void expectNothingLeft(hbatest::Bench& b) {
    // Call this last in a test: it finishes the bench. The two counters are read first, and the
    // violations after finish(), so that what finishing reports is included.
    EXPECT_EQ(b.pd().registry().openHandles(), 0u);
    EXPECT_EQ(b.pd().registry().liveAllocations(), 0u);
    b.pd().finish();
    EXPECT_EQ(b.violations(), "");
}

// Pads a stem to an exact length: ("MaxTargets", 57) gives the 10 letters and 47 times x. The
// length must not be below that of the stem, because the unsigned subtraction would wrap to a huge
// count.
std::string longName(const std::string& stem, size_t length, char fill = 'x') {
    return stem + std::string(length - stem.size(), fill);
}

// ---- the configuration reader ----------------------------------------------------------------

TEST(RegistryReader, WithoutAnyValueTheTemplateIsTheDefaultColumn) {
    // Four registries with nothing to apply. The last one holds names the reader knows, but as
    // REG_BINARY and REG_MULTI_SZ, so MaxTargets must stay 256 and not become 5, and DebugLevel
    // must stay 2 and not become 4.
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"no service key", ""},
        {"service key without Parameters", "[" + std::string(kService) + "]\r\n"},
        {"empty Parameters", section()},
        {"values of other types only", section() + "\"MaxTargets\"=hex:05,00,00,00\r\n" +
                                           "\"DebugLevel\"=hex(7):34,00,00,00,00,00\r\n"},
    };
    for (const auto& c : cases) {
        hbatest::Bench b;
        loadDriverWith(b, c.body);
        EXPECT_EQ(differences(gConfigTemplate, defaultColumn()), "") << c.what;
        // The template's DebugLevel and the print level in force are two separate things: here the
        // first is 2 while the second stays 0.
        EXPECT_EQ(gDebgLevel, 0u) << c.what << ": the DebugLevel default must not set the level";
        expectNothingLeft(b);
    }
}

// One value each: the template must be the default column with exactly the
// change the rule gives (or none).
struct ValueCase {
    // The subkey is handed to section(), so it may name several levels, as in "Other\Deeper".
    const char* subkey; // below "\Parameters"; "" for the key itself
    const char* name;
    // An empty text is still a REG_SZ; a null pointer is what selects the DWORD.
    const char* text; // REG_SZ data when set, else REG_DWORD `dword`
    uint32_t dword;
    // Applied to defaultColumn() to get the expected record. It is a plain function pointer, so
    // the lambdas in the table cannot capture anything.
    void (*change)(DflConfig_t&);
};

// The change of a value that is refused or ignored: the default column must come out untouched.
void none(DflConfig_t&) {}

// Some names match by their beginning, so MaxTargetsX sets MaxTargets, while TraceBufferSizeX is
// ignored. A number too big for its field is refused: MaxTargets = 0x10040 must not turn into
// 0x40. PhysicalBreadks is different and keeps the low 16 bits, 0x12345 giving 0x2345. Queue
// numbers after a name follow the base-0 rules too, so IBQueuePriority010 is queue 8, and no
// number at all means queue 0.
const ValueCase kValueCases[] = {
    {"", "NumberOfRequests", nullptr, 7, [](DflConfig_t& c) { c.NumberOfRequests = 7; }},
    {"", "LoginWaitTime", nullptr, 0x10001, none}, // does not fit 16 bits
    {"", "InitialHoldTime", nullptr, 3, [](DflConfig_t& c) { c.InitialHoldTime = 3; }},
    {"", "DeviceRemovalWaitTime", nullptr, 9, [](DflConfig_t& c) { c.DeviceRemovalWaitTime = 9; }},
    {"", "DebugLevel", nullptr, 0, [](DflConfig_t& c) { c.DebugLevel = 0; }},
    {"", "MaxTargets", nullptr, 100, [](DflConfig_t& c) { c.MaxTargets = 100; }},
    {"", "MaxTargetsX", nullptr, 100, [](DflConfig_t& c) { c.MaxTargets = 100; }},
    {"", "MaxTargets", nullptr, 0x10000, none},
    {"", "MaxTargets", nullptr, 0x10040, none},
    {"", "MaxTargets", nullptr, 0x10001, none},
    {"", "MaxTargets", nullptr, 1000, [](DflConfig_t& c) { c.MaxTargets = 1000; }},
    {"", "MaxTargets", nullptr, 0xFFFF, none}, // its pools would not fit the block
    {"", "UsecsPerTick", nullptr, 0, none},
    {"", "UsecsPerTick", nullptr, 250000, [](DflConfig_t& c) { c.UsecsPerTick = 250000; }},
    {"", "UsecsPerTick", nullptr, 10000, [](DflConfig_t& c) { c.UsecsPerTick = 10000; }},
    {"", "UsecsPerTick", nullptr, 9999, none},
    {"", "UsecsPerTick", nullptr, 2000000, [](DflConfig_t& c) { c.UsecsPerTick = 2000000; }},
    {"", "UsecsPerTick", nullptr, 2000001, none},
    {"", "UsecsPerTick", nullptr, 0xFFFFFFFF, none},
    {"", "EnableEDC", nullptr, 1, [](DflConfig_t& c) { c.EnableEDC = 1; }},
    {"", "MaxActiveIO", nullptr, 0x20000, none},
    {"", "MaxActiveIO", nullptr, 100, [](DflConfig_t& c) { c.MaxActiveIO = 100; }},
    {"", "PhysicalBreadks", nullptr, 0x12345, [](DflConfig_t& c) { c.physicalBreaks = 0x2345; }},
    {"", "PhysicalBreaks", nullptr, 17, none},
    {"", "NumInboundQueues", nullptr, 0, none},
    {"", "NumInboundQueues", nullptr, 65, none},
    {"", "NumInboundQueues", nullptr, 64, [](DflConfig_t& c) { c.NumInboundQueues = 64; }},
    {"", "NumInboundQueues", nullptr, 0x10002, none},
    {"", "NumOutboundQueues", nullptr, 64, [](DflConfig_t& c) { c.NumOutboundQueues = 64; }},
    {"", "IBQueueNumElements", nullptr, 0, none},
    {"", "IBQueueNumElements", nullptr, 1024, [](DflConfig_t& c) { c.IBQueueNumElements = 1024; }},
    {"", "IBQueueNumElements", nullptr, 16, [](DflConfig_t& c) { c.IBQueueNumElements = 16; }},
    {"", "IBQueueNumElements", nullptr, 15, none},
    {"", "IBQueueNumElements", nullptr, 2, none},
    {"", "OBQueueNumElements", nullptr, 2, [](DflConfig_t& c) { c.OBQueueNumElements = 2; }},
    {"", "OBQueueNumElements", nullptr, 0xFFFF,
     [](DflConfig_t& c) { c.OBQueueNumElements = 0xFFFF; }},
    {"", "IBQueueElementSize", nullptr, 128, [](DflConfig_t& c) { c.IBQueueElementSize = 128; }},
    {"", "OBQueueElementSize", nullptr, 0x3FFC,
     [](DflConfig_t& c) { c.OBQueueElementSize = 0x3FFC; }},
    {"", "TraceBufferSize", nullptr, 0, [](DflConfig_t& c) { c.TraceBufferSize = 0; }},
    {"", "TraceBufferSize", nullptr, 128, [](DflConfig_t& c) { c.TraceBufferSize = 128; }},
    {"", "TraceBufferSizeX", nullptr, 0x20000, none},
    {"", "TraceDestination", nullptr, 0x102, none},
    {"", "TraceDestination", nullptr, 2, [](DflConfig_t& c) { c.TraceDestination = 2; }},
    {"", "TraceMask", nullptr, 0x12345678, [](DflConfig_t& c) { c.TraceMask = 0x12345678; }},
    {"", "EventLogOption1", nullptr, 7, [](DflConfig_t& c) { c.EventLogOption1 = 7; }},
    {"", "EventLogOption2", nullptr, 8, [](DflConfig_t& c) { c.EventLogOption2 = 8; }},
    {"", "SystemLog", nullptr, 2, none},
    {"", "SystemLog", nullptr, 0, [](DflConfig_t& c) { c.SystemLog = 0; }},
    {"", "IBQueuePriority63", nullptr, 2, [](DflConfig_t& c) { c.IBQueuePriority[63] = 2; }},
    {"", "IBQueuePriority64", nullptr, 2, none},
    {"", "IBQueuePriority", nullptr, 3, [](DflConfig_t& c) { c.IBQueuePriority[0] = 3; }},
    {"", "IBQueuePriority010", nullptr, 4, [](DflConfig_t& c) { c.IBQueuePriority[8] = 4; }},
    {"", "OBQueueInterruptCount5", nullptr, 0x109, none},
    {"", "OBQueueInterruptCount5", nullptr, 9, [](DflConfig_t& c) { c.OBQueueInterruptCount[5] = 9; }},
    {"", "IBQueuePriority4294967299", nullptr, 1, none}, // no queue 3 by wrapping
    {"", "OBQueueInterruptDelay7", nullptr, 0x1234,
     [](DflConfig_t& c) { c.OBQueueInterruptDelay[7] = 0x1234; }},
    {"", "OBQueueInterruptDelay64", nullptr, 1, none},
    {"", "OBQueueInterruptEnable3", nullptr, 0,
     [](DflConfig_t& c) { c.OBQueueInterruptEnable[3] = 0; }},
    {"", "IntReassertionOpt", nullptr, 1, [](DflConfig_t& c) { c.IntReassertionOpt = 1; }},
    {"", "MaxPorts", nullptr, 4,
     [](DflConfig_t& c) {
         c.MaxPorts = 4;
         // Five settings also leave a mark in sasReinitializeFlag when they are taken, each with a
         // bit of its own: MaxPorts 0x01, RemapOpenRejectNoDestination 0x02, OpenRejectCmdRetries
         // 0x04, OpenRejectDataRetries 0x08 and SataHeadOfLineTimeout 0x10. A refused value, such
         // as MaxPorts = 300, must leave the bit clear.
         c.sasReinitializeFlag = 0x01;
     }},
    {"", "MaxPorts", nullptr, 300, none},
    {"", "RemapOpenRejectNoDestination", nullptr, 0, none},
    {"", "RemapOpenRejectNoDestination", nullptr, 1,
     [](DflConfig_t& c) {
         // The value 0 in the row before equals the default and must not set the bit; 1 sets both
         // the field and the bit.
         c.RemapOpenRejectNoDestination = 1;
         c.sasReinitializeFlag = 0x02;
     }},
    {"", "OpenRejectCmdRetries", nullptr, 5,
     [](DflConfig_t& c) {
         c.OpenRejectCmdRetries = 5;
         c.sasReinitializeFlag = 0x04;
     }},
    {"", "OpenRejectDataRetries", nullptr, 6,
     [](DflConfig_t& c) {
         c.OpenRejectDataRetries = 6;
         c.sasReinitializeFlag = 0x08;
     }},
    {"", "SataHeadOfLineTimeout", nullptr, 7,
     [](DflConfig_t& c) {
         c.SataHeadOfLineTimeout = 7;
         // The highest of the five bits. Each row starts from a fresh template, so a single bit is
         // expected, not the sum of the earlier ones.
         c.sasReinitializeFlag = 0x10;
     }},
    {"", "HwIntCoalControl", nullptr, 3, [](DflConfig_t& c) { c.HwIntCoalControl = 3; }},
    {"", "HwIntCoalTimerX", nullptr, 4, [](DflConfig_t& c) { c.HwIntCoalTimer = 4; }},
    {"", "Unknown", nullptr, 4, none},
    // Numbers in text: osi_strtoul's base-0 rules.
    {"", "MaxTargets", "0x20", 0, [](DflConfig_t& c) { c.MaxTargets = 32; }},
    {"", "MaxTargets", "010", 0, [](DflConfig_t& c) { c.MaxTargets = 8; }},
    {"", "MaxTargets", "10", 0, [](DflConfig_t& c) { c.MaxTargets = 10; }},
    {"", "MaxTargets", "", 0, none},
    {"", "InitialHoldTime", "12 seconds", 0, [](DflConfig_t& c) { c.InitialHoldTime = 12; }},
    {"", "TraceMask", "0xFFFFFFFF1", 0, none}, // past 32 bits: refused, never wrapped
    {"", "MaxTargets", "4294967298", 0, none},
    {"", "TraceMask", "4294967295", 0, [](DflConfig_t& c) { c.TraceMask = 0xFFFFFFFF; }},
    // Queue geometry and trace size only within what the queue tables and
    // the trace records can hold.
    {"", "IBQueueNumElements", nullptr, 1, none},
    {"", "IBQueueNumElements", nullptr, 0x10000, none},
    {"", "OBQueueNumElements", nullptr, 0xFFFFFFFF, none},
    {"", "IBQueueElementSize", nullptr, 60, none},
    {"", "IBQueueElementSize", nullptr, 66, none},
    {"", "OBQueueElementSize", nullptr, 0x4000, none},
    {"", "OBQueueElementSize", nullptr, 0x80000040, none},
    {"", "TraceBufferSize", nullptr, 1, none},
    {"", "TraceBufferSize", nullptr, 127, none},
    {"", "TraceBufferSize", nullptr, 0xFFFFFFFF, none},
    // Phy settings from PhyParms<n>.
    {"PhyParms0", "LinkRate", nullptr, 1, [](DflConfig_t& c) { c.phyParms[0].LinkRate = 1; }},
    {"PhyParms7", "ModeX", nullptr, 2, [](DflConfig_t& c) { c.phyParms[7].Mode = 2; }},
    {"PhyParms3", "StpIdleTime", nullptr, 2, [](DflConfig_t& c) { c.phyParms[3].StpIdleTime = 5; }},
    {"PhyParms3", "StpIdleTime", nullptr, 40,
     [](DflConfig_t& c) { c.phyParms[3].StpIdleTime = 40; }},
    {"PhyParms3", "StpIdleTime", nullptr, 0x10000, none},
    {"PhyParms8", "LinkRate", nullptr, 1, none},
    {"PhyParms", "LinkRate", nullptr, 2, [](DflConfig_t& c) { c.phyParms[0].LinkRate = 2; }},
    {"phyparms1", "LinkRate", nullptr, 2, none},
    {"PhyParms1", "Speed", nullptr, 2, none},
    // General settings apply in every key; the coalescing pair only outside
    // the phy and binding keys.
    {"PhyParms2", "MaxPorts", nullptr, 4,
     [](DflConfig_t& c) {
         c.MaxPorts = 4;
         // The mark is set just as it is for the same value in "\Parameters" itself; the key in
         // which a general setting is found makes no difference.
         c.sasReinitializeFlag = 0x01;
     }},
    {"PhyParms2", "HwIntCoalControl", nullptr, 3, none},
    {"PersistentBinding", "HwIntCoalControl", nullptr, 3, none},
    {"PersistentBinding", "UsecsPerTick", nullptr, 500000,
     [](DflConfig_t& c) { c.UsecsPerTick = 500000; }},
    {"Other", "HwIntCoalControl", nullptr, 3, [](DflConfig_t& c) { c.HwIntCoalControl = 3; }},
    {"Other\\Deeper", "EnableEDC", nullptr, 1, [](DflConfig_t& c) { c.EnableEDC = 1; }},
};

// Text is shown in quotes and a DWORD in decimal, so a failure tells the string "10" from the
// number 10.
std::string describe(const ValueCase& c) {
    std::string where = *c.subkey ? std::string(c.subkey) + "\\" : "";
    return where + c.name + " = " +
           (c.text ? "\"" + std::string(c.text) + "\"" : std::to_string(c.dword));
}

TEST(RegistryReader, EveryValueIsTakenByItsRule) {
    // A new bench for each row, because a value taken in one row would otherwise show up as a
    // difference in the next.
    for (const ValueCase& c : kValueCases) {
        hbatest::Bench b;
        std::string value = c.text ? sz(c.name, c.text) : dw(c.name, c.dword);
        loadDriverWith(b, section(c.subkey) + value);
        DflConfig_t expected = defaultColumn();
        // The expectation is the default column plus this one change, so a value that also
        // disturbs some other field fails as well.
        c.change(expected);
        EXPECT_EQ(differences(gConfigTemplate, expected), "") << describe(c);
        expectNothingLeft(b);
    }
}

// Values before subkeys, a subkey's values and subkeys before the next
// subkey, everything in registry order: the binding records show the order.
TEST(RegistryReader, TheWalkVisitsValuesThenSubkeysDepthFirst) {
    hbatest::Bench b;
    // TraceMask is written at several stops, so its final value tells the order: 0 in
    // "\Parameters", 5 in A, 0xFFFFFFFF in Z, then 0x11 in Z\PersistentBinding. Had Z's subkeys
    // been walked before its values, the result would be 0xFFFFFFFF. Naming Z\PersistentBinding
    // first also creates Z, whose own section follows later.
    loadDriverWith(b, section() + dw("TraceMask", 0) + section("A") + dw("TraceMask", 5) +
                          section("A\\PersistentBinding") + sz("0:1:0", "a1") + sz("0:2:0", "a2") +
                          section("PersistentBinding") + sz("0:3:0", "p3") +
                          section("Z\\PersistentBinding") + sz("0:4:0", "z4") +
                          dw("TraceMask", 0x11) + section("Z") + dw("TraceMask", 0xFFFFFFFF));
    // Binding records are filled in the order in which the names are met, and the names carry
    // targets 1 to 4, so record i must hold target i + 1.
    const char* order[] = {"a1", "a2", "p3", "z4"};
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_STREQ(gConfigTemplate.persistentBinding[i].identifier, order[i]) << i;
        EXPECT_EQ(gConfigTemplate.persistentBinding[i].targetId, i + 1);
    }
    // Z's own value is taken before its subkey's, although the file gives
    // the subkey first.
    EXPECT_EQ(gConfigTemplate.TraceMask, 0x11u);
    expectNothingLeft(b);
}

TEST(RegistryReader, PersistentBindingNamesGiveThePathTargetAndLun) {
    hbatest::Bench b;
    // Longer than the identifier field, to show how it is cut.
    std::string longId(70, 'i');
    // The name of a value gives the three numbers, each read by the base-0 rules: "1:0x10:010" is
    // path 1, target 16, lun 8. "3:4" lacks the third number and takes no record. A DWORD becomes
    // decimal text, so 77 is stored as "77". DebugLevel is taken as a general setting and uses no
    // record either.
    loadDriverWith(b, section("PersistentBinding") + sz("0:5:0", "50000394a8123456") +
                          sz("1:0x10:010", "second") + sz("3:4", "no lun") + dw("2:3:4", 77) +
                          sz("7:8:9", longId) + sz("DebugLevel", "0"));
    const BindingEntry_t* r = gConfigTemplate.persistentBinding;
    struct {
        u8 path, target, lun;
        const char* id;
    } expected[] = {
        {0, 5, 0, "50000394a8123456"},
        {1, 16, 8, "second"},
        {2, 3, 4, "77"},
        {7, 8, 9, nullptr},
    };
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ(r[i].valid, 1) << i;
        EXPECT_EQ(r[i].pathId, expected[i].path) << i;
        EXPECT_EQ(r[i].targetId, expected[i].target) << i;
        EXPECT_EQ(r[i].lun, expected[i].lun) << i;
        if (expected[i].id) {
            EXPECT_STREQ(r[i].identifier, expected[i].id) << i;
        }
    }
    // 70 characters were given and 63 are kept, followed by a terminator.
    EXPECT_EQ(std::string(r[3].identifier), std::string(63, 'i'));
    // Six values were given and four records are used; the two that are not bindings leave no gap
    // and no empty record that is marked valid.
    EXPECT_EQ(r[4].valid, 0);
    // The default is 2, so 0 shows that a text value of a general setting is applied inside the
    // binding key too.
    EXPECT_EQ(gConfigTemplate.DebugLevel, 0);
    expectNothingLeft(b);
}

TEST(RegistryReader, WhenEveryBindingRecordIsTakenTheLastIsReplaced) {
    hbatest::Bench b;
    std::string body = section("PersistentBinding");
    // Two names more than there are records. With N records the targets run from 0 to N + 1, and
    // the last record is written for targets N - 1, N and N + 1 in turn.
    for (unsigned i = 0; i < DFL_BINDING_RECORDS + 2; i++) {
        body += sz("0:" + std::to_string(i) + ":0", "id" + std::to_string(i));
    }
    loadDriverWith(b, body);
    const BindingEntry_t* r = gConfigTemplate.persistentBinding;
    EXPECT_EQ(r[0].targetId, 0);
    // The record just before the last still holds its first binding, so the overflow reaches no
    // further than the last one.
    EXPECT_EQ(r[DFL_BINDING_RECORDS - 2].targetId, DFL_BINDING_RECORDS - 2);
    EXPECT_STREQ(r[DFL_BINDING_RECORDS - 1].identifier,
                 ("id" + std::to_string(DFL_BINDING_RECORDS + 1)).c_str());
    expectNothingLeft(b);
}

TEST(RegistryReader, DebugLevelSetsThePrintLevelForTheRestOfTheWalk) {
    hbatest::Bench b;
    // The order of the values matters: InitialHoldTime is read while the level is still 0, and the
    // values after DebugLevel, those of the subkey included, are read at level 4.
    loadDriverWith(b, section() + dw("InitialHoldTime", 9) + dw("DebugLevel", 4) +
                          dw("PhysicalBreadks", 100) + section("PhyParms1") + dw("Mode", 1));
    EXPECT_EQ(gDebgLevel, 4u);
    EXPECT_EQ(gConfigTemplate.DebugLevel, 4);
    const auto& prints = b.pd().debugPrints();
    // Looks for a print that equals the text as a whole, newline included, where debugContains
    // finds a part of the output.
    auto has = [&](const std::string& text) {
        for (const auto& p : prints) {
            if (p == text) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(has("gDebgLevel = 4\n"));
    EXPECT_TRUE(has("Set physicalBreaks = 100.\n"));
    EXPECT_TRUE(b.pd().debugContains("SetRegConfigurationValue: name = [Mode], value = [1]"));
    // The value read before the level was raised printed nothing.
    EXPECT_FALSE(b.pd().debugContains("InitialHoldTime"));
    expectNothingLeft(b);
    // The print level is a global of the driver and not part of the bench, so it is put back for
    // the tests that follow.
    gDebgLevel = 0;
}

// Refusals and failures say why, at their levels.
TEST(RegistryReader, RefusalsArePrintedWithTheirReasons) {
    // DebugLevel is placed before the values under test, because a message can be seen only if the
    // level is already raised when the value is read. In the last case this also makes the
    // over-long name entry 1 of the enumeration, hence index=0x1. The status 0x80000005 there is
    // STATUS_BUFFER_OVERFLOW. The case with 0xFFFF elements of 0x3FFC bytes passes both range
    // checks and fails on the total, as 65535 * 16380 is 1073463300 bytes.
    const struct {
        std::string values; // after "DebugLevel" = level
        uint32_t level;
        const char* message;
    } cases[] = {
        {dw("IBQueueNumElements", 1), 2,
         "SetRegConfigurationValue: IBQueueNumElements = 1 refused"},
        {dw("OBQueueNumElements", 0x10000), 2,
         "SetRegConfigurationValue: OBQueueNumElements = 65536 refused"},
        {dw("IBQueueElementSize", 66), 2,
         "SetRegConfigurationValue: IBQueueElementSize = 66 refused"},
        {dw("OBQueueElementSize", 0x4000), 2,
         "SetRegConfigurationValue: OBQueueElementSize = 16384 refused"},
        {dw("TraceBufferSize", 127), 2, "SetRegConfigurationValue: TraceBufferSize = 127 refused"},
        {dw("MaxTargets", 5), 2, "ReadRegistry: REG_DWORD found data_dword = 0x5\n"},
        {dw("IBQueueNumElements", 0xFFFF) + dw("IBQueueElementSize", 0x3FFC), 2,
         "SetRegConfigurationValue: IBQueueElementSize = 16380 refused, the queue rings, trace "
         "buffer and device pools would need more than 33554432 bytes of the uncached block.\n"},
        {dw("UsecsPerTick", 0xFFFFFFFF), 2,
         "SetRegConfigurationValue: UsecsPerTick = 4294967295 refused, it takes 10000 to "
         "2000000.\n"},
        {sz("MaxTargets", "4294967298"), 2,
         "SetRegConfigurationValue: MaxTargets = [4294967298] refused, the number does not fit "
         "32 bits.\n"},
        {"\"MaxTargets\"=hex(4):01,00,00,00,00\r\n", 2,
         "ReadRegistry: REG_DWORD MaxTargets refused, its data is not 4 bytes long\n"},
        {dw("MaxPorts", 300), 2,
         "SetRegConfigurationValue: MaxPorts = 300 refused, it takes 0 to 255.\n"},
        {sz("TraceMask", std::string(246, '7')), 3,
         "ReadRegistry: REG_SZ  dWordOrLen (=246) < anstr.Length = (246)\n"},
        {dw(longName("MaxTargets", 59), 1) + dw("EnableEDC", 1), 2,
         "RegEnumeratedKeys: ZwEnumerateKey failed! status=0x80000005, index=0x1\n"},
    };
    for (const auto& c : cases) {
        hbatest::Bench b;
        loadDriverWith(b, section() + dw("DebugLevel", c.level) + c.values);
        // On failure the whole debug output is shown, since a message that was merely reworded is
        // then easy to find.
        EXPECT_TRUE(b.pd().debugContains(c.message)) << c.message << "\n" << b.pd().debugText();
        expectNothingLeft(b);
        gDebgLevel = 0;
    }
}

// A REG_SZ must fit the line with its terminator; one that does not leaves
// the value empty, which parses as 0.
TEST(RegistryReader, AStringMustFitTheLineWithItsTerminator) {
    // What is left of the line once the name and the equals sign are in it; the terminator still
    // has to come out of this, so room - 1 characters are the most that fit.
    const size_t room = OSI_REGISTRY_PATH_SIZE - std::strlen("TraceMask=");
    const struct {
        size_t length;
        // TraceMask defaults to 0xFFFFFFFF, so 0 proves that the empty value was applied and not
        // skipped. For a setting that does not accept 0, such as MaxTargets, an empty text leaves
        // the default instead.
        uint32_t mask;
    } cases[] = {{room - 1, 7}, {room, 0}, {room + 40, 0}};
    for (const auto& c : cases) {
        hbatest::Bench b;
        // A 7 followed by spaces: a text that was merely cut to fit would still parse as 7, so the
        // 0 expected for the longer ones tells an emptied value from a shortened one.
        loadDriverWith(b, section() + sz("TraceMask", "7" + std::string(c.length - 1, ' ')));
        EXPECT_EQ(gConfigTemplate.TraceMask, c.mask) << c.length << " characters";
        expectNothingLeft(b);
    }
}

// Enumeration records are 128 bytes: names that leave no room for their
// terminator are skipped, names that overflow the record end the loop.
TEST(RegistryReader, LongNamesAreSkippedOrEndTheirLoop) {
    // A value record has 12 bytes before the name, which leaves 116 bytes or 58 characters: 57
    // leave room for a terminator, 58 fill the record and 59 overflow it. A key record has 16
    // bytes before the name, which leaves 112 bytes or 56 characters, so the same three outcomes
    // fall at 55, 56 and 57.
    const struct {
        const char* what;
        std::string body;
        // 256 is the default, so it means that the long name was not used. The padded names can
        // set MaxTargets at all because it is matched by its beginning.
        uint16_t maxTargets;
        // EnableEDC comes after the long name: 1 means the loop went on past it, 0 that the loop
        // ended there.
        uint16_t enableEdc;
    } cases[] = {
        {"57-character value name",
         section() + dw(longName("MaxTargets", 57), 9) + dw("EnableEDC", 1), 9, 1},
        {"58-character value name, skipped",
         section() + dw(longName("MaxTargets", 58), 9) + dw("EnableEDC", 1), 256, 1},
        {"59-character value name, loop ends",
         section() + dw(longName("MaxTargets", 59), 9) + dw("EnableEDC", 1), 256, 0},
        {"55-character subkey",
         section(longName("K", 55)) + dw("MaxTargets", 9) + section("Next") + dw("EnableEDC", 1), 9,
         1},
        {"56-character subkey, skipped",
         section(longName("K", 56)) + dw("MaxTargets", 9) + section("Next") + dw("EnableEDC", 1),
         256, 1},
        {"57-character subkey, loop ends",
         section(longName("K", 57)) + dw("MaxTargets", 9) + section("Next") + dw("EnableEDC", 1),
         256, 0},
    };
    for (const auto& c : cases) {
        hbatest::Bench b;
        loadDriverWith(b, c.body);
        EXPECT_EQ(gConfigTemplate.MaxTargets, c.maxTargets) << c.what;
        EXPECT_EQ(gConfigTemplate.EnableEDC, c.enableEdc) << c.what;
        expectNothingLeft(b);
    }
}

// The walk goes OSI_REGISTRY_MAX_DEPTH levels below "\Parameters", never
// cuts a path, and closes every key however it leaves it.
TEST(RegistryReader, TheWalkIsBoundedInDepthAndPathLength) {
    std::string deep;
    // Level 2 makes the two messages about subkeys left out visible.
    std::string body = section() + dw("DebugLevel", 2);
    // Goes one level past the limit, so that both the last level walked and the first one left out
    // are covered.
    for (unsigned level = 1; level <= OSI_REGISTRY_MAX_DEPTH + 1; level++) {
        // The path grows as L1, L1\L2, L1\L2\L3 and so on.
        deep += (level > 1 ? "\\L" : "L") + std::to_string(level);
        // Every level writes its own number to the queue of that number, so the array shows
        // afterwards how deep the walk came.
        body += section(deep) + dw("IBQueuePriority" + std::to_string(level), level);
    }
    // Three 50-character levels fit the path, a fourth does not.
    std::string wide;
    for (unsigned level = 1; level <= 4; level++) {
        // A name of 50 characters and its backslash add 51 to the path at each level.
        wide += (level > 1 ? "\\" : "") + longName("W" + std::to_string(level), 50);
        body += section(wide) + dw("OBQueueInterruptCount" + std::to_string(level), level);
    }
    // Makes sure the fixed numbers still meet the limit: the base path has 69 characters, so three
    // levels give 222 and four give 273. If OSI_REGISTRY_PATH_SIZE changes so that the buffer no
    // longer ends between the two, the test stops here and does not check the wrong thing.
    ASSERT_LT(std::strlen(kKernelParameters) + 3 * 51, size_t{OSI_REGISTRY_PATH_SIZE});
    ASSERT_GE(std::strlen(kKernelParameters) + 4 * 51, size_t{OSI_REGISTRY_PATH_SIZE});

    hbatest::Bench b;
    loadDriverWith(b, body);
    for (unsigned level = 1; level <= OSI_REGISTRY_MAX_DEPTH; level++) {
        EXPECT_EQ(gConfigTemplate.IBQueuePriority[level], level) << "level " << level;
    }
    // The level past the limit keeps the default 0.
    EXPECT_EQ(gConfigTemplate.IBQueuePriority[OSI_REGISTRY_MAX_DEPTH + 1], 0);
    // The name is spelled out and belongs to a limit of four levels; a change of
    // OSI_REGISTRY_MAX_DEPTH needs a change here.
    EXPECT_TRUE(b.pd().debugContains("RegEnumeratedKeys: subkey [L5]"));
    for (unsigned level = 1; level <= 3; level++) {
        EXPECT_EQ(gConfigTemplate.OBQueueInterruptCount[level], level) << "level " << level;
    }
    // The fourth wide level is left out because of its path; had the path been cut instead, the
    // value could not be told from one read under a wrong key.
    EXPECT_EQ(gConfigTemplate.OBQueueInterruptCount[4], 0);
    // The bracket is left open in the text because the name goes on with its padding after W4.
    EXPECT_TRUE(b.pd().debugContains("RegEnumeratedKeys: path of subkey [W4"));
    expectNothingLeft(b);
    gDebgLevel = 0;
}

TEST(RegistryReader, TheServiceNameComesFromTheRegistryPath) {
    // The service is what follows the last backslash, cut to 31 characters. With no backslash, or
    // nothing after it, the name is empty. The path with 300 times p shows that the name is taken
    // from the full path, although the copy kept in gRegistryPath is shortened.
    const struct {
        std::string path;
        std::string service;
    } cases[] = {
        {"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas", "hbasas"},
        {"no-backslash", ""},
        {"\\REGISTRY\\X\\" + std::string(40, 's'), std::string(31, 's')},
        {"\\" + std::string(300, 'p') + "\\svc", "svc"},
        {"\\REGISTRY\\Services\\", ""},
    };
    for (const auto& c : cases) {
        // Widens character by character, which is right for the plain ASCII used in these paths.
        std::u16string wide(c.path.begin(), c.path.end());
        UNICODE_STRING path;
        path.Buffer = wide.data();
        // Length counts bytes, not characters. MaximumLength is made equal to it, so the string
        // claims no room for a terminator and the driver has to go by the length.
        path.Length = static_cast<USHORT>(wide.size() * 2);
        path.MaximumLength = path.Length;
        standin::Registry registry;
        // Must be set before the call, because string buffers allocated by the counted-string
        // routines are counted in the current registry, and the check below reads that count.
        standin::setCurrentRegistry(&registry);
        osi_get_service_name(&path);
        EXPECT_EQ(std::string(gServiceName), c.service) << c.path;
        // The copy of the path is cut to the buffer less its terminator; shorter paths come out
        // whole.
        EXPECT_EQ(std::string(gRegistryPath), c.path.substr(0, OSI_REGISTRY_PATH_SIZE - 1))
            << c.path;
        EXPECT_EQ(registry.liveAllocations(), 0u);
        // The registry ends with this pass of the loop, so the pointer to it must be withdrawn
        // first.
        standin::setCurrentRegistry(nullptr);
    }
}

// With the driver's globals and the port-driver stand-in, which reports any
// key left open or string not freed at the end.
class RegistryEntryTest : public hbatest::DriverTest {};

// The key walked is the one of the service the driver was loaded as.
TEST_F(RegistryEntryTest, TheParametersOfTheLoadedServiceAreRead) {
    // Both services have a Parameters key with a different MaxTargets, so the result tells which
    // one was walked: 12 for the service loaded, 99 for the usual one.
    std::string error;
    ASSERT_TRUE(bench.pd().registry().loadText(
        header() +
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\other\\Parameters]\r\n" +
            dw("MaxTargets", 12) + section() + dw("MaxTargets", 99),
        &error))
        << error;
    // The third argument is the service name that ends up in gServiceName, from which the path of
    // the key is built.
    ASSERT_EQ(bench.pd().loadDriver(DriverEntry, false, "other"), STATUS_SUCCESS);
    EXPECT_EQ(gConfigTemplate.MaxTargets, 12);
    EXPECT_STREQ(gServiceName, "other");
}

TEST_F(RegistryEntryTest, AMissingKeyIsReportedAndChangesNothing) {
    // The caller's record is already filled with the defaults, so any write by the failing read
    // would show in the compare below.
    DflConfig_t config = defaultColumn();
    gDebgLevel = 2;
    char path[OSI_REGISTRY_PATH_SIZE];
    // Set directly, without loading the driver, because ReadRegistryConfig builds the path from
    // this global.
    std::strcpy(gServiceName, "absent");
    EXPECT_EQ(ReadRegistryConfig(&config, path), STATUS_OBJECT_NAME_NOT_FOUND);
    // The caller's buffer receives the full path even though the key cannot be opened.
    EXPECT_STREQ(path,
                 "\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\absent\\Parameters");
    EXPECT_TRUE(
        bench.pd().debugContains("RegEnumeratedKeys: ZwOpenKey failed! status 0xc0000034\n"));
    EXPECT_EQ(differences(config, defaultColumn()), "");
    gDebgLevel = 0;
}

TEST_F(RegistryEntryTest, ATextWithoutEqualsSignIsRefused) {
    DflConfig_t config = defaultColumn();
    gDebgLevel = 2;
    // The function takes name and value as one line, "name=value". Here the 5 belongs to the name
    // and no value follows, so there is nothing to apply.
    SetRegConfigurationValue(&config, "MaxTargets5", "Device");
    // Compared as the driver spells it, so the two texts have to be changed together.
    EXPECT_TRUE(bench.pd().debugContains("SetRegConfigurationValue: invalud data string.\n"));
    // The line is split at the first equals sign. The value is then "7=8", and its number ends at
    // the second sign, which gives 7.
    SetRegConfigurationValue(&config, "MaxTargets=7=8", "Device");
    EXPECT_EQ(config.MaxTargets, 7);
    gDebgLevel = 0;
}

// The single-value readers: found, absent, and of another type (which must
// never be written through the DWORD's address).
TEST_F(RegistryEntryTest, SingleValueReadersTakeOnlyTheirType) {
    standin::Registry& registry = bench.pd().registry();
    std::string params = std::string(kService) + "\\Parameters";
    // The value comes back as data, with the result of the call alone telling whether it was
    // found.
    registry.setDword(params, "Count", 0xA5A5A5A5); // equal to a sentinel
    registry.setString(params, "Name", "text");
    registry.setBinary(params, "Blob", {1, 2, 3, 4, 5, 6});

    // Preset to a number that is not in the registry, so a write by a failing read is noticed.
    u32 value = 11;
    EXPECT_TRUE(osi_read_registry_dword(kKernelParameters, "Count", &value));
    EXPECT_EQ(value, 0xA5A5A5A5u);
    value = 11;
    EXPECT_FALSE(osi_read_registry_dword(kKernelParameters, "Absent", &value));
    gDebgLevel = 2;
    EXPECT_FALSE(osi_read_registry_dword(kKernelParameters, "Name", &value));
    // Checked after both failing reads: neither the absent value nor the string has touched the
    // number.
    EXPECT_EQ(value, 11u);
    EXPECT_TRUE(bench.pd().debugContains(
        "ReadRegistry: REG_DWORD Name refused, the value is of another type\n"));
    gDebgLevel = 0;

    char text[8];
    // Goes in as the room in the buffer and comes back as the length of the text without its
    // terminator, here 8 in and 4 out.
    u32 length = sizeof(text);
    // The value is stored as "Name"; value names are found without regard to case, as key names
    // are.
    EXPECT_TRUE(osi_read_registry_string(kKernelParameters, "name", &length, text, sizeof(text)));
    EXPECT_STREQ(text, "text");
    EXPECT_EQ(length, 4u);
    // The buffer itself has 8 bytes, but the length passed says 4. "text" needs 5 with its
    // terminator, so the read must fail by the length it was given.
    length = 4; // no room for the terminator
    EXPECT_FALSE(osi_read_registry_string(kKernelParameters, "Name", &length, text, sizeof(text)));
    // Set again, so that the next failure comes from the type and not from the room.
    length = sizeof(text);
    EXPECT_FALSE(osi_read_registry_string(kKernelParameters, "Count", &length, text, sizeof(text)));

    // Binary data behaves differently from the other two types: six stored bytes read into four
    // succeed, cut to the first four, and the length says how many were written.
    uint8_t blob[4] = {};
    ULONG blobLength = sizeof(blob);
    EXPECT_TRUE(ReadRegistry(REG_BINARY, RTL_REGISTRY_ABSOLUTE, "Blob", kKernelParameters,
                             &blobLength, blob));
    EXPECT_EQ(blobLength, 4u);
    EXPECT_EQ(std::vector<uint8_t>(blob, blob + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(registry.openHandles(), 0u);
    EXPECT_EQ(registry.liveAllocations(), 0u);
}

// A REG_DWORD is four bytes: data of any other length is refused, never
// copied past the number it is read into, whatever the target held.
TEST_F(RegistryEntryTest, DwordValuesOfAnotherLengthAreRefused) {
    // The values go in as hex(4) text, because setDword cannot make a REG_DWORD of another length.
    standin::Registry& registry = bench.pd().registry();
    std::string params = std::string(kService) + "\\Parameters";
    // Covers no data at all, the lengths around 4, and some far larger than the target.
    for (size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 16u, 32u, 300u}) {
        std::vector<uint8_t> data(length, 0x11);
        std::string text = header() + section() + "\"D\"=hex(4):";
        // Separators go between the bytes and not after the last one, since a trailing comma is
        // refused by the loader.
        for (size_t i = 0; i < length; i++) {
            text += (i ? ",11" : "11");
        }
        // The value of the previous length must be gone before the next one is loaded under the
        // same name.
        registry.clear();
        std::string error;
        ASSERT_TRUE(registry.loadText(text + "\r\n", &error)) << error;
        u32 value = 7;
        EXPECT_EQ(osi_read_registry_dword(kKernelParameters, "D", &value), length == 4)
            << length << " bytes";
        // Four bytes of 0x11 read as 0x11111111; for other lengths the preset 7 must survive.
        EXPECT_EQ(value, length == 4 ? 0x11111111u : 7u) << length << " bytes";
    }
    EXPECT_EQ(registry.liveAllocations(), 0u);
}

// Values that would wedge or lose the adapter are refused with their
// message: the default stays, the adapter comes up and maps its disks.
struct AdapterValueCase {
    // Also becomes the last part of the test's name, so it may hold letters, digits and
    // underscores alone and must differ between cases.
    const char* name;
    std::string value;
    // Matched as a part of the debug output, so a case may give just the start of a long message.
    const char* message;
    void (*change)(DflConfig_t&) = none; // what was taken besides the refused value
};

class RegistryAdapterTest : public hbatest::DriverTest,
                            public ::testing::WithParamInterface<AdapterValueCase> {};

TEST_P(RegistryAdapterTest, RefusedValueLeavesTheAdapterWorking) {
    const AdapterValueCase& c = GetParam();
    std::string error;
    // DebugLevel comes first so that the refusal is printed. Its value 2 is also the default, so
    // it needs no change in the expected template.
    ASSERT_TRUE(bench.pd().registry().loadText(header() + section() + dw("DebugLevel", 2) + c.value,
                                               &error))
        << error;
    model::ControllerConfig config;
    for (unsigned phy = 0; phy < 3; phy++) {
        // Three disks on phys 0 to 2, with addresses that end in 0100, 0200 and 0300, so they can
        // be mapped as three separate targets.
        config.topology.attachSasDisk(phy, 0x5000C50000000100ull + 0x100 * phy);
    }
    bench.addController(config);
    // The registry has to be filled before this point, because bringing the adapter up loads the
    // driver, and the configuration is read then.
    ASSERT_TRUE(bench.bringUp());
    DflConfig_t expected = defaultColumn();
    c.change(expected);
    EXPECT_EQ(differences(gConfigTemplate, expected), "") << c.name;
    // The debug output of a whole bring-up is long, so the failure message shows its first 4000
    // characters.
    EXPECT_TRUE(bench.pd().debugContains(c.message)) << bench.pd().debugText().substr(0, 4000);
    Card_t* pCard = bench.card<Card_t>();
    // Runs in steps until the card may send IO, at most 30 of them: an adapter that was wedged by
    // a bad value fails the check below and does not hang the test.
    for (unsigned n = 0; n < 30 && !(pCard->cardFlags & CARD_FLAG_CAN_SEND_IO); n++) {
        bench.pd().runFor(1000000);
    }
    EXPECT_NE(pCard->cardFlags & CARD_FLAG_CAN_SEND_IO, 0u) << "the first-load gate opened";
    // The valid marks over all paths are added up, so the three disks may be mapped anywhere in
    // the table, but there must be neither fewer nor more.
    unsigned mapped = 0;
    for (const auto& path : pCard->root.devmapMgr.targetMap) {
        for (const Target_t& t : path) {
            mapped += t.valid;
        }
    }
    EXPECT_EQ(mapped, 3u);
    gDebgLevel = 0;
}

// Builds a MaxTargets value marked as REG_DWORD with the given number of bytes, each of them 01;
// hex4(32) is eight times the length a DWORD may have.
std::string hex4(size_t length) {
    std::string text = "\"MaxTargets\"=hex(4):";
    for (size_t i = 0; i < length; i++) {
        text += i ? ",01" : "01";
    }
    return text + "\r\n";
}

// The numbers are chosen to look harmless if cut or wrapped: 0x10001 would leave 1 in 16 bits and
// 4294967298 would leave 2 in 32 bits. In RingOfOneGiB the 65535 elements are accepted first, as
// they need 4194240 bytes at the default size of 64. The element size of 16380 then brings the
// ring to 1073463300 bytes and is refused, so its change expects the element count alone.
INSTANTIATE_TEST_SUITE_P(
    Values, RegistryAdapterTest,
    ::testing::Values(
        AdapterValueCase{"DwordOf32Bytes", hex4(32),
                         "ReadRegistry: REG_DWORD MaxTargets refused, its data is not 4 bytes "
                         "long\n"},
        AdapterValueCase{"StringNumberPast2To32", sz("MaxTargets", "4294967298"),
                         "MaxTargets = [4294967298] refused, the number does not fit 32 bits"},
        AdapterValueCase{"MaxTargets0x10001", dw("MaxTargets", 0x10001),
                         "MaxTargets = 65537 refused, it takes 1 to 65535"},
        AdapterValueCase{"MaxPorts300", dw("MaxPorts", 300),
                         "MaxPorts = 300 refused, it takes 0 to 255"},
        AdapterValueCase{"InboundDepth2", dw("IBQueueNumElements", 2),
                         "IBQueueNumElements = 2 refused, it takes 16 to 65535"},
        AdapterValueCase{"UsecsPerTickMax", dw("UsecsPerTick", 0xFFFFFFFF),
                         "UsecsPerTick = 4294967295 refused, it takes 10000 to 2000000"},
        AdapterValueCase{"TraceBufferSizeMax", dw("TraceBufferSize", 0xFFFFFFFF),
                         "TraceBufferSize = 4294967295 refused, the queue rings, trace buffer "
                         "and device pools would need more than"},
        AdapterValueCase{"RingOfOneGiB",
                         dw("OBQueueNumElements", 0xFFFF) + dw("OBQueueElementSize", 0x3FFC),
                         "OBQueueElementSize = 16380 refused, the queue rings",
                         [](DflConfig_t& c) { c.OBQueueNumElements = 0xFFFF; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the stand-in registry -------------------------------------------------------------------

std::u16string wide(const std::string& s) {
    // One unit per character; right for ASCII, which is what the tests pass.
    return std::u16string(s.begin(), s.end());
}

// Holds the text together with the counted string that points into it. Do not copy or move an
// object of this type: the copy's string would still point into the first one's text.
struct CountedName {
    std::u16string text;
    UNICODE_STRING string;
    explicit CountedName(const std::string& s) : text(wide(s)) {
        string.Buffer = text.data();
        // Counted in bytes, two for each character, and without a terminator.
        string.Length = static_cast<USHORT>(text.size() * 2);
        string.MaximumLength = string.Length;
    }
};

// With a root handle the path is taken relative to that open key, otherwise it must be a full
// kernel path. The name and the attributes live just as long as the call. A handle obtained here
// has to be closed by the test, or TearDown fails it.
NTSTATUS openKey(const std::string& path, HANDLE* pHandle, HANDLE root = nullptr) {
    CountedName name(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name.string, OBJ_CASE_INSENSITIVE, root, nullptr);
    return ZwOpenKey(pHandle, KEY_READ, &attributes);
}

class StandinRegistry : public ::testing::Test {
  protected:
    // The kernel routines take no registry argument and work on the current one, so it must be set
    // before a test calls any of them.
    void SetUp() override { standin::setCurrentRegistry(&registry); }
    void TearDown() override {
        // Applies to every test of this fixture: handles must be closed and allocated strings
        // freed by the end of the test body.
        EXPECT_EQ(registry.openHandles(), 0u);
        EXPECT_EQ(registry.liveAllocations(), 0u);
        // The registry is a member and goes away with the fixture; the global pointer to it must
        // not stay behind.
        standin::setCurrentRegistry(nullptr);
    }
    standin::Registry registry;
};

// Only a regular file of at most 4 MiB is read: a directory is no empty
// export and a device is not read for ever.
TEST_F(StandinRegistry, OnlyABoundedRegularFileIsLoaded) {
    std::string path = testing::TempDir() + "hbasim_registry_test.reg";
    {
        // The inner block ends the stream, which writes out and closes the file before it is
        // loaded.
        std::ofstream out(path);
        out << header() << section() << dw("MaxTargets", 9);
    }
    std::string error;
    EXPECT_TRUE(registry.loadFile(path, &error)) << error;
    {
        std::ofstream out(path);
        // 4u << 20 is 4194304, the limit itself; the header and the line end push the file past
        // it. The content is one long comment, so its size is the reason left for refusing it.
        out << header() << std::string(4u << 20, ';') << "\r\n";
    }
    EXPECT_FALSE(registry.loadFile(path, &error));
    EXPECT_NE(error.find("larger than 4194304 bytes"), std::string::npos) << error;
    // Removed here so that the last check of the test finds the path missing.
    std::remove(path.c_str());
    for (const std::string& other : {testing::TempDir(), std::string("/dev/zero")}) {
        EXPECT_FALSE(registry.loadFile(other, &error)) << other;
        EXPECT_EQ(error, other + ": not a regular file");
    }
    EXPECT_FALSE(registry.loadFile(path, &error));
    EXPECT_EQ(error, path + ": cannot open");
}

TEST_F(StandinRegistry, TheExportFormatIsLoadedInFileOrder) {
    // Puts the variants of the format into one text: a byte order mark, a comment, escapes, a hex
    // list continued on a second line, the default value "@", and subkeys out of alphabetical
    // order. The last "number" belongs to Alpha and must not replace "Number" in Params.
    std::string text = "\xEF\xBB\xBF" + header() +
                       "; a comment\r\n"
                       "[HKEY_LOCAL_MACHINE\\SYSTEM\\S\\Params]\r\n"
                       "\"Text\"=\"a \\\"quoted\\\" C:\\\\path\"\r\n"
                       "\"Number\"=dword:0000002A\r\n"
                       "\"Bytes\"=hex:01,ff,\\\r\n"
                       "  10\r\n"
                       "\"Multi\"=hex(7):41,00,00,00,00,00\r\n"
                       "@=\"default\"\r\n"
                       "\r\n"
                       "[HKEY_LOCAL_MACHINE\\SYSTEM\\S\\Params\\Zeta]\r\n"
                       "[HKEY_LOCAL_MACHINE\\SYSTEM\\S\\Params\\Alpha]\r\n"
                       "\"number\"=dword:7\r\n";
    std::string error;
    ASSERT_TRUE(registry.loadText(text, &error)) << error;

    standin::RegistryValue v;
    // Kernel path, other capitals: getValue accepts this spelling as well as the HKLM form used
    // further down.
    ASSERT_TRUE(registry.getValue("\\REGISTRY\\MACHINE\\system\\s\\PARAMS", "text", &v));
    EXPECT_EQ(v.type, static_cast<uint32_t>(REG_SZ));
    std::u16string expected = u"a \"quoted\" C:\\path";
    // The stored data includes the terminator, hence one character more than the text.
    ASSERT_EQ(v.data.size(), (expected.size() + 1) * 2);
    EXPECT_EQ(std::memcmp(v.data.data(), expected.data(), expected.size() * 2), 0);
    ASSERT_TRUE(registry.getValue("HKLM\\SYSTEM\\S\\Params", "Bytes", &v));
    // The byte after the continuation line has joined the first two.
    EXPECT_EQ(v.data, (std::vector<uint8_t>{0x01, 0xFF, 0x10}));
    ASSERT_TRUE(registry.getValue("HKLM\\SYSTEM\\S\\Params", "Multi", &v));
    EXPECT_EQ(v.type, static_cast<uint32_t>(REG_MULTI_SZ));

    // Enumeration follows the file, for values and for subkeys.
    HANDLE key = nullptr;
    ASSERT_EQ(openKey("\\REGISTRY\\Machine\\SYSTEM\\s\\params", &key), STATUS_SUCCESS);
    // The default value has the empty name and comes last, because the file gives it last.
    const char* values[] = {"Text", "Number", "Bytes", "Multi", ""};
    const ULONG types[] = {REG_SZ, REG_DWORD, REG_BINARY, REG_MULTI_SZ, REG_SZ};
    for (ULONG i = 0; i < 5; i++) {
        // Aligned because the bytes are read through a pointer to the record type.
        alignas(8) uint8_t buffer[128] = {};
        ULONG result = 0;
        ASSERT_EQ(
            ZwEnumerateValueKey(key, i, KeyValueBasicInformation, buffer, sizeof(buffer), &result),
            STATUS_SUCCESS);
        auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
        // NameLength is in bytes and the name has no terminator, so the string is built from
        // pointer and length.
        EXPECT_EQ(std::u16string(info->Name, info->NameLength / 2), wide(values[i]));
        EXPECT_EQ(info->Type, types[i]);
    }
    // Zeta before Alpha: the subkeys come in file order, not sorted.
    const char* subkeys[] = {"Zeta", "Alpha"};
    for (ULONG i = 0; i < 2; i++) {
        alignas(8) uint8_t buffer[128] = {};
        ULONG result = 0;
        ASSERT_EQ(ZwEnumerateKey(key, i, KeyBasicInformation, buffer, sizeof(buffer), &result),
                  STATUS_SUCCESS);
        auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
        EXPECT_EQ(std::u16string(info->Name, info->NameLength / 2), wide(subkeys[i]));
    }
    HANDLE child = nullptr;
    // Opens the subkey by a name relative to the parent's handle, in other capitals than the file
    // has.
    ASSERT_EQ(openKey("ALPHA", &child, key), STATUS_SUCCESS);
    EXPECT_EQ(registry.openHandles(), 2u);
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // A handle that was closed is no longer known, so closing it a second time is an error and not
    // counted twice.
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
}

TEST_F(StandinRegistry, MalformedFilesAreRefusedWithTheirLine) {
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"REGEDIT4\r\n", "line 1: "},
        {"", "line 1: "},
        {header() + "[HKEY_LOCAL_MACHINE\\A]\r\n[-HKEY_LOCAL_MACHINE\\B]\r\n", "line 4: "},
        {header() + "\"Orphan\"=dword:1\r\n", "line 3: "},
        {header() + "[HKEY_LOCAL_MACHINE\\A]\r\n\"N\"=dword:xyz\r\n", "line 4: "},
        {header() + "[HKEY_LOCAL_MACHINE\\A]\r\n\"N\"=dword:123456789\r\n", "line 4: "},
        {header() + "[HKEY_LOCAL_MACHINE\\A]\r\n\"N\"=\"open\r\n", "line 4: "},
        {header() + "[HKEY_LOCAL_MACHINE\\A]\r\n\"N\"=\"a\\nb\"\r\n", "line 4: "},
        {header() + "[HKEY_LOCAL_MACHINE\\A]\r\n\"N\"=hex:01,\r\n", "line 4: "},
        {header() + "[HKEY_LOCAL_MACHINE\\A]\r\n\"N\"=-\r\n", "line 4: "},
        {header() + "[HKEY_LOCAL_MACHINE\\A]\r\n\"N\"=qword:1\r\n", "line 4: "},
        {header() + "[HKEY_CURRENT_USER\\A]\r\n", "line 3: "},
        {header() + "[HKEY_LOCAL_MACHINE\\A\r\n", "line 3: "},
        {header() + "[HKEY_LOCAL_MACHINE\\A]\r\nName=1\r\n", "line 4: "},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(registry.loadText(c.text, &error)) << c.text;
        // rfind with position 0 tests whether the message begins with the text.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
        // The message has to stay on one line even when the refused text contains line ends.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        // Nothing of a refused file is kept.
        EXPECT_FALSE(registry.keyExists("HKEY_LOCAL_MACHINE\\A")) << c.text;
    }
}

TEST_F(StandinRegistry, EnumerationRecordsFollowTheBufferSize) {
    // "Abc" and the subkey "Sub" have three characters each, so both names take 6 bytes and the
    // same expectations serve values and keys.
    registry.setDword("HKLM\\K", "Abc", 1);
    registry.createKey("HKLM\\K\\Sub");
    HANDLE key = nullptr;
    ASSERT_EQ(openKey("\\REGISTRY\\MACHINE\\K", &key), STATUS_SUCCESS);
    // The size of the record before its name; the cases are placed just below, at and above this
    // border.
    const ULONG valueHeader = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
    const ULONG keyHeader = offsetof(KEY_BASIC_INFORMATION, Name);
    const struct {
        bool isKey;
        ULONG index;
        ULONG length;
        NTSTATUS status;
        // Whole characters are copied: 3 bytes of room take 2 bytes of the name. A buffer shorter
        // than the fixed part is too small altogether, whereas one that holds just the fixed part
        // counts as an overflow.
        ULONG nameBytesCopied;
    } cases[] = {
        {false, 0, 128, STATUS_SUCCESS, 6},
        {false, 0, valueHeader + 6, STATUS_SUCCESS, 6},
        {false, 0, valueHeader + 3, STATUS_BUFFER_OVERFLOW, 2},
        {false, 0, valueHeader, STATUS_BUFFER_OVERFLOW, 0},
        {false, 0, valueHeader - 1, STATUS_BUFFER_TOO_SMALL, 0},
        {false, 1, 128, STATUS_NO_MORE_ENTRIES, 0},
        {true, 0, 128, STATUS_SUCCESS, 6},
        {true, 0, keyHeader + 4, STATUS_BUFFER_OVERFLOW, 4},
        {true, 0, keyHeader - 1, STATUS_BUFFER_TOO_SMALL, 0},
        {true, 1, 128, STATUS_NO_MORE_ENTRIES, 0},
    };
    for (const auto& c : cases) {
        alignas(8) uint8_t buffer[160];
        // A known filler, so that the first byte behind the copied name shows whether anything was
        // written there.
        std::memset(buffer, 0xEE, sizeof(buffer));
        ULONG result = 0;
        NTSTATUS status =
            c.isKey ? ZwEnumerateKey(key, c.index, KeyBasicInformation, buffer, c.length, &result)
                    : ZwEnumerateValueKey(key, c.index, KeyValueBasicInformation, buffer, c.length,
                                          &result);
        std::string what = (c.isKey ? "key, length " : "value, length ") + std::to_string(c.length);
        EXPECT_EQ(status, c.status) << what;
        if (status == STATUS_SUCCESS || status == STATUS_BUFFER_OVERFLOW ||
            status == STATUS_BUFFER_TOO_SMALL) {
            // The length returned is what the full record needs, whatever room was given, so a
            // caller could retry with a buffer of that size.
            EXPECT_EQ(result, (c.isKey ? keyHeader : valueHeader) + 6) << what;
        }
        if (status == STATUS_SUCCESS || status == STATUS_BUFFER_OVERFLOW) {
            ULONG header = c.isKey ? keyHeader : valueHeader;
            ULONG nameLength =
                c.isKey ? reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer)->NameLength
                        : reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer)->NameLength;
            // The record gives the full length of the name even when fewer bytes were copied. A
            // reader has to bound itself by its buffer and not by NameLength.
            EXPECT_EQ(nameLength, 6u) << what;
            // The name is copied as far as it fits and never terminated.
            EXPECT_EQ(buffer[header + c.nameBytesCopied], 0xEE) << what;
            if (c.nameBytesCopied) {
                EXPECT_EQ(buffer[header], c.isKey ? 'S' : 'A') << what;
            }
        }
    }
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // Neither failed open may leave a handle behind; TearDown counts them.
    EXPECT_EQ(openKey("\\REGISTRY\\MACHINE\\Missing", &key), STATUS_OBJECT_NAME_NOT_FOUND);
    // The HKEY spelling belongs to export files and the registry's own methods. ZwOpenKey takes
    // kernel paths, so it refuses the name as invalid and does not report a missing key.
    EXPECT_EQ(openKey("HKEY_LOCAL_MACHINE\\K", &key), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(StandinRegistry, DirectQueriesWriteOnlyWhatTheEntryAllows) {
    registry.setDword("HKLM\\Q", "Dword", 42);
    registry.setString("HKLM\\Q", "Text", "hello");
    registry.setBinary("HKLM\\Q", "Short", {1, 2});
    registry.setBinary("HKLM\\Q", "Long", {1, 2, 3, 4, 5, 6});
    const std::u16string path = u"\\REGISTRY\\MACHINE\\Q";

    // Runs a query for a single value that is written straight to the target.
    auto query = [&](const char* name, ULONG flags, ULONG expectType, PVOID target) {
        std::u16string wname = wide(name);
        // The second entry stays zero and marks the end of the table.
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | flags;
        table[0].Name = wname.data();
        table[0].EntryContext = target;
        // The expected type travels in the upper bits of DefaultType and counts when the TYPECHECK
        // flag is given; the calls without that flag pass REG_NONE.
        table[0].DefaultType = expectType << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
        return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path.c_str(), table, nullptr, nullptr);
    };
    const ULONG required = RTL_QUERY_REGISTRY_REQUIRED;
    const ULONG typed = RTL_QUERY_REGISTRY_TYPECHECK;

    ULONG dword = 7;
    EXPECT_EQ(query("dword", required | typed, REG_DWORD, &dword), STATUS_SUCCESS);
    EXPECT_EQ(dword, 42u);
    dword = 7;
    // Without the REQUIRED flag an absent value is a success that writes nothing, so a caller
    // cannot tell from the status whether its variable was filled.
    EXPECT_EQ(query("Absent", 0, REG_NONE, &dword), STATUS_SUCCESS);
    EXPECT_EQ(dword, 7u);
    EXPECT_EQ(query("Absent", required, REG_NONE, &dword), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(query("Text", required | typed, REG_DWORD, &dword), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(dword, 7u);
    EXPECT_EQ(query("Short", required, REG_NONE, &dword), STATUS_SUCCESS);
    // The two bytes 1 and 2 replace the low half, and the upper half keeps what the preset 7 had
    // there, giving 0x00000201. A value shorter than its target is not extended.
    EXPECT_EQ(dword, 0x0201u | (7u & 0xFFFF0000u));

    // A null Buffer asks the routine to allocate one, which the caller then has to free.
    UNICODE_STRING text = {0, 0, nullptr};
    EXPECT_EQ(query("Text", required | typed, REG_SZ, &text), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"hello");
    EXPECT_EQ(text.Buffer[5], u'\0');
    EXPECT_EQ(registry.liveAllocations(), 1u);
    RtlFreeUnicodeString(&text);
    // Five characters are 10 bytes, enough for "hello" but not for its terminator, which brings
    // the need to 12.
    WCHAR small[5];
    UNICODE_STRING caller = {0, sizeof(small), small};
    EXPECT_EQ(query("Text", required, REG_NONE, &caller), STATUS_BUFFER_TOO_SMALL);
    WCHAR exact[6];
    caller = {0, sizeof(exact), exact};
    EXPECT_EQ(query("Text", required, REG_NONE, &caller), STATUS_SUCCESS);
    // Length leaves the terminator out: 10 bytes of the 12 written.
    EXPECT_EQ(caller.Length, 10u);

    // Data longer than a ULONG goes behind a leading LONG size: negative,
    // the data alone; positive, length and type words first.
    LONG negative[3] = {-8, 0, 0};
    EXPECT_EQ(query("Long", required | typed, REG_BINARY, negative), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(negative, "\x01\x02\x03\x04\x05\x06", 6), 0);
    // A size of 16 bytes for the whole buffer: two words for length and type, then the 6 bytes of
    // data, 14 in all.
    LONG positive[4] = {16, 0, 0, 0};
    EXPECT_EQ(query("Long", required, REG_NONE, positive), STATUS_SUCCESS);
    EXPECT_EQ(positive[0], 6);
    EXPECT_EQ(positive[1], REG_BINARY);
    // Five bytes of room for six bytes of data; the query fails and does not shorten the value.
    LONG tight[3] = {-5, 0, 0};
    EXPECT_EQ(query("Long", required, REG_NONE, tight), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(StandinRegistry, CountedStringsAreConvertedAndTheirBuffersCounted) {
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "Parameters");
    // Length leaves the terminator out and MaximumLength counts it.
    EXPECT_EQ(ansi.Length, 10u);
    EXPECT_EQ(ansi.MaximumLength, 11u);
    UNICODE_STRING unicode;
    // TRUE makes the routine allocate the buffer, so it must be released by the matching free
    // routine and is counted until then.
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&unicode, &ansi, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(unicode.Length, 20u);
    EXPECT_EQ(std::u16string(unicode.Buffer), u"Parameters");
    EXPECT_EQ(registry.liveAllocations(), 1u);

    ANSI_STRING back;
    // The second allocation stands beside the first, since the source string stays in use for the
    // calls below.
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &unicode, TRUE), STATUS_SUCCESS);
    EXPECT_STREQ(back.Buffer, "Parameters");
    EXPECT_EQ(registry.liveAllocations(), 2u);
    RtlFreeAnsiString(&back);

    // Into a caller's buffer that is too short: cut, terminated, overflow.
    char small[5];
    // Five bytes hold four characters and the terminator, so "Parameters" ends up as "Para".
    ANSI_STRING cut = {0, sizeof(small), small};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&cut, &unicode, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "Para");
    // Four characters are 8 bytes, where the text needs 22 with its terminator. This direction
    // reports the same overflow; what is left in the buffer is not checked.
    WCHAR tiny[4];
    UNICODE_STRING refused = {0, sizeof(tiny), tiny};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&refused, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);

    RtlFreeUnicodeString(&unicode);
    // Freeing also clears the pointer, so the string no longer refers to the released buffer.
    EXPECT_EQ(unicode.Buffer, nullptr);
}

} // namespace
