// The three interrupt operations for each vector count, against the model's
// doorbell, mask and MSI-X vector-control registers.
#include <gtest/gtest.h>

#include "controller/dfl_hw.h"
#include "osi_card.h"
#include "support/bench.h"

using hbatest::DriverTest;

namespace {

// Drives the interrupt handler, per-vector processing and poll operations directly, with the
// adapter loaded and found but never started, and checks the register accesses they leave in the
// model. The fixture starts capturing the access trace only after discovery, so the expected lists
// hold just what the operations under test do. One vector goes through the doorbell registers,
// while more than one goes through per-vector control registers. The later tests use the same
// bench for the bounded wait of the register window shift and for PCI configuration writes.
class InterruptOpsTest : public DriverTest {
  protected:
    DflRoot_t* bringUp(model::InterruptMode mode, unsigned msiLog2 = 0) {
        model::ControllerConfig config;
        config.interruptMode = mode;
        config.msiEnabledLog2 = msiLog2;
        controller = &bench.addController(config);
        EXPECT_EQ(bench.load(), STATUS_SUCCESS);
        EXPECT_EQ(bench.find(), SP_RETURN_FOUND);
        bench.pd().trace().setCapture(true);
        return &bench.card<Card_t>()->root;
    }
    // Drops the text before the first space of each trace line and empties the trace, so a second
    // call returns only the accesses made since the first.
    std::vector<std::string> mmio() {
        std::vector<std::string> lines;
        for (const auto& l : bench.pd().trace().lines()) {
            if (l.find(" MMIO-") != std::string::npos) {
                lines.push_back(l.substr(l.find(' ') + 1));
            }
        }
        bench.pd().trace().clear();
        return lines;
    }
    // Set by bringUp and null until then; the bench holds the controller.
    model::Controller* controller = nullptr;
};

TEST_F(InterruptOpsTest, DoorbellInterruptNotOursIsNotClaimedAndNothingIsWritten) {
    DflRoot_t* pRoot = bringUp(model::InterruptMode::Legacy);
    EXPECT_EQ(dfl_interrupt_handler(pRoot, 0), 0u);
    EXPECT_EQ(mmio(), (std::vector<std::string>{"MMIO-R 0 3c 0"}));
}

// The order matters in the expected list: the pending bit is read, all vectors are masked, and
// only then is the doorbell cleared. Processing the vector later opens the mask again.
TEST_F(InterruptOpsTest, DoorbellInterruptIsMaskedThenClearedAndReenabled) {
    DflRoot_t* pRoot = bringUp(model::InterruptMode::Legacy);
    // Opens every mask bit first, so that the raised vector really asserts before the handler
    // runs.
    controller->setMsgu(MSGU_ODMR, 0);
    controller->raiseOutbound(0);
    EXPECT_TRUE(controller->interruptAsserted(0));
    EXPECT_EQ(dfl_interrupt_handler(pRoot, 0), 1u);
    EXPECT_EQ(mmio(), (std::vector<std::string>{"MMIO-R 0 3c 1", "MMIO-W 0 74 ffffffff",
                                                "MMIO-W 0 40 ffffffff"}));
    EXPECT_FALSE(controller->interruptAsserted(0));
    EXPECT_EQ(controller->msgu(MSGU_ODMR), 0xFFFFFFFFu);

    dfl_interrupt_process_vector(pRoot, 0);
    EXPECT_EQ(controller->msgu(MSGU_ODMR), 0u);
    EXPECT_EQ(controller->msgu(MSGU_ODR), 0u);
}

TEST_F(InterruptOpsTest, MsixClaimsEveryInterruptAndMasksOnlyItsVector) {
    DflRoot_t* pRoot = bringUp(model::InterruptMode::Msix);
    EXPECT_EQ(dfl_interrupt_handler(pRoot, 3), 1u);
    // Vector control registers lie 16 bytes apart from 0x200c, so vector 3 is at 0x200c + 3 * 0x10
    // = 0x203c, and its clear bit is 1 << 3 = 8. No doorbell read comes first.
    EXPECT_EQ(mmio(), (std::vector<std::string>{"MMIO-W 0 203c 1", "MMIO-W 0 40 8"}));
    dfl_interrupt_process_vector(pRoot, 3);
    EXPECT_EQ(controller->msgu(MSGU_MSIX_VECTOR_CONTROL(3)), 0u);
}

TEST_F(InterruptOpsTest, MsixMessagePostedWhileMaskedIsDeliveredWhenUnmasked) {
    DflRoot_t* pRoot = bringUp(model::InterruptMode::Msix);
    dfl_interrupt_poll_all_vectors(pRoot);
    EXPECT_EQ(dfl_interrupt_handler(pRoot, 0), 1u);
    // Raised while the handler's mask on vector 0 is still set, so it stays pending and asserts
    // only once processing unmasks the vector.
    controller->raiseOutbound(0);
    EXPECT_FALSE(controller->interruptAsserted(0));
    dfl_interrupt_process_vector(pRoot, 0);
    EXPECT_TRUE(controller->interruptAsserted(0));
}

TEST_F(InterruptOpsTest, PollingEnablesEveryAllocatedVector) {
    DflRoot_t* pRoot = bringUp(model::InterruptMode::Msix);
    for (unsigned v = 0; v < 16; v++) {
        EXPECT_EQ(controller->msgu(MSGU_MSIX_VECTOR_CONTROL(v)), 1u);
    }
    dfl_interrupt_poll_all_vectors(pRoot);
    for (unsigned v = 0; v < 16; v++) {
        EXPECT_EQ(controller->msgu(MSGU_MSIX_VECTOR_CONTROL(v)), 0u) << "vector " << v;
    }
}

// Several MSI messages make the count above one, and the count alone picks
// the operations.
TEST_F(InterruptOpsTest, MultipleMsiMessagesUseTheVectorOperations) {
    DflRoot_t* pRoot = bringUp(model::InterruptMode::Msi, 2);
    // The log2 setting of 2 gives 1 << 2 = 4 vectors.
    EXPECT_EQ(pRoot->hwMgr.vectorsAllocated, 4u);
    EXPECT_EQ(dfl_interrupt_handler(pRoot, 0), 1u);
    EXPECT_EQ(mmio(), (std::vector<std::string>{"MMIO-W 0 200c 1", "MMIO-W 0 40 1"}));
}

TEST_F(InterruptOpsTest, MaskAndUnmaskAll) {
    DflRoot_t* pRoot = bringUp(model::InterruptMode::Legacy);
    dfl_hw_mask_all_interrupts(pRoot);
    EXPECT_EQ(controller->msgu(MSGU_ODMR), 0xFFFFFFFFu);
    dfl_hw_unmask_all_interrupts(pRoot);
    EXPECT_EQ(controller->msgu(MSGU_ODMR), 0u);
}

// ---- register access and the window --------------------------------------------------------

struct ShiftCase {
    const char* name;
    unsigned lag;
    bool never;
    // What dfl_hw_Bar_Shift returns: 0 once the window reads back the new base, 1 when the wait
    // runs out.
    u32 expected;
};

class WindowShiftTest : public DriverTest, public ::testing::WithParamInterface<ShiftCase> {};

TEST_P(WindowShiftTest, ShiftsWithinItsBoundedWait) {
    model::ControllerConfig config;
    config.windowReadBackLag = GetParam().lag;
    config.windowNeverMatches = GetParam().never;
    model::Controller& c = bench.addController(config);
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    HwMgr_t* pHw = &bench.card<Card_t>()->root.hwMgr;
    uint64_t start = bench.pd().clock().nowUs();
    EXPECT_EQ(dfl_hw_Bar_Shift(pHw, 0x30000), GetParam().expected);
    EXPECT_EQ(c.windowTranslation(), 0x30000u);
    uint64_t waited = bench.pd().clock().nowUs() - start;
    // A lag of 999999 succeeds after 1000000 microseconds, exactly as long as the failing case
    // waits, so only the return value tells them apart.
    EXPECT_EQ(waited, GetParam().never ? 1000000u : GetParam().lag + 1u);
    if (GetParam().expected == 0) {
        // The window now shows controller memory from 0x30000.
        c.setChipMemory(0x31074, 0xABCD);
        // Window offset 0x1074 plus base 0x30000 is chip address 0x31074.
        EXPECT_EQ(hw_bar_read32(pHw, SPC_BAR_WINDOW, 0x1074), 0xABCDu);
    }
}

INSTANTIATE_TEST_SUITE_P(Shift, WindowShiftTest,
                         ::testing::Values(ShiftCase{"AtOnce", 0, false, 0},
                                           ShiftCase{"OnTheLastTry", 999999, false, 0},
                                           ShiftCase{"Never", 0, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, PciConfigurationWriteReachesTheDeviceAndAShortWriteIsReported) {
    model::Controller& c = bench.addController();
    ASSERT_EQ(bench.load(), STATUS_SUCCESS);
    ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
    HwMgr_t* pHw = &bench.card<Card_t>()->root.hwMgr;
    gDebgLevel = 1;
    // The value spans two bytes: 0x157 puts 0x57 at offset 4 and 0x01 at offset 5.
    hw_pci_config_write8(pHw, 4, hw_pci_config_read32(pHw, 4) | 0x157);
    EXPECT_EQ(c.configByte(4), 0x57);
    EXPECT_EQ(c.configByte(5), 0x01);
    EXPECT_FALSE(bench.pd().debugContains("hw_pci_config_write8"));

    // The bus call now reports 2 bytes written; the failure shows in the debug log, and offset 4
    // keeps 0x57.
    bench.adapter(0).faults.setBusDataBytes = 2;
    hw_pci_config_write8(pHw, 4, 0);
    EXPECT_TRUE(bench.pd().debugContains(
        "hw_pci_config_write8: set value [0x0] to PCI config offset [0x4] failed.\n"));
    EXPECT_EQ(c.configByte(4), 0x57);
}

} // namespace
