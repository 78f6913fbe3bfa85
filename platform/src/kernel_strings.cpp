// The kernel's counted-string routines. Lengths are in bytes. ANSI text is
// taken byte for byte as the first 256 code points, and a UTF-16 character
// above 0xFF becomes '?', which covers the ASCII that the driver uses.
// Buffers allocated here are counted (Registry::liveAllocations) until the
// matching Free routine releases them.
#include <wdm.h>

#include <cstring>

#include "registry_impl.h"
#include "standin/port_driver.h"

namespace {

// Cap for text that is wrapped in place. One ANSI terminator more still fits a USHORT (0xFFFF),
// and an even value never splits a UTF-16 character.
const size_t kMaxCounted = 0xFFFE; // the largest even USHORT

// Shared by both Free routines. A null buffer is accepted silently, so freeing a string again
// after its fields were cleared does nothing. A pointer that releaseKernelBuffer refuses is
// reported under the calling routine's name, provided a PortDriver is current.
void releaseBuffer(void* buffer, const char* routine) {
    if (buffer == nullptr) {
        return;
    }
    if (!standin::releaseKernelBuffer(buffer)) {
        if (standin::PortDriver* pd = standin::PortDriver::current()) {
            pd->verifier().report(standin::rule::kBadArgument,
                                  std::string(routine) + " of a buffer it did not allocate");
        }
    }
}

} // namespace

// Wraps the source without copying it: the text must outlive the string, and the result must not
// go to RtlFreeAnsiString, which expects an allocated buffer.
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    size_t n = std::strlen(SourceString);
    // Only the counts are cut, not the text: 70000 characters give Length 65534 and MaximumLength
    // 65535.
    if (n > kMaxCounted) {
        n = kMaxCounted;
    }
    DestinationString->Length = static_cast<USHORT>(n);
    DestinationString->MaximumLength = static_cast<USHORT>(n + 1);
}

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    size_t n = 0;
    while (SourceString[n] != 0) {
        n++;
    }
    size_t bytes = n * sizeof(WCHAR);
    // Leaves room for the terminator inside MaximumLength: the longest result is Length 65532
    // (32766 characters) with MaximumLength 65534.
    if (bytes > kMaxCounted - sizeof(WCHAR)) {
        bytes = kMaxCounted - sizeof(WCHAR);
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    size_t chars = SourceString->Length;
    size_t bytes = chars * sizeof(WCHAR);
    // Checked before the destination is touched. 32766 characters need 65534 bytes with the
    // terminator and pass; 32767 need 65536, which a USHORT cannot hold.
    if (bytes + sizeof(WCHAR) > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    if (AllocateDestinationString) {
        DestinationString->Buffer =
            static_cast<PWSTR>(standin::allocateKernelBuffer(bytes + sizeof(WCHAR)));
        if (DestinationString->Buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (bytes > DestinationString->MaximumLength) {
        // A caller's buffer must hold the text but not necessarily a terminator. Unlike the
        // opposite conversion, nothing is written when it is too small.
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < chars; i++) {
        // Going through UCHAR prevents sign extension where char is signed: byte 0xE9 becomes
        // 0x00E9, not 0xFFE9.
        DestinationString->Buffer[i] =
            static_cast<WCHAR>(static_cast<UCHAR>(SourceString->Buffer[i]));
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    // Four characters in an 8-byte buffer succeed with Length 8 and no terminator, so readers must
    // go by Length.
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[chars] = 0;
    }
    return STATUS_SUCCESS;
}

// As the kernel does, a result that does not fit a caller's buffer is cut
// to MaximumLength - 1 characters, terminated, and reported as an overflow.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    size_t chars = SourceString->Length / sizeof(WCHAR);
    if (chars + 1 > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (AllocateDestinationString) {
        DestinationString->Buffer = static_cast<PCHAR>(standin::allocateKernelBuffer(chars + 1));
        if (DestinationString->Buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->MaximumLength = static_cast<USHORT>(chars + 1);
    } else if (chars >= DestinationString->MaximumLength) {
        // Not even a terminator fits here, and the subtraction below would wrap to a huge count.
        if (DestinationString->MaximumLength == 0) {
            return STATUS_BUFFER_OVERFLOW;
        }
        status = STATUS_BUFFER_OVERFLOW;
        // Ten characters into an 8-byte buffer: seven are copied, the eighth byte is the
        // terminator, and Length is 7.
        chars = DestinationString->MaximumLength - 1u;
    }
    for (size_t i = 0; i < chars; i++) {
        WCHAR c = SourceString->Buffer[i];
        DestinationString->Buffer[i] = c <= 0xFF ? static_cast<CHAR>(c) : '?';
    }
    DestinationString->Buffer[chars] = '\0';
    DestinationString->Length = static_cast<USHORT>(chars);
    return status;
}

// Clearing the fields leaves an empty string, so a later use or second free does not meet the
// released pointer.
VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
    releaseBuffer(AnsiString->Buffer, "RtlFreeAnsiString");
    AnsiString->Buffer = nullptr;
    AnsiString->Length = 0;
    AnsiString->MaximumLength = 0;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    releaseBuffer(UnicodeString->Buffer, "RtlFreeUnicodeString");
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}
