// The stand-in's registry: an in-memory key tree behind the kernel's
// registry routines (ZwOpenKey, ZwEnumerateKey, ZwEnumerateValueKey, ZwClose,
// RtlQueryRegistryValues), loaded from the registry editor's export format.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace standin {

struct RegistryValue {
    std::string name;
    uint32_t type = 0;         // REG_SZ, REG_DWORD, REG_BINARY, ...
    std::vector<uint8_t> data; // REG_SZ: UTF-16LE with terminator; REG_DWORD: 4 bytes LE
};

class Registry {
  public:
    Registry();
    ~Registry();

    // Text in the export format ("Windows Registry Editor Version 5.00",
    // [HKEY_LOCAL_MACHINE\...] sections, "Name"=dword:0000000a,
    // "Name"="text", "Name"=hex:01,02). False with a one-line reason that
    // names the line; a file loads completely or not at all. Keys and values
    // keep the order of the file. Deletions ([-KEY], "Name"=-) are refused.
    bool loadText(const std::string& text, std::string* error);
    bool loadFile(const std::string& path, std::string* error);

    // Key paths in either form: "HKEY_LOCAL_MACHINE\SYSTEM\..." or the
    // kernel's "\REGISTRY\Machine\System\...". Names compare without case.
    // The setters throw std::invalid_argument for a path outside the tree.
    void setDword(const std::string& keyPath, const std::string& name, uint32_t value);
    void setString(const std::string& keyPath, const std::string& name, const std::string& value);
    void setBinary(const std::string& keyPath, const std::string& name,
                   const std::vector<uint8_t>& value);
    void createKey(const std::string& keyPath);
    // Removes every key and value; handles still open stay counted and name
    // nothing until they are closed.
    void clear();

    bool keyExists(const std::string& keyPath) const;
    bool getValue(const std::string& keyPath, const std::string& name, RegistryValue* pValue) const;

    // Handles opened and not closed, strings allocated by the routines and
    // not freed; the verifier reports both at teardown.
    size_t openHandles() const;
    size_t liveAllocations() const;

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// The registry the kernel routines work on (set by the port-driver stand-in).
Registry* currentRegistry();
void setCurrentRegistry(Registry* registry);

} // namespace standin
