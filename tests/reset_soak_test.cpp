// Bus resets under load: 4 KiB READs and WRITEs of random data at queue
// depth 32 across SAS and SATA disks, while bus resets come at random
// points and the disks lose, delay and fail some of their answers. Every
// SRB completes exactly once (the stand-in's verifier, which also fails
// any DMA into the buffer of a completed SRB), every successful WRITE reads
// back equal, and the adapter is back in service, with the same device map,
// after every reset.
//
// HBA_SOAK_RESETS sets the number of resets (default 20, what CI runs) and
// HBA_SOAK_SEED the random seed (default 1).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "model/cdb.h"
#include "osi_card.h"
#include "support/sata.h"

using hbatest::sasAddress;
using model::rw10;
using standin::SrbRecord;

namespace {

constexpr unsigned kQueueDepth = 32;
constexpr uint32_t kBlockBytes = 4096;
constexpr uint32_t kSectorsPerBlock = 8;
// 1 MiB per disk, small enough that random requests keep returning to blocks already written.
constexpr uint32_t kBlocksPerDisk = 256;

// An empty variable counts as unset. Base 0 takes 0x10 as 16 and 010 as 8; text that is no number
// gives 0, not the fallback.
unsigned fromEnvironment(const char* name, unsigned fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 0))
                                            : fallback;
}

// fill starts requests in free slots; harvest takes in the completed ones, checks READs against
// expected and records there what WRITEs left. A completion is noticed only in harvest, so
// requests may end at any moment in between, inside startSrb or a reset too.
class ResetSoakTest : public hbatest::SataTest {
  protected:
    // The record is made on the slot's first use and recycled after that; disk, block and write
    // describe a request only while busy is set.
    struct InFlight {
        SrbRecord* srb = nullptr;
        unsigned disk = 0;
        uint32_t block = 0;
        bool write = false;
        bool busy = false;
    };
    // good, busReset and otherStatus add up to the requests harvest took in; the successful READs
    // of verifyAll are counted in blocksVerified instead.
    struct Counts {
        unsigned resets = 0;
        unsigned srbs = 0;
        unsigned good = 0;
        unsigned busReset = 0;
        unsigned otherStatus = 0;
        unsigned readsCompared = 0;
        unsigned mismatches = 0;
        unsigned blocksVerified = 0;
    };

    void SetUp() override {
        debugLevel = 0;
        config.topology.attachSasDisk(0, sasAddress(0));
        config.topology.attachSasDisk(1, sasAddress(1));
        for (unsigned k = 0; k < 2; k++) {
            model::SataDisk d = sataDisk();
            d.serial = "SOAK" + std::to_string(k);
            addDisk(4 + k, d);
        }
        ASSERT_NO_FATAL_FAILURE(upSata());
        mapBefore = deviceMap();
        ASSERT_EQ(mapBefore.size(), 4u);
        rng.seed(fromEnvironment("HBA_SOAK_SEED", 1));
        // Every block starts as known zeros, so a READ of a block never written is compared as
        // well.
        expected.assign(4, std::vector<std::optional<std::vector<uint8_t>>>(
                               kBlocksPerDisk, std::vector<uint8_t>(kBlockBytes, 0)));
    }

    // Maps each slot to its device's address, or to 0 if it has no device. Equal maps mean that
    // the same slots hold the same devices, so a disk that moved or two that changed places show.
    std::map<std::pair<int, int>, uint64_t> deviceMap() {
        std::map<std::pair<int, int>, uint64_t> out;
        for (Target_t* t : mapped()) {
            out[{t->pathId, t->targetId}] = t->pDevice ? addressOf(t->pDevice) : 0;
        }
        return out;
    }
    // The slots of the four disks, looked up again after every recovery.
    Target_t* diskSlot(unsigned disk) {
        // Disks 0 and 1 are SAS and go by address; 2 and 3 are the SATA disks 0 and 1. Null means
        // not mapped now, and fill then skips the disk.
        if (disk < 2) {
            Device_t* d = device(sasAddress(disk));
            return d != nullptr ? d->pTarget : nullptr;
        }
        return slot(disk - 2);
    }

    // Lost, delayed and failed answers, a few in a thousand each.
    void injectFaults() {
        for (unsigned n = 0; n < 2; n++) {
            model::SspFault lost = model::SspFault::held(model::SspHold::Forever, 0);
            lost.perMille = 3;
            model::SspFault late = model::SspFault::delayed(300000, 0);
            // 300000 us is far longer than a round's 50 to 2049 us, so many later requests
            // overtake the delayed one.
            late.perMille = 10;
            model::SspFault failed = model::SspFault::check(0x0B, 0x47, 0x00, 0);
            failed.perMille = 10;
            for (model::SspFault f : {lost, late, failed}) {
                controller().ssp().addFault(sasAddress(n), f);
            }
            model::SataFault sataLost = model::SataFault::held(model::SataHold::Forever, 0);
            sataLost.perMille = 3;
            model::SataFault sataLate = model::SataFault::delayed(300000, 0);
            sataLate.perMille = 10;
            model::SataFault sataFailed = model::SataFault::error(0x04, 0);
            sataFailed.perMille = 10;
            for (model::SataFault f : {sataLost, sataLate, sataFailed}) {
                sata().addFault(n, f);
            }
        }
    }
    void clearFaults() {
        for (unsigned n = 0; n < 2; n++) {
            controller().ssp().disk(sasAddress(n)).faults.clear();
            sata().disk(n).faults.clear();
        }
    }

    // Two requests in flight for one block have no fixed order, so a READ could rightly return
    // either content. Keeping one per block makes expected exact.
    bool blockBusy(unsigned disk, uint32_t block) {
        for (const InFlight& f : slots) {
            if (f.busy && f.disk == disk && f.block == block) {
                return true;
            }
        }
        return false;
    }
    // Turns a slot's record into its next request, so it must not be called while the driver still
    // has that record. Block 5 becomes LBA 40, 8 sectors.
    void prepare(SrbRecord& r, const Target_t* t, bool write, uint32_t block) {
        bench.pd().recycleSrb(r);
        r.srb.PathId = t->pathId;
        r.srb.TargetId = t->targetId;
        r.srb.Lun = t->lun;
        std::vector<uint8_t> cdb = rw10(write ? 0x2A : 0x28, block * kSectorsPerBlock,
                                        static_cast<uint16_t>(kSectorsPerBlock));
        r.srb.CdbLength = static_cast<UCHAR>(cdb.size());
        std::memcpy(r.srb.Cdb, cdb.data(), cdb.size());
        r.srb.SrbFlags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        if (write) {
            for (uint8_t& b : r.data) {
                b = static_cast<uint8_t>(rng());
            }
        } else {
            // A READ that reports success without moving data leaves 0xEE behind, which matches
            // neither the zeros nor, in practice, the random data.
            std::fill(r.data.begin(), r.data.end(), 0xEE);
        }
    }
    // Keeps kQueueDepth requests outstanding.
    void fill() {
        if (slots.size() < kQueueDepth) {
            slots.resize(kQueueDepth);
        }
        for (InFlight& f : slots) {
            if (f.busy) {
                continue;
            }
            unsigned disk = rng() % 4;
            uint32_t block = rng() % kBlocksPerDisk;
            // No second draw: the slot waits for the next fill, so a few of the 32 may stay empty.
            if (blockBusy(disk, block)) {
                continue;
            }
            Target_t* t = diskSlot(disk);
            if (t == nullptr) {
                continue;
            }
            if (f.srb == nullptr) {
                f.srb = &newScsi(t, rw10(0x28, 0, 8), kBlockBytes, true);
            }
            f.disk = disk;
            f.block = block;
            f.write = rng() % 2 == 0;
            prepare(*f.srb, t, f.write, block);
            f.busy = true;
            counts.srbs++;
            bench.pd().startSrb(*f.srb);
        }
    }
    // Takes in what completed; the number taken.
    unsigned harvest() {
        unsigned taken = 0;
        for (InFlight& f : slots) {
            if (!f.busy || !f.srb->completed()) {
                continue;
            }
            f.busy = false;
            taken++;
            std::optional<std::vector<uint8_t>>& known = expected[f.disk][f.block];
            // Valid sense data adds this flag to the status, which would break the comparisons
            // below.
            UCHAR status = f.srb->srb.SrbStatus & ~SRB_STATUS_AUTOSENSE_VALID;
            if (status == SRB_STATUS_SUCCESS) {
                counts.good++;
                if (f.write) {
                    known = f.srb->data;
                } else if (known) {
                    counts.readsCompared++;
                    if (*known != f.srb->data) {
                        counts.mismatches++;
                        ADD_FAILURE() << "disk " << f.disk << " block " << f.block
                                      << " read back different data";
                    }
                } else {
                    // A write that failed may or may not have reached the
                    // medium; what is read now is what is there.
                    known = f.srb->data;
                }
                continue;
            }
            status == SRB_STATUS_BUS_RESET ? counts.busReset++ : counts.otherStatus++;
            // A failed READ changes nothing on the disk, so what was known stays known; a failed
            // WRITE makes the block unknown until the next successful request for it.
            if (f.write) {
                known.reset();
            }
        }
        return taken;
    }
    void expectBackInService() {
        runUntilGateOpens(60);
        ASSERT_TRUE(gateOpen()) << "after reset " << counts.resets;
        ASSERT_EQ(deviceMap(), mapBefore) << "after reset " << counts.resets;
    }
    void drain() {
        // At most 400 steps of 100000 us, 40 s of virtual time.
        for (unsigned n = 0; n < 400; n++) {
            harvest();
            bool any = false;
            for (const InFlight& f : slots) {
                any = any || f.busy;
            }
            if (!any) {
                return;
            }
            run(100000);
        }
        ADD_FAILURE() << "requests still outstanding at the end";
    }
    // Every block whose content is known is read back through the driver.
    void verifyAll() {
        for (unsigned disk = 0; disk < 4; disk++) {
            for (uint32_t block = 0; block < kBlocksPerDisk; block++) {
                const std::optional<std::vector<uint8_t>>& known = expected[disk][block];
                if (!known) {
                    continue;
                }
                // Borrows the first slot's record, so drain must have emptied the slots first.
                SrbRecord& r = *slots[0].srb;
                prepare(r, diskSlot(disk), false, block);
                runSrb(r);
                ASSERT_TRUE(r.completed());
                ASSERT_EQ(r.srb.SrbStatus, SRB_STATUS_SUCCESS);
                counts.blocksVerified++;
                if (r.data != *known) {
                    counts.mismatches++;
                    ADD_FAILURE() << "disk " << disk << " block " << block << " differs at the end";
                }
            }
        }
    }

    // One generator for addresses, data and timing: an added or moved draw changes everything
    // after it for the same seed.
    std::mt19937 rng;
    std::map<std::pair<int, int>, uint64_t> mapBefore;
    // By disk and block; an empty optional is a block whose last WRITE failed and whose content is
    // unknown.
    std::vector<std::vector<std::optional<std::vector<uint8_t>>>> expected;
    std::vector<InFlight> slots;
    Counts counts;
};

TEST_F(ResetSoakTest, ResetsUnderLoadLoseNothing) {
    const unsigned resets = fromEnvironment("HBA_SOAK_RESETS", 20);
    injectFaults();
    while (counts.resets < resets) {
        // Between resets, a random share of the load; a reset sometimes
        // comes right after requests were started, before the controller
        // took them.
        unsigned quota = 16 + rng() % 256;
        // Counts completions, so the load goes on until 16 to 271 requests have ended, whatever
        // their status, unless the break below comes first.
        unsigned done = 0;
        while (done < quota) {
            fill();
            // One round in 64 goes to the reset straight from fill, with no time run since its
            // requests were started.
            if (rng() % 64 == 0) {
                break;
            }
            run(50 + rng() % 2000);
            done += harvest();
        }
        // The path is drawn from 0 to 7, and whichever it is, the same recovery is expected.
        ASSERT_TRUE(bench.pd().resetBus(bench.adapter(0), rng() % 8));
        counts.resets++;
        // Requests the reset ended are taken in now; the slots are refilled only once the adapter
        // is back.
        harvest();
        ASSERT_NO_FATAL_FAILURE(expectBackInService());
        ASSERT_TRUE(bench.adapter(0).busyCalls.empty());
    }
    // Faults go first, so that no new ones strike while the last requests end and the disks are
    // read back.
    clearFaults();
    drain();
    harvest();
    verifyAll();
    std::printf("reset soak: %u resets, %u SRBs (%u good, %u bus reset, %u other), %u reads "
                "compared, %u blocks verified at the end, %u mismatches, %.1f s of virtual time\n",
                counts.resets, counts.srbs, counts.good, counts.busReset, counts.otherStatus,
                counts.readsCompared, counts.blocksVerified, counts.mismatches,
                static_cast<double>(bench.pd().clock().nowUs()) / 1e6);
    EXPECT_EQ(counts.mismatches, 0u);
    EXPECT_EQ(card()->resetFailCount, 0u);
    EXPECT_EQ(card()->reinitFailCount, 0u);
    expectNoModelErrors = true;
}

} // namespace
