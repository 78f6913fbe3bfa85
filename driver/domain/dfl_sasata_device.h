// Devices of the domain: add, registration with the controller,
// deregistration, removal (one device, or every device of a port) and hard
// reset.
#pragma once

#include "controller/dfl_commands.h"
#include "controller/dfl_opcodes.h"
#include "dfl_build.h"
#include "dfl_device.h"
#include "dfl_iorequest.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Device_t;
struct Port_t;
struct SataDeviceData_t;

// What phy-up handling and DISCOVER processing know of a device to add.
struct DeviceIdentifyRecord_t {
    u32 sasAddressHi;
    u32 sasAddressLo;
    u8 initiatorProtocols;
    u8 targetProtocols;
    u8 sasDeviceType; // 0 none, 1 end device, 2 edge expander, 3 fanout expander
    u8 linkRate;      // 8, 9 or 10
    u8 phyId;
};

// Whether an IDENTIFY device type names an expander.
inline bool dfl_sasata_is_expander_type(u8 sasDeviceType) {
    return sasDeviceType == DFL_SAS_EDGE_EXPANDER || sasDeviceType == DFL_SAS_FANOUT_EXPANDER;
}

// Whether the device offers a target protocol.
inline bool dfl_sasata_is_target(const Device_t* pDevice) {
    return (pDevice->targetProtocols & DFL_TARGET_PROTOCOLS) != 0;
}

// The device of a port's device list, by its link there.
inline Device_t* dfl_sasata_device_of_port_link(DflListEntry_t* pLink) {
    return DFL_CONTAINER_OF(pLink, Device_t, portLink);
}

// ATA signature classes (satDeviceType).
#define DFL_SATA_DEVICE_TYPE_UNKNOWN         0x00
#define DFL_SATA_DEVICE_TYPE_ATA             0x10
#define DFL_SATA_DEVICE_TYPE_ATAPI           0x20
#define DFL_SATA_DEVICE_TYPE_PORT_MULTIPLIER 0x30
#define DFL_SATA_DEVICE_TYPE_SEMB            0x40
#define DFL_SATA_DEVICE_TYPE_NO_DEVICE       0x50

// The device record of a SAS device, found on this port (dump build: on any
// port) or taken from the pool, filled and registered; NULL when no record
// is free, the address belongs to a SATA device, or REG_DEV was not sent.
Device_t* dfl_sasata_sas_device_add(DflRoot_t* pDflRoot, Port_t* pPort,
                                    DeviceIdentifyRecord_t* pRecord);
// The same for a SATA device; the template is not read.
Device_t* dfl_sasata_sata_device_add(DflRoot_t* pDflRoot, Port_t* pPort,
                                     DeviceIdentifyRecord_t* pRecord, SataDeviceData_t* pTemplate);
// The class of five ATA signature bytes: count, LBA low, mid, high, device.
u32 dfl_sasata_get_sata_device_type(const u8* pSignature);

// REG_DEV for a device: 0 sent, 1 no request or the send failed.
u32 dfl_sasata_register_new_device(DflRoot_t* pDflRoot, Device_t* pDevice);
// DEREG_DEV for the device's registeredDeviceId: 0 sent, 2 no request, else
// the send's code.
// Sends DEREG_DEV for the device's handle. When no request or queue element
// is free the deregistration is owed: the record is held and the
// deregistration sent again by dfl_sasata_send_owed_deregistrations.
u32 dfl_sasata_deregister_dev_handle(DflRoot_t* pDflRoot, Device_t* pDevice);
// Sends the owed deregistrations, oldest first, until one cannot go out;
// each record that sent its own goes back to the pool. Then the PHY_DOWN
// acknowledgements owed by gone ports that nothing holds any more, each
// port freed as its own goes out. The timer calls it on every tick (the
// dump build after every poll of the outbound queue).
void dfl_sasata_send_owed_deregistrations(DflRoot_t* pDflRoot);

// Removes a device: flushes its requests, unmaps and deregisters it and
// returns its record to the pool. A device in hard reset stays (its requests
// finish with a bus reset); a NULL device or one not in use is ignored.
void dfl_sasata_discovery_remove_one_device(DflRoot_t* pDflRoot, Device_t* pDevice);
// Removes every device of a port and ends its discovery; a gone port whose
// last device left sends its owed PHY_DOWN acknowledgement and is freed.
void dfl_sasata_discovery_remove_devices(DflRoot_t* pDflRoot, Port_t* pPort);

// Whether a device record is in use (on the device list).
bool dfl_sasata_device_in_use(const Device_t* pDevice);
// Whether no request of the device is outstanding or waiting: its pending
// list is empty and no request of the retry or recovery queue names it.
bool dfl_sasata_device_has_no_request(DflRoot_t* pDflRoot, const Device_t* pDevice);
// A record removed while its registration answer was owed waits for that
// answer off every list; the answer hands it back with this.
void dfl_sasata_release_device_record(DflRoot_t* pDflRoot, Device_t* pDevice);

// Whether a gone port owes its PHY_DOWN acknowledgement and nothing holds
// it any more: no device left on it and no registration the controller
// still holds for it.
bool dfl_sasata_gone_port_may_go(DflRoot_t* pDflRoot, const Port_t* pPort);
// The PHY_DOWN acknowledgement a gone port owes, sent; its record reset and
// the port freed. The result of the send (0 sent), or 1 when nothing is owed.
// An acknowledgement that cannot go out stays owed, the port kept, and is
// sent by dfl_sasata_send_owed_deregistrations.
u32 dfl_sasata_release_gone_port(DflRoot_t* pDflRoot, Port_t* pPort);
// Whether the port owes a PHY_DOWN acknowledgement (a pending record of a
// phy of the tables).
bool dfl_sasata_port_owes_phy_down_ack(DflRoot_t* pDflRoot, const Port_t* pPort);

// Every other record of the device's same-device ring (its other paths)
// takes this device state.
void dfl_sasata_set_same_device_state(Device_t* pDevice, u32 deviceState);

// Hard resets a device through its phys or its expander: 0 issued (or
// already in progress), 1 refused (a directly attached device with no link
// up included) or the device removed, else the failing send's code.
u32 dfl_sasata_hardreset_device(DflRoot_t* pDflRoot, Device_t* pDevice);

DFL_END
