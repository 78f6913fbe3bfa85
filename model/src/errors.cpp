/*
 * Turns recorded model errors into readable text, one line per error. The kind is turned into a
 * short hyphenated name, and the error list prefixes each entry's own message with its time and
 * that name.
 */
#include "model/errors.h"

namespace model {

// The switch has no default, so a compiler with switch warnings on can point out a new enumerator
// that lacks a name here. A value outside the enumerators falls through to "?", so the result is
// never null and can be appended to a string directly. The strings are literals and need no
// freeing.
const char* errorKindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InboundNotValid:
            return "inbound-not-valid";
        case ErrorKind::InboundBadCount:
            return "inbound-bad-count";
        case ErrorKind::InboundBadCategory:
            return "inbound-bad-category";
        case ErrorKind::InboundUnknownOpcode:
            return "inbound-unknown-opcode";
        case ErrorKind::InboundBadHeaderBits:
            return "inbound-bad-header-bits";
        case ErrorKind::InboundBadOutboundQueue:
            return "inbound-bad-outbound-queue";
        case ErrorKind::ProducerIndex:
            return "producer-index";
        case ErrorKind::ConsumerIndex:
            return "consumer-index";
        case ErrorKind::DmaFault:
            return "dma-fault";
        case ErrorKind::ConfigRefused:
            return "config-refused";
        case ErrorKind::ConfigGarbage:
            return "config-garbage";
        case ErrorKind::ControllerRegister:
            return "controller-register";
        case ErrorKind::WrongState:
            return "wrong-state";
        case ErrorKind::ResetSequence:
            return "reset-sequence";
        case ErrorKind::NmiTrigger:
            return "nmi-trigger";
        case ErrorKind::BadCommand:
            return "bad-command";
        case ErrorKind::UnusedRegister:
            return "unused-register";
        case ErrorKind::HookMisuse:
            return "hook-misuse";
        case ErrorKind::PhyState:
            return "phy-state";
        case ErrorKind::UnknownPort:
            return "unknown-port";
        case ErrorKind::UnknownDevice:
            return "unknown-device";
        case ErrorKind::UnknownHandle:
            return "unknown-handle";
        case ErrorKind::AlreadyRegistered:
            return "already-registered";
        case ErrorKind::UnexpectedAck:
            return "unexpected-ack";
        case ErrorKind::SataCommandOverlap:
            return "sata-command-overlap";
        case ErrorKind::NcqTagInUse:
            return "ncq-tag-in-use";
    }
    return "?";
}

// Entries come out in list order, each ended by a newline, and an empty list gives an empty
// string. An entry at 1500 with kind DmaFault and text "x" becomes "1500 dma-fault: x".
std::string ModelErrors::text() const {
    std::string out;
    for (const ModelError& e : list_) {
        out += std::to_string(e.timeUs) + " " + errorKindName(e.kind) + ": " + e.text + "\n";
    }
    return out;
}

} // namespace model
