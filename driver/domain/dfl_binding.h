// The persistent binding index: device identifier strings, and hash buckets
// of device-map slots by identifier, through which a device finds the slot
// it had before or the slot that a binding record reserves for it.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"
#include "io/sata/dfl_ata.h"

DFL_BEGIN

struct DflRoot_t;
struct Device_t;
struct Target_t;

// Every identifier field (Target_t::deviceIdentifier, BindingEntry_t::
// identifier) is this size; an identifier built by name fills the first 60
// bytes and carries no terminator of its own.
#define DFL_IDENTIFIER_SIZE     64
#define DFL_IDENTIFIER_MIN_SIZE 60

// Identifier modes.
#define DFL_IDENTIFIER_BY_ADDRESS 0 // "%08x%08x" of the SAS address
#define DFL_IDENTIFIER_BY_NAME    1 // SATA: IDENTIFY model (40 bytes) then serial (20 bytes)
#define DFL_IDENTIFIER_BY_PHY     2 // SATA: "%08x%08x" of 0xFFFFFFFF and the phy number

// Lengths compared by the search.
#define DFL_IDENTIFIER_ADDRESS_LENGTH 16
#define DFL_IDENTIFIER_NAME_LENGTH    60
#define DFL_IDENTIFIER_MODEL_LENGTH   ATA_ID_MODEL_BYTES
#define DFL_IDENTIFIER_SERIAL_LENGTH  ATA_ID_SERIAL_BYTES

// Builds the identifier of a device in a mode into a buffer of at least 60
// bytes, zeroed first. 0, or 1 for a bad mode, a short buffer or no device.
u32 dfl_config_convert_device_identifier_to_string(char* pBuffer, u32 mode, u32 bufferLength,
                                                   const Device_t* pDevice);

// The bucket of an identifier (an identifier field of DFL_IDENTIFIER_SIZE
// bytes, terminated or not).
u32 dfl_config_identifier_hash_key(const char* pIdentifier);

// Looks for a free slot bound to the device's identifier in a mode. Returns
// the slot, also stored through ppTarget, or NULL (NULL stored).
Target_t* dfl_config_search_persistent_binding(DflRoot_t* pDflRoot, Device_t* pDevice, u32 mode,
                                               Target_t** ppTarget);

// Chooses the slot for a device: a slot bound to its identifier, else the
// first never-bound free slot in path-major order, else the first free slot
// bound before, which leaves its bucket. Returns the slot, also stored
// through ppTarget, or NULL (NULL stored) when none is usable.
Target_t* dfl_config_get_free_target(DflRoot_t* pDflRoot, Device_t* pDevice, Target_t** ppTarget);

// Files a slot in the bucket of its deviceIdentifier; a reserved slot stays
// where its record put it. 0, or 1 for a missing argument.
u32 dfl_config_add_target_to_binding_table(DflRoot_t* pDflRoot, Target_t* pTarget);

#if !DFL_DUMP_BUILD
// Reserves the slot of every valid binding record of the configuration and
// files it in the bucket of the record's identifier, once. A record that
// names a slot outside the device map is ignored. Returns the number of
// records applied.
u32 dfl_config_apply_binding_records(DflRoot_t* pDflRoot);
#endif

DFL_END
