// The kernel's registry routines over the stand-in registry:
// ZwOpenKey, ZwEnumerateKey, ZwEnumerateValueKey, ZwClose and
// RtlQueryRegistryValues (absolute paths, direct queries).
//
// Registry names compare without case whatever OBJ_CASE_INSENSITIVE says, as
// the kernel's registry does. Handles are counted per registry so that a
// key left open shows up in Registry::openHandles().
#include <wdm.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "registry_impl.h"
#include "standin/port_driver.h"

using standin::Registry;
using standin::RegistryKey;
using standin::RegistryValue;

namespace {

// Serves the kernel's registry calls from an in-memory tree of keys and values. Paths and names
// are converted to UTF-8 for lookup, and names go back to callers as UTF-16 in the kernel's record
// layouts. Opening a key yields a handle that the enumeration calls resolve back to a key and that
// ZwClose gives up, whereas RtlQueryRegistryValues finds its key by path and opens no handle.
// Certain caller mistakes are reported to the current port driver's verifier, if there is one, as
// well as being returned as a failure status.
void reportMisuse(const std::string& detail) {
    if (standin::PortDriver* pd = standin::PortDriver::current()) {
        pd->verifier().report(standin::rule::kBadArgument, detail);
    }
}

// Length counts bytes, so it is halved to get characters, and no terminator is needed. A null
// string or buffer gives an empty name.
std::string textOf(PCUNICODE_STRING s) {
    if (s == nullptr || s->Buffer == nullptr) {
        return std::string();
    }
    return standin::toUtf8(s->Buffer, s->Length / sizeof(WCHAR));
}

// This overload scans for the terminator, so the pointer must not be null; RtlQueryRegistryValues
// checks both the path and the entry name before calling it.
std::string textOf(PCWSTR s) {
    size_t n = 0;
    while (s[n] != 0) {
        n++;
    }
    return standin::toUtf8(s, n);
}

// The key named by an absolute kernel path ("\REGISTRY\...").
RegistryKey* findAbsolute(Registry* registry, const std::string& path, NTSTATUS* pStatus) {
    std::vector<std::string> components;
    std::string error;
    // The empty test comes first because path[0] is read next. A path without a leading backslash
    // or one that cannot be split is an invalid name, which callers can tell apart from a
    // well-formed path that names no key.
    if (path.empty() || path[0] != '\\' || !standin::splitRegistryPath(path, &components, &error)) {
        *pStatus = STATUS_OBJECT_NAME_INVALID;
        return nullptr;
    }
    // With no current registry the path counts as not found, so a non-null result also tells the
    // caller that registry is not null.
    RegistryKey* key = registry != nullptr ? registry->impl().find(components) : nullptr;
    *pStatus = key != nullptr ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    return key;
}

// Two answers come from the lookup: the key, and whether the handle is open. The status depends on
// the key alone, while the misuse report depends on the open flag.
RegistryKey* keyOfHandle(HANDLE handle, NTSTATUS* pStatus) {
    Registry* registry = standin::currentRegistry();
    bool open = false;
    RegistryKey* key = registry != nullptr ? registry->impl().keyOf(handle, &open) : nullptr;
    *pStatus = key != nullptr ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    if (!open) {
        reportMisuse("registry routine called with a handle that is not open");
    }
    return key;
}

// Fills a basic-information record: the fixed part (zeroed, with the name
// length), then as much of the name as fits. The name is not terminated.
template <typename Info>
NTSTATUS fillBasic(Info* info, ULONG length, PULONG resultLength, const std::string& name) {
    std::u16string wide = standin::toUtf16(name);
    ULONG nameBytes = static_cast<ULONG>(wide.size() * sizeof(WCHAR));
    // The offset of Name is used, not sizeof, because sizeof also counts the one-character
    // placeholder and any padding after it. The full size is stored before Length is tested, so a
    // caller can ask with a zero length and learn how much to allocate.
    ULONG header = static_cast<ULONG>(offsetof(Info, Name));
    *resultLength = header + nameBytes;
    // Nothing has been written to info yet, so a null pointer with a zero length can get this far.
    if (length < header) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memset(info, 0, header);
    info->NameLength = nameBytes;
    // Rounds the space down to whole characters. With a 16-byte header and a length of 23, 7 bytes
    // remain and 6 are used, which is three characters.
    ULONG room = (length - header) / sizeof(WCHAR) * sizeof(WCHAR);
    ULONG copy = room < nameBytes ? room : nameBytes;
    std::memcpy(reinterpret_cast<uint8_t*>(info) + header, wide.data(), copy);
    // A cut name still leaves a filled record, and its NameLength is the full length, not the part
    // copied. A caller must not read NameLength bytes after this status.
    return copy < nameBytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// The string types are written to a UNICODE_STRING, allocated when its
// Buffer is NULL, otherwise stored when they fit in MaximumLength.
NTSTATUS writeString(const std::vector<uint8_t>& data, PUNICODE_STRING target) {
    // Drops an odd last byte, so the length is a whole number of characters.
    size_t bytes = data.size() & ~static_cast<size_t>(1);
    // Removes one stored terminator, because Length must not count it and one is added again
    // below. "ab" stored in 6 bytes gives bytes = 4 and needed = 6. For REG_MULTI_SZ only the last
    // null goes; those between the strings stay.
    if (bytes >= 2 && data[bytes - 1] == 0 && data[bytes - 2] == 0) {
        bytes -= 2;
    }
    size_t needed = bytes + sizeof(WCHAR);
    // Length and MaximumLength are 16-bit byte counts, and 0xFFFE is the largest even value they
    // hold. A longer string would be truncated by the casts below.
    if (needed > 0xFFFE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // A NULL Buffer asks for an allocation, which then belongs to the caller. An entry that starts
    // with a buffer keeps it, and MaximumLength stays unchanged.
    if (target->Buffer == nullptr) {
        target->Buffer = static_cast<PWSTR>(standin::allocateKernelBuffer(needed));
        if (target->Buffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        target->MaximumLength = static_cast<USHORT>(needed);
    } else if (needed > target->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // An empty vector may have a null data pointer, which must not be passed to memcpy.
    if (bytes != 0) {
        std::memcpy(target->Buffer, data.data(), bytes);
    }
    target->Buffer[bytes / sizeof(WCHAR)] = 0;
    target->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Other types: up to four bytes straight into the ULONG at the target;
// longer data into a buffer whose leading LONG gives its size: negative,
// the data alone; positive, length and type words, then the data.
NTSTATUS writeOther(ULONG type, const std::vector<uint8_t>& data, PVOID target) {
    ULONG size = static_cast<ULONG>(data.size());
    if (size <= sizeof(ULONG)) {
        // An empty value writes nothing (its data has no address).
        if (size != 0) {
            // Only size bytes change: a two-byte value leaves the other two bytes of the ULONG as
            // they were.
            std::memcpy(target, data.data(), size);
        }
        return STATUS_SUCCESS;
    }
    LONG room = 0;
    // Copied out with memcpy because target need not be aligned for a LONG.
    std::memcpy(&room, target, sizeof(room));
    if (room < 0) {
        // Negated in 64 bits because the most negative LONG has no positive counterpart in 32. A
        // leading -16 accepts up to 16 bytes of data.
        if (static_cast<ULONG>(-static_cast<int64_t>(room)) < size) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        // The data overwrites the leading size, so the caller must set it again before reusing the
        // buffer.
        std::memcpy(target, data.data(), size);
        return STATUS_SUCCESS;
    }
    // The positive form also needs room for two ULONG words: a size of 16 takes 8 bytes of data
    // and refuses 9. A leading zero ends here too and is always too small.
    if (static_cast<ULONG>(room) < size + 2 * sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG words[2] = {size, type};
    std::memcpy(target, words, sizeof(words));
    std::memcpy(static_cast<uint8_t*>(target) + sizeof(words), data.data(), size);
    return STATUS_SUCCESS;
}

// The stored type, not the one the caller expects, decides how target is treated. A caller that
// cannot be sure of the type needs RTL_QUERY_REGISTRY_TYPECHECK, or a string could be written over
// a plain ULONG.
NTSTATUS writeDirect(ULONG type, const std::vector<uint8_t>& data, PVOID target) {
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        return writeString(data, static_cast<PUNICODE_STRING>(target));
    }
    return writeOther(type, data, target);
}

// A missing, optional value with a default: the default as its value.
bool defaultValue(const RTL_QUERY_REGISTRY_TABLE& entry, RegistryValue* pValue) {
    // The top byte of DefaultType holds the type to check and is masked off here: 0x04000004 means
    // "expect REG_DWORD" and "the default is a REG_DWORD", and leaves 4.
    ULONG type = entry.DefaultType & ((1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1);
    if (type == REG_NONE || entry.DefaultData == nullptr) {
        return false;
    }
    const uint8_t* p = static_cast<const uint8_t*>(entry.DefaultData);
    size_t length = entry.DefaultLength;
    // A string default may leave its length at zero, and it is then measured with its terminator:
    // "ab" gives (2 + 1) * 2 = 6 bytes. Other types with a zero length become an empty value,
    // which writeOther does not write.
    if (length == 0 && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        const WCHAR* w = static_cast<const WCHAR*>(entry.DefaultData);
        size_t n = 0;
        while (w[n] != 0) {
            n++;
        }
        length = (n + 1) * sizeof(WCHAR);
    }
    pValue->type = type;
    pValue->data.assign(p, p + length);
    return true;
}

} // namespace

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                   POBJECT_ATTRIBUTES ObjectAttributes) {
    (void)DesiredAccess;
    if (KeyHandle == nullptr || ObjectAttributes == nullptr ||
        ObjectAttributes->ObjectName == nullptr) {
        reportMisuse("ZwOpenKey without a handle pointer or an object name");
        return STATUS_INVALID_PARAMETER;
    }
    Registry* registry = standin::currentRegistry();
    std::string name = textOf(ObjectAttributes->ObjectName);
    NTSTATUS status = STATUS_SUCCESS;
    RegistryKey* key = nullptr;
    // With a root handle the name is relative and is walked one component at a time; without one
    // it must be a full path.
    if (ObjectAttributes->RootDirectory != nullptr) {
        RegistryKey* base = keyOfHandle(ObjectAttributes->RootDirectory, &status);
        if (base == nullptr) {
            return status;
        }
        // A leading backslash marks an absolute path, which contradicts the root handle.
        if (!name.empty() && name[0] == '\\') {
            return STATUS_OBJECT_NAME_INVALID;
        }
        key = base;
        for (const auto& c : standin::splitRelativePath(name)) {
            key = key->findSubkey(c);
            if (key == nullptr) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
        }
    } else {
        key = findAbsolute(registry, name, &status);
        // Past this test registry is not null either, since findAbsolute returns a key only from
        // an existing registry; the openHandle call below relies on that.
        if (key == nullptr) {
            return status;
        }
    }
    *KeyHandle = registry->impl().openHandle(key);
    return STATUS_SUCCESS;
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    NTSTATUS status = STATUS_SUCCESS;
    RegistryKey* key = keyOfHandle(KeyHandle, &status);
    if (key == nullptr) {
        return status;
    }
    if (KeyInformationClass != KeyBasicInformation || ResultLength == nullptr ||
        (KeyInformation == nullptr && Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Index is the position in the key's list, so callers count up from zero until this status.
    // Adding or removing subkeys meanwhile can shift the positions.
    if (Index >= key->subkeys.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    return fillBasic(static_cast<PKEY_BASIC_INFORMATION>(KeyInformation), Length, ResultLength,
                     key->subkeys[Index]->name);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    NTSTATUS status = STATUS_SUCCESS;
    RegistryKey* key = keyOfHandle(KeyHandle, &status);
    if (key == nullptr) {
        return status;
    }
    if (KeyValueInformationClass != KeyValueBasicInformation || ResultLength == nullptr ||
        (KeyValueInformation == nullptr && Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Index >= key->values.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    const RegistryValue& value = key->values[Index];
    auto* info = static_cast<PKEY_VALUE_BASIC_INFORMATION>(KeyValueInformation);
    status = fillBasic(info, Length, ResultLength, value.name);
    // Type may be written only when the fixed part fitted; otherwise info can be null or too
    // short. After a cut name the record is valid, so the type is still filled in.
    if (status != STATUS_BUFFER_TOO_SMALL) {
        info->Type = value.type;
    }
    return status;
}

NTSTATUS ZwClose(HANDLE Handle) {
    Registry* registry = standin::currentRegistry();
    // A second close of the same handle ends here as well, provided closeHandle no longer knows
    // it.
    if (registry == nullptr || !registry->impl().closeHandle(Handle)) {
        reportMisuse("ZwClose of a handle that is not open");
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID Environment) {
    (void)Context;
    (void)Environment;
    if (RelativeTo != RTL_REGISTRY_ABSOLUTE || Path == nullptr || QueryTable == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    RegistryKey* key = findAbsolute(standin::currentRegistry(), textOf(Path), &status);
    if (key == nullptr) {
        return status;
    }
    const ULONG unsupported = RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY |
                              RTL_QUERY_REGISTRY_NOVALUE | RTL_QUERY_REGISTRY_DELETE;
    // The table has no count: it ends at an entry whose routine and name are both null, so callers
    // must add a zeroed last entry.
    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
         entry->QueryRoutine != nullptr || entry->Name != nullptr; entry++) {
        // Only direct queries of named values are modelled.
        if (entry->QueryRoutine != nullptr || (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) == 0 ||
            (entry->Flags & unsupported) != 0 || entry->Name == nullptr ||
            entry->EntryContext == nullptr) {
            reportMisuse("RtlQueryRegistryValues: only direct queries of named values");
            return STATUS_INVALID_PARAMETER;
        }
        const RegistryValue* found = key->findValue(textOf(entry->Name));
        // Declared outside the branch below because found may point to it until the value has been
        // written.
        RegistryValue fallback;
        if (found == nullptr) {
            if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            if (!defaultValue(*entry, &fallback)) {
                continue; // the target stays as it was
            }
            found = &fallback;
        }
        // Defaults are checked as well, so the low part of DefaultType has to agree with its top
        // byte. The check comes before the write, so a mismatch leaves the target untouched.
        if (entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
            ULONG expected = entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
            if (found->type != expected) {
                return STATUS_OBJECT_TYPE_MISMATCH;
            }
        }
        // Entries are written in table order and a failure stops the loop without undoing earlier
        // ones. After an error, the caller may still own strings allocated for previous entries.
        status = writeDirect(found->type, found->data, entry->EntryContext);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}
