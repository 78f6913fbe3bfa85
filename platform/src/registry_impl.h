// Inside of the stand-in registry, shared by the tree and loader
// (registry.cpp), the kernel's registry routines (kernel_registry.cpp) and
// the counted-string routines (kernel_strings.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ntdef.h>

#include "standin/registry.h"

namespace standin {

struct RegistryKey {
    std::string name;
    std::vector<std::unique_ptr<RegistryKey>> subkeys; // in creation order
    std::vector<RegistryValue> values;                 // in creation order
    // Positions by name without case, so that a key of many values or
    // subkeys is loaded and searched without walking them all each time.
    std::map<std::string, size_t> subkeyIndex;
    std::map<std::string, size_t> valueIndex;

    RegistryKey* findSubkey(const std::string& subkeyName) const;
    RegistryKey* subkey(const std::string& subkeyName); // found or created
    const RegistryValue* findValue(const std::string& valueName) const;
    void setValue(RegistryValue value); // replaces a value of the same name in place
};

struct Registry::Impl {
    RegistryKey root; // "\REGISTRY"

    // Open handles: the handle value and the key it names. A key removed by
    // clear() leaves its handles open but naming nothing.
    struct Handle {
        uintptr_t value;
        RegistryKey* key;
    };
    std::vector<Handle> handles;

    RegistryKey* find(const std::vector<std::string>& components);
    RegistryKey* create(const std::vector<std::string>& components);
    HANDLE openHandle(RegistryKey* key);
    // The key behind an open handle; NULL when the handle is not open here
    // or names a key that is gone (*pOpen tells the two apart).
    RegistryKey* keyOf(HANDLE handle, bool* pOpen);
    bool closeHandle(HANDLE handle);
};

// Key path components below "\REGISTRY", from either the registry editor's
// form ("HKEY_LOCAL_MACHINE\SYSTEM\...") or the kernel's
// ("\REGISTRY\Machine\System\..."). False with a reason for a path that
// names no key below "\REGISTRY".
bool splitRegistryPath(const std::string& path, std::vector<std::string>* pComponents,
                       std::string* pError);
// Components of a path relative to an open key.
std::vector<std::string> splitRelativePath(const std::string& path);

bool sameName(const std::string& a, const std::string& b);
// The form of a name that the indexes are kept by.
std::string foldName(const std::string& name);

// UTF-8 <-> UTF-16 for names and REG_SZ data.
std::u16string toUtf16(const std::string& text);
std::string toUtf8(const char16_t* text, size_t length);

// Buffers that the kernel routines allocate for callers (counted strings and
// REG_SZ results). Each is counted against the registry current when it was
// allocated; releasing an address that is not a live allocation is false.
void* allocateKernelBuffer(size_t bytes);
bool releaseKernelBuffer(void* buffer);

} // namespace standin
