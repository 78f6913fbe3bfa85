// Files given on the command line (topologies, registry exports) are outside
// input: read whole only when they are regular files of a bounded size, so
// that a directory, a device or an endless stream is refused with a reason
// instead of read as empty or for ever.
#pragma once

#include <cstddef>
#include <string>

namespace model {

// Largest input file read: far above any real topology or export.
constexpr size_t kInputFileLimit = 4u << 20;

// The whole file into *pText; false with a one-line reason ("not a regular
// file") for the caller to put after the path.
bool readInputFile(const std::string& path, std::string* pText, std::string* pError,
                   size_t limit = kInputFileLimit);

} // namespace model
