// The driver's records as the rig reads them, written against the build it
// is compiled for (view_normal.cpp and view_dump.cpp include it).
#include "dfl_device.h"
#include "dfl_root.h"
#include "dfl_target.h"
#include "domain/dfl_devmap.h"
#include "osi_card.h"
#include "rig/rig.h"

#if DFL_DUMP_BUILD
using namespace dfl_dump;
// Each build compiles the two functions under its own names, so both copies can sit in namespace
// rig of one program.
#define RIG_GATE_OPEN gateOpenDump
#define RIG_MAPPED    mappedDump
#else
#define RIG_GATE_OPEN gateOpenNormal
#define RIG_MAPPED    mappedNormal
#endif

namespace rig {

// A null extension counts as a closed gate.
bool RIG_GATE_OPEN(void* extension) {
    const Card_t* pCard = static_cast<const Card_t*>(extension);
    return pCard != nullptr && (pCard->cardFlags & CARD_FLAG_CAN_SEND_IO) != 0;
}

std::vector<Disk> RIG_MAPPED(void* extension) {
    std::vector<Disk> out;
    const Card_t* pCard = static_cast<const Card_t*>(extension);
    if (pCard == nullptr) {
        return out;
    }
    const DevmapMgr_t& map = pCard->root.devmapMgr;
    for (u32 p = 0; p < dfl_devmap_path_count(); p++) {
        for (u32 t = 0; t < dfl_devmap_target_count(); t++) {
            const Target_t& slot = map.targetMap[p][t];
            // Both conditions must hold before the device is read: a slot that is not valid, or
            // has no device, yields no disk.
            if (!slot.valid || slot.pDevice == nullptr) {
                continue;
            }
            const Device_t& d = *slot.pDevice;
            Disk disk;
            disk.path = slot.pathId;
            disk.target = slot.targetId;
            disk.lun = slot.lun;
            disk.kind = d.deviceType == DFL_DEVICE_TYPE_SATA ? DiskKind::Sata : DiskKind::Sas;
            // The high half is widened before the shift: 0x5000C500 and 0x00000A02 give
            // 0x5000C50000000A02, where shifting a 32-bit value by 32 would be undefined.
            disk.address = uint64_t(d.sasAddrHi) << 32 | d.sasAddrLo;
            out.push_back(disk);
        }
    }
    return out;
}

} // namespace rig

#undef RIG_GATE_OPEN
#undef RIG_MAPPED
