// The request road from the port driver into the driver layer: the SRB
// extension and the controller's scatter-gather list as HwBuildIo builds
// them, HwStartIo's routing by SRB function, the target lookup.
#include <gtest/gtest.h>

#include <cstring>

#include "controller/dfl_opcodes.h"
#include "model/cdb.h"
#include "osi_srb.h"
#include "support/disks.h"

using hbatest::DiskTest;
using standin::SrbRecord;

namespace {

class RequestEntryTest : public DiskTest {
  protected:
    void SetUp() override {
        up();
        // Some tests below look for driver messages in the debug output, so the level is set
        // before any of them sends a request.
        gDebgLevel = 4;
    }
    // The extension as the driver left it (read only: it is the port
    // driver's again once the SRB is completed).
    const SrbExt_t& ext(const SrbRecord& r) {
        return *reinterpret_cast<const SrbExt_t*>(r.extension.data());
    }
    // A request for an address where nothing is mapped: it is built, then
    // completed with selection time-out, and its extension shows the build.
    SrbRecord& unmapped(uint32_t length, unsigned fragments = 1) {
        Target_t far{};
        far.pathId = 3;
        far.targetId = 77;
        // The CDB asks for one block whatever the length is: the tests here look at the SRB's
        // length and pieces, and no disk gets to see the CDB.
        return newScsi(&far, model::rw10(0x28, 0, 1), length, true, fragments);
    }
};

TEST_F(RequestEntryTest, AnAddressWithoutADeviceCompletesAsSelectionTimeout) {
    Target_t mapped = *mapDisk(0);
    unsigned sent = controller().answers().commands(OPC_INB_SSP_START);
    struct Case {
        const char* name;
        UCHAR path, target, lun;
    };
    const Case cases[] = {
        {"slot never used", 0, 200, 0},
        {"path outside the table", 8, 0, 0},
        {"lun other than 0 of a mapped target", mapped.pathId, mapped.targetId, 1},
        {"last slot of path 7", 7, 255, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A TEST UNIT READY without data: there is no scatter-gather list that could fail, so the
        // status comes from the address alone. The mapped disk's address is only a start and is
        // overwritten below.
        SrbRecord& r = newScsi(&mapped, {0x00, 0, 0, 0, 0, 0}, 0, false);
        r.srb.PathId = c.path;
        r.srb.TargetId = c.target;
        r.srb.Lun = c.lun;
        bench.pd().startSrb(r);
        // No virtual time is run in between, so the SRB has to complete inside startSrb.
        ASSERT_TRUE(r.completed());
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_SELECTION_TIMEOUT);
    }
    EXPECT_EQ(controller().answers().commands(OPC_INB_SSP_START), sent);
}

TEST_F(RequestEntryTest, FunctionsOtherThanScsiAndManagementAreInvalidRequests) {
    // All nine must end with the same status. Only the debug text tells a function known by name
    // from an unknown one, so one message of each sort is checked after the loop.
    const UCHAR functions[] = {
        SRB_FUNCTION_RECEIVE_EVENT, SRB_FUNCTION_SHUTDOWN,           SRB_FUNCTION_FLUSH,
        SRB_FUNCTION_ABORT_COMMAND, SRB_FUNCTION_RESET_BUS,          SRB_FUNCTION_RESET_DEVICE,
        SRB_FUNCTION_WMI,           SRB_FUNCTION_RESET_LOGICAL_UNIT, 0x7E};
    for (UCHAR f : functions) {
        SCOPED_TRACE(static_cast<int>(f));
        SrbRecord& r = bench.pd().newSrb(bench.adapter(0), f);
        bench.pd().startSrb(r);
        ASSERT_TRUE(r.completed());
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    }
    EXPECT_TRUE(bench.pd().debugContains("HwStorStartIo: This is a SRB_FUNCTION_FLUSH request.\n"));
    EXPECT_TRUE(bench.pd().debugContains("HwStorStartIo: Unknown SRB function.\n"));
}

// ---- the scatter-gather list -------------------------------------------------------------------

TEST_F(RequestEntryTest, NoDataMeansNoElements) {
    SrbRecord& r = unmapped(0);
    bench.pd().startSrb(r);
    const ScsiRequest_t& c = ext(r).scsiCmnd;
    EXPECT_EQ(c.sglCount, 0u);
    EXPECT_EQ(c.sglVirtualAddr, 0u);
    EXPECT_EQ(c.sgl.addressLow | c.sgl.addressHigh | c.sgl.length | c.sgl.extension, 0u);
}

// One piece travels inline with the transfer length; two or more point at
// the extension's table, whose entries are the pieces as the port driver
// reported them.
TEST_F(RequestEntryTest, OnePieceIsInlineAndMorePointAtTheTable) {
    // 1 is the inline case, 2 the smallest that needs the table, and 255 the largest accepted:
    // SgFaultTest shows 256 refused.
    for (unsigned pieces : {1u, 2u, 7u, 255u}) {
        SCOPED_TRACE(pieces);
        // 130560 bytes make 255 pieces of 512 but do not divide by 7, so the sum of the lengths is
        // checked and not each length.
        SrbRecord& r = unmapped(255 * 512, pieces);
        bench.pd().startSrb(r);
        // A failed build would end in SRB_STATUS_ERROR, so this status shows that the list was
        // built and the extension is worth reading.
        ASSERT_EQ(r.srb.SrbStatus, SRB_STATUS_SELECTION_TIMEOUT);
        const SrbExt_t& e = ext(r);
        const ScsiRequest_t& c = e.scsiCmnd;
        EXPECT_EQ(c.sglCount, pieces);
        EXPECT_EQ(c.dataLength, 255u * 512);
        uint32_t total = 0;
        for (unsigned i = 0; i < pieces; i++) {
            total += e.sglTable[i].length;
            EXPECT_EQ(e.sglTable[i].extension, 0u);
            EXPECT_NE(e.sglTable[i].addressHigh, 0u) << "element " << i;
        }
        EXPECT_EQ(total, 255u * 512);
        if (pieces == 1) {
            EXPECT_EQ(c.sgl.extension, 0u);
            EXPECT_EQ(c.sgl.length, r.srb.DataTransferLength);
            EXPECT_EQ(c.sglVirtualAddr, reinterpret_cast<uintptr_t>(r.srb.DataBuffer));
        } else {
            // Bit 31 marks an element that points at a table, and its length then counts elements,
            // not bytes: 7 pieces give 7, not 130560.
            EXPECT_EQ(c.sgl.extension, 0x80000000u);
            EXPECT_EQ(c.sgl.length, pieces);
            EXPECT_EQ(c.sglVirtualAddr, reinterpret_cast<uintptr_t>(e.sglTable));
        }
    }
}

// The port driver may describe more than the transfer; the inline element
// carries the SRB's length all the same.
TEST_F(RequestEntryTest, TheInlineElementCarriesTheTransferLength) {
    SrbRecord& r = unmapped(4096);
    // Shortened after the one piece was laid out, so the list still reports 4096 bytes for a
    // transfer of 1024.
    r.srb.DataTransferLength = 1024;
    bench.pd().startSrb(r);
    EXPECT_EQ(ext(r).scsiCmnd.sgl.length, 1024u);
    EXPECT_EQ(ext(r).sglTable[0].length, 4096u);
}

struct SgFaultCase {
    const char* name;
    unsigned pieces;
    standin::SgFaults faults;
};

// WithParamInterface and not TestWithParam, because the fixture already derives from testing::Test
// and a second copy of that base would make the class ambiguous.
class SgFaultTest : public RequestEntryTest, public ::testing::WithParamInterface<SgFaultCase> {};

// Every fault completes the SRB in HwBuildIo with SRB_STATUS_ERROR; nothing
// reaches the controller.
TEST_P(SgFaultTest, CompletesTheSrbAsAnError) {
    const SgFaultCase& c = GetParam();
    size_t consumed = controller().queues().consumed().size();
    SrbRecord& r = unmapped(256 * 512, c.pieces);
    r.sgFaults = c.faults;
    bench.pd().startSrb(r);
    ASSERT_TRUE(r.completed());
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_ERROR);
    EXPECT_TRUE(bench.pd().debugContains("HwStorBuildIo: Initialze srb extension failed.\n"));
    // A virtual millisecond in which the controller would take anything wrongly queued, before the
    // count is compared.
    bench.pd().runFor(1000);
    EXPECT_EQ(controller().queues().consumed().size(), consumed);
}

standin::SgFaults nullList() {
    standin::SgFaults f;
    f.nullList = true;
    return f;
}
// The index counts from 0: zeroAt(8) strikes the last of nine pieces, after eight good ones.
standin::SgFaults zeroAt(int element) {
    standin::SgFaults f;
    f.zeroAddressElement = element;
    return f;
}
// Nine elements of four 32-bit fields take 144 bytes, more than the 64 reported as contiguous.
standin::SgFaults tableSplit() {
    standin::SgFaults f;
    f.extensionContiguous = 64; // the table crosses a page the controller cannot follow
    return f;
}
standin::SgFaults tableUnmapped() {
    standin::SgFaults f;
    f.zeroExtensionAddress = true;
    return f;
}

// The 256-element case carries no fault and fails by its count alone. The names become parts of
// test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, SgFaultTest,
                         ::testing::Values(SgFaultCase{"NoList", 1, nullList()},
                                           SgFaultCase{"TwoHundredFiftySixElements", 256, {}},
                                           SgFaultCase{"ZeroAddressFirst", 1, zeroAt(0)},
                                           SgFaultCase{"ZeroAddressLast", 9, zeroAt(8)},
                                           SgFaultCase{"TableNotContiguous", 9, tableSplit()},
                                           SgFaultCase{"TableWithoutAddress", 9, tableUnmapped()}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the SCSI command block --------------------------------------------------------------------

TEST_F(RequestEntryTest, TaskAttributeFollowsTheQueueActionOnlyWhenEnabled) {
    struct Case {
        bool enabled;
        UCHAR action;
        u32 attribute;
    };
    // With the flag off the action is ignored, even 0x55; with it on, an action outside the three
    // tags gives 0.
    const Case cases[] = {
        {false, SRB_ORDERED_QUEUE_TAG_REQUEST, TASK_SIMPLE},
        {false, 0x55, TASK_SIMPLE},
        {true, SRB_SIMPLE_TAG_REQUEST, TASK_SIMPLE},
        {true, SRB_HEAD_OF_QUEUE_TAG_REQUEST, TASK_HEAD_OF_QUEUE},
        {true, SRB_ORDERED_QUEUE_TAG_REQUEST, TASK_ORDERED},
        {true, 0x23, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.enabled << " " << int(c.action));
        SrbRecord& r = unmapped(512);
        r.srb.QueueAction = c.action;
        if (c.enabled) {
            r.srb.SrbFlags |= SRB_FLAGS_QUEUE_ACTION_ENABLE;
        }
        bench.pd().startSrb(r);
        EXPECT_EQ(ext(r).scsiCmnd.taskAttribute, c.attribute);
    }
}

TEST_F(RequestEntryTest, CommandBlockCopiesAllSixteenCdbBytesAndTheDirection) {
    for (bool in : {true, false}) {
        SrbRecord& r = unmapped(512);
        // Assigned, not ORed: the data-in flag from newScsi must not stay set beside data-out.
        r.srb.SrbFlags = in ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
        // Six is less than the sixteen bytes filled in, so the comparison shows that the copy does
        // not stop at CdbLength. Each byte differs (0xA0 to 0xAF), which exposes a shift or a gap.
        r.srb.CdbLength = 6;
        for (unsigned i = 0; i < 16; i++) {
            r.srb.Cdb[i] = static_cast<UCHAR>(0xA0 + i);
        }
        bench.pd().startSrb(r);
        const ScsiRequest_t& c = ext(r).scsiCmnd;
        EXPECT_EQ(std::memcmp(c.cdb, r.srb.Cdb, 16), 0);
        EXPECT_EQ(c.dataDirection, in ? 0u : 1u);
        EXPECT_EQ(ext(r).ioRequest.pScsiRequest, &ext(r).scsiCmnd);
        EXPECT_EQ(ext(r).pSrb, &r.srb);
    }
}

} // namespace
