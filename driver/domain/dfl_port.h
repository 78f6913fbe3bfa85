// Port services of the domain module: finding a port by the controller's
// port id, and the answers to SAS re-initialisation, to hardware-event
// acknowledgements and to the messages the driver ignores.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Port_t;

// The valid port that carries this controller port id, searched from the
// first entry of habPorts; NULL when there is none.
Port_t* dfl_sasata_get_valid_portid_port(DflRoot_t* pDflRoot, u32 portId);

// Answer to SAS re-initialisation (outbound opcode 41): records the options
// the controller took and marks sasReinitializeFlag answered (bit 6) and,
// on success, succeeded (bit 7). 0, or 1 when the tag names no request.
u32 dfl_sasata_sas_reinitialize_rsp(DflRoot_t* pDflRoot, u8* pPayload);

// Answer to a hardware-event acknowledgement (outbound opcode 31): 0, or 1
// when the tag names no request.
u32 dfl_sasata_sas_hw_event_ack_rsp(DflRoot_t* pDflRoot, u8* pPayload);

// Messages and events that the driver ignores: does nothing, returns 0.
u32 dfl_sasata_noop_rsp(DflRoot_t* pDflRoot);

DFL_END
