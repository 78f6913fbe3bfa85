// One slot of the device map: the (path, target, lun) the port driver sends
// requests to, and the device bound to it.
#pragma once

#include "dfl_build.h"
#include "dfl_config.h"
#include "dfl_list.h"
#include "dfl_scsi.h"
#include "dfl_types.h"

DFL_BEGIN

struct Device_t;

#define DFL_TARGET_MAX_OUTSTANDING 256

// sweepNextCommand
#define DFL_SWEEP_TEST_UNIT_READY SCSI_OP_TEST_UNIT_READY
#define DFL_SWEEP_START_STOP_UNIT SCSI_OP_START_STOP_UNIT
#define DFL_SWEEP_NONE            0xFFFF

struct Target_t {
    u8 pathId;
    u8 targetId;
    u8 lun;
    u32 deviceState;
    BindingEntry_t* pBindingEntry;
    u8 persistentBingding;
    DflListEntry_t bindingLink;
    Device_t* pDevice;
    u8 valid;
    DflListEntry_t outstandingList;
    u32 numberOutstandingIOs;
    char deviceIdentifier[64];
    u32 sweepRetries;
    DflListEntry_t sweepLink;
    u32 sweepReady;
    u32 sweepCmdIssued;
    u32 sweepAnswered;
    u32 sweepNextCommand;
    s32 sweepCountdown;
};

DFL_END
