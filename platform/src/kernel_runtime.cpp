// The kernel run-time routines other than the registry and counted strings:
// debug print, the formatter, spin locks and the bug check.
#include <wdm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standin/port_driver.h"

namespace rule = standin::rule;

ULONG DbgPrint(PCSTR Format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, Format);
    int n;
    if (std::strcmp(Format, "%s") == 0) {
        // The driver's own form, a text it formatted: copied, not formatted again.
        const char* text = va_arg(args, const char*);
        text = text != nullptr ? text : "(null)";
        size_t length = std::strlen(text);
        size_t kept = length < sizeof(buffer) ? length : sizeof(buffer) - 1;
        std::memcpy(buffer, text, kept);
        buffer[kept] = '\0';
        n = static_cast<int>(length);
    } else {
        n = std::vsnprintf(buffer, sizeof(buffer), Format, args);
    }
    va_end(args);
    if (standin::PortDriver* pd = standin::PortDriver::current()) {
        pd->debugPrint(buffer);
    }
    return n < 0 ? 0 : static_cast<ULONG>(n);
}

// The kernel's formatter: -1 and no terminator when the text does not fit.
// A text that fits the local buffer, as most debug lines do, is formatted
// once; a longer one a second time, whole.
int _vsnprintf(char* buffer, size_t count, const char* format, va_list argptr) {
    char local[1024];
    va_list copy;
    va_copy(copy, argptr);
    int needed = std::vsnprintf(local, sizeof(local), format, copy);
    va_end(copy);
    if (needed < 0) {
        return -1;
    }
    const char* text = local;
    std::string whole;
    if (static_cast<size_t>(needed) >= sizeof(local)) {
        whole.assign(static_cast<size_t>(needed) + 1, '\0');
        std::vsnprintf(&whole[0], whole.size(), format, argptr);
        text = whole.data();
    }
    size_t length = static_cast<size_t>(needed);
    if (length > count) {
        std::memcpy(buffer, text, count);
        return -1;
    }
    std::memcpy(buffer, text, length);
    if (length < count) {
        buffer[length] = '\0';
    }
    return needed;
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    *SpinLock = 0;
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    if (*SpinLock != 0) {
        if (standin::PortDriver* pd = standin::PortDriver::current()) {
            pd->verifier().report(rule::kSpinLockMisuse, "KeAcquireSpinLock of a held lock");
        }
    }
    *SpinLock = 1;
    *OldIrql = 0;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL) {
    if (*SpinLock == 0) {
        if (standin::PortDriver* pd = standin::PortDriver::current()) {
            pd->verifier().report(rule::kSpinLockMisuse, "KeReleaseSpinLock of a free lock");
        }
    }
    *SpinLock = 0;
}

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    std::fprintf(stderr, "KeBugCheckEx(0x%x, %lx, %lx, %lx, %lx)\n", BugCheckCode,
                 (unsigned long)P1, (unsigned long)P2, (unsigned long)P3, (unsigned long)P4);
    std::abort();
}
