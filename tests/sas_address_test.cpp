// The adapter's SAS address and the BIOS SAS information, read from the
// adapter's TWI EEPROMs during initialisation by GET_NVMD_DATA on a pooled
// request, the answer awaited by polling: the address every phy starts
// with, the binding records made from the BIOS's disks, and what is left
// when an answer is late, lost or not a block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "controller/dfl_hw.h"
#include "io/dfl_io.h"
#include "management/dfl_sas_address.h"
#include "model/nvmd.h"
#include "controller/dfl_lifecycle.h"
#include "osi_init.h"
#include "support/domain.h"

using hbatest::payloadBytes;
using hbatest::payloadWord;

namespace {

constexpr uint16_t kGetNvmd = 40; // inbound GET_NVMD_DATA
constexpr uint16_t kPhyStart = 4; // inbound PHY_START
constexpr uint64_t kBuiltIn = 0x1122334455667788ull;

class SasAddressTest : public hbatest::DomainTest {
  protected:
    // Brings the adapter up with `knobs` applied to its reads.
    void upWith(const model::AnswerKnobs& knobs) {
        bench.pd().registry().setDword(kParameters, "DebugLevel", debugLevel);
        bench.addController(config);
        controller().answers().knobs(kGetNvmd) = knobs;
        ASSERT_TRUE(bench.bringUp());
        runUntilGateOpens(20);
    }
    uint64_t configured(unsigned phy) {
        const DflPhyParms_t& p = root()->dflConfig.phyParms[phy];
        return uint64_t(p.sasAddressHigh) << 32 | p.sasAddressLow;
    }
    // The address of each PHY_START's identify frame (its bytes 12 to 19,
    // high word first, each word as it lies in memory).
    std::vector<uint64_t> startedWith() {
        std::vector<uint64_t> out;
        for (const model::ElementRecord& e : consumed(kPhyStart)) {
            uint64_t high = payloadWord(e, 5);
            uint64_t low = payloadWord(e, 6);
            out.push_back(high << 32 | low);
        }
        return out;
    }
    u32 chunksLent() { return root()->ioMgr.dmaChunkBitmap[0] | root()->ioMgr.dmaChunkBitmap[1]; }
    // Every binding record, as (path, target, lun, identifier).
    std::vector<std::string> records() {
        std::vector<std::string> out;
        for (const BindingEntry_t& b : root()->dflConfig.persistentBinding) {
            if (b.valid == 1) {
                out.push_back(std::to_string(b.pathId) + "," + std::to_string(b.targetId) + "," +
                              std::to_string(b.lun) + "," +
                              std::string(b.identifier, strnlen(b.identifier, 64)));
            }
        }
        return out;
    }
    void setBios(const std::vector<uint64_t>& disks, uint32_t signature = 0xA55AAA55u) {
        controller().nvmd().stores().twiDevice(0, 0xAE) = model::biosSasInfoBlock(disks, signature);
    }
};

// The read of TWI 0xA8 at initialisation: indirect, bus 0, page-size code
// 2, 128 bytes; its address goes to all eight phys and their frames.
TEST_F(SasAddressTest, EveryPhyStartsWithTheAddressOfTheEeprom) {
    config.adapterSasAddress = 0x5000A0B0C0D0E0F1ull;
    upWith({});
    std::vector<model::ElementRecord> reads = consumed(kGetNvmd);
    ASSERT_GE(reads.size(), 1u);
    EXPECT_EQ(word(reads[0], 1), 0x80A80200u);
    EXPECT_EQ(word(reads[0], 2), 0u);
    EXPECT_EQ(word(reads[0], 13), 128u);
    for (unsigned i = 0; i < 8; i++) {
        EXPECT_EQ(configured(i), 0x5000A0B0C0D0E0F1ull) << "phy " << i;
        EXPECT_EQ(uint64_t(root()->sasataMgr.phys[i].sasAddressHi) << 32 |
                      root()->sasataMgr.phys[i].sasAddressLo,
                  0x5000A0B0C0D0E0F1ull);
    }
    EXPECT_EQ(startedWith(), std::vector<uint64_t>(8, 0x5000A0B0C0D0E0F1ull));
    EXPECT_EQ(chunksLent(), 0u) << "the loan came back";
    EXPECT_EQ(root()->ioMgr.hostTagNodes[word(reads[0], 0)].pIoRequest, nullptr)
        << "and the request";
    EXPECT_TRUE(logged("dfl_config_ioctl_get_hba_sas_addr: sasAddrHi/Lo:0x5000a0b0, 0xc0d0e0f1\n"));
}

// A recovery reads it again: a new address in the EEPROM reaches the
// frames of the phys started after it.
TEST_F(SasAddressTest, ARecoveryReadsTheAddressAgain) {
    upWith({});
    uint64_t first = configured(0);
    EXPECT_NE(first, kBuiltIn) << "the model's adapter has an address of its own";
    controller().nvmd().stores().twiDevice(0, 0xA8) = model::sasAddressBlock(0x5000C5000000ABCDull);
    controller().queues().clearRecords();
    dfl_hw_reset(root(), 1);
    memory_reinitialize(root());
    ASSERT_TRUE(HwReInitialize(card()));
    run(10000);
    EXPECT_EQ(configured(7), 0x5000C5000000ABCDull);
    EXPECT_EQ(startedWith(), std::vector<uint64_t>(8, 0x5000C5000000ABCDull));
}

// An answer that never comes: the phys keep the configured address, and
// the loan stays lent with the request until the late answer gives both
// back, for the controller may still write into it.
TEST_F(SasAddressTest, ALateAnswerFindsItsLoanStillLent) {
    model::AnswerKnobs held;
    held.hold = true;
    upWith(held);
    EXPECT_EQ(configured(0), kBuiltIn);
    EXPECT_EQ(startedWith(), std::vector<uint64_t>(8, kBuiltIn));
    EXPECT_TRUE(logged("dfl_config_ioctl_get_hba_sas_addr: count= 0\n"));
    // The address read, then the BIOS information read: both wait.
    std::vector<model::ElementRecord> reads = consumed(kGetNvmd);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(word(reads[0], 1), 0x80A80200u);
    EXPECT_EQ(word(reads[1], 1), 0x80AE0200u);
    u32 tag = word(reads[0], 0);
    IORequest_t* pIoRequest = root()->ioMgr.hostTagNodes[tag].pIoRequest;
    ASSERT_NE(pIoRequest, nullptr) << "the request waits for its answer";
    EXPECT_EQ(chunksLent(), 0x3u) << "their chunks are not lent to anyone else";
    EXPECT_EQ(pIoRequest->dmaLength, 128u);
    EXPECT_EQ(word(reads[0], 11), pIoRequest->dmaPhysAddrLower);

    size_t free = freeRequests();
    controller().answers().release(kGetNvmd);
    run(10000);
    EXPECT_EQ(root()->ioMgr.hostTagNodes[tag].pIoRequest, nullptr);
    EXPECT_EQ(chunksLent(), 0u);
    EXPECT_EQ(freeRequests(), free + 2);
    EXPECT_EQ(configured(0), kBuiltIn) << "a late address changes nothing";
}

// An EEPROM whose first word is 0 never looks answered: 300 polls, the
// built-in address stays, and nothing is left lent.
TEST_F(SasAddressTest, AFirstWordOfZeroIsNeverAnAnswer) {
    config.adapterSasAddress = 0x5000111122223333ull;
    bench.pd().registry().setDword(kParameters, "DebugLevel", debugLevel);
    bench.addController(config);
    std::vector<uint8_t>& block = controller().nvmd().stores().twiDevice(0, 0xA8);
    std::memset(block.data(), 0, 4);
    ASSERT_TRUE(bench.bringUp());
    runUntilGateOpens(20);
    EXPECT_EQ(configured(3), kBuiltIn);
    EXPECT_TRUE(logged("dfl_config_ioctl_get_hba_sas_addr: count= 0\n"));
    EXPECT_EQ(chunksLent(), 0u);
    u32 tag = word(consumed(kGetNvmd)[0], 0);
    EXPECT_EQ(root()->ioMgr.hostTagNodes[tag].pIoRequest, nullptr);
}

// Not sent: no request, or no room in the inbound queue. The read says so
// and keeps nothing.
TEST_F(SasAddressTest, AReadThatCannotBeSentKeepsNothing) {
    upWith({});
    controller().queues().clearRecords();
    controller().queues().setInboundFull(0, true);
    size_t free = freeRequests();
    EXPECT_EQ(dfl_config_ioctl_get_hba_sas_addr(root()), 1u);
    EXPECT_TRUE(logged("dfl_config_ioctl_get_hba_sas_addr: send get_nvmd cmd failed.\n"));
    EXPECT_EQ(chunksLent(), 0u);
    EXPECT_EQ(freeRequests(), free);
    controller().queues().setInboundFull(0, false);

    std::vector<IORequest_t*> taken;
    while (IORequest_t* r = dfl_io_get_iorequest(root(), nullptr)) {
        taken.push_back(r);
    }
    EXPECT_EQ(dfl_config_ioctl_get_hba_sas_addr(root()), 1u);
    EXPECT_TRUE(logged("dfl_config_ioctl_get_hba_sas_addr: no request can be got.\n"));
    for (IORequest_t* r : taken) {
        dfl_io_put_iorequest(root(), r);
    }
    EXPECT_TRUE(consumed(kGetNvmd).empty());
    EXPECT_EQ(chunksLent(), 0u);
}

// ---- the BIOS SAS information ------------------------------------------------------------------

// Its read: TWI 0xAE, 256 bytes; each disk i a record at (0, i, 0) with
// its address as 16 lower-case hexadecimal digits, high word first.
TEST_F(SasAddressTest, TheBiosDisksBecomeBindingRecords) {
    upWith({});
    for (BindingEntry_t& b : root()->dflConfig.persistentBinding) {
        b.valid = 0;
    }
    setBios({0x5000C500ABCDEF01ull, 0x5000C50000000A02ull});
    controller().queues().clearRecords();
    size_t free = freeRequests();
    EXPECT_EQ(dfl_config_ioctl_get_bios_sas_info(root()), 0u);
    std::vector<model::ElementRecord> reads = consumed(kGetNvmd);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(word(reads[0], 1), 0x80AE0200u);
    EXPECT_EQ(word(reads[0], 13), 256u);
    EXPECT_EQ(records(),
              (std::vector<std::string>{"0,0,0,5000c500abcdef01", "0,1,0,5000c50000000a02"}));
    EXPECT_TRUE(
        logged("dfl_config_ioctl_get_bios_sas_info: disk[1]:Hi/Lo: 0x5000c500/0x00000a02\n"));
    EXPECT_EQ(chunksLent(), 0u);

    // A second read refreshes the same records: one per disk, the new
    // identifier where the disk at a place changed.
    setBios({0x5000C500ABCDEF01ull, 0x5000C5000000BEEFull, 0x5000C50000000C03ull});
    EXPECT_EQ(dfl_config_ioctl_get_bios_sas_info(root()), 0u);
    EXPECT_EQ(dfl_config_ioctl_get_bios_sas_info(root()), 0u);
    EXPECT_EQ(records(),
              (std::vector<std::string>{"0,0,0,5000c500abcdef01", "0,1,0,5000c5000000beef",
                                        "0,2,0,5000c50000000c03"}));
    EXPECT_EQ(chunksLent(), 0u);
    EXPECT_EQ(freeRequests(), free);
}

// Blocks that are not what the BIOS writes change no record: a bad
// signature, more than 8 disks. 0 disks and exactly 8 are good.
TEST_F(SasAddressTest, OnlyAValidBlockChangesRecords) {
    upWith({});
    for (BindingEntry_t& b : root()->dflConfig.persistentBinding) {
        b.valid = 0;
    }
    std::vector<uint64_t> nine;
    for (unsigned i = 0; i < 9; i++) {
        nine.push_back(0x5000C50000000100ull + i);
    }
    setBios(nine);
    EXPECT_EQ(dfl_config_ioctl_get_bios_sas_info(root()), 1u);
    EXPECT_TRUE(logged("dfl_config_ioctl_get_bios_sas_info: error! disk num over range: 0x09\n"));
    setBios({0x5000C50000000100ull}, 0xA55AAA56u);
    EXPECT_EQ(dfl_config_ioctl_get_bios_sas_info(root()), 1u);
    EXPECT_TRUE(
        logged("dfl_config_ioctl_get_bios_sas_info: error! signature NOT match: 0xa55aaa56\n"));
    setBios({});
    EXPECT_EQ(dfl_config_ioctl_get_bios_sas_info(root()), 0u);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(chunksLent(), 0u);

    nine.pop_back();
    setBios(nine);
    EXPECT_EQ(dfl_config_ioctl_get_bios_sas_info(root()), 0u);
    std::vector<std::string> r = records();
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[7], "0,7,0,5000c50000000107");
}

// A record the registry made at (0, i, 0) is the disk's: refreshed in its
// place, not doubled; with no free record a disk gets none.
TEST_F(SasAddressTest, ADiskFindsItsRecordOrTheFirstFreeOne) {
    upWith({});
    BindingEntry_t* table = root()->dflConfig.persistentBinding;
    for (u32 k = 0; k < DFL_BINDING_RECORDS; k++) {
        table[k].valid = 1;
        table[k].pathId = 1;
        table[k].targetId = static_cast<u8>(k);
        table[k].lun = 0;
        std::snprintf(table[k].identifier, 64, "registry%u", k);
    }
    table[5].pathId = 0;
    table[5].targetId = 0;
    setBios({0x5000C50000000001ull, 0x5000C50000000002ull});
    EXPECT_EQ(dfl_config_ioctl_get_bios_sas_info(root()), 0u);
    EXPECT_STREQ(table[5].identifier, "5000c50000000001");
    for (u32 k = 0; k < DFL_BINDING_RECORDS; k++) {
        if (k != 5) {
            EXPECT_EQ(table[k].pathId, 1u) << "record " << k << " is not the BIOS's";
        }
    }
    // One record freed: the second disk takes it.
    table[40].valid = 0;
    EXPECT_EQ(dfl_config_ioctl_get_bios_sas_info(root()), 0u);
    EXPECT_EQ(table[40].valid, 1u);
    EXPECT_EQ(table[40].pathId, 0u);
    EXPECT_EQ(table[40].targetId, 1u);
    EXPECT_STREQ(table[40].identifier, "5000c50000000002");
}

// No answer within the 300 polls: no record changes, the read says 0, and
// the loan waits for the late answer.
TEST_F(SasAddressTest, ABiosReadWithoutAnswerChangesNothing) {
    upWith({});
    for (BindingEntry_t& b : root()->dflConfig.persistentBinding) {
        b.valid = 0;
    }
    setBios({0x5000C50000000001ull});
    controller().answers().knobs(kGetNvmd).hold = true;
    size_t free = freeRequests();
    EXPECT_EQ(dfl_config_ioctl_get_bios_sas_info(root()), 0u);
    EXPECT_TRUE(logged("dfl_config_ioctl_get_bios_sas_info: count= 0\n"));
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(chunksLent(), 1u);
    controller().answers().knobs(kGetNvmd).hold = false;
    controller().answers().release(kGetNvmd);
    run(10000);
    EXPECT_EQ(chunksLent(), 0u);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(freeRequests(), free);
}

} // namespace

namespace {

// The first initialisation numbers the disks as the BIOS did: the disk the
// BIOS block names first gets target 0 of bus 0, whatever phy it is on.
TEST_F(SasAddressTest, TheRemapFollowsTheBiosOrder) {
    const uint64_t disks[3] = {0x5000C50000002001ull, 0x5000C50000002002ull, 0x5000C50000002003ull};
    for (unsigned i = 0; i < 3; i++) {
        config.topology.attachSasDisk(i, disks[i]);
    }
    config.biosDisks = {disks[2], disks[0]};
    upWith({});
    ASSERT_TRUE(gateOpen());
    EXPECT_EQ(records(),
              (std::vector<std::string>{"0,0,0,5000c50000002003", "0,1,0,5000c50000002001"}));
    Device_t* pFirst = device(disks[2]);
    Device_t* pSecond = device(disks[0]);
    ASSERT_NE(pFirst, nullptr);
    ASSERT_NE(pSecond, nullptr);
    ASSERT_NE(pFirst->pTarget, nullptr);
    ASSERT_NE(pSecond->pTarget, nullptr);
    EXPECT_EQ(pFirst->pTarget->pathId, 0u);
    EXPECT_EQ(pFirst->pTarget->targetId, 0u);
    EXPECT_EQ(pSecond->pTarget->targetId, 1u);
    ASSERT_NE(device(disks[1])->pTarget, nullptr);
    EXPECT_EQ(device(disks[1])->pTarget->targetId, 2u) << "the disk the BIOS did not name";
}

} // namespace
