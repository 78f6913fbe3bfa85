// The stand-in registry: the key tree, path normalisation, the allocation
// count of the kernel routines, and the loader of the registry editor's
// export format.
//
// Export format accepted:
//   line 1        "Windows Registry Editor Version 5.00" (UTF-8 with or without
//                 BOM, or UTF-16LE with BOM; LF or CRLF line ends)
//   [KEY]         a key section; KEY in either path form (see splitRegistryPath)
//   "Name"="text" REG_SZ, with \\ and \" as the only escapes
//   "Name"=dword:0000000a       REG_DWORD (1 to 8 hex digits)
//   "Name"=hex:01,02,...        REG_BINARY
//   "Name"=hex(N):01,02,...     raw bytes of type N (N in hex, as the editor writes it)
//   @=...         the key's default (unnamed) value
//   ; comment, blank lines; a line ending in "\" continues on the next line.
// Deletions ("[-KEY]" sections and "Name"=- lines) are refused: a file that
// describes a fresh tree never needs them. A file loads completely or not at
// all, and adds to what the registry already holds.
#include "registry_impl.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <wdm.h>

#include "model/input_file.h"

namespace standin {

namespace {

// Not owned. New kernel buffers are charged to this registry, and the destructor resets it when
// the registry it points to goes away. Null is allowed: buffers allocated then are tracked but
// count for no registry.
Registry* gCurrentRegistry = nullptr;

// Live kernel buffers and the registry each one is counted against. A
// namespace-scope object rather than a function's static: a snapshot of
// the stand-in's variables (the fuzz build) then holds all of it, with no
// initialisation guard outside.
std::map<void*, const Registry*> gLiveBuffers;

std::map<void*, const Registry*>& liveBuffers() {
    return gLiveBuffers;
}

// Folds A to Z only, independent of the locale. Bytes of 0x80 and above pass unchanged, so
// multi-byte UTF-8 sequences survive, and non-ASCII letters that differ in case stay different
// names.
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Empty components are dropped, so "\A\\B\" gives A and B. The result no longer shows whether the
// path began with a backslash; a caller that cares has to look at the path itself.
std::vector<std::string> splitComponents(const std::string& path) {
    std::vector<std::string> components;
    std::string part;
    for (char c : path) {
        if (c == '\\') {
            if (!part.empty()) {
                components.push_back(part);
            }
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) {
        components.push_back(part);
    }
    return components;
}

// For the setters and createKey, which have no error result: a path that splitRegistryPath refuses
// becomes an exception. keyExists and getValue call splitRegistryPath directly and answer false
// instead.
std::vector<std::string> checkedPath(const std::string& path) {
    std::vector<std::string> components;
    std::string error;
    if (!splitRegistryPath(path, &components, &error)) {
        throw std::invalid_argument("registry path \"" + path + "\": " + error);
    }
    return components;
}

RegistryValue dwordValue(const std::string& name, uint32_t v) {
    RegistryValue value;
    value.name = name;
    value.type = REG_DWORD;
    // Stored low byte first, whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
    value.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return value;
}

// The data is UTF-16LE including its terminator, as REG_SZ data is stored: "A" becomes 41 00 00
// 00, and an empty text still gives two zero bytes.
RegistryValue stringValue(const std::string& name, const std::string& text) {
    RegistryValue value;
    value.name = name;
    value.type = REG_SZ;
    std::u16string wide = toUtf16(text);
    for (char16_t c : wide) {
        value.data.push_back(static_cast<uint8_t>(c));
        value.data.push_back(static_cast<uint8_t>(c >> 8));
    }
    value.data.push_back(0);
    value.data.push_back(0);
    return value;
}

// ---- the export-format loader -----------------------------------------------------------------

const char kHeader[] = "Windows Registry Editor Version 5.00";

// One parsed step, applied to the tree only after the whole text has parsed. A section line gives
// an op without a value, so a section with no values under it still creates its key.
struct LoadOp {
    std::vector<std::string> key;
    bool hasValue = false;
    RegistryValue value;
};

std::string trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) {
        b++;
    }
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) {
        e--;
    }
    return s.substr(b, e - b);
}

// UTF-16LE text (after its BOM) as UTF-8.
std::string fromUtf16Le(const std::string& bytes) {
    std::u16string wide;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // The casts to uint8_t come before the shift and the OR; a plain char may be signed, and a
        // byte such as 0xE9 would otherwise spread ones over the high half. Bytes 41 00 give
        // 0x0041.
        wide.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                             static_cast<uint8_t>(bytes[i + 1]) << 8));
    }
    return toUtf8(wide.data(), wide.size());
}

// Turns export text into a list of ops without touching any registry, which is what lets loadText
// drop a bad file whole. One object serves one run: ops and the current section are not reset at
// the start of run.
class Loader {
  public:
    // Returns false at the first bad line, with the reason in *error unless error is null. ops may
    // then hold the lines before it and must not be applied.
    bool run(std::string text, std::string* error) {
        // The byte order mark decides the encoding and has to go before the header comparison,
        // which would otherwise fail on it. Everything after this point works on UTF-8.
        if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            text.erase(0, 3);
        } else if (text.compare(0, 2, "\xFF\xFE") == 0) {
            text = fromUtf16Le(text.substr(2));
        }
        std::vector<std::string> lines;
        std::string line;
        std::istringstream in(text);
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(line);
        }
        if (lines.empty() || trim(lines[0]) != kHeader) {
            return fail(1, std::string("expected \"") + kHeader + "\"", error);
        }
        for (size_t i = 1; i < lines.size(); i++) {
            // Taken before continuation lines move i forward, so an error in a joined line names
            // the line where the entry starts.
            size_t number = i + 1;
            std::string logical = trim(lines[i]);
            // A line ending in "\" continues on the next one (long hex data).
            while (!logical.empty() && logical.back() == '\\' && logical[0] != ';' &&
                   i + 1 < lines.size()) {
                logical.pop_back();
                logical += trim(lines[++i]);
            }
            if (!parseLine(logical, number, error)) {
                return false;
            }
        }
        return true;
    }

    std::vector<LoadOp> ops;

  private:
    // The result is false in every case, so that callers can report and leave in one return
    // statement.
    bool fail(size_t line, const std::string& reason, std::string* error) {
        if (error != nullptr) {
            *error = "line " + std::to_string(line) + ": " + reason;
        }
        return false;
    }

    // Takes a trimmed, joined line. A section line changes the section that later value lines
    // belong to, so the order of the lines matters.
    bool parseLine(const std::string& line, size_t number, std::string* error) {
        if (line.empty() || line[0] == ';') {
            return true;
        }
        if (line[0] == '[') {
            // This also rejects a lone "[", whose last character is the bracket itself. Past this
            // check the line has at least two characters, and size() - 2 below can't wrap around.
            if (line.back() != ']') {
                return fail(number, "key section without closing \"]\"", error);
            }
            std::string path = line.substr(1, line.size() - 2);
            if (!path.empty() && path[0] == '-') {
                return fail(number, "key deletion sections are not supported", error);
            }
            std::string reason;
            if (!splitRegistryPath(path, &section_, &reason)) {
                return fail(number, reason, error);
            }
            haveSection_ = true;
            // Each section gets its own op, even one named before; creating an existing key again
            // just finds it.
            LoadOp op;
            op.key = section_;
            ops.push_back(op);
            return true;
        }
        if (line[0] == '"' || line[0] == '@') {
            if (!haveSection_) {
                return fail(number, "value outside a key section", error);
            }
            return parseValue(line, number, error);
        }
        return fail(number, "unrecognised line \"" + line + "\"", error);
    }

    // A quoted text starting at line[*pos] == '"'; *pos ends after the closing quote.
    bool parseQuoted(const std::string& line, size_t* pos, std::string* out, std::string* reason) {
        // *pos moves only on success. For "a\\b"= starting at 0, the text is a\b and *pos ends at
        // 6, on the equals sign.
        size_t i = *pos + 1;
        out->clear();
        while (i < line.size()) {
            char c = line[i];
            if (c == '"') {
                *pos = i + 1;
                return true;
            }
            if (c == '\\') {
                // The length test comes first, since a backslash may be the last character of the
                // line.
                if (i + 1 >= line.size() || (line[i + 1] != '\\' && line[i + 1] != '"')) {
                    *reason = "unknown escape in quoted text";
                    return false;
                }
                out->push_back(line[i + 1]);
                i += 2;
                continue;
            }
            out->push_back(c);
            i++;
        }
        *reason = "unterminated quoted text";
        return false;
    }

    // Gives -1 for a character that is no hex digit, as 0 is a valid digit value.
    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        c = lowerAscii(c);
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    }

    // Callers pass at most 8 as maxDigits, so the shifts can't push digits out of 32 bits. An
    // empty text is refused, and *pValue is written only on success.
    static bool parseHexNumber(const std::string& text, size_t maxDigits, uint32_t* pValue) {
        if (text.empty() || text.size() > maxDigits) {
            return false;
        }
        uint32_t v = 0;
        for (char c : text) {
            int d = hexDigit(c);
            if (d < 0) {
                return false;
            }
            v = v << 4 | static_cast<uint32_t>(d);
        }
        *pValue = v;
        return true;
    }

    static bool parseHexBytes(const std::string& text, std::vector<uint8_t>* pBytes) {
        pBytes->clear();
        // Empty data is valid and gives a value of zero length; "hex:" alone is accepted.
        if (trim(text).empty()) {
            return true;
        }
        std::string item;
        std::istringstream in(text);
        while (std::getline(in, item, ',')) {
            uint32_t byte = 0;
            // An item is one or two digits, with blanks around it allowed. "01,,02" fails here,
            // because the middle item is empty.
            if (!parseHexNumber(trim(item), 2, &byte)) {
                return false;
            }
            pBytes->push_back(static_cast<uint8_t>(byte));
        }
        // getline drops an empty last item: "01," must not pass as "01".
        return text.back() != ',';
    }

    bool parseValue(const std::string& line, size_t number, std::string* error) {
        LoadOp op;
        op.key = section_;
        op.hasValue = true;
        std::string reason;
        size_t pos = 0;
        // The default value keeps the empty name that op.value starts with; "@" and a quoted empty
        // name therefore address the same value.
        if (line[0] == '@') {
            pos = 1;
        } else if (!parseQuoted(line, &pos, &op.value.name, &reason)) {
            return fail(number, "value name: " + reason, error);
        }
        // Blanks are allowed on both sides of the equals sign; the trim below takes those after
        // it.
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
            pos++;
        }
        if (pos >= line.size() || line[pos] != '=') {
            return fail(number, "expected \"=\" after the value name", error);
        }
        std::string data = trim(line.substr(pos + 1));
        if (!data.empty() && data[0] == '"') {
            size_t end = 0;
            std::string text;
            if (!parseQuoted(data, &end, &text, &reason)) {
                return fail(number, "value data: " + reason, error);
            }
            // data is already trimmed, so anything left after the closing quote is real text and
            // not trailing blanks.
            if (end != data.size()) {
                return fail(number, "text after the closing quote", error);
            }
            // stringValue builds a complete new value from the name before the assignment replaces
            // op.value, so passing op.value's own name is fine. The dword branch relies on the
            // same order.
            op.value = stringValue(op.value.name, text);
        } else if (data.compare(0, 6, "dword:") == 0) {
            uint32_t v = 0;
            if (!parseHexNumber(data.substr(6), 8, &v)) {
                return fail(number, "dword: needs 1 to 8 hex digits", error);
            }
            op.value = dwordValue(op.value.name, v);
        } else if (data.compare(0, 4, "hex:") == 0) {
            // Only type and data are filled in here; the name is already in op.value from the
            // parsing above.
            op.value.type = REG_BINARY;
            if (!parseHexBytes(data.substr(4), &op.value.data)) {
                return fail(number, "hex: needs comma-separated bytes", error);
            }
        } else if (data.compare(0, 4, "hex(") == 0) {
            // The search is for both characters, so that close + 2 is where the bytes start, or
            // the end of the text when there are none. For hex(b):01,00 close is 5, the digits are
            // "b" and the type is 11.
            size_t close = data.find("):");
            uint32_t type = 0;
            if (close == std::string::npos ||
                !parseHexNumber(data.substr(4, close - 4), 8, &type)) {
                return fail(number, "hex(N): needs a hex type number", error);
            }
            op.value.type = type;
            if (!parseHexBytes(data.substr(close + 2), &op.value.data)) {
                return fail(number, "hex(N): needs comma-separated bytes", error);
            }
        } else if (data == "-") {
            // Without this branch the line would still be refused below, but with a message that
            // doesn't say deletions are the problem.
            return fail(number, "value deletion is not supported", error);
        } else {
            return fail(number, "unrecognised value data \"" + data + "\"", error);
        }
        ops.push_back(op);
        return true;
    }

    std::vector<std::string> section_;
    bool haveSection_ = false;
};

} // namespace

// ---- names, paths, text -----------------------------------------------------------------------

std::string foldName(const std::string& name) {
    // The folded form is the lookup key of the subkey and value indexes. Every insert and every
    // lookup has to go through it, or names that differ only in case would become separate
    // entries.
    std::string folded = name;
    for (char& c : folded) {
        c = lowerAscii(c);
    }
    return folded;
}

bool sameName(const std::string& a, const std::string& b) {
    // Folding never changes the length, so names of different sizes can't match. The comparison
    // follows the same rule as foldName without building copies.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// "\REGISTRY\X\..." gives X\...; "HKEY_LOCAL_MACHINE\..." (or HKLM) gives
// MACHINE\..., "HKEY_USERS\..." (or HKU) gives USER\..., the kernel's names
// of those hives. The per-user and merged views (HKEY_CURRENT_USER,
// HKEY_CLASSES_ROOT, ...) have no kernel path of their own and are refused.
bool splitRegistryPath(const std::string& path, std::vector<std::string>* pComponents,
                       std::string* pError) {
    std::vector<std::string> parts = splitComponents(path);
    // Cleared before any check, so a refused path leaves the list empty and not holding an earlier
    // result.
    pComponents->clear();
    if (parts.empty()) {
        *pError = "empty key path";
        return false;
    }
    std::string root = parts[0];
    // Tested on the path itself, as the split has dropped the leading backslash.
    if (!path.empty() && path[0] == '\\') {
        if (!sameName(root, "REGISTRY")) {
            *pError = "kernel key path outside \\REGISTRY";
            return false;
        }
        // "\REGISTRY" alone gives an empty list, which find and create take as the root key.
        // "\REGISTRY\MACHINE\A" gives MACHINE, A.
        pComponents->assign(parts.begin() + 1, parts.end());
        return true;
    }
    // The hive name replaces the root, so HKLM\A and \REGISTRY\MACHINE\A lead to the same key.
    if (sameName(root, "HKEY_LOCAL_MACHINE") || sameName(root, "HKLM")) {
        pComponents->push_back("MACHINE");
    } else if (sameName(root, "HKEY_USERS") || sameName(root, "HKU")) {
        pComponents->push_back("USER");
    } else {
        *pError = "unsupported root key \"" + root + "\"";
        return false;
    }
    pComponents->insert(pComponents->end(), parts.begin() + 1, parts.end());
    return true;
}

// No root is checked or translated here; the components are meant to be followed from a key
// already in hand.
std::vector<std::string> splitRelativePath(const std::string& path) {
    return splitComponents(path);
}

std::u16string toUtf16(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        uint32_t cp = c;
        size_t extra = 0;
        // The first byte tells how many bytes follow; the mask removes its length bits. The tests
        // run from the highest range down, so each one needs only a lower bound.
        if (c >= 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if (c >= 0x80) {
            cp = 0xFFFD; // a stray continuation byte
        }
        // Checked before the loop below reads the following bytes. A plain ASCII byte has extra 0
        // and never ends up here.
        if (i + extra >= text.size()) {
            out.push_back(0xFFFD); // a sequence cut by the end of the text
            break;
        }
        for (size_t k = 1; k <= extra; k++) {
            // Each following byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
            cp = cp << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3F);
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            // Code points above 0xFFFF need a surrogate pair. 0x1F600 leaves 0xF600, whose upper
            // part 0x3D gives 0xD83D and whose low ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string toUtf8(const char16_t* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; i++) {
        uint32_t cp = text[i];
        // A high unit is joined only with a low unit right after it and inside length; the extra
        // i++ then skips that second unit. 0xD83D 0xDE00 gives 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // Four bits go into the first byte and six into each of the next two: 0x20AC becomes
            // E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | cp >> 12));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | cp >> 18));
            out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// ---- kernel buffers ---------------------------------------------------------------------------

void* allocateKernelBuffer(size_t bytes) {
    // Zeroed memory. A request for 0 bytes takes one byte, because calloc may return null for size
    // 0 and the caller would see that as a failed allocation.
    void* buffer = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (buffer != nullptr) {
        // The owner is fixed here; a later setCurrentRegistry doesn't move the buffer to another
        // registry's count.
        liveBuffers()[buffer] = gCurrentRegistry;
    }
    return buffer;
}

// Frees only what allocateKernelBuffer handed out and nobody has released yet. Null, a foreign
// pointer or a second release finds no entry, and the result is false with nothing freed.
bool releaseKernelBuffer(void* buffer) {
    auto it = liveBuffers().find(buffer);
    if (it == liveBuffers().end()) {
        return false;
    }
    liveBuffers().erase(it);
    std::free(buffer);
    return true;
}

// ---- the key tree -----------------------------------------------------------------------------

RegistryKey* RegistryKey::findSubkey(const std::string& subkeyName) const {
    auto it = subkeyIndex.find(foldName(subkeyName));
    // The index holds positions in subkeys, not pointers. The key stays owned by its parent.
    return it == subkeyIndex.end() ? nullptr : subkeys[it->second].get();
}

// Finds or creates. The spelling of the first creation stays: after "Software", asking for
// "SOFTWARE" returns the same key with its old name.
RegistryKey* RegistryKey::subkey(const std::string& subkeyName) {
    if (RegistryKey* k = findSubkey(subkeyName)) {
        return k;
    }
    // Has to come before push_back, while size() is still the position the new key will get.
    subkeyIndex[foldName(subkeyName)] = subkeys.size();
    subkeys.push_back(std::make_unique<RegistryKey>());
    subkeys.back()->name = subkeyName;
    return subkeys.back().get();
}

// The result points into values; copy it, as getValue does, before changing the key.
const RegistryValue* RegistryKey::findValue(const std::string& valueName) const {
    auto it = valueIndex.find(foldName(valueName));
    return it == valueIndex.end() ? nullptr : &values[it->second];
}

void RegistryKey::setValue(RegistryValue value) {
    std::string key = foldName(value.name);
    auto it = valueIndex.find(key);
    if (it != valueIndex.end()) {
        // A replaced value keeps its position in the list but takes the spelling of the new name
        // along with the new type and data. The folded name is the same, so the index entry stays
        // right.
        values[it->second] = std::move(value);
        return;
    }
    valueIndex[key] = values.size();
    values.push_back(std::move(value));
}

// Null as soon as one component is missing. An empty list gives the root.
RegistryKey* Registry::Impl::find(const std::vector<std::string>& components) {
    RegistryKey* key = &root;
    for (const auto& c : components) {
        key = key->findSubkey(c);
        if (key == nullptr) {
            return nullptr;
        }
    }
    return key;
}

// Creates whichever keys are missing on the way and reuses the others, so repeating a path changes
// nothing.
RegistryKey* Registry::Impl::create(const std::vector<std::string>& components) {
    RegistryKey* key = &root;
    for (const auto& c : components) {
        key = key->subkey(c);
    }
    return key;
}

HANDLE Registry::Impl::openHandle(RegistryKey* key) {
    // Handle values are unique across registries so that a handle of one
    // is never taken for a handle of another.
    static uintptr_t next = 0x80000010;
    // Values run 0x80000010, 0x80000014 and so on, and a closed handle's value is not given out
    // again. Two opens of the same key get two handles, each to be closed by itself.
    uintptr_t value = next;
    next += 4;
    handles.push_back(Handle{value, key});
    return reinterpret_cast<HANDLE>(value);
}

// *pOpen tells two null results apart: an unknown or closed handle gives false, while a handle
// still open whose key was removed by clear gives true.
RegistryKey* Registry::Impl::keyOf(HANDLE handle, bool* pOpen) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    for (const auto& h : handles) {
        if (h.value == value) {
            *pOpen = true;
            return h.key;
        }
    }
    *pOpen = false;
    return nullptr;
}

bool Registry::Impl::closeHandle(HANDLE handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    for (auto it = handles.begin(); it != handles.end(); ++it) {
        if (it->value == value) {
            handles.erase(it);
            return true;
        }
    }
    return false;
}

Registry::Registry() : impl_(std::make_unique<Impl>()) {
    impl_->root.name = "REGISTRY";
}

Registry::~Registry() {
    // The entries stay, with no owner, so that these buffers can still be released. Leaving the
    // old pointer would let a new registry at the same address inherit the count.
    for (auto& entry : liveBuffers()) {
        if (entry.second == this) {
            entry.second = nullptr;
        }
    }
    if (gCurrentRegistry == this) {
        gCurrentRegistry = nullptr;
    }
}

bool Registry::loadText(const std::string& text, std::string* error) {
    Loader loader;
    // The tree is first touched after the whole text has parsed, so a failed load leaves it as it
    // was.
    if (!loader.run(text, error)) {
        return false;
    }
    // Applied in file order: when a file sets the same value twice, or sets one the registry
    // already holds, the later one wins.
    for (auto& op : loader.ops) {
        RegistryKey* key = impl_->create(op.key);
        if (op.hasValue) {
            key->setValue(std::move(op.value));
        }
    }
    return true;
}

bool Registry::loadFile(const std::string& path, std::string* error) {
    std::string text;
    std::string reason;
    if (!model::readInputFile(path, &text, &reason)) {
        if (error != nullptr) {
            *error = path + ": " + reason;
        }
        return false;
    }
    if (!loadText(text, &reason)) {
        if (error != nullptr) {
            *error = path + ": " + reason;
        }
        return false;
    }
    return true;
}

void Registry::setDword(const std::string& keyPath, const std::string& name, uint32_t value) {
    impl_->create(checkedPath(keyPath))->setValue(dwordValue(name, value));
}

void Registry::setString(const std::string& keyPath, const std::string& name,
                         const std::string& value) {
    impl_->create(checkedPath(keyPath))->setValue(stringValue(name, value));
}

void Registry::setBinary(const std::string& keyPath, const std::string& name,
                         const std::vector<uint8_t>& value) {
    RegistryValue v;
    v.name = name;
    v.type = REG_BINARY;
    v.data = value;
    impl_->create(checkedPath(keyPath))->setValue(std::move(v));
}

void Registry::createKey(const std::string& keyPath) {
    impl_->create(checkedPath(keyPath));
}

// A path that can't be split counts as a key that doesn't exist, with no exception. Nothing is
// created by asking.
bool Registry::keyExists(const std::string& keyPath) const {
    std::vector<std::string> components;
    std::string error;
    return splitRegistryPath(keyPath, &components, &error) && impl_->find(components) != nullptr;
}

bool Registry::getValue(const std::string& keyPath, const std::string& name,
                        RegistryValue* pValue) const {
    std::vector<std::string> components;
    std::string error;
    if (!splitRegistryPath(keyPath, &components, &error)) {
        return false;
    }
    RegistryKey* key = impl_->find(components);
    const RegistryValue* value = key != nullptr ? key->findValue(name) : nullptr;
    if (value == nullptr) {
        return false;
    }
    // A null pValue turns the call into a plain existence test. Otherwise the caller gets a copy,
    // which later changes to the registry don't affect.
    if (pValue != nullptr) {
        *pValue = *value;
    }
    return true;
}

void Registry::clear() {
    impl_->root.subkeys.clear();
    impl_->root.values.clear();
    // The indexes hold positions in the two lists cleared above and have to be emptied with them,
    // or a later lookup would use a position that no longer exists.
    impl_->root.subkeyIndex.clear();
    impl_->root.valueIndex.clear();
    for (auto& h : impl_->handles) {
        // The keys behind the handles are gone, so the pointers must not stay. The handles
        // themselves remain open: they still count in openHandles and still need closeHandle.
        h.key = nullptr;
    }
}

size_t Registry::openHandles() const {
    return impl_->handles.size();
}

// Counts the buffers allocated while this registry was current and not yet released, walking the
// live buffers of all registries.
size_t Registry::liveAllocations() const {
    size_t n = 0;
    for (const auto& entry : liveBuffers()) {
        if (entry.second == this) {
            n++;
        }
    }
    return n;
}

Registry* currentRegistry() {
    return gCurrentRegistry;
}

// Takes no ownership. It affects only buffers allocated from now on; null makes them count for no
// registry.
void setCurrentRegistry(Registry* registry) {
    gCurrentRegistry = registry;
}

} // namespace standin
