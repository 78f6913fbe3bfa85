// The SMP transport: requests to expanders, their completions and aborts,
// and the wire facts of the SMP frames and of the controller's SMP
// messages, which the controller model shares.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

// ---- SMP frames (no CRC field; multi-byte fields are big-endian) -------------------------------

#define SMP_FRAME_TYPE_REQUEST  0x40
#define SMP_FRAME_TYPE_RESPONSE 0x41

// Functions (request byte 1).
#define SMP_REPORT_GENERAL                       0x00
#define SMP_REPORT_MANUFACTURER_INFORMATION      0x01
#define SMP_READ_GPIO_REGISTER                   0x02
#define SMP_DISCOVER                             0x10
#define SMP_REPORT_PHY_ERROR_LOG                 0x11
#define SMP_REPORT_PHY_SATA                      0x12
#define SMP_REPORT_ROUTE_INFORMATION             0x13
#define SMP_WRITE_GPIO_REGISTER                  0x82
#define SA_SAS_SMP_CONFIGURE_ROUTING_INFORMATION 0x90
#define SMP_PHY_CONTROL                          0x91
#define SMP_PHY_TEST_FUNCTION                    0x92

// Function results (response byte 2).
#define SMP_FUNCTION_ACCEPTED         0x00
#define SMP_UNKNOWN_SMP_FUNCTION      0x01
#define SMP_SMP_FUNCTION_FAILED       0x02
#define SMP_PHY_DOES_NOT_EXIST        0x10
#define SMP_INDEX_DOES_NOT_EXIST      0x11
#define SMP_PHY_DOES_NOT_SUPPORT_SATA 0x12
#define SMP_UNKNOWN_PHY_OPERATION     0x13
#define SMP_PHY_VACANT                0x16

// PHY CONTROL phy operations (request byte 10).
#define SMP_PHY_OPERATION_LINK_RESET        0x01
#define SMP_PHY_OPERATION_HARD_RESET        0x02
#define SMP_PHY_OPERATION_CLEAR_AFFILIATION 0x06

// Routing attributes (DISCOVER byte 44).
#define SMP_ROUTING_DIRECT      0
#define SMP_ROUTING_SUBTRACTIVE 1
#define SMP_ROUTING_TABLE       2

// Request frame: header, then the function's body.
#define SMP_REQUEST_HEADER_SIZE 4
#define SMP_REQ_FRAME_TYPE      0
#define SMP_REQ_FUNCTION        1
#define SMP_REQ_ROUTE_INDEX     6 // CONFIGURE ROUTE INFORMATION, 2 bytes
#define SMP_REQ_PHY_IDENTIFIER                                                                     \
    9 // DISCOVER, REPORT PHY SATA, CONFIGURE ROUTE INFORMATION, PHY CONTROL
#define SMP_REQ_PHY_OPERATION       10 // PHY CONTROL
#define SMP_REQ_DISABLE_ROUTE_ENTRY 12 // CONFIGURE ROUTE INFORMATION, bit 7
#define SMP_REQ_ROUTED_ADDRESS      16 // CONFIGURE ROUTE INFORMATION, 8 bytes
#define SMP_DISCOVER_BODY_SIZE      8
#define SMP_REPORT_PHY_SATA_BODY    8
#define SMP_CONFIGURE_ROUTE_BODY    36
#define SMP_PHY_CONTROL_BODY        36
#define SMP_DIRECT_REQUEST_MAX      48 // request frame bytes carried in the message itself

// Response frames: header, then the function's fields.
#define SMP_RSP_FRAME_TYPE 0
#define SMP_RSP_FUNCTION   1
#define SMP_RSP_RESULT     2
// REPORT GENERAL
#define SMP_RG_CHANGE_COUNT        4 // 2 bytes
#define SMP_RG_ROUTE_INDEXES       6 // 2 bytes
#define SMP_RG_NUMBER_OF_PHYS      9
#define SMP_RG_FLAGS               10
#define SMP_RG_CONFIGURABLE_ROUTES 0x01
#define SMP_RG_CONFIGURING         0x02
// DISCOVER
#define SMP_DISC_CHANGE_COUNT      4 // 2 bytes
#define SMP_DISC_PHY_IDENTIFIER    9
#define SMP_DISC_ATTACHED_TYPE     12 // bits 4-6
#define SMP_DISC_LINK_RATE         13 // bits 0-3
#define SMP_DISC_INITIATOR_BITS    14
#define SMP_DISC_TARGET_BITS       15
#define SMP_DISC_SAS_ADDRESS       16 // 8 bytes, the expander's own
#define SMP_DISC_ATTACHED_ADDRESS  24 // 8 bytes, high word first
#define SMP_DISC_ATTACHED_PHY      32
#define SMP_DISC_ROUTING_ATTRIBUTE 44
// REPORT PHY SATA: the register device-to-host FIS the phy keeps, from byte 24.
#define SMP_RPS_FIS          24
#define SMP_RPS_FIS_LBA_LOW  28
#define SMP_RPS_FIS_LBA_MID  29
#define SMP_RPS_FIS_LBA_HIGH 30
#define SMP_RPS_FIS_DEVICE   31
#define SMP_RPS_FIS_COUNT    36
#define SMP_FIS_REGISTER_D2H 0x34
// REPORT ROUTE INFORMATION (never sent by the driver)
#define SMP_RRI_ROUTE_INDEX    6
#define SMP_RRI_PHY_IDENTIFIER 9
#define SMP_RRI_DISABLED       12 // bit 7
#define SMP_RRI_ROUTED_ADDRESS 16

// Response lengths without the CRC field.
#define SMP_REPORT_GENERAL_RSP_LEN    28
#define SMP_DISCOVER_RSP_LEN          52
#define SMP_REPORT_PHY_SATA_RSP_LEN   56
#define SMP_CONFIGURE_ROUTE_RSP_LEN   4
#define SMP_PHY_CONTROL_RSP_LEN       4
#define SMP_REPORT_ROUTE_INFO_RSP_LEN 44
// Responses up to this length come inside the completion message.
#define SMP_DIRECT_RESPONSE_MAX 56

// ---- the controller's SMP messages (IOMB payload offsets, little-endian words) ----------------

// SMP_REQUEST (inbound 18), SMPReqCmd_t.
#define SMP_CMD_TAG              0
#define SMP_CMD_DEVICE_ID        4
#define SMP_CMD_FLAGS            8  // bit 0 IR, bit 1 IP, bits 16-23 DPdLen
#define SMP_CMD_FRAME            12 // the request frame, 48 bytes
#define SMP_CMD_RSP_ADDRESS_LOW  44 // IR only
#define SMP_CMD_RSP_ADDRESS_HIGH 48
#define SMP_CMD_RSP_LENGTH       52
#define SMP_CMD_FLAG_IR          0x1u
#define SMP_CMD_FLAG_IP          0x2u
#define SMP_CMD_DPDLEN_SHIFT     16
// SMP_COMP (outbound 6).
#define SMP_COMP_TAG      0
#define SMP_COMP_STATUS   4
#define SMP_COMP_PARAM    8 // the response length
#define SMP_COMP_RESPONSE 12
// SMP_ABORT (inbound 20), SMPAbortCmd_t.
#define SMP_ABORT_TAG          0
#define SMP_ABORT_DEVICE_ID    4
#define SMP_ABORT_TAG_TO_ABORT 8
#define SMP_ABORT_SCOPE        12
#define SMP_ABORT_SCOPE_ONE    0
#define SMP_ABORT_SCOPE_ALL    1
// SMP_ABORT_RSP (outbound 34).
#define SMP_ABORT_RSP_TAG    0
#define SMP_ABORT_RSP_STATUS 4
#define SMP_ABORT_RSP_SCOPE  8 // bits 0-1

// smpFunction argument of dfl_sasata_smp_request_start: bits 0-15 the
// function, bits 16-23 the PHY CONTROL phy operation.
#define DFL_SMP_FUNCTION_MASK         0xFFFFu
#define DFL_SMP_PHY_OPERATION_SHIFT   16
#define DFL_SMP_PHY_CONTROL_HARDRESET 0x20091u

// A DISCOVER that shows no attached address is asked again this many times
// before the walk goes on with the next phy; the queue drain re-issues SMP
// requests up to the same bound.
#define DFL_SMP_REISSUE_LIMIT 5

DFL_BEGIN

struct DflRoot_t;
struct Device_t;
struct IORequest_t;
struct SMPReqCmd_t;

// The payload of SMP_ABORT as posted.
struct SMPAbortCmd_t {
    u32 tag;
    u32 deviceId;
    u32 tagToAbort;
    u32 scope;
    u32 reserved[11];
};

// Outbound opcode 6.
u32 dfl_sasata_smp_completed_rsp(DflRoot_t* pDflRoot, u8* pPayload);
// Outbound opcode 34.
u32 dfl_sasata_smp_abort_rsp(DflRoot_t* pDflRoot, u8* pPayload);

// SMP_ABORT: flag 0 aborts the given request, 1 everything of the device.
// 0 posted; 1 bad argument or no free request; else the post result.
u32 dfl_sasata_smp_abort(DflRoot_t* pDflRoot, Device_t* pDevice, u32 flag, IORequest_t* pIoRequest);

#if !DFL_DUMP_BUILD
// Re-issues a queued SMP request with its tag and stored payload: 0 sent
// (now on its device's list), 1 bad request, else the post result.
u32 dfl_sasata_smp_request_retry(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);
#endif

#if !DFL_DUMP_BUILD
// A queued SMP request taken away with its expander (the device's removal
// flushed the queue): a request of the walk leaves its port's discovery
// with nothing to answer, so a tick later the discovery is aborted unless
// something else of the walk is left to move it on.
void dfl_sasata_smp_queued_request_lost(DflRoot_t* pDflRoot, const IORequest_t* pIoRequest);
void dfl_sasata_smp_walk_check_timer_cb(DflRoot_t* pDflRoot, u64 context1, u64 context2,
                                        u64 context3);
#endif

// A request whose time-outs outlast its retries, about to be given up
// with the bus reset: it ends now, once, as a timed-out request, off its
// expander's list and out of its port's count, so that no record marked
// to end is left with the controller's old tag whatever the reset does.
void dfl_sasata_smp_end_timed_out(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);

// Sends an SMP request (smpFunction bits 0-15 the function, bits 16-23 the
// PHY CONTROL phy operation) for the device; REPORT PHY SATA and PHY
// CONTROL go to its parent expander. 0 posted, 1 error, 2 no free request.
u32 dfl_sasata_smp_request_start(DflRoot_t* pDflRoot, Device_t* pDevice, u32 smpFunction);
// Builds the SMP request frame and the payload of SMP_REQUEST into the
// request: 0 built, 1 refused.
u32 dfl_smp_build_smp_command(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 smpFunction,
                              SMPReqCmd_t* pPayload);

// The error policy: a controller status, a response not accepted, and the
// end of the retries.
u32 dfl_smp_failed_status_process(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 function,
                                  u32 status);
u32 dfl_smp_response_error_process(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 function);
void dfl_smp_response_error_further_process(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                            u32 function);

DFL_END
