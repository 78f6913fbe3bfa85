// SCSI requests as the port driver hands them to the miniport: an SRB for a
// slot of the device map with its CDB, data buffer (in physical pieces) and
// sense buffer, and the wait for its completion.
//
// Header-only, so that the crash-dump tests compile it against the dump
// build's records.
#pragma once

#include <cstring>
#include <vector>

#include "dfl_target.h"
#include "support/bench.h"

namespace hbatest {

inline standin::SrbRecord& newScsiSrb(Bench& bench, const Target_t* t, std::vector<uint8_t> cdb,
                                      uint32_t length, bool dataIn, unsigned fragments = 1,
                                      uint32_t senseLength = 32) {
    standin::SrbRecord& r =
        bench.pd().newSrb(bench.adapter(0), SRB_FUNCTION_EXECUTE_SCSI, length, senseLength);
    SCSI_REQUEST_BLOCK& srb = r.srb;
    srb.PathId = t->pathId;
    srb.TargetId = t->targetId;
    srb.Lun = t->lun;
    srb.CdbLength = static_cast<UCHAR>(cdb.size());
    std::memcpy(srb.Cdb, cdb.data(), cdb.size() < 16 ? cdb.size() : 16);
    srb.SrbFlags = length == 0 ? 0 : (dataIn ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT);
    standin::PortDriver::fragment(r, fragments);
    return r;
}

// Runs the adapter until the request completes or the time is up.
inline void waitForSrb(Bench& bench, standin::SrbRecord& r, uint64_t limitUs = 2000000) {
    for (uint64_t t = 0; t < limitUs && !r.completed(); t += 100) {
        bench.pd().runFor(100);
    }
}

} // namespace hbatest
