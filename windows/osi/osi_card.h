// The device extension (Card_t), its flag bits, the table of adapters and
// the entry points of adapter discovery.
#pragma once

#include <storport.h>
#include <wdm.h>

#include "dfl_build.h"
#include "dfl_memory.h"
#include "dfl_osi.h"
#include "dfl_root.h"
#include "dfl_types.h"

DFL_BEGIN

// cardFlags bits, by the names of the adapter's states. The ids of
// dfl_osi.h map to these; `shutdown` has no id. The two without a name are
// set and cleared only through their ids.
struct CardFlags_t {
    enum : u32 {
        initialized = 0x0001,
        shutdown = 0x0002,
        canSendIo = 0x0004,
        id2 = 0x0008,
        id3 = 0x0010,
        resetInProgress = 0x0020,
        hwResetDone = 0x0040,
        inRecovery = 0x0080,
        recoveryFailed = 0x0100,
        dpcEnabled = 0x0400,
        linkDownTimeout = 0x0800,
        readyNotify = 0x1000,
        firstLoad = 0x2000,
    };
};

// The bits under their capitalised spelling, whatever namespace they are
// used from.
#if DFL_DUMP_BUILD
#define OSI_CARD_FLAGS ::dfl_dump::CardFlags_t
#else
#define OSI_CARD_FLAGS ::CardFlags_t
#endif
#define CARD_FLAG_INITIALIZED       OSI_CARD_FLAGS::initialized
#define CARD_FLAG_SHUTDOWN          OSI_CARD_FLAGS::shutdown
#define CARD_FLAG_CAN_SEND_IO       OSI_CARD_FLAGS::canSendIo
#define CARD_FLAG_ID2               OSI_CARD_FLAGS::id2
#define CARD_FLAG_ID3               OSI_CARD_FLAGS::id3
#define CARD_FLAG_RESET_IN_PROGRESS OSI_CARD_FLAGS::resetInProgress
#define CARD_FLAG_HW_RESET_DONE     OSI_CARD_FLAGS::hwResetDone
#define CARD_FLAG_IN_RECOVERY       OSI_CARD_FLAGS::inRecovery
#define CARD_FLAG_RECOVERY_FAILED   OSI_CARD_FLAGS::recoveryFailed
#define CARD_FLAG_DPC_ENABLED       OSI_CARD_FLAGS::dpcEnabled
#define CARD_FLAG_LINK_DOWN_TIMEOUT OSI_CARD_FLAGS::linkDownTimeout
#define CARD_FLAG_READY_NOTIFY      OSI_CARD_FLAGS::readyNotify
#define CARD_FLAG_FIRST_LOAD        OSI_CARD_FLAGS::firstLoad

struct Card_t {
    u32 cardFlags;
    u32 chipStatus;
    u64 lastBusResetTime;
    u32 resetFailCount;
    u16 reinitFailCount;
    // Ticks the timer waits before it tries a failed recovery again.
    u16 recoveryWaitTicks;
    u16 did;
    u16 vid;
    u32 cardIndex;
#if !DFL_DUMP_BUILD
    STOR_DPC Dpc;
#endif
    DflRoot_t root;
    MemDescriptor_t memUncached;
    u32 initCount;
};

static inline DflRoot_t* osi_card_root(Card_t* pCard) {
    return &pCard->root;
}
static inline Card_t* osi_root_card(DflRoot_t* pDflRoot) {
    return pDflRoot->pCard;
}

// A row of the hardware profile table; the table ends with a key of 0.
struct HwProfile_t {
    u8 vendorIdLength;
    char vendorId[7];
    u8 deviceIdLength;
    char deviceId[7];
    u32 key;
    u8 memBaseRange;
    u8 ioBaseRange;
};

extern const HwProfile_t gHwProfileTable[];

#define OSI_CARD_TABLE_SLOTS 32

struct CardTableSlot_t {
    DflRoot_t* root;
    u32 sasAddressLow;
    u32 sasAddressHigh;
};

struct CardTable_t {
    KSPIN_LOCK lock;
    u32 usedMask;
    CardTableSlot_t slots[OSI_CARD_TABLE_SLOTS];
};

extern CardTable_t gCardTable;
extern u32 driverEntries;
extern u32 gMaxTransferLength;
extern u32 gMaxSglElements;

// Adapter discovery (the dump build's twin is HWFindAdapter_h).
ULONG DFL_TWIN(HWFindAdapter)(PVOID pDeviceExtension, PVOID HwContext, PVOID BusInformation,
                              PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION pConfigInfo,
                              PBOOLEAN pAgain);
BOOLEAN HardwareGetConfig(Card_t* pCard, PPORT_CONFIGURATION_INFORMATION pConfigInfo);
#if !DFL_DUMP_BUILD
void DetemineSystemIterrupts(Card_t* pCard, const u8* pPciConfig);
#endif
// The dump build's twin is AllocateMemory_h.
BOOLEAN DFL_TWIN(AllocateMemory)(Card_t* pCard, PPORT_CONFIGURATION_INFORMATION pConfigInfo);

// The table of adapters.
void osi_card_table_init(void);
void osi_card_table_lock_init(void);
u32 allocate_set_card_index(Card_t* pCard);
u32 free_card_index(Card_t* pCard);
BOOLEAN osi_all_cards_discovery_done(void);

#if !DFL_DUMP_BUILD
// Queues the adapter's DPC.
BOOLEAN osi_issue_dpc(Card_t* pCard, PSTOR_DPC pDpc, PVOID pArgument1, PVOID pArgument2);
#endif

DFL_END
