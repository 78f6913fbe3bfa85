// Bounded reading of input files.
#include "model/input_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace model {

bool readInputFile(const std::string& path, std::string* pText, std::string* pError, size_t limit) {
    auto fail = [&](const std::string& reason) {
        if (pError != nullptr) {
            *pError = reason;
        }
        return false;
    };
    // The file itself is examined once it is open, so that what is read is
    // what was checked.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        return fail("cannot open");
    }
    struct stat info;
    if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
        return fail("not a regular file");
    }
    if (static_cast<unsigned long long>(info.st_size) > limit) {
        return fail("larger than " + std::to_string(limit) + " bytes");
    }
    std::string text;
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0) {
        if (text.size() + n > limit) {
            return fail("larger than " + std::to_string(limit) + " bytes");
        }
        text.append(buffer, n);
    }
    if (std::ferror(file.get())) {
        return fail("read error");
    }
    *pText = std::move(text);
    return true;
}

} // namespace model
