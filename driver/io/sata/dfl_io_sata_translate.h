// The SCSI-to-ATA translation: the dispatcher, the sense data every handler
// reports, the ways a handler answers locally or sends an ATA command, and
// the handlers of each supported operation code.
#pragma once

#include "dfl_build.h"
#include "dfl_iorequest.h"
#include "dfl_osi.h"
#include "io/sata/dfl_ata.h"
#include "dfl_scsi.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct SataDeviceData_t;

// Dispatch by operation code after the logical-unit and device checks: 0
// sent or answered locally, else a start result.
u32 dfl_io_sata_cdb_analyze(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);

// Fills 18 bytes of fixed-format sense (asc_ascq = ASC << 8 | ASCQ).
void dfl_io_sata_set_sense(u8* pBuffer, u8 key, u32 information, u16 ascAscq);

// ---- how a handler answers ---------------------------------------------------------------------

// Finishes a request answered without the device: its host tag
// invalidated, then dfl_io_done. IO_SUCCESS.
u32 dfl_io_sata_local(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status, u32 detail);
// The same with CHECK CONDITION and this sense.
u32 dfl_io_sata_local_sense(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, ScsiSenseCode_t code);
// CHECK CONDITION for INVALID FIELD IN CDB.
u32 dfl_io_sata_invalid_field(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
// The control byte's NACA (bit 2) and LINK (bit 0).
#define DFL_SATA_CONTROL_NACA_LINK 0x05

// Whether the control byte asks for NACA or LINK, which no handler serves.
static inline bool dfl_io_sata_control_refused(u8 control) {
    return (control & DFL_SATA_CONTROL_NACA_LINK) != 0;
}

// Byte 3 of the control mode page as MODE SENSE reports it and MODE SELECT
// must leave it: an error aborts the task set, and a device with NCQ may
// reorder its commands.
static inline u8 dfl_io_sata_control_byte3(bool ncq) {
    return static_cast<u8>(ncq ? SCSI_CONTROL_QERR_ABORT | SCSI_CONTROL_QAM_UNRESTRICTED
                               : SCSI_CONTROL_QERR_ABORT);
}

// A fresh host-to-device register FIS carrying `command`, every other byte 0.
static inline void dfl_io_sata_fis(IORequest_t* pIoRequest, u8 command) {
    u8* pFis = pIoRequest->sataRequestBody.fis;
    osi_memset(pFis, 0, SATA_FIS_LENGTH);
    pFis[SATA_FIS_TYPE] = SATA_FIS_TYPE_REG_H2D;
    pFis[SATA_FIS_FLAGS] = SATA_FIS_COMMAND_BIT;
    pFis[SATA_FIS_COMMAND] = command;
}
// Sends the request's FIS as `requestType` with `callback`: a host tag taken
// and bound, the transport's result (the tag back when it failed); IO_BUSY
// without a tag, after the caller's line `pBusyLine` ("<handler>: Get free
// host tag failed, return busy.").
u32 dfl_io_sata_send(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 requestType,
                     DflSataCompletionCB_t callback, const char* pBusyLine);

// What a command that the device refused is reported as.
enum DflSataErrorKind {
    DFL_SATA_ERROR_DATA,  // READ and WRITE: an uncorrectable sector is 03/11/04
    DFL_SATA_ERROR_FLUSH, // a cache flush: a write error, 03/0C/00
    DFL_SATA_ERROR_OTHER, // an uncorrectable sector is 03/11/00
};
// Finishes a sent request from its completion: GOOD when no FIS came back,
// else CHECK CONDITION with the sense its error register maps to (ABRT
// 0B/00/00, IDNF 05/21/00, no media 02/3A/00).
void dfl_io_sata_done_by_fis(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, const u8* pFis,
                             u32 param, DflSataErrorKind kind);

// The caller's data buffer of an OS request (its system address) and its
// length, NULL when the request has none.
u8* dfl_io_sata_data(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32* pLength);
// Copies a local answer to the caller's buffer: at most the allocation
// length and the request's data length. The bytes copied.
u32 dfl_io_sata_copy_answer(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, const u8* pAnswer,
                            u32 answerLength, u32 allocation);
// The answer copied, then GOOD, or an underrun of the allocation's excess.
u32 dfl_io_sata_answer_data(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, const u8* pAnswer,
                            u32 answerLength, u32 allocation);

// ---- the handlers ------------------------------------------------------------------------------

u32 dfl_io_sata_testUnitReady(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
u32 dfl_io_sata_read10(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
u32 dfl_io_sata_write10(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
u32 dfl_io_sata_read16(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
u32 dfl_io_sata_write16(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
u32 dfl_io_sata_verify10(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
u32 dfl_io_sata_modeselect6(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);

u32 dfl_io_sata_inquiry(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
// The INQUIRY answer of a device whose IDENTIFY data is stored, and its
// builders, each into a zeroed destination; they return the answer's length.
void dfl_io_sata_inquiry_intcb(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
u32 dfl_io_sata_inquiry_standard(u8* pDest, const u8* pIdentify, const ScsiRequest_t* pCmnd);
u32 dfl_sata_inquiry_page0(u8* pDest);
u32 dfl_io_sata_inquiry_page80(u8* pDest, const u8* pIdentify);
u32 dfl_sata_inquiry_page83(u8* pDest, const u8* pIdentify, const SataDeviceData_t* pSat);
u32 dfl_sata_inquiry_page89(u8* pDest, const u8* pIdentify);
u32 dfl_io_sata_ReadCapacity10(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
u32 dfl_io_sata_ReadCapacity16(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
u32 dfl_io_sata_modesense6(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
u32 dfl_io_sata_reportlun(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);

u32 dfl_io_sata_start_stop_unit(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
u32 dfl_io_sata_synchronize_cache_10(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
u32 dfl_io_sata_synchronize_cache_16(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);

DFL_END
