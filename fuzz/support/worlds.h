// The worlds the fuzz targets run in, and the pieces of an input that more
// than one target uses.
//
// A rule for the targets' own code: no function-local static and no global
// that owns heap memory. A world and everything made while it runs live in
// its arena, which is put back after every input; such a static made during
// one input would point into memory the next input reuses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/input.h"
#include "rig/rig.h"

namespace hbafuzz {

// Variant bits of the domain world.
constexpr unsigned kVariantDump = 1;  // the crash-dump build
constexpr unsigned kVariantDebug = 2; // the normal build printing at debug level 4
constexpr unsigned kDomainVariants = 3;

// SAS disks on phys 0 and 1, a wide SAS disk on phys 2 and 3 and a SATA
// disk on phy 4, brought up until the gate opens and the SAS disks are
// mapped; the normal build with two inbound and two outbound queues.
rig::World* buildDomainWorld(unsigned variant);
// The expanders of the expander world.
constexpr uint64_t kRootExpander = 0x500605B000001000ull;
constexpr uint64_t kChildExpander = 0x500605B000000100ull;
// A root expander on a wide link of phys 0-3 (16 phys, a route table of 16
// entries the driver configures), a SAS disk and a SATA disk on it, and
// behind two of its table-routed phys a child expander with a SAS disk and
// a SATA disk; phys 4-7 free. Brought up like the domain world, until the
// gate opens and the disks are mapped.
rig::World* buildExpanderWorld(unsigned variant);
// The variant an input asks for, from its first byte.
unsigned domainVariant(Input& in);

// A mapped disk the input picks, of the kind given when it is set; false
// when the world has none.
bool pickDisk(rig::World& world, Input& in, rig::Disk& disk, const rig::DiskKind* kind = nullptr);

// A READ or WRITE of 1 to 128 blocks near the start of a disk the input
// picks, in 1 to 4 pieces, started; NULL when the world has no disk.
standin::SrbRecord* startReadWrite(rig::World& world, Input& in);
standin::SrbRecord* startReadWriteOn(rig::World& world, Input& in, const rig::Disk& disk);

// A SCSI command with data in (or none): a plain record, nothing a world's
// arena would own.
struct ScsiCommand {
    uint8_t cdb[16];
    uint8_t cdbLength;
    uint32_t length;
};
// Starts the command on the disk, with a sense buffer of 18 bytes or of
// any length below 256, its buffer in 1 to `maxFragments` pieces.
void startScsi(rig::World& world, Input& in, const rig::Disk& disk, const ScsiCommand& c,
               unsigned maxFragments);

// Virtual time for a RUN step, from a table of the interesting scales.
uint64_t runTime(Input& in);

} // namespace hbafuzz
