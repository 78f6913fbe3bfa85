// The SRB extension: what the driver keeps with every SRB.
#pragma once

#include <storport.h>

#include "dfl_build.h"
#include "dfl_iorequest.h"
#include "dfl_list.h"
#include "dfl_types.h"

DFL_BEGIN

struct Card_t;

#define OSI_SGL_TABLE_ENTRIES 256

struct SrbExt_t {
    Card_t* pCard;
    SCSI_REQUEST_BLOCK* pSrb;
    DflListEntry_t targetLink;
    IORequest_t ioRequest;
    ScsiRequest_t scsiCmnd;
    SglElement_t sglTable[OSI_SGL_TABLE_ENTRIES];
};

DFL_END
