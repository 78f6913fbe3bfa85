// Controller bring-up through the message interface: firmware ready, the
// configuration table and its queue and analog tables, the doorbell
// handshake, phy register tuning, the configuration-table reset, SAS
// re-initialisation and the start of the phys.
#include "controller/dfl_commands.h"
#include "controller/dfl_mpi.h"

#include "controller/dfl_comm.h"
#include "controller/dfl_comm_transport.h"
#include "controller/dfl_hw.h"
#include "controller/dfl_opcodes.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "domain/dfl_port_start.h"
#include "io/dfl_io.h"

// Brings the controller from firmware-ready to a working message interface through tables in its
// register space. dfl_driver_initialize runs the steps: the wait call fills a host copy of the
// main table, whose offsets locate the status and queue tables; the host's words and queue entries
// are written; the doorbell hands them over; and the queue index registers are read back. Phy
// tuning follows through a movable register window. de8001_sas_reinitialize then needs the working
// queues, since it sends a command and polls for its answer, while dfl_start_port starts the phys
// under one shared retry budget.
DFL_BEGIN

#define DFL_FW_READY_POLLS  100000u
#define DFL_MPI_STATE_POLLS 200000u
#define DFL_DOORBELL_POLLS  200000u
#define DFL_UNINIT_POLLS    100000u
// The SAS re-initialisation answer comes within milliseconds; three seconds
// of polling is ample and keeps initialisation bounded.
#define DFL_SAS_REINIT_POLLS   300u
#define DFL_SAS_REINIT_POLL_US 10000u

// The phy tuning lines: the dump build prints them all at detail level.
#if DFL_DUMP_BUILD
#define DFL_MPI_TUNE_LEVEL        4
#define DFL_MPI_TUNE_DETAIL_LEVEL 4
#else
#define DFL_MPI_TUNE_LEVEL        1
#define DFL_MPI_TUNE_DETAIL_LEVEL 3
#endif

namespace {

// Words of the main table: the controller's, copied when the table is
// found; the host's, written at bring-up; the fatal-dump words, read again
// once the controller is initialised, and the analog table's offset after
// them.
constexpr u32 kControllerWordsFirst = offsetof(MpiConfigTable_t, signature);
// The bounds are inclusive offsets of 4-byte words, so the loops compare with <= and the field
// named last is transferred too. A field inserted in MpiConfigTable_t between two bounds joins
// that range without any change here.
constexpr u32 kControllerWordsLast =
    offsetof(MpiConfigTable_t, outboudQueueConfigurationTbaleOffset);
constexpr u32 kHostWordsFirst = offsetof(MpiConfigTable_t, hostConfigWord);
constexpr u32 kHostWordsLast = offsetof(MpiConfigTable_t, fatalErrorInterrupt);
constexpr u32 kDumpWordsFirst = offsetof(MpiConfigTable_t, MSGUFatalErrorRegisterDumpOffset);
constexpr u32 kDumpWordsLast = offsetof(MpiConfigTable_t, IOPFatalErrorRegisterLength);
constexpr u32 kTableLastWord = offsetof(MpiConfigTable_t, SASPHYAnalogSetupTableOffset);

// The words of a queue table entry that the host writes, up to the
// address of the queue's index shadow.
constexpr u32 kIqHostWordsLast = offsetof(IqConfigEntry_t, consumerIndexAddrLow);
constexpr u32 kOqHostWordsLast = offsetof(OqConfigEntry_t, producerIndexAddrLow);

HwMgr_t* hw(DflRoot_t* pDflRoot) {
    return &pDflRoot->hwMgr;
}

// Reads the register anew on each call and strips the bits that name the BAR. In the firmware's
// error state the same register is logged as an error code, so the offset is usable only after
// dfl_comm_mpi_wait_for_config_table has succeeded.
u32 table_offset(DflRoot_t* pDflRoot) {
    return hw_reg_read32(hw(pDflRoot), SCRATCH_PAD0) & SPC_SP0_TABLE_OFFSET_MASK;
}

u32 mpi_read(DflRoot_t* pDflRoot, u32 offset) {
    return hw_bar_read32(hw(pDflRoot), SPC_BAR_MPI, offset);
}

void mpi_write(DflRoot_t* pDflRoot, u32 offset, u32 value) {
    hw_bar_write32(hw(pDflRoot), SPC_BAR_MPI, offset, value);
}

// Copying bytes lets a loop fill the struct by offset, whatever the type of the member there,
// without breaking alignment or aliasing rules. The caller keeps the offset inside the table.
void copy_word(MpiConfigTable_t* pTable, u32 offset, u32 value) {
    osi_memcpy(reinterpret_cast<u8*>(pTable) + offset, &value, 4);
}

u32 table_word(const MpiConfigTable_t* pTable, u32 offset) {
    u32 value;
    osi_memcpy(&value, reinterpret_cast<const u8*>(pTable) + offset, 4);
    return value;
}

// Entries written to and read back from the queue tables: all 64, or only
// the configured ones in the dump build.
#if DFL_DUMP_BUILD
u32 queue_count(u32 configured) {
    // The result bounds loops that index the queue arrays in commMgr and the configuration, so a
    // larger configured number is cut to DFL_MAX_QUEUES.
    return configured > DFL_MAX_QUEUES ? DFL_MAX_QUEUES : configured;
}
#endif

// Outside the dump build the unconfigured entries are visited as well, which lets the table writer
// clear those whose queue has no elements. The same count must serve the writing and the reading
// back.
u32 iq_entries(DflRoot_t* pDflRoot) {
#if DFL_DUMP_BUILD
    return queue_count(pDflRoot->dflConfig.NumInboundQueues);
#else
    (void)pDflRoot;
    return MPI_QUEUES;
#endif
}

u32 oq_entries(DflRoot_t* pDflRoot) {
#if DFL_DUMP_BUILD
    return queue_count(pDflRoot->dflConfig.NumOutboundQueues);
#else
    (void)pDflRoot;
    return MPI_QUEUES;
#endif
}

// The widening cast comes before the shift, which would otherwise push a 32-bit value out
// entirely. Upper 1 and lower 0x2000 give 0x100002000.
u64 phys_of(const MemDescriptor_t& m) {
    return static_cast<u64>(m.physAddrUpper) << 32 | m.physAddrLower;
}

// The status word is read live, but its place comes from the host copy, so pTable must already be
// filled. The word carries the state under MPI_STATE_MASK and an error code from
// MPI_STATE_ERROR_SHIFT upwards.
u32 general_status(DflRoot_t* pDflRoot, const MpiConfigTable_t* pTable) {
    return mpi_read(pDflRoot, table_offset(pDflRoot) + pTable->generalStatusTableOffset);
}

// Prints the host copy without touching the controller. The event log and interrupt words are
// absent because dfl_comm_mpi_set_mpi_config_table fills them only later.
void print_table(const MpiConfigTable_t* t) {
    DFL_DBG(3, "dfl_comm_mpi_wait_for_config_table: SPC 8x6G write only registers value dump.\n");
    DFL_DBG(3, "pMpiConfigTable->signature = 0x%x\n", t->signature);
    DFL_DBG(3, "pMpiConfigTable->interfaceRevision = 0x%x\n", t->interfaceRevision);
    DFL_DBG(3, "pMpiConfigTable->firmwareRelease = %u.%u.%u type %u variant %u\n",
            t->firmwareMajorReleaseNumber, t->firmwareMinorReleaseNumber,
            t->firmwareSubMinorReleaseNumber, t->firmwareReleaseType, t->firmwareReleaseVariant);
    DFL_DBG(3, "pMpiConfigTable->maxOutstandingIOs = 0x%x\n", t->maxOutstandingIOs);
    DFL_DBG(3, "pMpiConfigTable->maxSGListElements = 0x%x\n", t->maxSGListElements);
    DFL_DBG(3, "pMpiConfigTable->maxDevices = 0x%x\n", t->maxDevices);
    DFL_DBG(3, "pMpiConfigTable->maxNumOfIQs = 0x%x\n", t->maxNumOfIQs);
    DFL_DBG(3, "pMpiConfigTable->maxNumOfOQs = 0x%x\n", t->maxNumOfOQs);
    DFL_DBG(3, "pMpiConfigTable->numOfPHYs = 0x%x\n", t->numOfPHYs);
    DFL_DBG(3, "pMpiConfigTable->generalStatusTableOffset = 0x%x\n", t->generalStatusTableOffset);
    DFL_DBG(3, "pMpiConfigTable->inboundQueueConfigurationTableOffset = 0x%x\n",
            t->inboundQueueConfigurationTableOffset);
    DFL_DBG(3, "pMpiConfigTable->outboudQueueConfigurationTbaleOffset = 0x%x\n",
            t->outboudQueueConfigurationTbaleOffset);
    DFL_DBG(3, "pMpiConfigTable->MSGUFatalErrorRegisterDumpOffset = 0x%x\n",
            t->MSGUFatalErrorRegisterDumpOffset);
    DFL_DBG(3, "pMpiConfigTable->MSGUFatalErrorRegisterDumpLength = 0x%x\n",
            t->MSGUFatalErrorRegisterDumpLength);
    DFL_DBG(3, "pMpiConfigTable->IOPFatalErrorRegisterDumpOffset = 0x%x\n",
            t->IOPFatalErrorRegisterDumpOffset);
    DFL_DBG(3, "pMpiConfigTable->IOPFatalErrorRegisterLength = 0x%x\n",
            t->IOPFatalErrorRegisterLength);
    DFL_DBG(3, "pMpiConfigTable->HDABootstrapPins = 0x%x\n", t->HDABootstrapPins);
    DFL_DBG(3, "pMpiConfigTable->HDASEEPROM = 0x%x\n", t->HDASEEPROM);
    DFL_DBG(3, "pMpiConfigTable->HDAFirmware = 0x%x\n", t->HDAFirmware);
    DFL_DBG(3, "pMpiConfigTable->SASPHYAnalogSetupTableOffset = 0x%x\n",
            t->SASPHYAnalogSetupTableOffset);
    DFL_DBG(3, "dfl_comm_mpi_wait_for_config_table: end registers value dump\n");
}

// Writes a 64-bit physical address as its two words: the high word carries
// when an array's element crosses a 4 GiB boundary.
void write_address(DflRoot_t* pDflRoot, u32 offsetHigh, u32 offsetLow, u64 address) {
    mpi_write(pDflRoot, offsetHigh, static_cast<u32>(address >> 32));
    mpi_write(pDflRoot, offsetLow, static_cast<u32>(address));
}

} // namespace

// Translates the BAR value found in a queue table entry into the index that the register helpers
// take. An unknown value gives index 0 and no error, so dfl_driver_initialize still has to test
// the offset against the range before it forms a pointer.
u8 dfl_comm_mpi_get_pcibar_index(u32 pciBarOffset) {
    switch (pciBarOffset) {
        case SPC_PCI_BAR2:
        case SPC_PCI_BAR3:
            return SPC_BAR_TOP;
        case SPC_PCI_BAR4:
            return SPC_BAR_WINDOW;
        case SPC_PCI_BAR5:
            return SPC_BAR_MPI;
        default:
            return 0;
    }
}

// Goes from the quick refusals to the slow wait: error states, unknown register values, readiness
// of both processors, then the table's BAR and signature. pTable is written only after the
// signature matches, so a failed call leaves it as it was.
u32 dfl_comm_mpi_wait_for_config_table(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable) {
    HwMgr_t* pHw = hw(pDflRoot);
    u32 sp1 = hw_reg_read32(pHw, SCRATCH_PAD1);
    u32 sp2 = hw_reg_read32(pHw, SCRATCH_PAD2);
    if ((sp1 & SPC_SP_STATE_MASK) == SPC_SP_STATE_ERROR) {
        DFL_DBG(1,
                "dfl_comm_mpi_wait_for_config_table: AAP error state and code, ScratchPad1=0x%x\n",
                sp1);
        DFL_DBG(1, "dfl_comm_mpi_wait_for_config_table: ScratchPad0 AAP error code 0x%x\n",
                hw_reg_read32(pHw, SCRATCH_PAD0));
        return DFL_FAILURE;
    }
    if ((sp2 & SPC_SP_STATE_MASK) == SPC_SP_STATE_ERROR) {
        DFL_DBG(1,
                "dfl_comm_mpi_wait_for_config_table: IOP error state and code, ScratchPad2=0x%x\n",
                sp2);
        DFL_DBG(1, "dfl_comm_mpi_wait_for_config_table: ScratchPad3 IOP error code 0x%x\n",
                hw_reg_read32(pHw, SCRATCH_PAD3));
        return DFL_FAILURE;
    }
    // This compares the whole register, not just the state field, so a value above the known ones
    // fails even if its state bits look normal. It follows the error tests so that an error state
    // gets its own message.
    if (sp1 > SPC_SP1_HIGHEST_KNOWN) {
        DFL_DBG(1, "dfl_comm_mpi_wait_for_config_table: wrong state failure, scratchPad1 0x%x\n",
                sp1);
        DFL_DBG(1, "dfl_comm_mpi_wait_for_config_table: ScratchPad0 AAP error code 0x%x\n",
                hw_reg_read32(pHw, SCRATCH_PAD0));
        return DFL_FAILURE;
    }
    if (sp2 & SPC_SP2_UNKNOWN_BITS) {
        DFL_DBG(1, "dfl_comm_mpi_wait_for_config_table: wrong state failure, scratchPad2 0x%x\n",
                sp2);
        DFL_DBG(1, "dfl_comm_mpi_wait_for_config_table: ScratchPad3 IOP error code 0x%x\n",
                hw_reg_read32(pHw, SCRATCH_PAD3));
        return DFL_FAILURE;
    }
    // Allows 100000 polls of 10 us, about one second plus the register reads. Both processors must
    // be ready in the same pass. An error state that arises during the wait is not singled out: it
    // ends as a timeout, with both register values in the log.
    bool ready = false;
    for (u32 i = 0; i < DFL_FW_READY_POLLS && !ready; i++) {
        osi_delay_us(10);
        sp1 = hw_reg_read32(pHw, SCRATCH_PAD1);
        sp2 = hw_reg_read32(pHw, SCRATCH_PAD2);
        ready = (sp1 & SPC_SP_STATE_MASK) == SPC_SP_STATE_READY &&
                (sp2 & SPC_SP_STATE_MASK) == SPC_SP_STATE_READY;
    }
    if (!ready) {
        DFL_DBG(2,
                "dfl_comm_mpi_wait_for_config_table: Timeout!! SCRATCH_PAD1/2 value = 0x%x 0x%x\n",
                sp1, sp2);
        DFL_DBG(1, "dfl_comm_mpi_wait_for_config_table: timeout failure\n");
        return DFL_FAILURE;
    }
    DFL_DBG(3, "dfl_comm_mpi_wait_for_config_table: FW Ready, SCRATCH_PAD1/2 value = 0x%x 0x%x\n",
            sp1, sp2);

    u32 sp0 = hw_reg_read32(pHw, SCRATCH_PAD0);
    // The upper bits name the BAR that holds the table. mpi_read and mpi_write use SPC_BAR_MPI
    // throughout, so with the table in another BAR every later access would reach unrelated
    // registers.
    if ((sp0 >> SPC_SP0_TABLE_BAR_SHIFT) != SPC_PCI_BAR5) {
        DFL_DBG(1, "dfl_comm_mpi_wait_for_config_table: PCI BAR is not BAR5, bar=0x%x - failure\n",
                sp0 >> SPC_SP0_TABLE_BAR_SHIFT);
        return DFL_FAILURE;
    }
    u32 base = sp0 & SPC_SP0_TABLE_OFFSET_MASK;
    u32 signature = mpi_read(pDflRoot, base);
    // The signature is tested before anything is copied, because the offsets in this table become
    // the base of all later status and queue accesses.
    if (signature != MPI_CONFIG_TABLE_SIGNATURE) {
        DFL_DBG(1, "dfl_comm_mpi_wait_for_config_table: Signature value = 0x%x\n", signature);
        return DFL_FAILURE;
    }
    // The host's words between the two copied ranges are skipped; they keep their content in
    // pTable until the configuration is written.
    for (u32 offset = kControllerWordsFirst; offset <= kControllerWordsLast; offset += 4) {
        copy_word(pTable, offset, mpi_read(pDflRoot, base + offset));
    }
    for (u32 offset = kDumpWordsFirst; offset <= kTableLastWord; offset += 4) {
        copy_word(pTable, offset, mpi_read(pDflRoot, base + offset));
    }
    print_table(pTable);
    return DFL_SUCCESS;
}

// Returns 1 for a usable state and 0 for failure, the reverse of the status codes used by its
// neighbours. Only a termination in progress is worth waiting for, up to 200000 polls of 10 us or
// about two seconds; an initialised or failed interface is refused at once.
u32 dfl_comm_mpi_check_mpi_state_not_initialized(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable) {
    for (u32 i = 0; i < DFL_MPI_STATE_POLLS; i++) {
        u32 status = general_status(pDflRoot, pTable);
        u32 state = status & MPI_STATE_MASK;
        if (state == MPI_STATE_NOT_INITIALIZED) {
            DFL_DBG(3,
                    "dfl_comm_mpi_check_mpi_state_not_initialized: good, MPI not initialized.\n");
            return 1;
        }
        if (state != MPI_STATE_TERMINATING) {
            DFL_DBG(3,
                    "dfl_comm_mpi_check_mpi_state_not_initialized: MPI has been initialized or in "
                    "error state.\n");
            DFL_DBG(3, "---MPI State HMI-ERR = %#x.\n", status >> MPI_STATE_ERROR_SHIFT);
            return 0;
        }
        DFL_DBG(4, "dfl_comm_mpi_check_mpi_state_not_initialized: Configuration termination in "
                   "progress.\n");
        osi_delay_us(10);
    }
    DFL_DBG(3,
            "dfl_comm_mpi_check_mpi_state_not_initialized: Configuration termination in progress "
            "time out error.\n");
    return 0;
}

// Completes the host copy first and then writes the host's range to the controller in one pass.
// The event log regions must have been placed by now, since their physical addresses and lengths
// are taken from the descriptors in commMgr. The values are handed over only when
// dfl_driver_initialize rings the doorbell.
void dfl_comm_mpi_set_mpi_config_table(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable) {
    const DflConfig_t* pConfig = &pDflRoot->dflConfig;
    const CommMgr_t* pComm = &pDflRoot->commMgr;
    osi_memcpy(pTable->hostConfigWord, pConfig->mainConfigWord24, 4);
    osi_memset(pTable->reserved28, 0, sizeof(pTable->reserved28));
    u64 aap1 = phys_of(pComm->memAap1EventLog);
    u64 iop = phys_of(pComm->memIopEventLog);
    pTable->aap1EventLogAddrHigh = static_cast<u32>(aap1 >> 32);
    pTable->aap1EventLogAddrLow = static_cast<u32>(aap1);
    pTable->aap1EventLogBufferSize = pComm->memAap1EventLog.totalLength;
    // One configuration value holds both options: the low four bits serve the AAP1 log and the
    // next four the IOP log. A value of 0x35 gives 5 here and 3 for the IOP.
    pTable->aap1EventLogOption = pConfig->eventLogOptions & 0xFu;
    pTable->iopEventLogAddrHigh = static_cast<u32>(iop >> 32);
    pTable->iopEventLogAddrLow = static_cast<u32>(iop);
    pTable->iopEventLogBufferSize = pComm->memIopEventLog.totalLength;
    pTable->iopEventLogOption = (pConfig->eventLogOptions >> 4) & 0xFu;
    u32 many = (pConfig->NumInboundQueues > 32 || pConfig->NumOutboundQueues > 32) ? 1u : 0u;
    // Bits 0, 1 and 8 are fixed, bit 16 tells that either direction has more than 32 queues, and
    // the reassertion option fills bits 17 to 31. With 40 inbound queues and an option of 2 the
    // word is 0x3 + 0x100 + 0x10000 + 0x40000 = 0x50103.
    pTable->fatalErrorInterrupt = 0x3u | 1u << 8 | many << 16 |
                                  (static_cast<u32>(pConfig->IntReassertionOpt) & 0x7FFFu) << 17;
    u32 base = table_offset(pDflRoot);
    // The loop stays within the host's range, so the words that the controller supplied are not
    // written back to it.
    for (u32 offset = kHostWordsFirst; offset <= kHostWordsLast; offset += 4) {
        mpi_write(pDflRoot, base + offset, table_word(pTable, offset));
    }
}

// Tells the controller the shape and address of each inbound ring and where in host memory to
// report its consumer index. The producer index register goes the other way: the controller names
// it in the same entry, and it is read back after the doorbell.
void dfl_comm_mpi_set_iq_cfg_table(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable) {
    u32 table = table_offset(pDflRoot) + pTable->inboundQueueConfigurationTableOffset;
    u64 shadow = phys_of(pDflRoot->commMgr.memIQConsumerIdxShadow);
    for (u32 i = 0; i < iq_entries(pDflRoot); i++) {
        const InboundQueue_t& q = pDflRoot->commMgr.inboundQueue[i];
        u32 entry = table + sizeof(IqConfigEntry_t) * i;
        // A queue without elements gets zeros in all its host words, so no ring address from an
        // earlier bring-up stays in the entry.
        if (q.elementNum == 0) {
            for (u32 w = 0; w <= kIqHostWordsLast; w += 4) {
                mpi_write(pDflRoot, entry + w, 0);
            }
            continue;
        }
        // The element count takes bits 0 to 15, the element size bits 16 to 29 and the priority
        // the top two. 256 elements of 64 bytes at priority 1 give 0x40400100. The masks keep an
        // oversized value from spilling into the neighbouring field.
        u32 word0 =
            (q.elementNum & 0xFFFFu) | (q.elementSize & 0x3FFFu) << 16 | (q.priority & 0x3u) << 30;
        mpi_write(pDflRoot, entry + offsetof(IqConfigEntry_t, elementPriSizeCount), word0);
        write_address(pDflRoot, entry + offsetof(IqConfigEntry_t, bassAddrHigh),
                      entry + offsetof(IqConfigEntry_t, bassAddrLow), phys_of(q.memRing));
        // All queues share one shadow array with a 4-byte slot each. The sum is made in 64 bits so
        // that a carry reaches the high word: a base of 0xFFFFFFF8 puts queue 3 at 0x100000004.
        write_address(pDflRoot, entry + offsetof(IqConfigEntry_t, consumerIndexAddrHigh),
                      entry + offsetof(IqConfigEntry_t, consumerIndexAddrLow), shadow + 4ull * i);
        DFL_DBG(3, "dfl_comm_mpi_set_iq_cfg_table: inbound queue %u\n", i);
        DFL_DBG(3, "\t\t-elementNum = %d.\n", q.elementNum);
        DFL_DBG(3, "\t\t-elementSize = %d.\n", q.elementSize);
        DFL_DBG(3, "\t\t-priority = %d.\n", q.priority);
    }
}

// Mirrors the inbound table with the roles exchanged: the controller reports its producer index in
// the host's shadow array, while the consumer index register is found in the entry after the
// doorbell. Each entry also sets the interrupt behaviour of its queue.
void dfl_comm_mpi_set_oq_cfg_table(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable) {
    const DflConfig_t* pConfig = &pDflRoot->dflConfig;
    u32 table = table_offset(pDflRoot) + pTable->outboudQueueConfigurationTbaleOffset;
    u64 shadow = phys_of(pDflRoot->commMgr.memOQProducerIdxShadow);
    for (u32 i = 0; i < oq_entries(pDflRoot); i++) {
        const OutboundQueue_t& q = pDflRoot->commMgr.outboundQueue[i];
        u32 entry = table + sizeof(OqConfigEntry_t) * i;
        if (q.elementNum == 0) {
            for (u32 w = 0; w <= kOqHostWordsLast; w += 4) {
                mpi_write(pDflRoot, entry + w, 0);
            }
            // The loop above ends at the shadow address, so the coalescing word needs a write of
            // its own to be cleared for an unused queue.
            mpi_write(pDflRoot, entry + offsetof(OqConfigEntry_t, interruptCoalescingTimeout), 0);
            continue;
        }
        // Count and size are packed as for inbound queues, but bit 30 enables the queue's
        // interrupt and bit 31 stays 0. Only the lowest bit of the configured value counts, so a
        // setting of 2 leaves the interrupt disabled.
        u32 word0 = (q.elementNum & 0xFFFFu) | (q.elementSize & 0x3FFFu) << 16 |
                    (pConfig->OBQueueInterruptEnable[i] & 0x1u) << 30;
        mpi_write(pDflRoot, entry + offsetof(OqConfigEntry_t, elementSizeCount), word0);
        write_address(pDflRoot, entry + offsetof(OqConfigEntry_t, bassAddrHigh),
                      entry + offsetof(OqConfigEntry_t, bassAddrLow), phys_of(q.memRing));
        write_address(pDflRoot, entry + offsetof(OqConfigEntry_t, producerIndexAddrHigh),
                      entry + offsetof(OqConfigEntry_t, producerIndexAddrLow), shadow + 4ull * i);
        // The interrupt vector byte stays 0: every vector drains every queue.
        u32 coalescing = pConfig->OBQueueInterruptDelay[i] |
                         static_cast<u32>(pConfig->OBQueueInterruptCount[i]) << 16;
        // The delay starts at bit 0 and the count at bit 16: a delay of 10 with a count of 4 is
        // written as 0x4000A.
        mpi_write(pDflRoot, entry + offsetof(OqConfigEntry_t, interruptCoalescingTimeout),
                  coalescing);
        DFL_DBG(3, "dfl_comm_mpi_set_oq_cfg_table: outbound queue %u\n", i);
        DFL_DBG(3, "\t\t-elementNum = %d.\n", q.elementNum);
        DFL_DBG(3, "\t\t-elementSize = %d.\n", q.elementSize);
        DFL_DBG(3, "\t\t-interruptEnable = %d.\n", pConfig->OBQueueInterruptEnable[i] & 1);
    }
}

// Clears every analog entry, word by word. The table's offset is read from the controller instead
// of the host copy, and it is relative to the start of the main table, which is why base is added
// again.
void dfl_comm_mpi_set_sas_phy_analog_setup_table(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable) {
    (void)pTable;
    u32 base = table_offset(pDflRoot);
    u32 analog =
        base + mpi_read(pDflRoot, base + offsetof(MpiConfigTable_t, SASPHYAnalogSetupTableOffset));
    for (u32 e = 0; e < MPI_ANALOG_ENTRIES; e++) {
        for (u32 w = 0; w < MPI_ANALOG_ENTRY_SIZE; w += 4) {
            mpi_write(pDflRoot, analog + MPI_ANALOG_ENTRY_SIZE * e + w, 0);
        }
    }
}

// Asks the controller to drop its configuration and waits until it has done so. It takes all
// offsets from the controller, so it does not depend on a filled host copy. The two waits allow
// about one second each.
u32 dfl_comm_mpi_uninit_config_table(DflRoot_t* pDflRoot) {
    HwMgr_t* pHw = hw(pDflRoot);
    DFL_DBG(4, "dfl_comm_mpi_uninit_config_table: start\n");
    hw_reg_write32(pHw, IBDB, IBDB_CONFIG_RESET);
    u32 ibdb = 0;
    bool cleared = false;
    for (u32 i = 0; i < DFL_UNINIT_POLLS && !cleared; i++) {
        osi_delay_us(10);
        ibdb = hw_reg_read32(pHw, IBDB);
        cleared = (ibdb & IBDB_CONFIG_RESET) == 0;
    }
    if (!cleared) {
        DFL_DBG(1, "dfl_comm_mpi_uninit_config_table: TIMEOUT:IBDB value/toggle = 0x%x 0x%x\n",
                ibdb, IBDB_CONFIG_RESET);
        return DFL_FAILURE;
    }
    u32 base = table_offset(pDflRoot);
    u32 gst =
        base + mpi_read(pDflRoot, base + offsetof(MpiConfigTable_t, generalStatusTableOffset));
    u32 status = 0;
    // A cleared doorbell bit shows only that the request was taken. The configuration is gone once
    // the status reports the uninitialised state, which is also what the next bring-up demands
    // before it writes its tables.
    for (u32 i = 0; i < DFL_UNINIT_POLLS; i++) {
        osi_delay_us(10);
        status = mpi_read(pDflRoot, gst);
        if ((status & MPI_STATE_MASK) == MPI_STATE_NOT_INITIALIZED) {
            return DFL_SUCCESS;
        }
    }
    DFL_DBG(2, "dfl_comm_mpi_uninit_config_table: TIMEOUT, MPI State = 0x%x\n",
            status & MPI_STATE_MASK);
    DFL_DBG(2, "dfl_comm_mpi_uninit_config_table: SCRATCH_PAD0-3 = 0x%x 0x%x 0x%x 0x%x\n",
            hw_reg_read32(pHw, SCRATCH_PAD0), hw_reg_read32(pHw, SCRATCH_PAD1),
            hw_reg_read32(pHw, SCRATCH_PAD2), hw_reg_read32(pHw, SCRATCH_PAD3));
    return DFL_FAILURE;
}

// ---- phy registers -----------------------------------------------------------------------------

namespace {

// A firmware version ordered by major, then minor, then sub-minor number.
constexpr u32 dfl_comm_mpi_fw_version(u32 major, u32 minor, u32 subMinor) {
    // Comparing the packed numbers gives the right order while minor and sub-minor stay below 256.
    // Version 1.7.18 packs to 0x10712, 1.7.19 to 0x10713 and 2.0.0 to 0x20000.
    return major << 16 | minor << 8 | subMinor;
}

// The newer phy capability value came with firmware 1.7.19 (sub-minor 0x13)
// and holds for every later version: 2.0.0 too, although its minor number
// is smaller.
u32 dfl_comm_mpi_phy_capabilities(const MpiConfigTable_t* pTable) {
    u32 version = dfl_comm_mpi_fw_version(pTable->firmwareMajorReleaseNumber,
                                          pTable->firmwareMinorReleaseNumber,
                                          pTable->firmwareSubMinorReleaseNumber);
    return version >= dfl_comm_mpi_fw_version(1, 7, 0x13) ? 0x80001501u : 0x1501u;
}

} // namespace

// Only mode 0 changes anything; other modes keep the firmware's setting. The capability value
// depends on the firmware version in the host copy of the main table, so that copy must be filled
// first.
void dfl_comm_mpi_set_phys_g3_with_ssc(DflRoot_t* pDflRoot, u32 mode) {
    HwMgr_t* pHw = hw(pDflRoot);
    if (mode != 0) {
        DFL_DBG(DFL_MPI_TUNE_LEVEL,
                "dfl_comm_mpi_set_phys_g3_with_ssc: use firmware default setting, not change, do "
                "nothing.\n");
        return;
    }
    const MpiConfigTable_t* t = &pDflRoot->mpiConfigTable;
    u32 major = t->firmwareMajorReleaseNumber;
    u32 minor = t->firmwareMinorReleaseNumber;
    u32 subMinor = t->firmwareSubMinorReleaseNumber;
    DFL_DBG(DFL_MPI_TUNE_LEVEL,
            "dfl_comm_mpi_set_phys_g3_with_ssc: fimware version: v%02x.%02x.%02x.\n", major, minor,
            subMinor);
    u32 value = dfl_comm_mpi_phy_capabilities(t);
    DFL_DBG(DFL_MPI_TUNE_LEVEL,
            "dfl_comm_mpi_set_phys_g3_with_ssc: SNW3_PHY_Capacities = 0x%08x.\n", value);
    const struct {
        u32 window;
        u32 firstPhy;
        const char* failure;
    } groups[] = {
        {SPC_WINDOW_PHY_0_3, 0, "dfl_comm_mpi_set_phys_g3_with_ssc: bar shift phy 0-3 failed.\n"},
        {SPC_WINDOW_PHY_4_7, 4, "dfl_comm_mpi_set_phys_g3_with_ssc: bar shift phy 4-7 failed.\n"}};
    for (const auto& g : groups) {
        // The same register range shows phys 0 to 3 at one window position and 4 to 7 at the
        // other, so the window has to move before the writes. After a failed shift the function
        // stops, because the writes would land in whatever block the window still shows.
        if (dfl_hw_Bar_Shift(pHw, g.window) != 0) {
            DFL_DBG(DFL_MPI_TUNE_LEVEL, "%s", g.failure);
            return;
        }
        for (u32 p = g.firstPhy; p < g.firstPhy + 4; p++) {
            hw_bar_write32(pHw, SPC_BAR_WINDOW, SPC_PHY_BLOCK(p) + SPC_PHY_CAPABILITIES, value);
        }
    }
    // The SMOD0 register is accessed with the window at 0, so the window must leave the phy blocks
    // first.
    if (dfl_hw_Bar_Shift(pHw, 0) != 0) {
        DFL_DBG(DFL_MPI_TUNE_LEVEL, "de8001_sas_reinitialize: shift to base address 0 failed.\n");
        return;
    }
    DFL_DBG(DFL_MPI_TUNE_LEVEL,
            "dfl_comm_mpi_set_phys_g3_with_ssc: Device MABC SMOD0 Controls = 0x%x.\n",
            hw_bar_read32(pHw, SPC_BAR_WINDOW, SPC_DEVICE_MABC_SMOD0));
    // The value read above serves the log only; the register is replaced as a whole with a fixed
    // value.
    hw_bar_write32(pHw, SPC_BAR_WINDOW, SPC_DEVICE_MABC_SMOD0, SPC_DEVICE_MABC_SMOD0_VALUE);
    DFL_DBG(DFL_MPI_TUNE_LEVEL,
            "de8001_sas_reinitialize: Device MABC SMOD0 Controls write = 0x8000C016.\n");
    dfl_hw_Bar_Shift(pHw, 0);
}

namespace {

// Writes one register of every phy block, four phys behind each window
// position, and leaves the window at 0.
template <typename ValueOf>
void write_phy_register(DflRoot_t* pDflRoot, u32 offset, ValueOf valueOf, const char* failure03,
                        const char* failure47, u32 failureLevel) {
    HwMgr_t* pHw = hw(pDflRoot);
    const u32 windows[2] = {SPC_WINDOW_PHY_0_3, SPC_WINDOW_PHY_4_7};
    const char* failures[2] = {failure03, failure47};
    for (u32 g = 0; g < 2; g++) {
        // A failed shift ends the whole function, so phys 0 to 3 may already hold the new value
        // when the shift for 4 to 7 fails. Nothing is returned: the caller can learn of it only
        // from the log.
        if (dfl_hw_Bar_Shift(pHw, windows[g]) != 0) {
            DFL_DBG(failureLevel, "%s", failures[g]);
            return;
        }
        for (u32 p = 4 * g; p < 4 * g + 4; p++) {
            u32 address = SPC_PHY_BLOCK(p) + offset;
            // The old content is read first and passed to valueOf, so a caller can log it or merge
            // it. The two callers in this file return a value that does not depend on it.
            hw_bar_write32(pHw, SPC_BAR_WINDOW, address,
                           valueOf(p, hw_bar_read32(pHw, SPC_BAR_WINDOW, address)));
        }
    }
    dfl_hw_Bar_Shift(pHw, 0);
}

} // namespace

// Gives all eight phys the same interval. The register is replaced as a whole: the interval is cut
// to its low 16 bits and the upper half becomes 0, while the previous content is only logged.
void dfl_comm_mpi_set_open_retry_interval_reg(DflRoot_t* pDflRoot, u32 interval) {
    DFL_DBG(DFL_MPI_TUNE_DETAIL_LEVEL,
            "dfl_comm_mpi_set_open_retry_interval_reg: set interval to %d us.\n", interval);
    write_phy_register(
        pDflRoot, SPC_PHY_OPEN_RETRY,
        [interval](u32 p, u32 old) {
            DFL_DBG(DFL_MPI_TUNE_DETAIL_LEVEL,
                    "dfl_comm_mpi_set_open_retry_interval_reg: orignal interval time of PHY[%d] = "
                    "%#x.\n",
                    p, old);
            return interval & 0xFFFFu;
        },
        "dfl_comm_mpi_set_open_retry_interval_reg: bar shift for phy 0-3 failed.\n",
        "dfl_comm_mpi_set_open_retry_interval_reg: bar shift for phy 4-7 failed.\n",
        DFL_MPI_TUNE_LEVEL);
}

// Unlike the retry interval, this value is looked up for each phy, in phyParms by phy number. It
// is written without masking, so the configuration determines the full register word.
void dfl_comm_mpi_stp_idle_time(DflRoot_t* pDflRoot) {
    const DflConfig_t* pConfig = &pDflRoot->dflConfig;
    write_phy_register(
        pDflRoot, SPC_PHY_STP_IDLE,
        [pConfig](u32 p, u32) {
            u32 idle = pConfig->phyParms[p].StpIdleTime;
            DFL_DBG(DFL_MPI_TUNE_LEVEL,
                    "dfl_comm_mpi_stp_idle_time: set phy[%d] stp idle time to [%d].\n", p, idle);
            return idle;
        },
        "dfl_comm_mpi_stp_idle_time: bar shift phy 0-3 failed.\n",
        "dfl_comm_mpi_stp_idle_time: bar shift phy 4-7 failed.\n", DFL_MPI_TUNE_LEVEL);
}

// ---- bring-up ----------------------------------------------------------------------------------

u32 dfl_driver_initialize(DflRoot_t* pDflRoot) {
    // The order of the steps matters. The wait fills the offsets that the state check needs, the
    // tables are written only while the interface is uninitialised, and the index registers and
    // dump words are read only after the controller has accepted the configuration. A failure
    // returns at once and leaves the steps already taken in place.
    HwMgr_t* pHw = hw(pDflRoot);
    MpiConfigTable_t* pTable = &pDflRoot->mpiConfigTable;
    if (dfl_comm_mpi_wait_for_config_table(pDflRoot, pTable) != 0) {
        DFL_DBG(3, "dfl_driver_initialize: dfl_comm_mpi_wait_for_config_table FAILED\n");
        return DFL_FAILURE;
    }
    if (dfl_comm_mpi_check_mpi_state_not_initialized(pDflRoot, pTable) == 0) {
        DFL_DBG(3,
                "dfl_driver_initialize: dfl_comm_mpi_check_mpi_state_not_initialized() FAILED\n");
        return DFL_FAILURE;
    }
    dfl_comm_mpi_set_mpi_config_table(pDflRoot, pTable);
    dfl_comm_mpi_set_iq_cfg_table(pDflRoot, pTable);
    dfl_comm_mpi_set_oq_cfg_table(pDflRoot, pTable);
    dfl_comm_mpi_set_sas_phy_analog_setup_table(pDflRoot, pTable);

    // The doorbell comes after all four table writers, since it tells the controller to take up
    // what they wrote. The controller clears the bit to acknowledge, which is awaited for 200000
    // polls of 10 us, about two seconds.
    hw_reg_write32(pHw, IBDB, IBDB_CONFIG_UPDATE);
    bool taken = false;
    for (u32 i = 0; i < DFL_DOORBELL_POLLS && !taken; i++) {
        osi_delay_us(10);
        taken = (hw_reg_read32(pHw, IBDB) & IBDB_CONFIG_UPDATE) == 0;
    }
    if (!taken) {
        DFL_DBG(1, "dfl_driver_initialize: timeout error for waiting SPC initializing.\n");
        return DFL_FAILURE;
    }
#if DFL_DUMP_BUILD
    DFL_DBG(4, "dfl_driver_initialize: SPC initialized successfully.\n");
#else
    DFL_DBG(1, "dfl_driver_initialize: SPC initialized successfully.\n");
#endif

    // The acknowledgement alone does not prove success, so the state must also read as initialised
    // and the error field must be 0. Both tests use one reading of the status word and therefore
    // describe the same moment.
    u32 status = general_status(pDflRoot, pTable);
    if ((status & MPI_STATE_MASK) != MPI_STATE_INITIALIZED) {
        DFL_DBG(1, "dfl_driver_initialize: MPI State = 0x%x\n", status & MPI_STATE_MASK);
        return DFL_FAILURE;
    }
    if (status >> MPI_STATE_ERROR_SHIFT) {
        DFL_DBG(1, "dfl_driver_initialize: MPI Error = 0x%x\n", status >> MPI_STATE_ERROR_SHIFT);
        return DFL_FAILURE;
    }

    u32 base = table_offset(pDflRoot);
    u32 iqTable = base + pTable->inboundQueueConfigurationTableOffset;
    for (u32 i = 0; i < iq_entries(pDflRoot); i++) {
        InboundQueue_t& q = pDflRoot->commMgr.inboundQueue[i];
        u32 entry = iqTable + sizeof(IqConfigEntry_t) * i;
        q.PIPCIOffset = mpi_read(pDflRoot, entry + offsetof(IqConfigEntry_t, PIPCIOffset));
        q.PIPCIBar = dfl_comm_mpi_get_pcibar_index(
            mpi_read(pDflRoot, entry + offsetof(IqConfigEntry_t, PIPCIBar)));
        // The pointer is cleared before the range test, so a refused location leaves this queue
        // with a null register and not with one kept from an earlier bring-up.
        q.pPIRegister = nullptr;
        // Index and offset both come from the controller's table. They are tested against the
        // mapped range before they turn into a pointer, since later producer index updates use
        // that pointer directly.
        if (!dfl_hw_range_holds(hw(pDflRoot), q.PIPCIBar, q.PIPCIOffset)) {
            DFL_DBG(1,
                    "dfl_driver_initialize: inbound queue %u producer index at 0x%x is outside "
                    "register range %u.\n",
                    i, q.PIPCIOffset, q.PIPCIBar);
            return DFL_FAILURE;
        }
        q.pPIRegister = hw_bar_register(hw(pDflRoot), q.PIPCIBar, q.PIPCIOffset);
    }
    u32 oqTable = base + pTable->outboudQueueConfigurationTbaleOffset;
    for (u32 i = 0; i < oq_entries(pDflRoot); i++) {
        OutboundQueue_t& q = pDflRoot->commMgr.outboundQueue[i];
        u32 entry = oqTable + sizeof(OqConfigEntry_t) * i;
        q.CIPCIOffset = mpi_read(pDflRoot, entry + offsetof(OqConfigEntry_t, CIPCIOffset));
        q.CIPCIBar = dfl_comm_mpi_get_pcibar_index(
            mpi_read(pDflRoot, entry + offsetof(OqConfigEntry_t, CIPCIBar)));
        q.DIntTOffset = mpi_read(pDflRoot, entry + offsetof(OqConfigEntry_t, DIntTOffset));
        // The outbound side follows the same pattern: null first, then the range test, then the
        // pointer to the consumer index register.
        q.pCIRegister = nullptr;
        if (!dfl_hw_range_holds(hw(pDflRoot), q.CIPCIBar, q.CIPCIOffset)) {
            DFL_DBG(1,
                    "dfl_driver_initialize: outbound queue %u consumer index at 0x%x is outside "
                    "register range %u.\n",
                    i, q.CIPCIOffset, q.CIPCIBar);
            return DFL_FAILURE;
        }
        q.pCIRegister = hw_bar_register(hw(pDflRoot), q.CIPCIBar, q.CIPCIOffset);
    }
    // The dump words copied before the handshake are replaced with their values after
    // initialisation. The loop ends before the analog table's offset, which keeps the value from
    // the first copy.
    for (u32 offset = kDumpWordsFirst; offset <= kDumpWordsLast; offset += 4) {
        copy_word(pTable, offset, mpi_read(pDflRoot, base + offset));
    }

    // The tuning calls return nothing, so a window shift that fails in them is logged and bring-up
    // still reports success. Mode 0 selects the active path of the first call, and 7 is the retry
    // interval in microseconds.
    dfl_comm_mpi_set_phys_g3_with_ssc(pDflRoot, 0);
    dfl_comm_mpi_set_open_retry_interval_reg(pDflRoot, 7);
    dfl_comm_mpi_stp_idle_time(pDflRoot);
    return DFL_SUCCESS;
}

// ---- SAS re-initialisation ---------------------------------------------------------------------

namespace {

// Ties a request bit in sasReinitializeFlag to the bit that marks the same option as valid in the
// command; the name is for the log.
struct SasReinitOption_t {
    u8 flag;
    u32 validBit;
    const char* name;
};

// A new option needs a row here for its valid bit and, if it carries a value, a matching payload
// assignment in de8001_sas_reinitialize. RemapOpenRejectNoDestination has a row only, as no value
// goes with it.
const SasReinitOption_t kSasReinitOptions[] = {
    {DFL_SAS_REINIT_MAX_PORTS, SAS_REINIT_VALID_MAX_PORTS, "MaxPorts"},
    {DFL_SAS_REINIT_REMAP_OPEN_REJECT, SAS_REINIT_VALID_REMAP_OPEN_REJECT,
     "RemapOpenRejectNoDestination"},
    {DFL_SAS_REINIT_OPEN_REJECT_CMD, SAS_REINIT_VALID_OPEN_REJECT_CMD, "OpenRejectCmdRetries"},
    {DFL_SAS_REINIT_OPEN_REJECT_DATA, SAS_REINIT_VALID_OPEN_REJECT_DATA, "OpenRejectDataRetries"},
    {DFL_SAS_REINIT_SATA_HOL_TIMEOUT, SAS_REINIT_VALID_SATA_HOL_TIMEOUT, "SataHeadOfLineTimeout"},
};

#if DFL_DUMP_BUILD
#define DFL_SAS_REINIT_LEVEL 4
#else
#define DFL_SAS_REINIT_LEVEL 2
#endif

} // namespace

// Sends the options selected in sasReinitializeFlag and waits for the result, which the answer's
// handler reports through two more bits of the same field. The queues must already work in both
// directions. The request taken here must be given back exactly once on every path.
u32 de8001_sas_reinitialize(DflRoot_t* pDflRoot) {
    DflConfig_t* pConfig = &pDflRoot->dflConfig;
    IORequest_t* pIoRequest =
        dfl_comm_get_command_request(pDflRoot, DFL_IO_REQUEST_CMD_SAS_REINITIALIZE);
    if (pIoRequest == nullptr) {
        DFL_DBG(DFL_SAS_REINIT_LEVEL, "de8001_sas_reinitialize: no request can be got.\n");
        return DFL_FAILURE;
    }
    u32 payload[IOMB_PAYLOAD_SIZE / 4];
    // Options that are not selected leave their words at 0, so the controller is not sent leftover
    // stack content. The host tag in the first word links the answer to this request.
    osi_memset(payload, 0, sizeof(payload));
    payload[0] = pIoRequest->hostTag;
    for (const SasReinitOption_t& o : kSasReinitOptions) {
        if (pConfig->sasReinitializeFlag & o.flag) {
            payload[1] |= o.validBit;
            DFL_DBG(DFL_SAS_REINIT_LEVEL, "de8001_sas_reinitialize: set %s.\n", o.name);
        }
    }
    if (pConfig->sasReinitializeFlag & DFL_SAS_REINIT_MAX_PORTS) {
        payload[2] = pConfig->MaxPorts;
    }
    if (pConfig->sasReinitializeFlag & DFL_SAS_REINIT_OPEN_REJECT_CMD) {
        // Both retry counts share this word, command retries in the upper half and data retries in
        // the lower. Counts of 3 and 5 give 0x30005, which is why both are joined with an or.
        payload[3] |= static_cast<u32>(pConfig->OpenRejectCmdRetries) << 16;
    }
    if (pConfig->sasReinitializeFlag & DFL_SAS_REINIT_OPEN_REJECT_DATA) {
        payload[3] |= pConfig->OpenRejectDataRetries;
    }
    if (pConfig->sasReinitializeFlag & DFL_SAS_REINIT_SATA_HOL_TIMEOUT) {
        payload[4] = pConfig->SataHeadOfLineTimeout;
    }
    // The result bits are cleared before the command goes out. A bit left from an earlier call
    // would end the poll at once with an old result, and clearing after the send could erase a new
    // one. The option bits stay set, so a later call sends the same options.
    pConfig->sasReinitializeFlag &=
        static_cast<u8>(~(DFL_SAS_REINIT_ANSWERED | DFL_SAS_REINIT_SUCCEEDED));

    if (dfl_comm_mpi_issue_cmd(pDflRoot, payload, IOMB_CATEGORY_SAS_SATA, OPC_INB_SAS_RE_INITIALIZE,
                               IOMB_SIZE, 0) != DFL_SUCCESS) {
        // A command that was not sent gets no answer, so no handler will return this request and
        // it is released here.
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        DFL_DBG(DFL_SAS_REINIT_LEVEL,
                "de8001_sas_reinitialize: send SAS re initialze command failed.\n");
        return DFL_FAILURE;
    }
#if DFL_DUMP_BUILD
    DFL_DBG(4, "de8001_sas_reinitialize: send SAS re initialze command succ.\n");
#endif
    u32 polls = 0;
    bool answered = false;
    for (; polls < DFL_SAS_REINIT_POLLS; polls++) {
        // Polling the vectors runs the handler that sets the answered bit, so the wait does not
        // rely on an interrupt arriving. The test comes before the delay, so an answer already
        // queued costs no pause and is logged as 0 polls.
        dfl_interrupt_poll_all_vectors(pDflRoot);
        if (pConfig->sasReinitializeFlag & DFL_SAS_REINIT_ANSWERED) {
            answered = true;
            break;
        }
        osi_delay_us(DFL_SAS_REINIT_POLL_US);
    }
    DFL_DBG(DFL_SAS_REINIT_LEVEL, "de8001_sas_reinitialize: %u polls.\n", polls);
    if (!answered) {
        // The answer's handler gives the request back; without an answer it
        // is given back here, and a late answer finds no request for its tag.
        dfl_io_put_iorequest(pDflRoot, pIoRequest);
        DFL_DBG(DFL_SAS_REINIT_LEVEL, "de8001_sas_reinitialize: reset timeout failed.\n");
        return DFL_FAILURE;
    }
    // The controller answered but reported a failure. The handler has already given the request
    // back, so releasing it here would return it twice.
    if ((pConfig->sasReinitializeFlag & DFL_SAS_REINIT_SUCCEEDED) == 0) {
        DFL_DBG(DFL_SAS_REINIT_LEVEL, "de8001_sas_reinitialize: reset failed.\n");
        return DFL_FAILURE;
    }
#if DFL_DUMP_BUILD
    osi_delay_us(DFL_SAS_REINIT_POLL_US);
#endif
    DFL_DBG(DFL_SAS_REINIT_LEVEL, "de8001_sas_reinitialize: reset success.\n");
    return DFL_SUCCESS;
}

// ---- phy start ---------------------------------------------------------------------------------

u32 dfl_start_port(DflRoot_t* pDflRoot) {
    // Both settings allow about ten seconds of pauses in all. Without a tick length it is 10000
    // retries of 1000 us; with a tick of 10000 us it is 1000 retries of 10000 us. The zero test
    // also prevents a division by zero.
    u32 tick = pDflRoot->dflConfig.UsecsPerTick;
    s64 budget = tick == 0 ? 10000 : 10000000 / tick;
    u32 pause = tick == 0 ? 1000 : tick;
#if !DFL_DUMP_BUILD
    // Interrupts are unmasked before the first phy starts, so what the start causes can be
    // delivered. The dump build leaves this out and polls for completions after each started phy.
    dfl_hw_unmask_all_interrupts(pDflRoot);
#endif
    for (u32 phy = 0; phy < DFL_MAX_PHYS; phy++) {
        for (;;) {
            // A refused start is tried again after the vectors have been polled, so messages
            // already waiting are handled before the next attempt.
            if (dfl_sasata_port_start(pDflRoot, phy) == 0) {
#if DFL_DUMP_BUILD
                osi_delay_us(10000);
                osi_poll_completions_h(pDflRoot, nullptr);
#endif
                break;
            }
            dfl_interrupt_poll_all_vectors(pDflRoot);
            osi_delay_us(pause);
            // The budget is signed because it runs below zero. It is shared by all phys and not
            // refilled: once it is used up, each remaining phy gets a single attempt before the
            // loop moves on.
            if (budget-- < 0) {
                break;
            }
        }
    }
    // The result does not tell whether every phy started; one that used up its tries is passed
    // over and the next is still attempted.
    return DFL_SUCCESS;
}

DFL_END
