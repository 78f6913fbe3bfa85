// The SATA transport: the SATA command and abort messages, their
// completions and events, the NCQ tags of a device, and the rule that a
// SATA device has one command in flight, the others waiting behind it on
// its pending list.
#pragma once

#include "dfl_build.h"
#include "controller/dfl_opcodes.h"
#include "dfl_iorequest.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Device_t;
struct SataDeviceData_t;

// requestType of SATA requests: the kind (bits 31:28), the ATA protocol
// (bits 15:10) and the direction (bits 9:8) that the command message carries.
#define DFL_SATA_REQUEST_NON_DATA  0x20001000u
#define DFL_SATA_REQUEST_PIO_IN    0x20001500u
#define DFL_SATA_REQUEST_PIO_OUT   0x20001600u
#define DFL_SATA_REQUEST_DMA_IN    0x20001900u
#define DFL_SATA_REQUEST_DMA_OUT   0x20001A00u
#define DFL_SATA_REQUEST_FPDMA_IN  0x20001D00u
#define DFL_SATA_REQUEST_FPDMA_OUT 0x20001E00u
// The stop-adapter sweep's cache flush: no protocol on the wire.
#define DFL_SATA_REQUEST_FLUSH DFL_IO_REQUEST_STP
// The abort of SATA commands, told apart from every command request by the
// inbound opcode it was sent with.
#define DFL_SATA_REQUEST_ABORT (DFL_IO_REQUEST_STP | OPC_INB_SATA_ABORT)

// Outbound opcode 13.
u32 dfl_io_sata_completed_rsp(DflRoot_t* pDflRoot, u8* pPayload);
// Outbound opcode 14.
u32 dfl_io_sata_event_rsp(DflRoot_t* pDflRoot, u8* pPayload);
// Outbound opcode 27.
u32 dfl_io_sata_abort_rsp(DflRoot_t* pDflRoot, u8* pPayload);

// Builds and posts the SATA command message of a request whose FIS, type,
// host tag and body are set: 0 posted, 1 message error, 2 no NCQ tag or no
// free element, 3 no device.
u32 dfl_io_sata_start(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
// Starts the head of the device's pending list, and the next ones while
// heads are answered locally or leave the list; a head already started is
// left alone.
u32 dfl_io_sata_start_next_io_for_device(DflRoot_t* pDflRoot, Device_t* pDevice);

// NCQ tags: the lowest free tag below the device's depth (0, or 1 when all
// are taken), and its return (1 when the tag is not below the depth).
u32 dfl_io_sata_get_ncqtag(SataDeviceData_t* pSatDevData, u32* pTag);
u32 dfl_io_sata_put_ncqtag(SataDeviceData_t* pSatDevData, u32 tag);
// Gives back the NCQ tag the request holds on the device, if it holds one:
// every path on which a request leaves its device calls it.
void dfl_io_sata_release_ncqtag(IORequest_t* pIoRequest, Device_t* pDevice);

// SATA_ABORT: flag 0 aborts the given request, 1 everything of the device.
u32 dfl_io_sata_abort(DflRoot_t* pDflRoot, Device_t* pDevice, u32 flag, IORequest_t* pIoRequest);

// The stop-adapter sweep's cache flush of one device, on a pool request the
// sweep took: the result of dfl_io_sata_start.
u32 dfl_io_sata_internal_synchronize_cache_10(DflRoot_t* pDflRoot, Device_t* pDevice,
                                              IORequest_t* pIoRequest);

DFL_END
