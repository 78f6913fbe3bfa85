// One request of the driver layer, the SCSI command block of an OS request
// and the controller's scatter-gather element.
#pragma once

#include "dfl_build.h"
#include "dfl_iomb.h"
#include "dfl_list.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Device_t;
struct Port_t;
struct Target_t;
struct SataDeviceData_t;

// Controller scatter-gather element (hardware format).
struct SglElement_t {
    u32 addressLow;
    u32 addressHigh;
    u32 length;
    u32 extension;
};

DFL_FIELD_AT(SglElement_t, addressLow, 0);
DFL_FIELD_AT(SglElement_t, addressHigh, 4);
DFL_FIELD_AT(SglElement_t, length, 8);
DFL_FIELD_AT(SglElement_t, extension, 12);
static_assert(sizeof(SglElement_t) == 16, "a scatter-gather element is 16 bytes");

#define SGL_EXTENSION_TABLE 0x80000000u

enum {
    TASK_SIMPLE = 1,
    TASK_ORDERED = 2,
    TASK_HEAD_OF_QUEUE = 3,
    TASK_ACA = 4,
};

enum {
    DFL_DATA_IN = 0,
    DFL_DATA_OUT_OR_NONE = 1,
};

// SCSI command block of an OS request.
struct ScsiRequest_t {
    u64 sglVirtualAddr;
    u8 lun[8];
    u32 dataLength;
    u32 taskAttribute;
    u32 reserved;
    u8 cdb[16];
    u32 sglCount;
    SglElement_t sgl;
    u32 dataDirection;
};

// Payload of an SMP request as posted, kept for re-issue.
struct SMPReqCmd_t {
    u32 tag;
    u32 deviceId;
    u32 IR_IP_OV_res_phyId_DPdLen_res;
    u8 SMPCmd[48];
};

DFL_FIELD_AT(SMPReqCmd_t, tag, 0);
DFL_FIELD_AT(SMPReqCmd_t, deviceId, 4);
DFL_FIELD_AT(SMPReqCmd_t, IR_IP_OV_res_phyId_DPdLen_res, 8);
DFL_FIELD_AT(SMPReqCmd_t, SMPCmd, 12);
static_assert(sizeof(SMPReqCmd_t) == IOMB_PAYLOAD_SIZE, "an SMP request fills the payload");

struct SasRequestBody_t {
    SglElement_t sgl;
    u32 dataLength;
    u16 zero;
    u16 flags;
    u8 sspCmdIU[28];
};

struct SataRequestBody_t {
    SglElement_t sgl;
    u32 dataLength;
    u32 flags;
    u8 fis[20];
    u32 reserved[2];
    SataDeviceData_t* pSatDevData;
};

struct TaskMgmtRequestBody_t {
    u8 lun[8];
    u8 taskMgntFunction;
    u16 prevIoRequestHostTag;
    u32 tmFlags;
};

struct SmpRequestBody_t {
    u64 responseVirtAddr;
    u32 responsePhysAddrUpper;
    u32 responsePhysAddrLower;
    u32 requestLength;
    u32 responseLength;
    SMPReqCmd_t smpCmd;
};

// Kinds of request, bits 31:28 of requestType.
#define DFL_IO_REQUEST_KIND_MASK 0xF0000000u
#define DFL_IO_REQUEST_SSP       0x00000000u
#define DFL_IO_REQUEST_SMP       0x10000000u
#define DFL_IO_REQUEST_STP       0x20000000u
#define DFL_IO_REQUEST_SSP_TM    0x30000000u
#define DFL_IO_REQUEST_CMD       0x40000000u

// What the completion of an aborted request does.
enum {
    COMPLETE_AFTER_ABORT = 1,
    RETRY_AFTER_ABORT = 2,
};

// Request ages are kept in microseconds; limits are given in seconds.
#define DFL_IO_AGE_SECONDS(n) (static_cast<u64>(n) * 1000000u)

struct IORequest_t;

// SATA completion callback: request, status, returned FIS, param, FIS + 4.
typedef u32 (*DflSataCompletionCB_t)(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status,
                                     u8* pFis, u32 param, u8* pFisData);

struct IORequest_t {
    DflListEntry_t ListNodeIORequest;
    DflListEntry_t poolListNode;
    u32 internalRequest;
    u32 requestType;
    Target_t* pTarget;
    Device_t* pDevice;
    Device_t* pDeviceToProcess;
    Port_t* pPortContext;
    void* pSrb;
    ScsiRequest_t* pScsiRequest;
    union {
        SasRequestBody_t sasRequestBody;
        SataRequestBody_t sataRequestBody;
        TaskMgmtRequestBody_t tmRequestBody;
        SmpRequestBody_t smpRequestBody;
    };
    u32 hostTag;
    u8 valid;
    u8 inboundQueueIndex;
    u8 outboundQueueIndex;
    u8 sglPresent;
    DflSataCompletionCB_t completionCB;
    u32 ioStarted;
    u32 ioCompleted;
    u64 timeStampStart;
    // Age since the request started, in microseconds of timer ticks, so that
    // its limits mean the same time whatever the tick length.
    u64 ioAgeTicks;
    u8 retryCount;
    u8 ioErrorRetryCount;
    u8 ioAborted;
    u8 abortAction;
    u8 abortCount;
    u32 savedStatus;
    u32 savedDetail;
    void* dmaVirtAddr;
    u64 dmaChunkIndex;
    u32 dmaPhysAddrUpper;
    u32 dmaPhysAddrLower;
    u32 dmaLength;
    u32 ncqTag;
    // Whether ncqTag is held on the device: a request gives back only a tag it holds.
    u8 ncqTagHeld;
    // The retry and recovery walk that last handled the request, so that a
    // walk whose queue was flushed under it can start again from the head
    // without handling anything twice.
    u32 queueWalkPass;
};

DFL_END
