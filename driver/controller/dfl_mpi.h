// The controller's main configuration table (host copy, device layout).
#pragma once

#include "dfl_build.h"
#include "dfl_types.h"

DFL_BEGIN

#define MPI_CONFIG_TABLE_SIGNATURE 0x584D4C54u // "TLMX" read as a little-endian word

struct MpiConfigTable_t {
    u32 signature;
    u32 interfaceRevision;
    u8 firmwareReleaseType : 4;
    u8 firmwareReleaseVariant : 4;
    u8 firmwareSubMinorReleaseNumber;
    u8 firmwareMinorReleaseNumber;
    u8 firmwareMajorReleaseNumber;
    u32 maxOutstandingIOs;
    u16 maxSGListElements;
    u16 maxDevices;
    u8 maxNumOfIQs;
    u8 maxNumOfOQs;
    u16 highPriorityIQSupport : 1;
    u16 reserved16 : 1;
    u16 interruptCoalescingSupport : 1;
    u16 numOfPHYs : 6;
    u16 SASRevisionSpecification : 7;
    u32 generalStatusTableOffset;
    u32 inboundQueueConfigurationTableOffset;
    u32 outboudQueueConfigurationTbaleOffset;
    u8 hostConfigWord[4];
    u32 reserved28[10];
    u32 aap1EventLogAddrHigh;
    u32 aap1EventLogAddrLow;
    u32 aap1EventLogBufferSize;
    u32 aap1EventLogOption;
    u32 iopEventLogAddrHigh;
    u32 iopEventLogAddrLow;
    u32 iopEventLogBufferSize;
    u32 iopEventLogOption;
    u32 fatalErrorInterrupt;
    u32 MSGUFatalErrorRegisterDumpOffset;
    u32 MSGUFatalErrorRegisterDumpLength;
    u32 IOPFatalErrorRegisterDumpOffset;
    u32 IOPFatalErrorRegisterLength;
    u32 HDAInfo;
    u32 SASPHYAnalogSetupTableOffset;
};

static_assert(sizeof(MpiConfigTable_t) == 140, "main configuration table is 140 bytes");

struct DflRoot_t;

// Bring-up: 0 the controller is initialised, 1 failure.
u32 dfl_driver_initialize(DflRoot_t* pDflRoot);
u32 dfl_comm_mpi_wait_for_config_table(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable);
// 1 when MPI is not initialised, the state bring-up needs.
u32 dfl_comm_mpi_check_mpi_state_not_initialized(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable);
void dfl_comm_mpi_set_mpi_config_table(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable);
void dfl_comm_mpi_set_iq_cfg_table(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable);
void dfl_comm_mpi_set_oq_cfg_table(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable);
void dfl_comm_mpi_set_sas_phy_analog_setup_table(DflRoot_t* pDflRoot, MpiConfigTable_t* pTable);
u32 dfl_comm_mpi_uninit_config_table(DflRoot_t* pDflRoot);
u8 dfl_comm_mpi_get_pcibar_index(u32 pciBarOffset);
void dfl_comm_mpi_set_phys_g3_with_ssc(DflRoot_t* pDflRoot, u32 mode);
void dfl_comm_mpi_set_open_retry_interval_reg(DflRoot_t* pDflRoot, u32 interval);
void dfl_comm_mpi_stp_idle_time(DflRoot_t* pDflRoot);
u32 de8001_sas_reinitialize(DflRoot_t* pDflRoot);
u32 dfl_start_port(DflRoot_t* pDflRoot);

DFL_END
