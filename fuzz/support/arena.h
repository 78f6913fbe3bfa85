// Snapshots of a running world, for the fuzz build. Every allocation made
// while an arena is current comes from it (this file replaces the global
// operator new and delete), so a world built inside an arena is its arena's
// bytes plus the variables of the driver, the stand-in and the model (their
// own sections, state_sections.h). A snapshot copies both, with the address
// sanitizer's shadow of them; restoring it puts the world back exactly as it
// was, at the same addresses, in the time of a copy. Chunks carry redzones
// and are poisoned while free, so the sanitizer still sees overflows and
// uses after free inside the arena.
#pragma once

#include <cstddef>

namespace hbafuzz {

class Arena;

// False when the process cannot snapshot (no address sanitizer, or
// HBA_FUZZ_FRESH set in the environment): worlds are then built anew for
// every input.
bool snapshotsAvailable();

// A new arena of `reserve` bytes of address space (committed as used).
Arena* newArena(size_t reserve);
// The arena new allocations come from (NULL: the ordinary heap).
void setCurrentArena(Arena* arena);
Arena* currentArena();

// Saves the arena and the sections; restore puts both back as saved. From
// the snapshot on, the saved part of the arena and its shadow are kept
// read-only until first written (a fault opens the page), and a restore
// copies back only the pages inputs wrote (HBA_FUZZ_COPY_RESTORE=1: the
// whole arena instead, as a check of the tracking).
void takeSnapshot(Arena* arena);
void restoreSnapshot(Arena* arena);
// The sections as they were before any world was built, put back before
// the next world is built so that it starts as in a new process.
void savePristineSections();
void restorePristineSections();

// Bytes of the arena in use (for the statistics).
size_t arenaUsed(const Arena* arena);

} // namespace hbafuzz
