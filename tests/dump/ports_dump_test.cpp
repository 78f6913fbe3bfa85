// Phy start, PORT_CONTROL and the controller commands in the crash-dump
// build: the phys' start status is polled back during initialisation, the
// controller gets 100 ms before each PORT_CONTROL, and there are no NVMD
// write or firmware flash commands.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "controller/dfl_commands.h"
#include "controller/dfl_hw.h"
#include "controller/dfl_opcodes.h"
#include "domain/dfl_port.h"
#include "osi_card.h"
#include "support/bench.h"
#include "support/iomb_bytes.h"

// Found by unqualified lookup from inside dfl_dump only when dfl_dump has
// no function of that name.
namespace probe {
struct Absent {};
template <typename... A>
Absent dfl_comm_mpi_set_nvmd_data_cmd(A...);
template <typename... A>
Absent dfl_comm_mpi_fw_flash_update(A...);
template <typename... A>
Absent dfl_comm_mpi_get_nvmd_data_cmd(A...);
} // namespace probe
using namespace probe;

namespace dfl_dump {
namespace probe_scope {
constexpr bool kHasSetNvmd =
    !std::is_same<decltype(dfl_comm_mpi_set_nvmd_data_cmd(nullptr, nullptr, nullptr, 0u, 0u)),
                  probe::Absent>::value;
constexpr bool kHasFlash =
    !std::is_same<decltype(dfl_comm_mpi_fw_flash_update(nullptr, nullptr, nullptr)),
                  probe::Absent>::value;
constexpr bool kHasGetNvmd =
    !std::is_same<decltype(dfl_comm_mpi_get_nvmd_data_cmd(nullptr, nullptr, nullptr)),
                  probe::Absent>::value;
} // namespace probe_scope
} // namespace dfl_dump

static_assert(dfl_dump::probe_scope::kHasGetNvmd, "the dump build reads NVMD");
static_assert(!dfl_dump::probe_scope::kHasSetNvmd, "the dump build writes no NVMD");
static_assert(!dfl_dump::probe_scope::kHasFlash, "the dump build flashes no firmware");

using namespace dfl_dump;

using hbatest::header;
using hbatest::iombPayload;
using hbatest::le;
using hbatest::payloadBytes;
using hbatest::payloadWord;

namespace {

class DumpPortsTest : public hbatest::DriverTest {
  protected:
    void SetUp() override {
        c = &bench.addController();
        c->answers().add(OPC_INB_PHY_START, "PHY_START (test)", [](model::AnswerContext& ctx) {
            uint32_t phy = ctx.command().word(1) & 0xF;
            ctx.post(OPC_OUB_HW_EVENT, iombPayload({phy << 4 | 0x11u << 8, ctx.command().tag()}));
        });
        c->answers().add(OPC_INB_PORT_CONTROL, "PORT_CONTROL (test)",
                         [](model::AnswerContext& ctx) {
                             ctx.post(OPC_OUB_PORT_CONTROL,
                                      iombPayload({ctx.command().tag(), ctx.command().word(1), 0}));
                         });
        ASSERT_TRUE(bench.bringUp(/*dump=*/true));
        root = &bench.card<Card_t>()->root;
    }
    std::vector<const model::ElementRecord*> consumed(uint16_t opcode) {
        return hbatest::withOpcode(c->queues().consumed(), opcode);
    }
    bool tagFree(u32 tag) {
        return tag < DFL_HOST_TAG_NODES && root->ioMgr.hostTagNodes[tag].pIoRequest == nullptr;
    }

    model::Controller* c = nullptr;
    DflRoot_t* root = nullptr;
};

// No interrupt and no DPC: each phy's status is found by the poll that
// follows its start, before initialisation returns.
TEST_F(DumpPortsTest, InitialisationStartsEveryPhyAndPollsItsStatusBack) {
    auto starts = consumed(OPC_INB_PHY_START);
    ASSERT_EQ(starts.size(), 8u);
    for (unsigned i = 0; i < 8; i++) {
        EXPECT_EQ(payloadWord(*starts[i], 1), i | 0x37u << 8) << i;
        u32 tag = payloadWord(*starts[i], 0);
        EXPECT_LT(tag, 0x100u) << "the dump build's tags";
        EXPECT_TRUE(tagFree(tag)) << i;
    }
}

TEST_F(DumpPortsTest, PortControlIsBuiltAfterAHundredMilliseconds) {
    Port_t& p = root->sasataMgr.habPorts[0];
    p.valid = 1;
    p.portId = 2;
    c->queues().clearRecords();
    uint64_t t0 = bench.pd().clock().nowUs();
    ASSERT_EQ(dfl_sasata_port_control(root, &p, DFL_PORT_HARD_RESET, 0, 0), 0u);
    EXPECT_GE(bench.pd().clock().nowUs() - t0, 100000u);
    bench.pd().runFor(200);
    auto sent = consumed(OPC_INB_PORT_CONTROL);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_GE(sent[0]->timeUs, t0 + 100000);
    EXPECT_EQ(payloadWord(*sent[0], 1), 0x502u);
    // The answer is found by polling and gives the request back.
    u32 tag = payloadWord(*sent[0], 0);
    EXPECT_FALSE(tagFree(tag));
    dfl_interrupt_poll_all_vectors(root);
    EXPECT_TRUE(tagFree(tag));
    p.valid = 0;
}

} // namespace
