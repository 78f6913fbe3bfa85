// The expander walk of a port's SAS stage: REPORT GENERAL and DISCOVER of
// every phy of each expander, breadth first over the port's
// discoveringExpanderlist, adding what the phys show; then the SATA stage's
// REPORT PHY SATA of each SATA device behind an expander. The SMP
// completion calls these handlers once status, function result and length
// have passed its checks; multi-byte response fields are big-endian.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Device_t;
struct IORequest_t;
struct Port_t;
struct expander_t;

// Each takes the whole response frame. 0, or 1 when the walk could not go
// on from here (only the REPORT GENERAL result is looked at).
u32 dfl_sasata_smp_report_general_rcvd(DflRoot_t* pDflRoot, IORequest_t* pIoRequest,
                                       Device_t* pDevice, const u8* pResponse);
u32 dfl_sasata_smp_discover_rcvd(DflRoot_t* pDflRoot, Device_t* pDevice, const u8* pResponse);
u32 dfl_sasata_smp_discover_process(DflRoot_t* pDflRoot, Device_t* pDevice, const u8* pResponse);
u32 dfl_sasata_smp_report_phy_sata_rcvd(DflRoot_t* pDflRoot, Device_t* pDevice,
                                        const u8* pResponse);
u32 dfl_sasata_smp_phy_control_rcvd(DflRoot_t* pDflRoot, Device_t* pDevice, const u8* pResponse,
                                    u8 phyOperation);

// The next phy of the expander, or, after its last phy, the next expander
// of the list, or the end of the SAS stage.
u32 dfl_sasata_smp_continue_discovery(DflRoot_t* pDflRoot, expander_t* pExpander);
// The next expander of the port's list becomes the current one: REPORT
// GENERAL when it is registered, else the discovery timer waits for it; an
// empty list ends the SAS stage (printing `pEmptyText`). `pCaller` names
// the messages.
u32 dfl_sasata_smp_next_expander(DflRoot_t* pDflRoot, Port_t* pPort, const char* pCaller,
                                 const char* pEmptyText);
// REPORT GENERAL to the port's current expander; a send that fails leaves
// the discovery timer to ask again. The send's result.
u32 dfl_sasata_smp_walk_report_general(DflRoot_t* pDflRoot, Port_t* pPort);
// REPORT PHY SATA about the first SATA device seen by the run after
// `pAfter` on the port's list (from its head when NULL); a device that
// cannot be asked is passed over; none left ends the SATA stage.
u32 dfl_sasata_smp_report_phy_sata_next(DflRoot_t* pDflRoot, Port_t* pPort, Device_t* pAfter);
// The SATA device a REPORT PHY SATA of the port's SATA stage asked about
// left the port while the request was out: the stage goes on from the head
// of the port's list, or it would wait for ever. 0, or 1 when the port runs
// no SATA stage.
u32 dfl_sasata_smp_report_phy_sata_gone(DflRoot_t* pDflRoot, Port_t* pPort);

DFL_END
