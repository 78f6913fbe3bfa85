// An adapter brought up on a topology of directly attached devices and run
// until its first-load gate opens, with views of what the driver found (its
// ports, devices and device map) and of what it told the controller.
//
// Header-only, so that the crash-dump tests compile it against the dump
// build's records (include it after `using namespace dfl_dump;` there).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dfl_device.h"
#include "dfl_root.h"
#include "dfl_target.h"
#include "domain/dfl_port.h"
#include "domain/dfl_sasata_device.h"
#include "management/dfl_mem_trace.h"
#include "model/controller.h"
#include "osi_card.h"
#include "support/found.h"
#include "support/iomb_bytes.h"

namespace hbatest {

inline uint64_t sasAddress(unsigned n) {
    return 0x5000C50000001000ull + 0x100 * n;
}

class DomainTest : public DriverTest {
  protected:
    model::ControllerConfig config;
    // The driver's debug level from driver entry on (0 leaves the default).
    u32 debugLevel = 4;
    static constexpr const char* kParameters =
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters";

    // Brings the adapter up on `config` and runs it until the gate opens or
    // `ticks` timer periods have run.
    void up(bool dump = false, unsigned ticks = 20) {
        if (debugLevel != 0) {
            bench.pd().registry().setDword(kParameters, "DebugLevel", debugLevel);
        }
        bench.addController(config);
        ASSERT_TRUE(bench.bringUp(dump));
        runUntilGateOpens(ticks);
    }
    void runUntilGateOpens(unsigned ticks) {
        for (unsigned n = 0; n < ticks * 10 && !gateOpen(); n++) {
            bench.pd().runFor(root()->dflConfig.UsecsPerTick / 10);
        }
    }
    void run(uint64_t us) { bench.pd().runFor(us); }
    void ticks(unsigned n) { bench.pd().runFor(uint64_t(n) * root()->dflConfig.UsecsPerTick); }

    Card_t* card() { return bench.card<Card_t>(); }
    DflRoot_t* root() { return &card()->root; }
    model::Controller& controller() { return bench.controller(0); }
    model::Domain& domain() { return controller().domain(); }
    bool gateOpen() { return (card()->cardFlags & CARD_FLAG_CAN_SEND_IO) != 0; }

    Port_t* portOf(unsigned portId) { return dfl_sasata_get_valid_portid_port(root(), portId); }
    // The controller's port id of a phy, as the model numbered it.
    unsigned portIdOf(unsigned phy) { return static_cast<unsigned>(domain().phy(phy).portId); }
    Port_t* portOfPhy(unsigned phy) { return portOf(portIdOf(phy)); }

    static uint64_t addressOf(const Device_t* d) {
        return uint64_t(d->sasAddrHi) << 32 | d->sasAddrLo;
    }
    Device_t* device(uint64_t address) {
        for (Device_t* d : devices()) {
            if (addressOf(d) == address) {
                return d;
            }
        }
        return nullptr;
    }
    std::vector<Device_t*> devices() {
        std::vector<Device_t*> out;
        DflListEntry_t* pHead = &root()->sasataMgr.deviceList;
        for (DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
            out.push_back(DFL_CONTAINER_OF(p, Device_t, deviceListLink));
        }
        return out;
    }
    size_t freeDevices() { return listLength(&root()->sasataMgr.freeDeviceList); }
    size_t freeRequests() { return listLength(&root()->ioMgr.freeIORequestList); }
    // Every valid slot of the device map.
    std::vector<Target_t*> mapped() {
        std::vector<Target_t*> out;
        for (u32 p = 0; p < DFL_DEVMAP_PATHS; p++) {
            for (u32 t = 0; t < DFL_DEVMAP_TARGETS; t++) {
                Target_t* pTarget = &root()->devmapMgr.targetMap[p][t];
                if (pTarget->valid) {
                    out.push_back(pTarget);
                }
            }
        }
        return out;
    }

    // Commands the controller consumed, by inbound opcode.
    std::vector<model::ElementRecord> consumed(uint16_t opcode) {
        std::vector<model::ElementRecord> out;
        for (const model::ElementRecord& e : controller().queues().consumed()) {
            if ((header(e) & 0xFFF) == opcode) {
                out.push_back(e);
            }
        }
        return out;
    }
    static uint32_t header(const model::ElementRecord& e) { return hbatest::header(e); }
    // Word n of a command's payload (after the header).
    static uint32_t word(const model::ElementRecord& e, unsigned n) { return payloadWord(e, n); }

    // An expander on phy 0 with a disk (`kind` SasDisk or SataDisk) on its phy `phy`.
    void attachBehindExpander(uint64_t expander, model::NodeKind kind, uint64_t address,
                              unsigned phy) {
        model::NodeRef e = config.topology.attachExpander(0, 1, expander, 12);
        model::NodeRef disk;
        if (kind == model::NodeKind::SataDisk) {
            model::SataDisk sata;
            sata.address = address;
            disk = config.topology.add(sata);
        } else {
            model::SasDisk sas;
            sas.address = address;
            disk = config.topology.add(sas);
        }
        ASSERT_TRUE(config.topology.attachBehind(e.index, phy, 1, disk));
    }
    // A disk behind an expander as the expander walk hands it to the device add.
    static DeviceIdentifyRecord_t walkRecord(model::NodeKind kind, uint64_t address, u8 phyId,
                                             u8 linkRate) {
        DeviceIdentifyRecord_t record{};
        record.sasAddressHi = static_cast<u32>(address >> 32);
        record.sasAddressLo = static_cast<u32>(address);
        if (kind == model::NodeKind::SataDisk) {
            record.targetProtocols = 0x04;
        } else {
            record.targetProtocols = 0x08;
            record.sasDeviceType = 1;
        }
        record.linkRate = linkRate;
        record.phyId = phyId;
        return record;
    }

    // The texts of the memory trace, oldest first (normal build).
    std::vector<std::string> traceTexts() {
        std::vector<std::string> out;
        const MemDescriptor_t& m = root()->commMgr.memTrace;
        const MemTraceRecord_t* records = reinterpret_cast<const MemTraceRecord_t*>(m.virtPtr);
        u32 slots = m.totalLength / sizeof(MemTraceRecord_t);
        for (u32 i = 0; records != nullptr && i < slots && records[i].sequence != 0; i++) {
            out.push_back(
                std::string(records[i].text, strnlen(records[i].text, MEM_TRACE_TEXT_SIZE)));
        }
        return out;
    }
    bool traced(const std::string& text) {
        for (const std::string& t : traceTexts()) {
            if (t == text) {
                return true;
            }
        }
        return false;
    }
    bool logged(const std::string& text) { return bench.pd().debugContains(text); }
};

} // namespace hbatest
