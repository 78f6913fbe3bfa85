// Services and callbacks that the OS layer offers the driver layer. The
// driver layer reaches the platform only through these.
#pragma once

#include <cstdarg>

#include "dfl_build.h"
#include "dfl_debug.h"
#include "dfl_result.h"
#include "dfl_types.h"
#include "osi_inline.h"

DFL_BEGIN

struct Card_t;
struct DflRoot_t;

typedef u8 BOOLEAN_T;
struct HwMgr_t;
struct IORequest_t;

// Card-flag ids taken by osi_cb_set_card_flag / osi_cb_get_card_flag.
enum {
    DFL_CARD_FLAG_INITIALIZED = 0,
    DFL_CARD_FLAG_CAN_SEND_IO = 1,
    DFL_CARD_FLAG_ID2 = 2,
    DFL_CARD_FLAG_ID3 = 3,
    DFL_CARD_FLAG_IN_RECOVERY = 4,
    DFL_CARD_FLAG_RECOVERY_FAILED = 5,
    DFL_CARD_FLAG_RESET_IN_PROGRESS = 6,
    DFL_CARD_FLAG_HW_RESET_DONE = 7,
    DFL_CARD_FLAG_DPC_ENABLED = 8,
    DFL_CARD_FLAG_LINK_DOWN_TIMEOUT = 9,
    DFL_CARD_FLAG_FIRST_LOAD = 10,
    DFL_CARD_FLAG_READY_NOTIFY = 11,
    DFL_CARD_FLAG_ID_MAX = 11,
};

// chipStatus bits.
#define CHIP_STATUS_NOT_READY  0x1
#define CHIP_STATUS_CHIP_RESET 0x2
#define CHIP_STATUS_SOFT_RESET 0x4

// SCSI address given with an event-log entry.
struct DflScsiAddress_t {
    u8 path;
    u8 target;
    u8 lun;
};

// Memory, time (copy, fill and the system time are inline, in osi_inline.h).
s32 osi_memcmp(const void* pA, const void* pB, u32 length);
void osi_delay_us(u32 microseconds);
void osi_stall_execution(u32 microseconds);
// Atomically: when *pTarget equals `comparand`, it becomes `exchange`.
// Returns the value *pTarget had.
u32 osi_interlocked_compare_exchange(volatile u32* pTarget, u32 exchange, u32 comparand);

// Registers and PCI configuration.
// (hw_reg_read32, hw_reg_write32 and hw_register_write32 are inline, in
// osi_inline.h.)
u32 hw_bar_read32(HwMgr_t* pHwMgr, u32 range, u32 offset);
void hw_bar_write32(HwMgr_t* pHwMgr, u32 range, u32 offset, u32 value);
// A register of a logical range, checked and resolved once (NULL, logged,
// when the range does not hold it), for the writes of the request path.
DflRegister_t hw_bar_register(HwMgr_t* pHwMgr, u32 range, u32 offset);
u32 hw_pci_config_read32(HwMgr_t* pHwMgr, u32 offset);
u32 osi_pci_config_write32(Card_t* pCard, u32 bus, u32 slot, u32 offset, u32 value);

// Completion of an OS request to the port driver.
void DFL_TWIN(osi_cb_io_completed)(DflRoot_t* pDflRoot, IORequest_t* pIoRequest, u32 status,
                                   u32 detail, const DflSenseData_t* pSense);

// The system address of an OS request's data buffer (DataTransferLength
// bytes), for what the driver layer reads or writes itself; NULL for a
// request without one.
void* osi_cb_data_buffer(DflRoot_t* pDflRoot, IORequest_t* pIoRequest);

// The first-load gate: called at the end of every port's discovery.
#if DFL_DUMP_BUILD
BOOLEAN_T osi_cb_discovery_done(DflRoot_t* pDflRoot);
#else
void osi_cb_discovery_done(DflRoot_t* pDflRoot);
void osi_timer_cb_buschanged_notify(DflRoot_t* pDflRoot, u64 context1, u64 context2, u64 context3);
#endif

// Card state.
void osi_cb_set_card_flag(DflRoot_t* pDflRoot, u32 flagId, u8 value);
u32 osi_cb_get_card_flag(DflRoot_t* pDflRoot, u32 flagId);
void osi_cb_set_chip_status(DflRoot_t* pDflRoot, u32 bits);
void osi_cb_clear_chip_status(DflRoot_t* pDflRoot, u32 bits);
#if DFL_DUMP_BUILD
void osi_cb_buschanged_notify_h(DflRoot_t* pDflRoot, u32 pathId);
// Drains the outbound queues by polling until the awaited request has
// completed (or, with NULL, until a message arrived), within bounded passes.
void osi_poll_completions_h(DflRoot_t* pDflRoot, const IORequest_t* pAwaited);
#else
void osi_cb_buschanged_notify(DflRoot_t* pDflRoot, u32 pathId);
void osi_cb_log_error(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                      const DflScsiAddress_t* pAddress, u32 errorCode, u32 uniqueId);
// The request embedded in the extension of an SRB the port driver passed.
IORequest_t* osi_cb_srb_io_request(void* pSrb);
// The adapter's slot in the table of adapters, and whether it was shut down
// (a state that has no card-flag id).
u32 osi_cb_get_card_index(DflRoot_t* pDflRoot);
BOOLEAN_T osi_cb_card_is_shut_down(DflRoot_t* pDflRoot);
// The requests the port driver handed in and those processed, counted for
// all adapters together.
void osi_cb_get_request_counts(u32* pReceived, u32* pProcessed);
#endif

// Characters and strings (ASCII; bytes from 0x80 up are neither letters nor digits).
bool osi_isdigit(char c);
bool osi_isalnum(char c);
bool osi_islower(char c);
bool osi_isupper(char c);
char osi_tolower(char c);
char osi_toupper(char c);
s32 osi_hexdigit_value(char c);
void osi_strcpy(char* pDestination, u32 destinationSize, const char* pSource);
void osi_strncpy(char* pDestination, u32 destinationSize, const char* pSource, u32 count);
// Bounded by the destination's real size; the text is always terminated.
u32 osi_sprintf(char* pDestination, u32 destinationSize, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
u32 osi_vsprintf(char* pDestination, u32 destinationSize, const char* format, va_list args);
u32 osi_strlen(const char* pText);
s32 osi_strncmp(const char* pA, const char* pB, u32 count);
const char* osi_strchr(const char* pText, char c);
u32 osi_strtoul(const char* pText, const char** ppEnd, u32 base);
// osi_strtoul that tells whether the number fits 32 bits: false (and
// *pValue untouched) when its digits exceed 0xFFFFFFFF instead of wrapping.
bool osi_strtoul_fits(const char* pText, const char** ppEnd, u32 base, u32* pValue);

DFL_END
