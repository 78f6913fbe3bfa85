// Basic kernel types, status codes and counted strings, as the kernel's
// documentation names them. Written for the hosted stand-in; widths follow
// the LLP64 model of the real platform (ULONG is 32 bits).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifndef VOID
#define VOID void
#endif

typedef void* PVOID;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef short SHORT;
typedef unsigned short USHORT;
// Fixed-width types are used because long is 64 bits on LP64 hosts, which would change structure
// layouts and the sign test on status codes.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
// Wide enough for a pointer, unlike ULONG, which would drop the upper half of a 64-bit address.
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
// One byte wide, so storing a wider flag test can lose it: 0x100 becomes 0, which reads as FALSE.
typedef UCHAR BOOLEAN;
// Two bytes on every host, whereas wchar_t is often four. Literals therefore need the u"" form.
typedef char16_t WCHAR;
typedef LONG NTSTATUS;
typedef ULONG ACCESS_MASK;
typedef PVOID HANDLE;
typedef UCHAR KIRQL;

typedef CHAR* PCHAR;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef ULONG* PULONG;
typedef BOOLEAN* PBOOLEAN;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef HANDLE* PHANDLE;
typedef KIRQL* PKIRQL;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// The three views share the same eight bytes. With the low half first, they agree only on a
// little-endian host: QuadPart 0x100000002 reads as HighPart 1 and LowPart 2. The unnamed struct
// allows x.LowPart as well as x.u.LowPart.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// Counted strings: Length and MaximumLength are in bytes.
typedef struct _UNICODE_STRING {
    // Excludes any terminator, and Buffer need not have one. The text u"ab" has Length 4, so
    // divide by sizeof(WCHAR) before using it as a character count.
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PANSI_STRING;
typedef const ANSI_STRING* PCANSI_STRING;

// The test relies on the sign bit, so the cast to a signed type is essential. STATUS_PENDING
// (0x103) counts as success, while STATUS_BUFFER_OVERFLOW (0x80000005) is negative and does not.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

// Where long is 64 bits, a constant such as 0xC0000001L is positive. The cast narrows it to 32
// bits and makes it negative, as NT_SUCCESS and comparisons with stored statuses need.
#define STATUS_SUCCESS                ((NTSTATUS)0x00000000L)
#define STATUS_PENDING                ((NTSTATUS)0x00000103L)
#define STATUS_BUFFER_OVERFLOW        ((NTSTATUS)0x80000005L)
#define STATUS_NO_MORE_ENTRIES        ((NTSTATUS)0x8000001AL)
#define STATUS_UNSUCCESSFUL           ((NTSTATUS)0xC0000001L)
#define STATUS_INVALID_HANDLE         ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER      ((NTSTATUS)0xC000000DL)
#define STATUS_NO_MEMORY              ((NTSTATUS)0xC0000017L)
#define STATUS_BUFFER_TOO_SMALL       ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH   ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID    ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND  ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_PATH_NOT_FOUND  ((NTSTATUS)0xC000003AL)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_NAME_TOO_LONG          ((NTSTATUS)0xC0000106L)
#define STATUS_DEVICE_DOES_NOT_EXIST  ((NTSTATUS)0xC00000C0L)

#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE    0x00000200L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// Evaluates p six times, so pass an expression without side effects. The name and security
// descriptor are stored as pointers, not copied, and must outlive the use of the structure. The
// do/while form makes the macro a single statement, usable in an unbraced if/else.
#define InitializeObjectAttributes(p, n, a, r, s)                                                  \
    do {                                                                                           \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                   \
        (p)->RootDirectory = (r);                                                                  \
        (p)->Attributes = (a);                                                                     \
        (p)->ObjectName = (n);                                                                     \
        (p)->SecurityDescriptor = (s);                                                             \
        (p)->SecurityQualityOfService = NULL;                                                      \
    } while (0)
