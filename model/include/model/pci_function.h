// A PCI function as the stand-in's bus sees it: configuration space, the
// memory resources behind its BARs, register accesses by resource, and the
// interrupt it raises. The controller model implements it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/host_memory.h"

namespace model {

// One resource handed to the driver as an access range. Resource i is what
// the driver calls logical BAR i.
struct AccessRangeInfo {
    uint64_t start = 0;
    uint32_t length = 0;
    bool inMemory = true;
};

class PciFunction {
  public:
    virtual ~PciFunction() = default;

    // Configuration space: returns the number of bytes transferred.
    virtual uint32_t configRead(uint32_t offset, void* buffer, uint32_t length) = 0;
    virtual uint32_t configWrite(uint32_t offset, const void* buffer, uint32_t length) = 0;

    // The function's resources, in the order the bus hands them over.
    virtual std::vector<AccessRangeInfo> accessRanges() const = 0;

    // 32-bit register access at an offset into resource `range`.
    virtual uint32_t regRead32(unsigned range, uint32_t offset) = 0;
    virtual void regWrite32(unsigned range, uint32_t offset, uint32_t value) = 0;

    // Bus-master access to host memory.
    virtual void attachHostMemory(HostMemory* memory) = 0;

    // Runs every event due at or before nowUs. The stand-in calls it when
    // virtual time moves and at its scheduling points.
    virtual void advanceTo(uint64_t nowUs) = 0;
    // Time of the next scheduled event, UINT64_MAX when none.
    virtual uint64_t nextEventTime() const = 0;

    // Whether interrupt vector v is asserted and not masked (vector 0 is
    // the line or the only message when there is one vector).
    virtual bool interruptAsserted(unsigned vector) const = 0;
    virtual unsigned vectorCount() const = 0;
    // Whether any vector is asserted and not masked: what the bus asks at
    // every scheduling point.
    virtual bool anyInterruptAsserted() const {
        for (unsigned v = 0; v < vectorCount(); v++) {
            if (interruptAsserted(v)) {
                return true;
            }
        }
        return false;
    }
    // A count that moves whenever the function gives the driver something
    // new to see or takes up what the driver gave it (an interrupt raised,
    // an event of its own scheduled, an element taken or released): an
    // interrupt still asserted after a round of the driver's handlers that
    // moved it by nothing would take the same round again. 0 when the
    // function keeps no such count.
    virtual uint64_t activity() const { return 0; }
};

} // namespace model
