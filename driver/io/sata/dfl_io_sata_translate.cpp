// The front of the SCSI-to-ATA translation: the dispatcher, the sense
// builder, and the answers and sends every handler uses.
#include "io/sata/dfl_io_sata_translate.h"

#include "controller/dfl_hw.h"
#include "dfl_bytes.h"
#include "dfl_debug.h"
#include "dfl_device.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "dfl_target.h"
#include "io/dfl_io.h"
#include "io/dfl_io_done_inline.h"
#include "io/dfl_io_tag.h"
#include "io/dfl_io_request.h"
#include "io/sata/dfl_ata.h"
#include "io/sata/dfl_io_sata.h"
#include "dfl_scsi.h"

// Routes a SCSI command for a SATA device to its handler by opcode and gives the handlers shared
// ways to finish it. A handler can answer on the spot through dfl_io_sata_local or
// dfl_io_sata_local_sense, or have dfl_io_sata_send take a host tag and start an ATA command. For
// a started command, the callback stored in the request can later pass the device's FIS to
// dfl_io_sata_done_by_fis, which turns it into a good status or sense data. IO_SUCCESS from these
// paths means the request was answered or started, not that the command succeeded.
DFL_BEGIN

namespace {

constexpr u32 kLunBytes = 8;
// Fixed-format sense: the additional sense length this layer reports, and
// the sense-key specific byte of ILLEGAL REQUEST (SKSV, C/D and BPV set).
constexpr u8 kSenseAdditional = 11;
constexpr u8 kSenseKeySpecificCdb = 0xC8;

#if DFL_DUMP_BUILD
constexpr u32 kDumpSettleUs = 10000;
constexpr u32 kDumpStopSettleUs = 1000000;
#endif

// Accepts null, so callers can pass a pointer they have not tested; the null test must stay first.
bool usable(const Device_t* pDevice) {
    return pDevice != nullptr && pDevice->valid && pDevice->registered &&
           pDevice->deviceState == DFL_DEVICE_STATE_OPERATIONAL;
}

// The eight bytes tested as one word.
bool lun_zero(const ScsiRequest_t* pCmnd) {
    // The copy below fills exactly one u64, so a LUN field of another size has to stop the build.
    // Byte order does not matter for a test against zero.
    static_assert(sizeof(pCmnd->lun) == kLunBytes && kLunBytes == sizeof(u64), "a LUN is one word");
    u64 lun = 0;
    osi_memcpy(&lun, pCmnd->lun, sizeof(lun));
    return lun == 0;
}

typedef u32 (*DflSataHandler_t)(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);

struct DflSataDispatch_t {
    u8 opcode;
    DflSataHandler_t handler;
};

constexpr DflSataDispatch_t kHandlers[] = {
    {SCSI_OP_TEST_UNIT_READY, dfl_io_sata_testUnitReady},
    {SCSI_OP_INQUIRY, dfl_io_sata_inquiry},
    {SCSI_OP_MODE_SELECT_6, dfl_io_sata_modeselect6},
    {SCSI_OP_MODE_SENSE_6, dfl_io_sata_modesense6},
    {SCSI_OP_START_STOP_UNIT, dfl_io_sata_start_stop_unit},
    {SCSI_OP_READ_CAPACITY_10, dfl_io_sata_ReadCapacity10},
    {SCSI_OP_READ_10, dfl_io_sata_read10},
    {SCSI_OP_WRITE_10, dfl_io_sata_write10},
    {SCSI_OP_VERIFY_10, dfl_io_sata_verify10},
    {SCSI_OP_SYNCHRONIZE_CACHE_10, dfl_io_sata_synchronize_cache_10},
    {SCSI_OP_READ_16, dfl_io_sata_read16},
    {SCSI_OP_WRITE_16, dfl_io_sata_write16},
    {SCSI_OP_SYNCHRONIZE_CACHE_16, dfl_io_sata_synchronize_cache_16},
    {SCSI_OP_SERVICE_ACTION_IN_16, dfl_io_sata_ReadCapacity16},
    {SCSI_OP_REPORT_LUNS, dfl_io_sata_reportlun},
};

// The table above indexed by opcode, built by the compiler: a command
// finds its handler without a walk.
struct DflSataHandlerIndex_t {
    DflSataHandler_t byOpcode[256];
};

constexpr DflSataHandlerIndex_t index_handlers() {
    // The empty braces set all 256 entries to null, which is how an opcode missing from kHandlers
    // is recognised later. If an opcode were listed twice, the later row would win.
    DflSataHandlerIndex_t index{};
    for (const DflSataDispatch_t& d : kHandlers) {
        index.byOpcode[d.opcode] = d.handler;
    }
    return index;
}

constexpr DflSataHandlerIndex_t kHandlerOf = index_handlers();

DflSataHandler_t handler_of(u8 opcode) {
    // A u8 cannot exceed 255 and the table has 256 entries, so no range check is needed. The
    // result is null for an opcode without a handler.
    return kHandlerOf.byOpcode[opcode];
}

#if DFL_DUMP_BUILD
// No interrupt: the answer is fetched by polling once the device had time.
// A dispatch made while the drain runs (the next request, from a
// completion) leaves the polling to that drain.
void dump_settle(DflRoot_t* pDflRoot, u8 opcode) {
    // The opcode covers starts as well as stops, so both wait 1000000 + 10000 = 1010000
    // microseconds before the poll; other commands wait 10000.
    if (opcode == SCSI_OP_START_STOP_UNIT) {
        osi_delay_us(kDumpStopSettleUs);
    }
    osi_delay_us(kDumpSettleUs);
    if (!dfl_interrupt_draining()) {
        osi_poll_completions_h(pDflRoot, nullptr);
    }
}
#endif

} // namespace

// The early returns hand back an error code without completing the request. Once a handler is
// chosen or the opcode is rejected with sense data, the result comes from that path instead, for
// example IO_BUSY when no host tag is free.
u32 dfl_io_sata_cdb_analyze(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    const ScsiRequest_t* pCmnd = pIoRequest->pScsiRequest;
    if (pCmnd == nullptr) {
        DFL_DBG(2, "dfl_io_sata_cdb_analyze: invalid request.\n");
        return IO_ERROR;
    }
    // Copied to a local because the handler may complete the request, and the dump build still
    // needs the opcode afterwards.
    u8 opcode = pCmnd->cdb[0];
    // INQUIRY alone is let through with a nonzero LUN; its handler has to deal with that case.
    if (!lun_zero(pCmnd) && opcode != SCSI_OP_INQUIRY) {
        DFL_DBG(3, "dfl_io_sata_cdb_analyze: lun != 0.\n");
        return IO_ERROR;
    }
    // A device seen through several ports starts on its ring's head while
    // its target names its own path: both must be usable.
    const Target_t* pTarget = pIoRequest->pTarget;
    if (!usable(pIoRequest->pDevice) || pTarget == nullptr || !usable(pTarget->pDevice)) {
        DFL_DBG(3, "dfl_io_sata_cdb_analyze: return IO_NODEVICE.\n");
        return IO_NODEVICE;
    }
    // Only CDB byte 0 selects the handler, so service actions sharing an opcode all reach the same
    // one.
    DflSataHandler_t handler = handler_of(opcode);
    u32 result;
    if (handler != nullptr) {
        result = handler(pDflRoot, pIoRequest);
    } else {
        DFL_DBG(3,
                "dfl_io_sata_cdb_analyze: other unprocessed cdb command. pScsiCmnd->cdb[0] = "
                "0x%02x.\n",
                opcode);
        // Answered the same way whether it came at once or waited its turn.
        result = dfl_io_sata_local_sense(pDflRoot, pIoRequest, SCSI_SENSE_INVALID_COMMAND_OPCODE);
    }
#if DFL_DUMP_BUILD
    dump_settle(pDflRoot, opcode);
#endif
    return result;
}

// pBuffer must hold SCSI_SENSE_FIXED_LENGTH bytes. It is cleared first, so fields not set here
// read as zero.
void dfl_io_sata_set_sense(u8* pBuffer, u8 key, u32 information, u16 ascAscq) {
    osi_memset(pBuffer, 0, SCSI_SENSE_FIXED_LENGTH);
    pBuffer[SCSI_SENSE_RESPONSE_CODE_OFFSET] = SCSI_SENSE_CURRENT_FIXED;
    pBuffer[SCSI_SENSE_KEY_OFFSET] = key;
    dfl_put_be32(pBuffer + SCSI_SENSE_INFORMATION_OFFSET, information);
    pBuffer[SCSI_SENSE_ADDITIONAL_OFFSET] = kSenseAdditional;
    // The high byte is the ASC and the low byte the ASCQ: 0x2400 is stored as 0x24 and 0x00.
    pBuffer[SCSI_SENSE_ASC_OFFSET] = static_cast<u8>(ascAscq >> 8);
    pBuffer[SCSI_SENSE_ASCQ_OFFSET] = static_cast<u8>(ascAscq);
    if (key == SCSI_KEY_ILLEGAL_REQUEST) {
        pBuffer[SCSI_SENSE_KEY_SPECIFIC_OFFSET] = kSenseKeySpecificCdb;
    }
}

// ---- answers -----------------------------------------------------------------------------------

u32 dfl_io_sata_local(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status, u32 detail) {
    // Done before dfl_io_done, so the request is not touched again after its completion.
    dfl_io_invalidate_hosttag(pDflRoot, pIoRequest);
    dfl_io_done(pDflRoot, pIoRequest, status, detail, nullptr);
    return IO_SUCCESS;
}

namespace {

// Leaves the host tag alone, so it also serves requests the device has completed. The status is
// IOSuccess because the failure is carried by CHECK CONDITION and the sense data. Both the sense
// bytes and their descriptor live on this stack and are valid only until dfl_io_done returns.
void dfl_io_sata_done_sense(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, ScsiSenseCode_t code) {
    u8 sense[SCSI_SENSE_FIXED_LENGTH];
    dfl_io_sata_set_sense(sense, code.key, 0, dfl_scsi_asc_ascq(code));
    DflSenseData_t data = {sense, SCSI_SENSE_FIXED_LENGTH};
    dfl_io_done(pDflRoot, pIoRequest, IOSuccess, SCSI_STAT_CHECK_CONDITION, &data);
}

} // namespace

u32 dfl_io_sata_local_sense(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, ScsiSenseCode_t code) {
    dfl_io_invalidate_hosttag(pDflRoot, pIoRequest);
    dfl_io_sata_done_sense(pDflRoot, pIoRequest, code);
    return IO_SUCCESS;
}

u32 dfl_io_sata_invalid_field(DflRoot_t* pDflRoot, IORequest_t* pIoRequest) {
    return dfl_io_sata_local_sense(pDflRoot, pIoRequest, SCSI_SENSE_INVALID_FIELD_IN_CDB);
}

// ---- sending -----------------------------------------------------------------------------------

u32 dfl_io_sata_send(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 requestType,
                     DflSataCompletionCB_t callback, const char* pBusyLine) {
    // Stored before a tag is sought, so both fields are changed even when the result is IO_BUSY.
    pIoRequest->requestType = requestType;
    pIoRequest->completionCB = callback;
    HostTagNode_t* pNode = dfl_io_get_hosttag(pDflRoot);
    if (pNode == nullptr) {
        DFL_DBG(1, "%s", pBusyLine);
        return IO_BUSY;
    }
    // The node and the request are tied to each other before the start, so the link exists by the
    // time the device can answer.
    pNode->pIoRequest = pIoRequest;
    pIoRequest->hostTag = pNode->hostTag;
    u32 result = dfl_io_sata_start(pDflRoot, pIoRequest);
    if (result != IO_SUCCESS) {
        // A failed start returns the tag here and does not complete the request; the caller gets
        // the error code. The tag must be put back before the field is zeroed, since the field is
        // what names it.
        dfl_io_put_hosttag(pDflRoot, pIoRequest->hostTag);
        pIoRequest->hostTag = 0;
    }
    return result;
}

void dfl_io_sata_done_by_fis(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, const u8* pFis,
                             u32 param, DflSataErrorKind kind) {
    // Success is a null FIS together with a zero param. A FIS that is present counts as a failure
    // even if its error byte is 0.
    if (pFis == nullptr && param == 0) {
        dfl_io_done_inline(pDflRoot, pIoRequest, IOSuccess, SCSI_STAT_GOOD, nullptr);
        return;
    }
    // Without a FIS there are no error bits, so a nonzero param alone ends as a write error for a
    // flush and as an aborted command for the other kinds.
    u8 error = pFis != nullptr ? pFis[SATA_D2H_ERROR] : 0;
    ScsiSenseCode_t code = SCSI_SENSE_ABORTED_NO_ADDITIONAL_INFO;
    // A failed flush is a write error unless the device set ABRT; with ABRT set it falls through
    // to the tests below and stays an aborted command if no other known bit is set. The order
    // decides when several bits are set: UNC wins over IDNF, and IDNF over NM.
    if (kind == DFL_SATA_ERROR_FLUSH && (error & ATA_ERROR_ABRT) == 0) {
        code = SCSI_SENSE_WRITE_ERROR;
    } else if (error & ATA_ERROR_UNC) {
        code = kind == DFL_SATA_ERROR_DATA ? SCSI_SENSE_UNRECOVERED_READ_AUTO_REALLOCATE_FAILED
                                           : SCSI_SENSE_UNRECOVERED_READ_ERROR;
    } else if (error & ATA_ERROR_IDNF) {
        code = SCSI_SENSE_LBA_OUT_OF_RANGE;
    } else if (error & ATA_ERROR_NM) {
        code = SCSI_SENSE_MEDIUM_NOT_PRESENT;
    }
    DFL_DBG(3, "dfl_io_sata_done_by_fis: command 0x%02x, error 0x%02x, sense %x/%02x/%02x\n",
            pIoRequest->sataRequestBody.fis[SATA_FIS_COMMAND], error, code.key, code.asc,
            code.ascq);
    dfl_io_sata_done_sense(pDflRoot, pIoRequest, code);
}

// ---- the caller's data -------------------------------------------------------------------------

u8* dfl_io_sata_data(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32* pLength) {
    const ScsiRequest_t* pCmnd = pIoRequest->pScsiRequest;
    *pLength = 0;
    // The length stays 0 whenever null is returned, so callers can bound a copy by the length
    // alone.
    if (pCmnd == nullptr || pCmnd->dataLength == 0) {
        return nullptr;
    }
    u8* pData = static_cast<u8*>(osi_cb_data_buffer(pDflRoot, pIoRequest));
    if (pData != nullptr) {
        *pLength = pCmnd->dataLength;
    }
    return pData;
}

u32 dfl_io_sata_copy_answer(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, const u8* pAnswer,
                            u32 answerLength, u32 allocation) {
    u32 room = 0;
    u8* pData = dfl_io_sata_data(pDflRoot, pIoRequest, &room);
    // The copy is the smallest of answer, allocation and buffer. With no buffer, room is 0 and so
    // is the returned count.
    u32 n = answerLength < allocation ? answerLength : allocation;
    if (n > room) {
        n = room;
    }
    if (pData != nullptr && n != 0) {
        osi_memcpy(pData, pAnswer, n);
    }
    return n;
}

u32 dfl_io_sata_answer_data(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, const u8* pAnswer,
                            u32 answerLength, u32 allocation) {
    u32 copied = dfl_io_sata_copy_answer(pDflRoot, pIoRequest, pAnswer, answerLength, allocation);
    // The residual is what the transfer lacks: never more than the buffer
    // the caller gave, so the bytes copied are reported as moved.
    u32 room = pIoRequest->pScsiRequest->dataLength;
    // For a 36-byte answer, an allocation of 96 and a 64-byte buffer, 36 bytes are copied, wanted
    // is 64 and the underrun is 28. With an allocation of 36 or less, nothing is lacking and the
    // status is good. If the buffer could not be obtained, the whole wanted length is the
    // residual.
    u32 wanted = allocation < room ? allocation : room;
    if (wanted > copied) {
        return dfl_io_sata_local(pDflRoot, pIoRequest, IOUnderRun, wanted - copied);
    }
    return dfl_io_sata_local(pDflRoot, pIoRequest, IOSuccess, SCSI_STAT_GOOD);
}

DFL_END
