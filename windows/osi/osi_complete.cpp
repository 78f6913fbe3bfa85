// Completion to the port driver: the one place where a driver-layer result
// becomes an SRB status, SCSI status and sense data.
#include <scsi.h>
#include <storport.h>

#include "dfl_debug.h"
#include "dfl_osi.h"
#include "dfl_result.h"
#include "dfl_root.h"
#include "dfl_scsi.h"
#include "domain/dfl_devmap.h"
#include "domain/dfl_devmap_slot.h"
#include "osi_card.h"
#include "osi_complete_inline.h"
#include "osi_io.h"
#include "osi_srb.h"

// Turns the result of a finished request into the fields the port driver reads from the SRB, then
// hands the SRB back. osi_cb_io_completed takes the request off its target, lets osi_map_status
// translate whatever did not end plainly, adjusts good INQUIRY data in the normal build and
// notifies the port driver last. osi_map_status passes IOSuccess with a SCSI status or sense on to
// osi_map_scsi_status. Nothing may touch the SRB or the request after the notification.
DFL_BEGIN

#define OSI_INQUIRY_MIN_LENGTH 32

#if !DFL_DUMP_BUILD
u32 recv_count = 0;
u32 send_count = 0;
// Goes up in osi_cb_io_completed and in osi_complete_good_srb; a request takes one path or the
// other, so it is counted once.
u32 process_count = 0;

// Edits the INQUIRY data in place in the SRB's buffer, so it has to run before the SRB is
// completed.
void RegisterIfSpecialDev(Card_t* pCard, PSCSI_REQUEST_BLOCK pSrb) {
    (void)pCard;
    u8* pData = static_cast<u8*>(pSrb->DataBuffer);
    // Vendor and product texts end at byte 31, so a buffer under 32 bytes is left alone before
    // anything reads that far.
    if (pData == nullptr || pSrb->DataTransferLength < OSI_INQUIRY_MIN_LENGTH) {
        return;
    }
    DFL_DBG(3,
            "RegisterIfSpecialDev: <%d, %d, %d> vendor [%.8s] product [%.16s] "
            "%02x %02x %02x %02x %02x %02x %02x %02x\n",
            pSrb->PathId, pSrb->TargetId, pSrb->Lun, reinterpret_cast<const char*>(pData + 8),
            reinterpret_cast<const char*>(pData + 16), pData[0], pData[1], pData[2], pData[3],
            pData[4], pData[5], pData[6], pData[7]);
    pData[7] |= 0x02; // command queuing
    // The vendor field is compared whole, with its padding blanks, but the product only by its
    // first four characters, so a product text of "RAID 5" matches too.
    if (osi_memcmp(pData + 8, "DGC     ", 8) == 0 && osi_memcmp(pData + 16, "RAID", 4) == 0) {
        pData[3] |= 0x10; // hierarchical support
    }
    // Looks at bytes 8 to 31 only, vendor and product, so the queuing bit just set in byte 7
    // cannot hide a blank answer.
    bool blank = true;
    for (u32 i = 8; i < 32; i++) {
        blank = blank && pData[i] == 0;
    }
    if (blank) {
        DFL_DBG(4, "RegisterIfSpecialDev:Failing the device with all zeros inquiry\n");
        // 0x7F is peripheral qualifier 3 with device type 0x1F, which tells the system that no
        // device is present at this LUN. The SRB itself still completes with success.
        pData[0] = 0x7F;
    }
}
#endif

namespace {

// The sense bytes handed to the port driver, at level 4, as one line.
void osi_print_sense(const u8* pData, u32 length) {
    // Leaves early so that the text is not built on the completion path when the line would not be
    // printed.
    if (gDebgLevel < 4) {
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    // Three characters for a byte, for the 255 bytes a UCHAR sense length can reach, plus the
    // terminator: 766. The last byte is written at offsets 762 to 764 and the terminator goes to
    // 765.
    char text[3 * 255 + 1];
    u32 at = 0;
    for (u32 i = 0; i < length && at + 3 < sizeof(text); i++) {
        text[at++] = kHex[pData[i] >> 4];
        text[at++] = kHex[pData[i] & 0xF];
        text[at++] = ' ';
    }
    text[at] = '\0';
    DFL_DBG(4, "osi_cb_io_completed: SENSE DATA: 0x%s\n", text);
}

// Used when the device answered: detail then carries the SCSI status in its low byte, and pSense
// may be null.
void osi_map_scsi_status(PSCSI_REQUEST_BLOCK pSrb, u32 detail, const DflSenseData_t* pSense) {
    u8 scsiStatus = static_cast<u8>(detail);
    // An SRB already marked as ended by a bus reset keeps that status, and its ScsiStatus stays
    // untouched.
    if (pSrb->SrbStatus == SRB_STATUS_BUS_RESET) {
        return;
    }
    pSrb->ScsiStatus = scsiStatus;
    switch (scsiStatus) {
        case SCSISTAT_CHECK_CONDITION:
            pSrb->SrbStatus = SRB_STATUS_ERROR;
            if (pSense != nullptr && pSense->pData != nullptr) {
                // Copies the shorter of the two lengths, so neither buffer is overrun: 32 sense
                // bytes for an 18-byte buffer give 18. The length field is rewritten to that
                // number, which tells the port driver how much sense is valid.
                u32 length = pSrb->SenseInfoBufferLength < pSense->length
                                 ? pSrb->SenseInfoBufferLength
                                 : pSense->length;
                pSrb->SenseInfoBufferLength = static_cast<UCHAR>(length);
                if (pSrb->SenseInfoBuffer != nullptr && length != 0) {
                    osi_memcpy(pSrb->SenseInfoBuffer, pSense->pData, length);
                    // The flag is added to the error code, 0x04 | 0x80 = 0x84, and only once bytes
                    // were really copied. Code comparing SrbStatus with a plain status must allow
                    // for it.
                    pSrb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
                    osi_print_sense(pSense->pData, length);
                }
            }
            break;
        case SCSISTAT_BUSY:
        case SCSISTAT_QUEUE_FULL:
            pSrb->SrbStatus = SRB_STATUS_BUSY;
            break;
        case SCSISTAT_GOOD:
        case SCSISTAT_CONDITION_MET:
        case SCSISTAT_INTERMEDIATE:
        case SCSISTAT_INTERMEDIATE_COND_MET:
            pSrb->SrbStatus = SRB_STATUS_SUCCESS;
            break;
        default:
            // Other statuses, such as a reservation conflict, are reported as an error while
            // ScsiStatus keeps the exact value.
            pSrb->SrbStatus = SRB_STATUS_ERROR;
            break;
    }
}

// What detail means depends on status: a SCSI status for IOSuccess, the count of bytes not
// transferred for IOUnderRun, an IO_DETAIL code for IOFailed.
void osi_map_status(PSCSI_REQUEST_BLOCK pSrb, u32 status, u32 detail,
                    const DflSenseData_t* pSense) {
    switch (status) {
        case IOSuccess:
            DFL_DBG(4, "osi_cb_io_completed: status=IOSuccess, but some conditions detected.\n");
            osi_map_scsi_status(pSrb, detail, pSense);
            return;
        case IOOverRun:
            DFL_DBG(3, "osi_cb_io_completed: IOOverRun!\n");
            pSrb->SrbStatus = SRB_STATUS_SUCCESS;
            return;
        case IOUnderRun:
            pSrb->SrbStatus = SRB_STATUS_DATA_OVERRUN;
            // A residue with its top bit set, or above the requested length, would make the
            // subtraction below wrap to a huge length, so zero bytes are reported instead.
            if ((detail & 0x80000000u) || detail > pSrb->DataTransferLength) {
                DFL_DBG(4,
                        "osi_cb_io_completed:  WARNING !!! Data Overrun negative length "
                        "pSrb->DataTransferLength=%08x Residue=%08x. Reporting 0 bytes xferred\n",
                        static_cast<u32>(pSrb->DataTransferLength), detail);
                pSrb->DataTransferLength = 0;
            } else {
                // DataTransferLength becomes the number of bytes moved: 4096 requested with a
                // residue of 96 leaves 4000.
                pSrb->DataTransferLength -= detail;
            }
            return;
        case IOFailed:
            DFL_DBG(4, "osi_cb_io_completed: status=IOFailed, statusDetail=0x%02x\n", detail);
            // The detail is not a SCSI status here, so ScsiStatus is cleared rather than left with
            // an old value.
            pSrb->ScsiStatus = 0;
            switch (detail) {
                case IO_DETAIL_BUSY:
                    pSrb->SrbStatus = SRB_STATUS_BUSY;
                    break;
                case IO_DETAIL_PARITY_ERROR:
                    pSrb->SrbStatus = SRB_STATUS_PARITY_ERROR;
                    break;
                case IO_DETAIL_SELECTION_TIMEOUT:
                case IO_DETAIL_GIVEN_UP:
                    pSrb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
                    break;
                default:
                    // Any detail not listed above is reported as a bus reset.
                    pSrb->SrbStatus = SRB_STATUS_BUS_RESET;
                    break;
            }
            return;
        case IOEdcError:
            DFL_DBG(4, "osi_cb_io_completed: status=IOEdcError\n");
            pSrb->ScsiStatus = 0;
            pSrb->SrbStatus = SRB_STATUS_ERROR;
            return;
        case IOBusReset:
            DFL_DBG(4, "osi_cb_io_completed: status=IOBusReset\n");
            pSrb->ScsiStatus = 0;
            pSrb->SrbStatus = SRB_STATUS_BUS_RESET;
            return;
        case IONoDevice:
            pSrb->ScsiStatus = 0;
            pSrb->SrbStatus = SRB_STATUS_NO_DEVICE;
            return;
        case IOTimeout:
            pSrb->ScsiStatus = 0;
            pSrb->SrbStatus = SRB_STATUS_COMMAND_TIMEOUT;
            return;
        default:
            DFL_DBG(4, "osi_cb_io_completed: status is unknown\n");
            pSrb->ScsiStatus = 0;
            pSrb->SrbStatus = SRB_STATUS_ERROR;
            return;
    }
}

} // namespace

// The dump build's twin, osi_cb_io_completed_h, adjusts no INQUIRY data and
// counts nothing.
void DFL_TWIN(osi_cb_io_completed)(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status,
                                   u32 detail, const DflSenseData_t* pSense) {
#if !DFL_DUMP_BUILD
    process_count++;
#endif
    PSCSI_REQUEST_BLOCK pSrb = static_cast<PSCSI_REQUEST_BLOCK>(pIoRequest->pSrb);
    // Without an SRB there is nothing to complete, so the request ends here without a
    // notification.
    if (pSrb == nullptr) {
        DFL_DBG(2, "osi_cb_io_completed: NULL srb!\n");
        return;
    }
    SrbExt_t* pSrbExt = static_cast<SrbExt_t*>(pSrb->SrbExtension);
    if (pSrbExt == nullptr) {
        DFL_DBG(2, "osi_cb_io_completed: NULL srb extion!\n");
        return;
    }
    // Has to come before the notification, since the links lie in memory the port driver may reuse
    // afterwards.
    osi_unlink_from_target(pIoRequest, pSrbExt);
    // Good requests reach this point as well, because the inline path sends every INQUIRY here.
    if (osi_completes_plainly(status, detail, pSense)) {
        pSrb->SrbStatus = SRB_STATUS_SUCCESS;
    } else {
#if DFL_DUMP_BUILD
        DFL_DBG(4, "osi_cb_io_completed: Failed status=0x%x, detail status=0x%x\n", status, detail);
#else
        DFL_DBG(3, "osi_cb_io_completed: Failed status=0x%x, detail status=0x%x\n", status, detail);
#endif
        osi_map_status(pSrb, status, detail, pSense);
    }
#if !DFL_DUMP_BUILD
    // Only standard INQUIRY data is adjusted: a VPD page has other fields
    // at those offsets (page 0x83 keeps a designator length in byte 7).
    if (status == IOSuccess && pSrb->SrbStatus == SRB_STATUS_SUCCESS &&
        pSrb->Cdb[0] == SCSIOP_INQUIRY && (pSrb->Cdb[1] & 0x01) == 0) {
        // The test on SrbStatus comes after the mapping, so an INQUIRY that ended with a check
        // condition is not adjusted.
        RegisterIfSpecialDev(pDflRoot->pCard, pSrb);
    }
#endif
    // The request lives in the SRB's extension, which belongs to the port
    // driver again once the SRB is completed: dfl_io_done has marked it
    // finished before calling here.
    StorPortNotification(RequestComplete, pDflRoot->pCard, pSrb);
}

DFL_END
