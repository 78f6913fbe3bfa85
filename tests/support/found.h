// An adapter the driver was loaded for and found (HwFindAdapter), not
// started: the fixture of tests that call the driver's routines on its
// root directly. DebugLinesTest adds the driver's debug lines from then on.
//
// Header-only, so that the crash-dump tests compile it against the dump
// build's records (include it after `using namespace dfl_dump;` there).
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "osi_card.h"
#include "support/bench.h"

namespace hbatest {

// The registry key that holds the persistent binding records.
const char kPersistentBindingKey[] =
    "HKEY_LOCAL_"
    "MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hbasas\\Parameters\\PersistentBinding";

inline size_t listLength(const DflListEntry_t* pHead) {
    size_t n = 0;
    for (const DflListEntry_t* p = pHead->flink; p != pHead; p = p->flink) {
        n++;
    }
    return n;
}

class FoundAdapterTest : public DriverTest {
  protected:
    void SetUp() override { findAdapter(); }
    // Loads the driver as the system does (as the crash-dump stack does when
    // `dumpBuild`) and offers it an adapter; a test that must first write
    // the registry overrides SetUp and calls this itself.
    void findAdapter() {
        bench.addController();
        ASSERT_EQ(bench.load(dumpBuild), STATUS_SUCCESS);
        ASSERT_EQ(bench.find(), SP_RETURN_FOUND);
        root = &bench.card<Card_t>()->root;
    }
    size_t freeRequests() { return listLength(&root->ioMgr.freeIORequestList); }

    bool dumpBuild = false;
    DflRoot_t* root = nullptr;
};

// Tags of an answer that names no request of its own, made from a request
// that the test holds elsewhere: that request's tag, the tag the pool would
// hand out next, and one beyond the table.
inline u32 heldTag(DflRoot_t*, IORequest_t* pHeld) {
    return pHeld->hostTag;
}
inline u32 freeTag(DflRoot_t* pDflRoot, IORequest_t*) {
    return DFL_CONTAINER_OF(pDflRoot->ioMgr.freeHostTagList.flink, HostTagNode_t, link)->hostTag;
}
inline u32 beyondTheTable(DflRoot_t*, IORequest_t*) {
    return 0x10000;
}

// Found, with the driver's debug lines at level 4 and none kept from the
// load: what the routines a test calls print.
class DebugLinesTest : public FoundAdapterTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FoundAdapterTest::SetUp());
        gDebgLevel = 4;
        bench.pd().clearDebug();
    }
    void TearDown() override {
        gDebgLevel = 0;
        FoundAdapterTest::TearDown();
    }

    const std::vector<std::string>& prints() { return bench.pd().debugPrints(); }
    bool printed(const std::string& line) {
        for (const std::string& p : prints()) {
            if (p == line) {
                return true;
            }
        }
        return false;
    }
    // The function that emitted a debug line: the text before its first ':' or ','.
    static std::string emitter(const std::string& line) {
        return line.substr(0, line.find_first_of(":,"));
    }
    // The emitters of every line printed since the last clear, but the dispatchers'.
    std::set<std::string> handlersThatPrinted() {
        std::set<std::string> names;
        for (const std::string& line : prints()) {
            std::string name = emitter(line);
            // The hardware-event split's one line whose text names no function.
            if (name != "dfl_comm_mpi_parse_ob_iomb" && name != "dfl_comm_mpi_hw_event_rsp" &&
                name != "mpiHWEvent") {
                names.insert(name);
            }
        }
        return names;
    }
};

} // namespace hbatest
