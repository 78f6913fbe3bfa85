// hbasim: brings the driver up in the stand-in against a simulated adapter
// and prints what someone checking the adapter wants to see.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model/controller.h"
#include "osi_entry.h"
#include "standin/port_driver.h"
#include "tools/hbasim/report.h"

namespace {

const char kUsage[] =
    "usage: hbasim [options]\n"
    "  --registry FILE    driver parameters, in the registry editor's export format\n"
    "  --trace FILE       write the event trace (register accesses, queue elements, ...)\n"
    "  --debug-log FILE   write the driver's debug prints\n"
    "  --dump-build       load the driver as the crash-dump stack does\n"
    "  --help             this text\n";

struct Options {
    std::string registry;
    std::string trace;
    std::string debugLog;
    bool dump = false;
};

int fail(const std::string& message) {
    std::fprintf(stderr, "hbasim: %s\n", message.c_str());
    return 2;
}

// Returns 0 when the options were understood, else the exit status.
int parse(int argc, char** argv, Options* options, bool* help) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&](std::string* target) -> bool {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                return false;
            }
            *target = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            *help = true;
        } else if (arg == "--dump-build") {
            options->dump = true;
        } else if (arg == "--registry") {
            if (!value(&options->registry)) {
                return fail("--registry needs a file name");
            }
        } else if (arg == "--trace") {
            if (!value(&options->trace)) {
                return fail("--trace needs a file name");
            }
        } else if (arg == "--debug-log") {
            if (!value(&options->debugLog)) {
                return fail("--debug-log needs a file name");
            }
        } else {
            return fail("unknown option '" + arg + "' (try --help)");
        }
    }
    return 0;
}

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) {
            std::fclose(f);
        }
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

} // namespace

int main(int argc, char** argv) {
    Options options;
    bool help = false;
    if (int status = parse(argc, argv, &options, &help)) {
        return status;
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    standin::PortDriver pd;
    pd.verifier().setEcho(true);
    File traceFile;
    File debugFile;
    if (!options.trace.empty()) {
        traceFile.reset(std::fopen(options.trace.c_str(), "w"));
        if (!traceFile) {
            return fail("cannot write trace file '" + options.trace + "': " + std::strerror(errno));
        }
        pd.trace().setFile(traceFile.get());
    }
    if (!options.debugLog.empty()) {
        debugFile.reset(std::fopen(options.debugLog.c_str(), "w"));
        if (!debugFile) {
            return fail("cannot write debug log '" + options.debugLog +
                        "': " + std::strerror(errno));
        }
        pd.setDebugFile(debugFile.get());
    }
    if (!options.registry.empty()) {
        std::string error;
        if (!pd.registry().loadFile(options.registry, &error)) {
            return fail("--registry " + options.registry + ": " + error);
        }
    }

    model::ControllerConfig config;
    if (options.dump) {
        // The crash-dump stack meets the controller the crashed system left running.
        config.firmware.startState = model::StartState::Running;
    }
    model::Controller controller(config, pd.clock(), pd.trace());
    standin::Adapter& adapter = pd.addDevice(&controller, config.bus, config.slot);

    std::printf("hbasim: simulated SAS/SATA host adapter, eight 6 Gb/s phys\n");
    ULONG status = pd.loadDriver(DriverEntry, options.dump);
    std::printf("Driver entry (%s load): status 0x%08x, %zu registration(s)\n",
                options.dump ? "crash-dump" : "normal", status, pd.registrations().size());
    if (pd.registrations().empty()) {
        return fail("the driver registered nothing");
    }
    pd.findAdapter(adapter);
    if (options.dump) {
        hbasim::printAdapterDump(stdout, adapter, pd);
    } else {
        hbasim::printAdapterNormal(stdout, adapter, pd);
    }
    if (adapter.findResult == SP_RETURN_FOUND) {
        pd.initializeAdapter(adapter);
        if (options.dump) {
            hbasim::printControllerDump(stdout, adapter, controller);
        } else {
            hbasim::printControllerNormal(stdout, adapter, controller);
        }
    }

    pd.finish();
    if (!pd.verifier().violations().empty()) {
        std::printf("Verifier: %zu rule(s) broken\n", pd.verifier().violations().size());
        return 1;
    }
    if (!controller.errors().empty()) {
        std::printf("Controller model: %zu error(s) in what the driver did\n",
                    controller.errors().list().size());
        return 1;
    }
    return adapter.findResult == SP_RETURN_FOUND && adapter.initializeResult ? 0 : 1;
}
