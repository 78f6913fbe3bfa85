// Port services of the domain module: finding a port by the controller's
// port id, taking a free port and returning a port to the free state, the
// PORT_CONTROL command, the acknowledgement of hardware events, and the
// answers to SAS re-initialisation, to hardware-event acknowledgements and
// to the messages the driver ignores.
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

struct DflRoot_t;
struct Port_t;
struct HwEventAckRecord_t;

// Port operations of PORT_CONTROL (bits 8-15 of portOPPortId).
#define DFL_PORT_SET_SMP_PHY_WIDTH      1
#define DFL_PORT_SET_PORT_RECOVERY_TIME 2
#define DFL_PORT_IO_ABORT               3
#define DFL_PORT_SET_PORT_RESET_TIME    4
#define DFL_PORT_HARD_RESET             5

// The valid port that carries this controller port id, searched from the
// first entry of habPorts; NULL when there is none.
Port_t* dfl_sasata_get_valid_portid_port(DflRoot_t* pDflRoot, u32 portId);

// A free port for the controller's port id: habPorts[portId] when that entry
// is free, else the free entry of lowest index, else NULL. Port ids come
// from the controller in 4 bits; one that names no entry (8 or more) gets
// the lowest free entry.
Port_t* dfl_sasata_get_free_port(DflRoot_t* pDflRoot, u32 portId);

// Clears what a port learnt from the controller and the domain: its DMA
// buffer, counts, phy map, addresses, identify frame and states. Its lists,
// timers and discovery record are left to the caller.
void dfl_sasata_clear_port_state(Port_t* pPort);

// Returns a port to the free state: its lists emptied, its DMA buffer and
// state cleared, its timers stopped. Its phys are left to the caller.
void dfl_sasata_free_port(DflRoot_t* pDflRoot, Port_t* pPort);

// Sends PORT_CONTROL for the port: 0 sent, 1 no request, else the post's
// code (1 error, 2 busy).
u32 dfl_sasata_port_control(DflRoot_t* pDflRoot, Port_t* pPort, u8 operation, u32 param0,
                            u32 param1);

// Sends SAS_HW_EVENT_ACK for {pPort or NULL, event, phyId} of the record
// (its pending word is not read): 0 sent, 2 no request, else the post's code.
u32 dfl_sasata_sas_hw_event_ack_start(DflRoot_t* pDflRoot, const HwEventAckRecord_t* pAck,
                                      u32 param0, u32 param1);

// Answer to SAS re-initialisation (outbound opcode 41): records the options
// the controller took and marks sasReinitializeFlag answered (bit 6) and,
// on success, succeeded (bit 7). 0, or 1 when the tag names no request.
u32 dfl_sasata_sas_reinitialize_rsp(DflRoot_t* pDflRoot, u8* pPayload);

// Answer to a hardware-event acknowledgement (outbound opcode 31): gives the
// acknowledgement's request back. 0, or 1 when the tag names no such request.
u32 dfl_sasata_sas_hw_event_ack_rsp(DflRoot_t* pDflRoot, u8* pPayload);

// Messages and events that the driver ignores: does nothing, returns 0.
u32 dfl_sasata_noop_rsp(DflRoot_t* pDflRoot);

DFL_END
