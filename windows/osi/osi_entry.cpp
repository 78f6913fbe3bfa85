// Driver entry and adapter discovery: registration with the port driver,
// the PCI profile match, register mapping, interrupt-mode detection and the
// one uncached memory block.
#include <storport.h>
#include <wdm.h>

#include "controller/dfl_lifecycle.h"
#include "dfl_bytes.h"
#include "dfl_debug.h"
#include "dfl_osi.h"
#include "osi_callbacks.h"
#include "osi_card.h"
#include "osi_registry.h"
#include "osi_srb.h"
#if !DFL_DUMP_BUILD
#include "osi_dump_entry.h"
#include "osi_entry.h"
#endif

// Registers the driver with the port driver and prepares each adapter that is then offered to it.
// DriverEntry fills gConfigTemplate and one registration record and submits the record once for
// each profile row. HWFindAdapter later copies the template into the adapter's Card_t, has
// HardwareGetConfig match the PCI ids, map the registers and detect the interrupt mode, and has
// AllocateMemory carve one uncached block. The steps build on each other, and a failed one
// releases the mapped ranges and reports an error.
DFL_BEGIN

const HwProfile_t gHwProfileTable[] = {
    {4, "11F8", 4, "8001", 0x11F88001u, 0, 1},
    {4, "117C", 4, "0042", 0x117C0042u, 0, 1},
    {0, "", 0, "", 0, 0, 0},
};

// Counts calls of HWFindAdapter, which uses it as the adapter's provisional index. It is raised
// before use, so the first adapter gets 1.
u32 driverEntries = 0;
// All bits set, so the transfer length reported to the port driver has no limit of the driver's
// own unless this is lowered.
u32 gMaxTransferLength = 0xFFFFFFFFu;
u32 gMaxSglElements = 255;

// The whole conventional configuration space; a one-byte capability pointer cannot reach beyond
// it.
#define OSI_CONFIG_SPACE_BYTES     256
#define OSI_PCI_CAPABILITY_POINTER 0x34
#define OSI_PCI_CAP_MSI            0x05
#define OSI_PCI_CAP_MSIX           0x11
// A capability list longer than this must loop; real devices have a few.
#define OSI_PCI_CAP_WALK_LIMIT 48
// The highest MSI Multiple Message encoding the bus defines (32 messages).
#define OSI_MSI_MAX_MESSAGES_LOG2 5

namespace {

// Fills the parts of the registration that are the same in both builds.
void osi_fill_init_data(PHW_INITIALIZATION_DATA pInitData) {
    // Fields not set here keep what the caller put in them, so the record must come in zeroed. The
    // vendor and device ids are added by DriverEntry, row by row.
    pInitData->HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
    pInitData->AdapterInterfaceType = PCIBus;
    pInitData->NumberOfAccessRanges = DFL_MAX_ACCESS_RANGES;
    pInitData->NeedPhysicalAddresses = TRUE;
    pInitData->TaggedQueuing = TRUE;
    pInitData->AutoRequestSense = TRUE;
    pInitData->MultipleRequestPerLu = TRUE;
    pInitData->MapBuffers = FALSE;
    // The port driver allocates this much with each SRB, and the request lives in it, so starting
    // a command needs no allocation for it.
    pInitData->SrbExtensionSize = sizeof(SrbExt_t);
    pInitData->DeviceExtensionSize = sizeof(Card_t);
    pInitData->HwResetBus = HwStorResetBus;
    pInitData->HwAdapterControl = HwStorAdapterControl;
    pInitData->HwBuildIo = HwStorBuildIo;
    pInitData->HwFindAdapter = DFL_TWIN(HWFindAdapter);
#if DFL_DUMP_BUILD
    pInitData->HwInitialize = HwInitialize_h;
    pInitData->HwStartIo = HwStorStartIo_h;
    // The dump build registers no interrupt routine, so completions cannot depend on one being
    // called.
    pInitData->HwInterrupt = nullptr;
#else
    pInitData->HwInitialize = HwInitialize;
    pInitData->HwStartIo = HwStorStartIo;
    pInitData->HwInterrupt = HwStorInterrupt;
#endif
}

} // namespace

#if DFL_DUMP_BUILD
// Works on the record DriverEntry has already zeroed, but on the dump build's own adapter table
// and configuration template. No registry values are read here, only the defaults.
void osi_dump_driver_entry(PHW_INITIALIZATION_DATA pInitData) {
    osi_card_table_init();
    osi_set_default_config_h(&gConfigTemplate);
    osi_fill_init_data(pInitData);
}
#else
ULONG DriverEntry(PVOID DriverObject, PVOID RegistryPath) {
    HW_INITIALIZATION_DATA initData;
    // Stops the build if packing or a changed header gives the record another size than the port
    // driver expects.
    static_assert(sizeof(initData) == 136, "registration record of the port driver");
    gDebgLevel = 0;
    osi_memset(&initData, 0, sizeof(initData));
    // Clears every slot, so it must come before the registration below, after which adapters can
    // begin to claim them.
    osi_card_table_init();

    // The crash-dump and hibernation stack loads the driver with neither a
    // driver object nor a registry path.
    if (DriverObject != nullptr || RegistryPath != nullptr) {
        // Defaults go in first: loaded after ReadRegistryConfig, they would overwrite what it put
        // in the same template.
        osi_set_default_config(&gConfigTemplate);
        if (RegistryPath != nullptr) {
            osi_get_service_name(static_cast<PCUNICODE_STRING>(RegistryPath));
            ReadRegistryConfig(&gConfigTemplate, gRegistryPath);
        }
        osi_fill_init_data(&initData);
    } else {
        dfl_dump::osi_dump_driver_entry(&initData);
    }

    // Keeps the lowest status of all registrations. Success is 0 and error codes are large
    // unsigned numbers, so with 0xC000000E for one row and 0 for the other the driver loads.
    ULONG minimum = 0xFFFFFFFFu;
    // The same record serves every row; only the ids change between calls, and the row with key 0
    // ends the loop.
    for (const HwProfile_t* pRow = gHwProfileTable; pRow->key != 0; pRow++) {
        initData.VendorIdLength = pRow->vendorIdLength;
        initData.VendorId = const_cast<char*>(pRow->vendorId);
        initData.DeviceIdLength = pRow->deviceIdLength;
        initData.DeviceId = const_cast<char*>(pRow->deviceId);
        ULONG status = StorPortInitialize(DriverObject, RegistryPath, &initData, nullptr);
        if (status < minimum) {
            minimum = status;
        }
    }
    return minimum;
}
#endif

// ---- adapter discovery -------------------------------------------------------------------------

namespace {

// Undoes the mappings of HardwareGetConfig. An entry of 0 was not mapped or is already freed, and
// clearing each one after use lets the function run again without freeing twice.
void osi_release_ranges(Card_t* pCard) {
    HwMgr_t* pHwMgr = &pCard->root.hwMgr;
    for (u32 i = 0; i < DFL_MAX_ACCESS_RANGES; i++) {
        if (pHwMgr->rangeBase[i] != 0) {
            StorPortFreeDeviceBase(
                pCard, reinterpret_cast<PVOID>(static_cast<uintptr_t>(pHwMgr->rangeBase[i])));
            pHwMgr->rangeBase[i] = 0;
        }
    }
}

void osi_fill_port_config(PPORT_CONFIGURATION_INFORMATION pConfigInfo) {
    pConfigInfo->MaximumNumberOfTargets = 255;
    DFL_DBG(1, "HWFindAdapter: NumberOfPhysicalBreaks = %u, set to %u.\n",
            static_cast<u32>(pConfigInfo->NumberOfPhysicalBreaks), 255u);
    pConfigInfo->NumberOfPhysicalBreaks = 255;
    // Taken from the global, whereas the limits around it are fixed numbers.
    pConfigInfo->MaximumTransferLength = gMaxTransferLength;
    pConfigInfo->NumberOfBuses = 8;
    pConfigInfo->ScatterGather = TRUE;
    pConfigInfo->Master = TRUE;
    pConfigInfo->CachesData = TRUE;
    pConfigInfo->Dma32BitAddresses = TRUE;
    pConfigInfo->NeedPhysicalAddresses = TRUE;
    pConfigInfo->TaggedQueuing = TRUE;
    pConfigInfo->AlignmentMask = 0;
    // Has the port driver supply a usable virtual address for commands other than reads and
    // writes. RegisterIfSpecialDev relies on that when it edits INQUIRY data through DataBuffer.
    pConfigInfo->MapBuffers = STOR_MAP_NON_READ_WRITE_BUFFERS;
    // 64-bit DMA is accepted only where the system offers it, and the system's own bit is kept
    // beside the driver's.
    if (pConfigInfo->Dma64BitAddresses & SCSI_DMA64_SYSTEM_SUPPORTED) {
        pConfigInfo->Dma64BitAddresses |= SCSI_DMA64_MINIPORT_SUPPORTED;
    }
    pConfigInfo->ResetTargetSupported = TRUE;
    // Full duplex lets the start routine run at the same time as the interrupt routine, so state
    // that both use needs its own locking.
    pConfigInfo->SynchronizationModel = StorSynchronizeFullDuplex;
    // Covers the eight buses announced above; 0xFF stored in a CHAR reads as -1.
    for (u32 i = 0; i < 8; i++) {
        pConfigInfo->InitiatorBusId[i] = static_cast<CHAR>(0xFF);
    }
    pConfigInfo->WmiDataProvider = TRUE;
}

} // namespace

ULONG DFL_TWIN(HWFindAdapter)(PVOID pDeviceExtension, PVOID HwContext, PVOID BusInformation,
                              PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION pConfigInfo,
                              PBOOLEAN pAgain) {
    // Called by the port driver for an adapter to be set up. Only the path that gets through every
    // step sets *pAgain to TRUE and returns SP_RETURN_FOUND.
    Card_t* pCard = static_cast<Card_t*>(pDeviceExtension);
    driverEntries++;
    DFL_DBG(3,
            "HWFindAdapter: pCard = %p, HwContext = %p, BusInformation = %p, ArgumentString = "
            "%s.\n",
            pDeviceExtension, HwContext, BusInformation, ArgumentString ? ArgumentString : "");

    // Wipes everything, so the back pointer and the configuration must be written afterwards. It
    // also makes every rangeBase 0, which osi_release_ranges depends on when discovery fails
    // early.
    osi_memset(pCard, 0, sizeof(*pCard));
    DflRoot_t* pDflRoot = &pCard->root;
    pDflRoot->pCard = pCard;
    // The adapter works on its own copy, so later changes to its configuration do not reach the
    // template or other adapters.
    osi_memcpy(&pDflRoot->dflConfig, &gConfigTemplate, sizeof(gConfigTemplate));
    pCard->chipStatus = CHIP_STATUS_NOT_READY;
    // Provisional: allocate_set_card_index overwrites it when it gives the adapter a slot.
    pCard->cardIndex = driverEntries;

    if (!HardwareGetConfig(pCard, pConfigInfo)) {
        DFL_DBG(1, "HWFindAdapter: invoke HardwareGetConfig Failed.\n");
#if !DFL_DUMP_BUILD
        osi_cb_log_error(pDflRoot, nullptr, nullptr, SP_BAD_FW_ERROR, 84);
#endif
        // Needed because HardwareGetConfig can fail after it has mapped ranges, when the one for
        // MemBase is missing.
        osi_release_ranges(pCard);
        *pAgain = FALSE;
        return SP_RETURN_ERROR;
    }

    // Comes before AllocateMemory because the port driver expects the transfer and DMA settings to
    // be in place when the uncached extension is requested.
    osi_fill_port_config(pConfigInfo);

    dfl_hw_memory_reinitialize(pDflRoot);
    if (!DFL_TWIN(AllocateMemory)(pCard, pConfigInfo)) {
        DFL_DBG(1, "HwStorFindAdapter: allocate memory for driver failed.\n");
#if !DFL_DUMP_BUILD
        osi_cb_log_error(pDflRoot, nullptr, nullptr, SP_BAD_FW_ERROR, 149);
#endif
        osi_release_ranges(pCard);
        *pAgain = FALSE;
        return SP_RETURN_ERROR;
    }

    // Runs only once both parts of the block have been carved, so the addresses it works with
    // exist.
    memory_initialize(pDflRoot);
    *pAgain = TRUE;
    return SP_RETURN_FOUND;
}

namespace {

// A profile row matches on the leading hexadecimal digits its texts give.
bool osi_profile_matches(const HwProfile_t* pRow, u32 key) {
    // Each missing digit widens the shift by four bits. Four digits give shift 0 and an exact
    // match; a vendor text of two digits gives shift 8 and the mask 0xFF000000 for the upper half.
    // The row's key must have zeros in the digits it leaves out, or it matches nothing.
    u32 vendorShift = 4 * (4 - (pRow->vendorIdLength > 4 ? 4 : pRow->vendorIdLength));
    u32 deviceShift = 4 * (4 - (pRow->deviceIdLength > 4 ? 4 : pRow->deviceIdLength));
    u32 mask = static_cast<u32>((0xFFFF0000ull << vendorShift) & 0xFFFF0000ull) |
               ((0xFFFFu << deviceShift) & 0xFFFFu);
    return pRow->key == (key & mask);
}

// Records the access range of every PCI BAR: a 64-bit memory BAR and its
// upper half share one index. Only memory BARs pair, and never past the
// last BAR.
void osi_map_bars(HwMgr_t* pHwMgr) {
    // With 64-bit BARs at 0 and 2 and 32-bit ones at 4 and 5, barMap becomes 0, 0, 1, 1, 2, 3.
    u8 logical = 0;
    for (u32 bar = 0; bar < DFL_MAX_ACCESS_RANGES; bar++) {
        u32 value = hw_pci_config_read32(pHwMgr, 0x10 + 4 * bar);
        // Bit 0 marks an I/O BAR, and the type bits 0x4 mark a memory BAR that is 64 bits wide.
        bool memory64 = (value & 0x1) == 0 && (value & 0x6) == 0x4;
        pHwMgr->barMap[bar] = logical;
        if (memory64 && bar + 1 < DFL_MAX_ACCESS_RANGES) {
            pHwMgr->barMap[++bar] = logical;
        }
        logical++;
    }
}

} // namespace

BOOLEAN HardwareGetConfig(Card_t* pCard, PPORT_CONFIGURATION_INFORMATION pConfigInfo) {
    // Fails when the configuration space cannot be read in full, when no profile row fits or when
    // MemBase is not mapped. The caller releases any ranges mapped by then.
    HwMgr_t* pHwMgr = &pCard->root.hwMgr;
    // Register reads during discovery already name their adapter.
    pHwMgr->pCard = pCard;
    ULONG read =
        StorPortGetBusData(pCard, PCIConfiguration, pConfigInfo->SystemIoBusNumber,
                           pConfigInfo->SlotNumber, pHwMgr->pciConfig, OSI_CONFIG_SPACE_BYTES);
    // A short read is refused because the capability walk later indexes this copy up to its last
    // byte.
    if (read != OSI_CONFIG_SPACE_BYTES) {
        DFL_DBG(1, "HardwareGetConfig: StorPortGetBusData get PCI data failed.\n");
        return FALSE;
    }
    pHwMgr->busNumber = pConfigInfo->SystemIoBusNumber;
    pHwMgr->slotNumber = pConfigInfo->SlotNumber;
    // The first dword holds the vendor id in its low half and the device id in its high half, and
    // the key swaps them: 0x800111F8 becomes 0x11F88001, the form used in the table.
    u32 ids = hw_pci_config_read32(pHwMgr, 0);
    pCard->vid = static_cast<u16>(ids);
    pCard->did = static_cast<u16>(ids >> 16);
    u32 key = static_cast<u32>(pCard->vid) << 16 | pCard->did;
    // Shown as two fields, bits 2 to 4 and bits 0 to 1: 0x06 prints as 1.2.
    u8 revision = pHwMgr->pciConfig[8];
    DFL_DBG(3, "HardwareGetConfig: vid = 0x%04x, did = 0x%04x, revision %u.%u\n", pCard->vid,
            pCard->did, (revision >> 2) & 0x7, revision & 0x3);

    // pRow must keep pointing at the matching row, since its range numbers choose MemBase and
    // IoBase below.
    const HwProfile_t* pRow = gHwProfileTable;
    while (pRow->key != 0 && !osi_profile_matches(pRow, key)) {
        pRow++;
    }
    if (pRow->key == 0) {
        DFL_DBG(1, "HardwareGetConfig: Hardware profile is not found.\n");
        return FALSE;
    }

    // barMap has to be filled before interrupt detection, which uses it to find the range of the
    // MSI-X table.
    osi_map_bars(pHwMgr);
    PACCESS_RANGE pRanges = *pConfigInfo->AccessRanges;
    for (u32 i = 0; i < DFL_MAX_ACCESS_RANGES; i++) {
        if (i > pConfigInfo->NumberOfAccessRanges) {
            DFL_DBG(3, "HardwareGetConfig: rangeNum > portConfigInfo->NumberOfAccessRanges.\n");
            break;
        }
        PACCESS_RANGE pRange = &pRanges[i];
        pHwMgr->rangePhysical[i] = static_cast<u64>(pRange->RangeStart.QuadPart);
        // The last argument asks whether the range is in I/O space, the reverse of RangeInMemory.
        PVOID base = StorPortGetDeviceBase(
            pCard, pConfigInfo->AdapterInterfaceType, pConfigInfo->SystemIoBusNumber,
            pRange->RangeStart, pRange->RangeLength, pRange->RangeInMemory ? FALSE : TRUE);
        pHwMgr->rangeBase[i] = reinterpret_cast<uintptr_t>(base);
        // A failed mapping leaves base and length 0 and does not end the loop; whether it matters
        // is decided by the MemBase and IoBase checks below.
        pHwMgr->rangeLength[i] = base ? pRange->RangeLength : 0;
        if (base == nullptr) {
            DFL_DBG(1,
                    "HardwareGetConfig: Get Device Failed. Ranges[%d]: type=%lx, address=%p, "
                    "length=%x\n",
                    i, static_cast<unsigned long>(pRange->RangeInMemory),
                    reinterpret_cast<void*>(static_cast<uintptr_t>(pRange->RangeStart.QuadPart)),
                    static_cast<u32>(pRange->RangeLength));
        }
    }
    // The row gives range indexes, not BAR numbers: when BAR 0 is 64 bits wide, range 1 is BAR 2.
    pHwMgr->MemBase = pHwMgr->rangeBase[pRow->memBaseRange];
    pHwMgr->IoBase = pHwMgr->rangeBase[pRow->ioBaseRange];
    if (pHwMgr->MemBase == 0) {
        DFL_DBG(1, "HardwareGetConfig: MemBase address is NULL\n");
        return FALSE;
    }
    if (pHwMgr->IoBase == 0) {
        DFL_DBG(1, "HardwareGetConfig: IoBase address is NULL\n");
        return TRUE;
    }
#if DFL_DUMP_BUILD
    DFL_DBG(4, "HardwareGetConfig: MemBase = 0x%llx, IoBase = 0x%llx\n",
            static_cast<unsigned long long>(pHwMgr->MemBase),
            static_cast<unsigned long long>(pHwMgr->IoBase));
#else
    // Needs barMap, the mapped ranges and MemBase, so it cannot move further up.
    DetemineSystemIterrupts(pCard, pHwMgr->pciConfig);
    DFL_DBG(3, "HardwareGetConfig: MemBase = 0x%llx, IoBase = 0x%llx\n",
            static_cast<unsigned long long>(pHwMgr->MemBase),
            static_cast<unsigned long long>(pHwMgr->IoBase));
#endif
    return TRUE;
}

#if !DFL_DUMP_BUILD
namespace {

// The length of the mapped range that begins at MemBase: the MSGU registers,
// with the vector controls of every MSI-X vector.
u32 osi_mem_base_length(const HwMgr_t* pHwMgr) {
    // MemBase is known to be nonzero by now, so an unmapped range cannot match. A result of 0
    // makes the size check in osi_detect_msix fail, which leaves one vector.
    for (u32 i = 0; i < DFL_MAX_ACCESS_RANGES; i++) {
        if (pHwMgr->rangeBase[i] == pHwMgr->MemBase) {
            return pHwMgr->rangeLength[i];
        }
    }
    return 0;
}

// The mapped range that the MSI-X BAR indicator names: a PCI BAR (0 to 5)
// that is not the upper half of a 64-bit BAR. False for the reserved
// indicators 6 and 7 and for a BAR that is not mapped.
bool osi_msix_table_range(const HwMgr_t* pHwMgr, u32 bir, u32* pRange) {
    // The bound is tested first because it protects the barMap lookups. An upper half shows by
    // sharing its predecessor's index: with barMap 0, 0, 1, 1, 2, 3 the indicators 1 and 3 are
    // refused and 2 gives range 1.
    if (bir >= DFL_MAX_ACCESS_RANGES ||
        (bir > 0 && pHwMgr->barMap[bir] == pHwMgr->barMap[bir - 1])) {
        return false;
    }
    u32 range = pHwMgr->barMap[bir];
    if (range >= DFL_MAX_ACCESS_RANGES || pHwMgr->rangeBase[range] == 0) {
        return false;
    }
    *pRange = range;
    return true;
}

// Counts the MSI-X vectors the system programmed. The table comes from the
// device: it is read in the range its BAR indicator names and must lie
// inside that range; otherwise the adapter runs on one vector.
void osi_detect_msix(Card_t* pCard, const u8* pConfig, u32 cap) {
    HwMgr_t* pHwMgr = &pCard->root.hwMgr;
    u16 control = dfl_le16(pConfig + cap + 2);
    u32 tableDword = dfl_le32(pConfig + cap + 4);
    // The field holds the size less one, so a control word of 0x801F means 32 entries. In the
    // table dword the low three bits are the BAR indicator: 0x2003 is offset 0x2000 in BAR 3.
    u32 tableSize = (control & 0x7FFu) + 1;
    u32 tableOffset = tableDword & ~7u;
    u32 bir = tableDword & 7u;
    pHwMgr->interruptMode = DFL_INTERRUPT_MSIX;
    pHwMgr->vectorsRequested = tableSize;
    // Set before the checks, so that each early return below leaves a complete state: MSI-X mode
    // with one vector.
    pHwMgr->vectorsAllocated = 1;
    DFL_DBG(1, "DSI:8 MSI-X Interrupt Enabled\n");
    DFL_DBG(3, "DetemineSystemIterrupts: MSI-X table offset 0x%x, BIR %u, size %u\n", tableOffset,
            bir, tableSize);
    u32 range = 0;
    if (!osi_msix_table_range(pHwMgr, bir, &range)) {
        DFL_DBG(1,
                "DetemineSystemIterrupts: MSI-X BAR indicator %u names no mapped range, using "
                "one vector\n",
                bir);
        return;
    }
    // The vector controls the interrupt operations write lie at fixed MSGU
    // offsets: every one of the table's vectors must have its control word
    // inside the range of MemBase too.
    u32 memLength = osi_mem_base_length(pHwMgr);
    // An entry takes 16 bytes, so 32 of them at 0x2000 need a range of at least 0x2200 bytes. The
    // sums are made in 64 bits because an offset near 4 GB would wrap in 32 and pass the test.
    if (static_cast<u64>(tableOffset) + 16ull * tableSize > pHwMgr->rangeLength[range] ||
        static_cast<u64>(MSGU_MSIX_VECTOR_CONTROL(tableSize - 1)) + 4 > memLength) {
        DFL_DBG(1,
                "DetemineSystemIterrupts: MSI-X table at 0x%x with %u entries lies outside the "
                "register range, using one vector\n",
                tableOffset, tableSize);
        return;
    }
    for (u32 i = 0; i < tableSize; i++) {
        if (hw_bar_read32(pHwMgr, range, tableOffset + 16 * i) == 0) {
            pHwMgr->vectorsAllocated = i + 1;
            return;
        }
    }
    pHwMgr->vectorsAllocated = tableSize;
}

} // namespace

void DetemineSystemIterrupts(Card_t* pCard, const u8* pConfig) {
    HwMgr_t* pHwMgr = &pCard->root.hwMgr;
    // Legacy mode with one vector is what remains if the walk finds no enabled capability or
    // breaks off early. The first enabled MSI or MSI-X capability ends the walk.
    pHwMgr->interruptMode = DFL_INTERRUPT_LEGACY;
    pHwMgr->vectorsAllocated = 1;
    // The list comes from the device: the walk is bounded and never reads
    // past the configuration copy.
    u32 cap = pConfig[OSI_PCI_CAPABILITY_POINTER] & 0xFCu;
    // The 48 steps suffice for any list without a loop, as there are just 48 aligned positions
    // from 0x40 to 0xFC.
    for (u32 n = 0; cap != 0 && n < OSI_PCI_CAP_WALK_LIMIT; n++) {
        // Id, next pointer and control word: a capability may sit as high
        // as 0xFC.
        if (cap < 0x40 || cap > OSI_CONFIG_SPACE_BYTES - 4) {
            DFL_DBG(1, "DetemineSystemIterrupts: capability pointer 0x%x out of range\n", cap);
            break;
        }
        u8 id = pConfig[cap];
        u16 control = dfl_le16(pConfig + cap + 2);
        if (id == OSI_PCI_CAP_MSI && (control & 0x1)) {
            // Both fields are powers of two: a control word of 0x3B has capable 5 and enabled 3,
            // so 32 vectors were requested and 8 allocated.
            u32 enabledLog2 = (control >> 4) & 0x7;
            u32 capableLog2 = (control >> 1) & 0x7;
            // Encodings 6 and 7 are reserved; capping them keeps the count at 32 or below.
            if (enabledLog2 > OSI_MSI_MAX_MESSAGES_LOG2) {
                enabledLog2 = OSI_MSI_MAX_MESSAGES_LOG2;
            }
            if (capableLog2 > OSI_MSI_MAX_MESSAGES_LOG2) {
                capableLog2 = OSI_MSI_MAX_MESSAGES_LOG2;
            }
            pHwMgr->interruptMode = DFL_INTERRUPT_MSI;
            pHwMgr->vectorsAllocated = 1u << enabledLog2;
            pHwMgr->vectorsRequested = 1u << capableLog2;
            DFL_DBG(2, "DSI:4 MSI Interrupt Enabled\n");
            break;
        }
        if (id == OSI_PCI_CAP_MSIX && (control & 0x8000)) {
            // The range test above covers only four bytes, while osi_detect_msix reads eight. 0xF8
            // still fits; 0xFC does not, and the adapter stays in legacy mode.
            if (cap + 8 > OSI_CONFIG_SPACE_BYTES) {
                DFL_DBG(1, "DetemineSystemIterrupts: MSI-X capability at 0x%x is cut short\n", cap);
                break;
            }
            osi_detect_msix(pCard, pConfig, cap);
            break;
        }
        // The two low bits of a next pointer are reserved, so they are masked off before it is
        // used as an offset.
        cap = pConfig[cap + 1] & 0xFCu;
    }
    switch (pHwMgr->interruptMode) {
        case DFL_INTERRUPT_MSI:
            DFL_DBG(2, "DetemineSystemIterrupts: MSI  interrupts %d vectors\n",
                    pHwMgr->vectorsAllocated);
            break;
        case DFL_INTERRUPT_MSIX:
            DFL_DBG(2, "DetemineSystemIterrupts: MSIX interrupts %d vectors\n",
                    pHwMgr->vectorsAllocated);
            break;
        default:
            DFL_DBG(2, "DetemineSystemIterrupts: Legacy interrupts %d vectors\n",
                    pHwMgr->vectorsAllocated);
            break;
    }
}
#endif

// ---- the uncached block ------------------------------------------------------------------------

BOOLEAN DFL_TWIN(AllocateMemory)(Card_t* pCard, PPORT_CONFIGURATION_INFORMATION pConfigInfo) {
    // Asks both parts for their sizes, gets one block for the sum and lays the DMA part at its
    // start with the cache part right behind.
    DflRoot_t* pDflRoot = &pCard->root;
    u32 dmaNeed = get_dma_memory_size(pDflRoot);
    u32 cacheNeed = get_cache_memory_size(pDflRoot);
    osi_memset(&pCard->memUncached, 0, sizeof(pCard->memUncached));
    u32 total = dfl_common_add_size(dmaNeed, cacheNeed);
    // Checked before the request, so that a sum too large for 32 bits cannot turn into a block
    // that is too small.
    if (total == DFL_MEMORY_SIZE_OVERFLOW) {
        DFL_DBG(1,
                "AllocateMemory: the configured sizes need more memory than can be asked for.\n");
        return FALSE;
    }
    PVOID pBlock = StorPortGetUncachedExtension(pCard, pConfigInfo, total);
    if (pBlock == nullptr) {
        DFL_DBG(1, "AllocateMemory: StorPortGetUncachedExtension for [%d] bytes failed.\n", total);
        return FALSE;
    }
    // Must precede the carving, which would otherwise lose whatever the assign functions write
    // into the block.
    osi_memset(pBlock, 0, total);
    pCard->memUncached.totalLength = total;

    // The port driver answers with the physically contiguous length, which
    // the block's descriptor keeps: that is what is carved.
    ULONG length = total;
    STOR_PHYSICAL_ADDRESS physical = StorPortGetPhysicalAddress(pCard, nullptr, pBlock, &length);
    pCard->memUncached.totalLength = static_cast<u32>(length);
    if (physical.QuadPart == 0) {
        DFL_DBG(1, "AllocateMemory: get physical address failed.\n");
        return FALSE;
    }
    pCard->memUncached.virtPtr = reinterpret_cast<uintptr_t>(pBlock);
    // The address is stored as two 32-bit halves: 0x123456000 gives upper 0x1 and lower
    // 0x23456000.
    pCard->memUncached.physAddrUpper = static_cast<u32>(static_cast<u64>(physical.QuadPart) >> 32);
    pCard->memUncached.physAddrLower = static_cast<u32>(physical.QuadPart);

    u64 base = reinterpret_cast<uintptr_t>(pBlock);
    u32 used = assign_dma_memory(pDflRoot, base, length);
    // Has to be tested before length - used is formed below, since that unsigned difference would
    // wrap to a huge remainder.
    if (used > length) {
        DFL_DBG(1, "AllocateMemory: error, dma allocated memory is overflow.\n");
        return FALSE;
    }
    // If the DMA part took 0x3000 of 0x5000 bytes, the cache part starts at base + 0x3000 and may
    // use 0x2000.
    u32 used2 = assign_cache_memory(pDflRoot, base + used, length - used);
    if (used2 > length - used) {
        DFL_DBG(1, "AllocateMemory: error, cache allocated memory is overflow.\n");
        return FALSE;
    }
    DFL_DBG(3, "AllocateMemory: block %u bytes, %u left after carving.\n", static_cast<u32>(length),
            static_cast<u32>(length - used - used2));
    return TRUE;
}

DFL_END
