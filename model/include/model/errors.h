// What the model found wrong with what the driver did: a malformed inbound
// element, a register written in the wrong state, a configuration table the
// firmware refused, a reset sequence out of order, a DMA address that does
// not reach host memory, a command naming a phy, port, device or handle the
// domain does not have, an acknowledgement nobody asked for. Tests read
// them; the model never guesses around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace model {

enum class ErrorKind {
    InboundNotValid,         // inbound element without its valid bit
    InboundBadCount,         // element count other than 1
    InboundBadCategory,      // category other than 2
    InboundUnknownOpcode,    // an opcode no answerer knows
    InboundBadHeaderBits,    // priority bit against the queue's priority, reserved bits set
    InboundBadOutboundQueue, // answer queue not configured (the answer goes to queue 0)
    ProducerIndex,           // inbound producer index out of range or for no queue
    ConsumerIndex,           // outbound consumer index out of range, past the producer, no queue
    DmaFault,                // a physical address that does not reach host memory
    ConfigRefused,           // a configuration table the firmware refused
    ConfigGarbage,           // non-zero words where the table wants zeros
    ControllerRegister,      // the host wrote a register or field the controller owns
    WrongState,              // a register written in a state that does not allow it
    ResetSequence,           // the soft-reset sequence out of order
    NmiTrigger,              // the NMI trigger written with another value
    BadCommand,              // a command payload its answerer refused
    UnusedRegister,          // a write to an offset the controller does not implement
    HookMisuse,              // a test hook asked for something impossible
    PhyState,                // a phy command for a phy out of range, not started or started twice
    UnknownPort,             // a command names a port id without a port (or without a link up)
    UnknownDevice,           // a registration of an address the domain has not there, or of the
                             // wrong device type
    UnknownHandle,           // a device handle the controller never gave or already forgot
    AlreadyRegistered,       // a registration of a device that holds a handle on that port
    UnexpectedAck,           // an event acknowledgement the controller was not owed
    SataCommandOverlap,      // a second command reached a SATA disk while a non-NCQ one (or,
                             // for a non-NCQ command, any) was outstanding
    NcqTagInUse,             // an NCQ tag reused while a command with it is outstanding
};

const char* errorKindName(ErrorKind kind);

struct ModelError {
    uint64_t timeUs = 0;
    ErrorKind kind = ErrorKind::HookMisuse;
    std::string text;
};

class ModelErrors {
  public:
    void record(uint64_t timeUs, ErrorKind kind, std::string text) {
        list_.push_back(ModelError{timeUs, kind, std::move(text)});
    }
    const std::vector<ModelError>& list() const { return list_; }
    bool empty() const { return list_.empty(); }
    size_t count(ErrorKind kind) const {
        size_t n = 0;
        for (const ModelError& e : list_) {
            n += e.kind == kind;
        }
        return n;
    }
    void clear() { list_.clear(); }
    // One line per error, "T kind: text", for test messages.
    std::string text() const;

  private:
    std::vector<ModelError> list_;
};

} // namespace model
