// The management gateway: checks the SRB_IO_CONTROL header of an
// IO_CONTROL request and hands the payload behind it to the management
// dispatcher. Every refusal completes the SRB at once; a request whose
// function sent a controller command stays pending for the answer.
#include "osi_ioctl.h"

#include <cstddef>

#include "dfl_debug.h"
#include "dfl_osi.h"
#include "management/dfl_ioctl.h"
#include "osi_card.h"
#include "osi_srb.h"

DFL_BEGIN

#if !DFL_DUMP_BUILD
namespace {

// Where the fields the gateway may touch on a short request end.
constexpr u32 kLengthEnd = offsetof(SRB_IO_CONTROL, Length) + sizeof(ULONG);
constexpr u32 kReturnCodeEnd = offsetof(SRB_IO_CONTROL, ReturnCode) + sizeof(ULONG);
constexpr u32 kStatusEnd = sizeof(SRB_IO_CONTROL) + offsetof(IoctlPayload_t, status) + sizeof(u16);

u32 buffer_length(PSCSI_REQUEST_BLOCK pSrb) {
    return pSrb->DataBuffer != nullptr ? pSrb->DataTransferLength : 0;
}

// A request too short for the header and the payload's header: only the
// fields its buffer reaches are read or written.
void refuse_short(PSCSI_REQUEST_BLOCK pSrb) {
    u32 length = buffer_length(pSrb);
    PSRB_IO_CONTROL pHeader = static_cast<PSRB_IO_CONTROL>(pSrb->DataBuffer);
    DFL_DBG(1, "do_ioctl: length error! srb->DataTransferLength = %d, srbIoCtrl->Length = %d\n",
            static_cast<u32>(pSrb->DataTransferLength),
            length >= kLengthEnd ? static_cast<u32>(pHeader->Length) : 0u);
    pSrb->SrbStatus = SRB_STATUS_ERROR;
    if (length >= kReturnCodeEnd) {
        pHeader->ReturnCode = DFL_IOCTL_STATUS_REJECTED;
    }
    if (length >= kStatusEnd) {
        dfl_config_ioctl_payload(pSrb)->status = DFL_IOCTL_STATUS_REJECTED;
    }
}

// A header that is not this protocol's: the SRB status says why, the
// return code and the payload's status how.
void refuse_header(PSCSI_REQUEST_BLOCK pSrb, UCHAR srbStatus, u32 returnCode) {
    pSrb->SrbStatus = srbStatus;
    static_cast<PSRB_IO_CONTROL>(pSrb->DataBuffer)->ReturnCode = returnCode;
    dfl_config_ioctl_payload(pSrb)->status = DFL_IOCTL_STATUS_UNSUPPORTED;
}

} // namespace

u32 do_ioctl(DflRoot_t* pDflRoot, Card_t* pCard, PSCSI_REQUEST_BLOCK pSrb) {
    if (buffer_length(pSrb) < DFL_IOCTL_MIN_TRANSFER_LENGTH) {
        refuse_short(pSrb);
        StorPortNotification(RequestComplete, pCard, pSrb);
        return 1;
    }
    PSRB_IO_CONTROL pHeader = static_cast<PSRB_IO_CONTROL>(pSrb->DataBuffer);
    if (osi_memcmp(pHeader->Signature, ZOR_IOCTL_SIGNATURE, ZOR_IOCTL_SIGNATURE_LENGTH) != 0) {
        // The signature has no terminator: at most its eight characters.
        DFL_DBG(1,
                "do_ioctl: IOCTL_SIGNATURE unmatched!srbIoCtrl->Signature = %.8s, "
                "ZOR_IOCTL_SIGNATURE = %s\n",
                reinterpret_cast<const char*>(pHeader->Signature), ZOR_IOCTL_SIGNATURE);
        refuse_header(pSrb, SRB_STATUS_INVALID_REQUEST, DFL_IOCTL_STATUS_UNSUPPORTED);
        StorPortNotification(RequestComplete, pCard, pSrb);
        return 1;
    }
    if (pHeader->ControlCode != ZOR_IOCTL_SCSI) {
        DFL_DBG(1, "do_ioctl: srbIoCtrl->ControlCode != ZOR_IOCTL_SCSI!\n");
        // The return code says "bad signature"; the payload, "unsupported".
        refuse_header(pSrb, SRB_STATUS_ERROR, DFL_IOCTL_STATUS_BAD_SIGNATURE);
        StorPortNotification(RequestComplete, pCard, pSrb);
        return 1;
    }
    pSrb->SrbStatus = SRB_STATUS_PENDING;
    pHeader->ReturnCode =
        dfl_config_ioctl_mj_dispatch(pDflRoot, dfl_config_ioctl_payload(pSrb), pSrb);
    DFL_DBG(1, "do_ioctl: srbIoCtrl->ReturnCode = %x\n", static_cast<u32>(pHeader->ReturnCode));
    // Any other status: a controller command is out, and its answer completes the SRB.
    if (pSrb->SrbStatus == SRB_STATUS_SUCCESS) {
        StorPortNotification(RequestComplete, pCard, pSrb);
    }
    return 1;
}

BOOLEAN do_ioctl_synchronized(PVOID pDeviceExtension, PVOID pContext) {
    Card_t* pCard = static_cast<Card_t*>(pDeviceExtension);
    do_ioctl(&pCard->root, pCard, static_cast<PSCSI_REQUEST_BLOCK>(pContext));
    return TRUE;
}

IORequest_t* osi_cb_srb_io_request(void* pSrb) {
    return &static_cast<SrbExt_t*>(static_cast<PSCSI_REQUEST_BLOCK>(pSrb)->SrbExtension)->ioRequest;
}
#endif

DFL_END
