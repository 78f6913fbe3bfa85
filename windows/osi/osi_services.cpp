// Services and callbacks the OS layer offers the driver layer: debug
// printer, memory and time, register and PCI configuration access, card
// state, bus-change notification, the event log, and string functions.
#include <storport.h>
#include <wdm.h>

#include "dfl_bytes.h"
#include "dfl_osi.h"
#include "management/dfl_mem_trace.h"
#include "osi_card.h"
#include "osi_io.h"

DFL_BEGIN

u32 gDebgLevel = 0;

// A debug message is cut at 511 characters plus terminator, and osi_vsprintf writes at most 255
// plus terminator even into a larger destination.
#define OSI_DBG_BUFFER_SIZE 512
#define OSI_SPRINTF_LIMIT   256

// ---- debug printer -----------------------------------------------------------------------------

namespace {

// The run-time formatter leaves the text unterminated when it does not fit,
// so the last byte is always set here.
void osi_format(char* pDestination, u32 size, const char* format, va_list args) {
    // size must not be 0, since size - 1 would wrap to a huge count. osi_dbg_print passes its
    // fixed buffer size and osi_vsprintf turns away a size of 0 first.
    _vsnprintf(pDestination, size - 1, format, args);
    pDestination[size - 1] = '\0';
}

} // namespace

u32 osi_dbg_print(const char* format, ...) {
    char buffer[OSI_DBG_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    osi_format(buffer, sizeof(buffer), format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign that came in with an argument is not
    // taken as a format a second time.
    return DbgPrint("%s", buffer);
}

// ---- memory and time ---------------------------------------------------------------------------

s32 osi_memcmp(const void* pA, const void* pB, u32 length) {
    const u8* a = static_cast<const u8*>(pA);
    const u8* b = static_cast<const u8*>(pB);
    for (u32 i = 0; i < length; i++) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

// Long waits are made of 1 ms stalls so that no single stall is long.
void osi_delay_us(u32 microseconds) {
    // 2500 microseconds become two stalls of 1000 and a last one of 500.
    for (u32 i = 0; i < microseconds / 1000; i++) {
        StorPortStallExecution(1000);
    }
    StorPortStallExecution(microseconds % 1000);
}

// One unbroken stall of the whole length, unlike osi_delay_us, so it suits short waits only.
void osi_stall_execution(u32 microseconds) {
    StorPortStallExecution(microseconds);
}

// Returns the value found in *pTarget before the call. The exchange took place exactly when that
// value equals comparand.
u32 osi_interlocked_compare_exchange(volatile u32* pTarget, u32 exchange, u32 comparand) {
    return static_cast<u32>(InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(pTarget),
                                                       static_cast<LONG>(exchange),
                                                       static_cast<LONG>(comparand)));
}

// ---- registers and PCI configuration -----------------------------------------------------------

namespace {

// The range and the offset come from the controller's own tables at
// bring-up, so they are checked before they select a register.
bool osi_bar_mapped(HwMgr_t* pHwMgr, u32 range, u32 offset, const char* caller) {
    // The range test must come first: it keeps the index into rangeBase within bounds. A base of 0
    // marks a range that has not been mapped.
    if (range >= DFL_MAX_ACCESS_RANGES || pHwMgr->rangeBase[range] == 0) {
        DFL_DBG(1, "%s: register range %u is not mapped.\n", caller, range);
        return false;
    }
    if (!dfl_hw_range_holds(pHwMgr, range, offset)) {
        DFL_DBG(1, "%s: offset 0x%x is outside register range %u.\n", caller, offset, range);
        return false;
    }
    return true;
}

} // namespace

u32 hw_bar_read32(HwMgr_t* pHwMgr, u32 range, u32 offset) {
    if (!osi_bar_mapped(pHwMgr, range, offset, "hw_bar_read32")) {
        // All ones is also what a PCI read gives when no device answers. A register may hold this
        // value too, so the caller cannot tell a refused read from a real one by the value alone.
        return 0xFFFFFFFFu;
    }
    return StorPortReadRegisterUlong(pHwMgr->pCard,
                                     osi_register_address(pHwMgr->rangeBase[range], offset));
}

// A write to an unmapped range or an outside offset is dropped with only a debug message; the
// caller gets no sign of it.
void hw_bar_write32(HwMgr_t* pHwMgr, u32 range, u32 offset, u32 value) {
    if (!osi_bar_mapped(pHwMgr, range, offset, "hw_bar_write32")) {
        return;
    }
    hw_register_write32(pHwMgr, osi_register_address(pHwMgr->rangeBase[range], offset), value);
}

// Resolves a range and offset to an address once, so that later accesses can go without the check.
// The result is null when the check fails and must be tested before use.
DflRegister_t hw_bar_register(HwMgr_t* pHwMgr, u32 range, u32 offset) {
    if (!osi_bar_mapped(pHwMgr, range, offset, "hw_bar_register")) {
        return nullptr;
    }
    return osi_register_address(pHwMgr->rangeBase[range], offset);
}

u32 hw_pci_config_read32(HwMgr_t* pHwMgr, u32 offset) {
    // Rounds down to a 4-byte boundary and keeps the offset within the first 256 bytes: 0x3E
    // becomes 0x3C, and 0x13C becomes 0x3C as well. The value comes from the copy in pciConfig,
    // not from the device, and osi_pci_config_write32 does not update that copy.
    offset &= 0xFCu;
    return dfl_le32(&pHwMgr->pciConfig[offset]);
}

u32 osi_pci_config_write32(Card_t* pCard, u32 bus, u32 slot, u32 offset, u32 value) {
    // The result is the number of bytes written, so 4 means success.
    return StorPortSetBusDataByOffset(pCard, PCIConfiguration, bus, slot, &value, offset, 4);
}

// ---- card state --------------------------------------------------------------------------------

namespace {

// Indexed by flag id, so the order is part of the interface with the driver layer: id 0 is
// CARD_FLAG_INITIALIZED, id 4 is CARD_FLAG_IN_RECOVERY. An entry left out at the end would be 0,
// and setting or reading that id would then do nothing.
const u32 kCardFlagBits[DFL_CARD_FLAG_ID_MAX + 1] = {
    CARD_FLAG_INITIALIZED,
    CARD_FLAG_CAN_SEND_IO,
    CARD_FLAG_ID2,
    CARD_FLAG_ID3,
    CARD_FLAG_IN_RECOVERY,
    CARD_FLAG_RECOVERY_FAILED,
    CARD_FLAG_RESET_IN_PROGRESS,
    CARD_FLAG_HW_RESET_DONE,
    CARD_FLAG_DPC_ENABLED,
    CARD_FLAG_LINK_DOWN_TIMEOUT,
    CARD_FLAG_FIRST_LOAD,
    CARD_FLAG_READY_NOTIFY,
};

} // namespace

void osi_cb_set_card_flag(DflRoot_t* pDflRoot, u32 flagId, u8 value) {
    if (value > 1) {
        DFL_DBG(3, "osi_cb_set_card_flag: Invalid value\n");
        return;
    }
    // DFL_CARD_FLAG_ID_MAX is itself a valid id, as the table has one entry more than that number.
    if (flagId > DFL_CARD_FLAG_ID_MAX) {
        DFL_DBG(3, "osi_cb_set_card_flag: Invalid card flag\n");
        return;
    }
    Card_t* pCard = osi_root_card(pDflRoot);
    if (value) {
        pCard->cardFlags |= kCardFlagBits[flagId];
    } else {
        pCard->cardFlags &= ~kCardFlagBits[flagId];
    }
}

u32 osi_cb_get_card_flag(DflRoot_t* pDflRoot, u32 flagId) {
    if (flagId > DFL_CARD_FLAG_ID_MAX) {
        DFL_DBG(3, "osi_cb_set_card_flag: Invalid card flag\n");
        return 0;
    }
    // Reduces the masked bit to 0 or 1, whatever its position in cardFlags.
    return (osi_root_card(pDflRoot)->cardFlags & kCardFlagBits[flagId]) ? 1 : 0;
}

void osi_cb_set_chip_status(DflRoot_t* pDflRoot, u32 bits) {
    Card_t* pCard = osi_root_card(pDflRoot);
    if (pCard == nullptr) {
        DFL_DBG(2, "osi_cb_set_chip_status: invalid pCard, NULL.\n");
        return;
    }
    // Bits add up over calls; those already set stay until osi_cb_clear_chip_status removes them.
    pCard->chipStatus |= bits;
}

void osi_cb_clear_chip_status(DflRoot_t* pDflRoot, u32 bits) {
    Card_t* pCard = osi_root_card(pDflRoot);
    if (pCard == nullptr) {
        DFL_DBG(2, "osi_cb_set_chip_status: invalid pCard, NULL.\n");
        return;
    }
    pCard->chipStatus &= ~bits;
}

#if DFL_DUMP_BUILD
void osi_cb_buschanged_notify_h(DflRoot_t* pDflRoot, u32 pathId) {
    DFL_DBG(2, "osi_cb_buschanged_notify_h: Start.\n");
    StorPortNotification(BusChangeDetected, osi_root_card(pDflRoot), static_cast<UCHAR>(pathId));
}
#else
void osi_cb_buschanged_notify(DflRoot_t* pDflRoot, u32 pathId) {
    DFL_DBG(3, "osi_cb_buschanged_notify: Start.\n");
    // Tells the port driver that devices on this path may have come or gone, so that it scans the
    // bus again.
    StorPortNotification(BusChangeDetected, osi_root_card(pDflRoot), static_cast<UCHAR>(pathId));
}

void osi_cb_log_error(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                      const DflScsiAddress_t* pAddress, u32 errorCode, u32 uniqueId) {
    Card_t* pCard = osi_root_card(pDflRoot);
    // SystemLog governs only the entry in the system event log; with it off, the error still
    // reaches the driver's own trace below.
    if (pDflRoot->dflConfig.SystemLog == 1) {
        if (pCard == nullptr) {
            DFL_DBG(2, "osi_cb_log_error: invalid param.\n");
            return;
        }
        // Both the request and the address are optional: an error tied to no request is logged
        // with a null SRB, and one without an address as path, target and LUN 0.
        PSCSI_REQUEST_BLOCK pSrb =
            pIoRequest ? static_cast<PSCSI_REQUEST_BLOCK>(pIoRequest->pSrb) : nullptr;
        StorPortLogError(pCard, pSrb, pAddress ? pAddress->path : 0,
                         pAddress ? pAddress->target : 0, pAddress ? pAddress->lun : 0, errorCode,
                         uniqueId);
    }
    dfl_config_trace_hardware_error(pDflRoot, errorCode, uniqueId, pAddress);
}

u32 osi_cb_get_card_index(DflRoot_t* pDflRoot) {
    return osi_root_card(pDflRoot)->cardIndex;
}

BOOLEAN_T osi_cb_card_is_shut_down(DflRoot_t* pDflRoot) {
    // The shutdown flag has no id in kCardFlagBits, so osi_cb_get_card_flag cannot report it.
    return (osi_root_card(pDflRoot)->cardFlags & CARD_FLAG_SHUTDOWN) ? 1 : 0;
}

void osi_cb_get_request_counts(u32* pReceived, u32* pProcessed) {
    *pReceived = recv_count;
    *pProcessed = process_count;
}
#endif

// ---- characters and strings --------------------------------------------------------------------

bool osi_isdigit(char c) {
    return c >= '0' && c <= '9';
}
bool osi_islower(char c) {
    return c >= 'a' && c <= 'z';
}
bool osi_isupper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool osi_isalnum(char c) {
    return osi_isdigit(c) || osi_islower(c) || osi_isupper(c);
}
char osi_tolower(char c) {
    // Upper and lower case lie 32 apart in ASCII; other characters pass through unchanged.
    return osi_isupper(c) ? static_cast<char>(c + 32) : c;
}
char osi_toupper(char c) {
    return osi_islower(c) ? static_cast<char>(c - 32) : c;
}

// Used by the binding hash key: 'A' to 'F' give 0 to 5, as that key always
// has.
s32 osi_hexdigit_value(char c) {
    // Folding the case first makes 'c' and 'C' both give 2.
    c = osi_toupper(c);
    if (osi_isdigit(c)) {
        return c - '0';
    }
    return static_cast<s32>(c) - 'A';
}

void osi_strcpy(char* pDestination, u32 destinationSize, const char* pSource) {
    if (destinationSize == 0) {
        return;
    }
    u32 i = 0;
    // i + 1 keeps one byte for the terminator: "abcdef" into 4 bytes gives "abc". The size is
    // tested before the source is read, so the source is not read past what fits.
    for (; i + 1 < destinationSize && pSource[i] != '\0'; i++) {
        pDestination[i] = pSource[i];
    }
    pDestination[i] = '\0';
}

void osi_strncpy(char* pDestination, u32 destinationSize, const char* pSource, u32 count) {
    if (destinationSize == 0) {
        return;
    }
    // A negative length converted to u32 lands in this range; it yields an empty text rather than
    // a copy of everything that fits.
    if (count >= 0x7FFFFFFFu) {
        pDestination[0] = '\0';
        return;
    }
    u32 i = 0;
    // Stops at the count, the room or the source's end, whichever comes first. The count is tested
    // before the read, so the source needs no terminator within it. Unlike the C library's
    // strncpy, the result is terminated and the rest is not padded with zeros.
    for (; i < count && i + 1 < destinationSize && pSource[i] != '\0'; i++) {
        pDestination[i] = pSource[i];
    }
    pDestination[i] = '\0';
}

u32 osi_vsprintf(char* pDestination, u32 destinationSize, const char* format, va_list args) {
    if (destinationSize == 0) {
        return 0;
    }
    if (pDestination == nullptr) {
        return 0;
    }
    osi_format(pDestination,
               destinationSize < OSI_SPRINTF_LIMIT ? destinationSize : OSI_SPRINTF_LIMIT, format,
               args);
    // The result is 0 in every case, not the length written; a caller that needs the length has to
    // measure the text with osi_strlen.
    return 0;
}

u32 osi_sprintf(char* pDestination, u32 destinationSize, const char* format, ...) {
    va_list args;
    va_start(args, format);
    osi_vsprintf(pDestination, destinationSize, format, args);
    va_end(args);
    return 0;
}

u32 osi_strlen(const char* pText) {
    u32 n = 0;
    while (pText[n] != '\0') {
        n++;
    }
    return n;
}

s32 osi_strncmp(const char* pA, const char* pB, u32 count) {
    for (u32 i = 0; i < count; i++) {
        unsigned char a = static_cast<unsigned char>(pA[i]);
        unsigned char b = static_cast<unsigned char>(pB[i]);
        // A shorter text differs here, its terminator comparing below any other character, so "ab"
        // sorts before "abc".
        if (a != b) {
            return a < b ? -1 : 1;
        }
        if (a == '\0') {
            return 0;
        }
    }
    return 0;
}

const char* osi_strchr(const char* pText, char c) {
    for (;; pText++) {
        // The match is tested before the end, so searching for '\0' returns the address of the
        // terminator instead of null.
        if (*pText == c) {
            return pText;
        }
        if (*pText == '\0') {
            return nullptr;
        }
    }
}

namespace {

u32 osi_digit_value(char c) {
    if (osi_isdigit(c)) {
        return static_cast<u32>(c - '0');
    }
    if (osi_isupper(c)) {
        return static_cast<u32>(c - 'A' + 10);
    }
    if (osi_islower(c)) {
        return static_cast<u32>(c - 'a' + 10);
    }
    // Larger than any base in use, so the scan ends at such a character just as at a digit too big
    // for the base.
    return 0xFFFFFFFFu;
}

// The digits of a number after its base prefix; *pFits turns false once
// the value passes 32 bits, from where it wraps.
u32 osi_scan_number(const char* pText, const char** ppEnd, u32 base, bool* pFits) {
    const char* p = pText;
    if (base == 16 && p[0] == '0' && p[1] == 'x') {
        p += 2;
    } else if (base == 8 && p[0] == '0') {
        p += 1;
    } else if (base == 0) {
        // Base 0 reads the base from the text: "42" is decimal, "017" is octal 15 and "0x1F" is
        // hexadecimal 31. Only a lower-case 'x' counts. With nothing alphanumeric after it, as in
        // "0x", the result is 0 and the end points at the 'x'.
        base = 10;
        if (p[0] == '0') {
            base = 8;
            p += 1;
            if (p[0] == 'x' && osi_isalnum(p[1])) {
                base = 16;
                p += 1;
            }
        }
    }
    u32 value = 0;
    bool fits = true;
    for (; *p != '\0'; p++) {
        u32 digit = osi_digit_value(*p);
        if (digit >= base) {
            break;
        }
        // Worked out in 64 bits so that the overflow can be seen before the cut. "4294967296"
        // reaches 0x100000000: the value becomes 0 and fits turns false, and it stays false for
        // the digits that follow.
        u64 next = u64{value} * base + digit;
        fits = fits && next <= 0xFFFFFFFFull;
        value = static_cast<u32>(next);
    }
    if (ppEnd != nullptr) {
        *ppEnd = p;
    }
    *pFits = fits;
    return value;
}

} // namespace

// Overflow goes unreported here and the low 32 bits are returned; osi_strtoul_fits is the variant
// that tells.
u32 osi_strtoul(const char* pText, const char** ppEnd, u32 base) {
    bool fits = true;
    return osi_scan_number(pText, ppEnd, base, &fits);
}

bool osi_strtoul_fits(const char* pText, const char** ppEnd, u32 base, u32* pValue) {
    bool fits = true;
    u32 value = osi_scan_number(pText, ppEnd, base, &fits);
    // On overflow *pValue keeps what the caller had in it, so a default set beforehand survives.
    // *ppEnd is set either way.
    if (fits) {
        *pValue = value;
    }
    return fits;
}

DFL_END
