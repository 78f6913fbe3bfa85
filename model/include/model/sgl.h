// The controller's scatter-gather element as the SSP and SATA command
// messages carry it, walked in host memory: a direct element or a table of
// direct elements, every fragment checked to lie in host memory before any
// data moves, and the data moved in and out by DMA.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace model {

class AnswerContext;
class Controller;

namespace sgl {

struct Fragment {
    uint64_t address = 0;
    uint64_t length = 0;
};

struct List {
    bool ok = true;
    bool table = false;
    unsigned elements = 0;
    std::vector<Fragment> fragments; // covering the data length
};

// The 16-byte element at `element`: {address low, address high, length,
// extension}. Extension 0 describes `length` bytes; 0x80000000 points at a
// table of `length` such elements, each of them direct. A malformed list is
// refused through `ctx` (BadCommand), an address outside host memory is a
// DmaFault; either way the list comes back not ok.
List walk(Controller& c, AnswerContext& ctx, const uint8_t* element, uint32_t length,
          const std::string& what);

// Data into host memory (data-in) and out of it (data-out), `length` bytes
// at most; `what` names the transfer in DmaFault errors.
bool moveIn(Controller& c, const std::vector<Fragment>& list, const uint8_t* data, uint64_t length,
            const std::string& what);
void moveOut(Controller& c, const std::vector<Fragment>& list, uint64_t length,
             std::vector<uint8_t>& out, const std::string& what);

} // namespace sgl
} // namespace model
