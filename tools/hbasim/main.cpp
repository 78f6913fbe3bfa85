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
#include "tools/hbasim/checks.h"
#include "tools/hbasim/mgmt.h"
#include "tools/hbasim/report.h"
#include "tools/hbasim/scsi.h"

namespace {

const char kUsage[] =
    "usage: hbasim [options]\n"
    "  --registry FILE    driver parameters, in the registry editor's export format\n"
    "  --trace FILE       write the event trace (register accesses, queue elements, ...)\n"
    "  --debug-log FILE   write the driver's debug prints\n"
    "  --dump-build       load the driver as the crash-dump stack does\n"
    "  --adapters N       run N adapters (1 to 8) in one stand-in\n"
    "  --topology FILE    the SAS domain behind each adapter (docs/topology-format.md);\n"
    "                     without it, the built-in domain\n"
    "  --scsi PATH:TARGET:LUN:CDB-HEX[:ALLOCATION]\n"
    "                     send one SCSI command to adapter 0 and print only its result:\n"
    "                     SRB status, SCSI status and sense as '#' lines, then the\n"
    "                     data-in bytes as hex (ALLOCATION: data-in bytes; default\n"
    "                     from the CDB for the common data-in commands)\n"
    "  --mgmt MAJOR:MINOR[:LENGTH[:RESERVED]][:PAYLOAD-HEX]\n"
    "                     send one management request to adapter 0 and print only its\n"
    "                     result: SRB status, ReturnCode and payload status as '#'\n"
    "                     lines, then the returned data as hex, or the memory trace's\n"
    "                     records as text (LENGTH and RESERVED empty: their defaults)\n"
    "  --flash IMAGE[:SEGMENT]\n"
    "                     flash the firmware image file IMAGE on adapter 0 through\n"
    "                     management function 2, SEGMENT bytes a request (default\n"
    "                     16384, at most 32256), then read back what the flash holds\n"
    "  --help             this text\n";

// What parse() collected. An empty string means the option was not given, which is unambiguous
// because parse() refuses an empty value. Each of scsi, mgmt and flash says whether the command
// after it was filled in, and at most one of them is set once parse() has returned 0.
struct Options {
    std::string registry;
    std::string trace;
    std::string debugLog;
    std::string topology;
    bool dump = false;
    unsigned adapters = 1;
    bool scsi = false;
    hbasim::ScsiCommand scsiCommand;
    bool mgmt = false;
    hbasim::MgmtCommand mgmtCommand;
    bool flash = false;
    hbasim::FlashCommand flashCommand;
};

// Messages carry names and text from files and the command line: bytes a
// terminal would act on are shown as \xNN, and a long message is cut.
std::string printable(const std::string& text, size_t limit = 300) {
    std::string out;
    // Taken as unsigned so that a byte from 0x80 up prints as two hex digits; a signed char would
    // widen to a negative int.
    for (unsigned char c : text) {
        // The limit counts escaped output and is tested before a character is added: with 299
        // characters out, a control byte still adds its four, giving 303, and the next one brings
        // the dots. Text that ends exactly at the limit is not marked as cut.
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Returns 2 for a run that could not be carried out, as against the 1 main() gives when a check
// did not pass.
int fail(const std::string& message) {
    std::fprintf(stderr, "hbasim: %s\n", printable(message).c_str());
    return 2;
}

// Returns 0 when the options were understood, else the exit status.
int parse(int argc, char** argv, Options* options, bool* help) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it as an option. A missing or empty argument is refused; one that starts with
        // dashes is taken, so --trace --help writes a trace to a file named --help.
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
        } else if (arg == "--adapters") {
            std::string count;
            // value() comes first and refuses an empty argument, so count[0] exists in the later
            // tests. A single digit is accepted, which refuses 08 as well as 10.
            if (!value(&count) || count.find_first_not_of("0123456789") != std::string::npos ||
                count.size() > 1 || count[0] < '1' || count[0] > '8') {
                return fail("--adapters needs a number from 1 to 8");
            }
            options->adapters = static_cast<unsigned>(count[0] - '0');
        } else if (arg == "--topology") {
            if (!value(&options->topology)) {
                return fail("--topology needs a file name");
            }
        } else if (arg == "--scsi") {
            std::string command, error;
            if (!value(&command)) {
                return fail("--scsi needs PATH:TARGET:LUN:CDB-HEX[:ALLOCATION]");
            }
            if (!hbasim::parseScsiCommand(command, &options->scsiCommand, &error)) {
                return fail(error);
            }
            options->scsi = true;
        } else if (arg == "--mgmt") {
            std::string command, error;
            if (!value(&command)) {
                return fail("--mgmt needs MAJOR:MINOR[:LENGTH[:RESERVED]][:PAYLOAD-HEX]");
            }
            if (!hbasim::parseMgmtCommand(command, &options->mgmtCommand, &error)) {
                return fail(error);
            }
            options->mgmt = true;
        } else if (arg == "--flash") {
            std::string command, error;
            if (!value(&command)) {
                return fail("--flash needs IMAGE[:SEGMENT]");
            }
            if (!hbasim::parseFlashCommand(command, &options->flashCommand, &error)) {
                return fail(error);
            }
            options->flash = true;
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
    // Tested after the loop so that the order of the options does not matter. The sum counts
    // different options: --scsi given twice still adds up to 1.
    if (int(options->scsi) + int(options->mgmt) + int(options->flash) > 1) {
        return fail("--scsi, --mgmt and --flash each send requests of their own: give one of them");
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

// The result of --scsi, in a form a SCSI decoder reads: every line but the
// data-in bytes is a '#' comment.
void printScsiResult(const hbasim::ScsiCommand& command, const hbasim::ScsiResult& r) {
    std::printf("# hbasim --scsi %u:%u:%u cdb %s# data-in buffer %u byte(s)\n", command.at.path,
                command.at.target, command.at.lun, hbasim::hexLines(command.cdb, 16).c_str(),
                command.allocation);
    if (!r.completed) {
        std::printf("# the request did not complete\n");
        return;
    }
    // The autosense flag is a bit on top of the status: 0x84 is SRB_STATUS_ERROR, 0x04, with
    // SRB_STATUS_AUTOSENSE_VALID, 0x80. The hex shows the whole byte and the flag is named apart.
    std::printf("# SRB status 0x%02x %s%s\n", r.srbStatus, hbasim::srbStatusName(r.srbStatus),
                (r.srbStatus & SRB_STATUS_AUTOSENSE_VALID) ? " | SRB_STATUS_AUTOSENSE_VALID" : "");
    std::printf("# SCSI status 0x%02x %s\n", r.scsiStatus, hbasim::scsiStatusName(r.scsiStatus));
    // The width is the sense length itself, which keeps the sense on one '#' line: 18 bytes
    // wrapped at 16 would put two on a line that a decoder takes for data-in. The 1 keeps the
    // width from being zero when there is no sense.
    std::string sense = hbasim::hexLines(r.sense, r.sense.size() ? r.sense.size() : 1);
    std::printf("# sense %zu byte(s)%s%s", r.sense.size(), r.sense.empty() ? "" : ": ",
                r.sense.empty() ? "\n" : sense.c_str());
    std::printf("# data in %zu byte(s)\n%s", r.data.size(), hbasim::hexLines(r.data).c_str());
}

// Appends to *bytes, so the caller passes an empty vector. An empty file counts as read and gives
// no bytes; runFlash() then reports a failure.
bool readFile(const std::string& name, std::vector<uint8_t>* bytes) {
    File f(std::fopen(name.c_str(), "rb"));
    if (!f) {
        return false;
    }
    uint8_t buffer[4096];
    size_t n = 0;
    // fread() returns 0 both at the end of the file and on an error; ferror() after the loop tells
    // them apart.
    while ((n = std::fread(buffer, 1, sizeof(buffer), f.get())) > 0) {
        bytes->insert(bytes->end(), buffer, buffer + n);
    }
    return std::ferror(f.get()) == 0;
}

} // namespace

// The order of the steps counts: topology, log files and registry are set up before the driver
// loads, the controllers are added before it looks for them, and requests wait until the
// first-load gates have opened or the wait has run out. The exit status is 0 when all passed, 1
// when a check failed and 2 when the run could not be carried out.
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

    model::Topology topology = hbasim::defaultTopology();
    std::vector<model::TopologyEvent> events;
    if (!options.topology.empty()) {
        model::TopologyParse parsed = model::parseTopologyFile(options.topology);
        if (!parsed.ok) {
            // A file that could not be read is named by the error itself.
            return fail("--topology " +
                        (parsed.line == 0 ? parsed.error : options.topology + ": " + parsed.error));
        }
        topology = parsed.topology;
        events = parsed.events;
    }

    standin::PortDriver pd;
    // With --scsi or --mgmt only the request's result goes to standard output.
    File quiet;
    FILE* out = stdout;
    bool oneRequest = options.scsi || options.mgmt || options.flash;
    std::vector<uint8_t> image;
    if (options.flash && !readFile(options.flashCommand.image, &image)) {
        return fail("--flash: cannot read '" + options.flashCommand.image +
                    "': " + std::strerror(errno));
    }
    // The progress reports below write to out without asking; pointing it at /dev/null silences
    // them in one place, while the request's result is printed to stdout directly.
    if (oneRequest) {
        quiet.reset(std::fopen("/dev/null", "w"));
        out = quiet.get();
    }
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
    // Loaded ahead of loadDriver() so that the parameters are there when DriverEntry runs.
    if (!options.registry.empty()) {
        std::string error;
        if (!pd.registry().loadFile(options.registry, &error)) {
            return fail("--registry " + error);
        }
    }

    // The port driver is handed raw pointers to the controllers. Held by unique_ptr, a controller
    // keeps its address when the vector grows.
    std::vector<std::unique_ptr<model::Controller>> controllers;
    // Each adapter gets its own slot, a copy of the same topology and the same events. The order
    // here is what pairs controllers[i] with pd.adapters()[i] in the loops that follow.
    for (unsigned i = 0; i < options.adapters; i++) {
        model::ControllerConfig config;
        config.instance = i;
        config.slot = i;
        config.topology = topology;
        if (options.dump) {
            // The crash-dump stack meets the controller the crashed system left running.
            config.firmware.startState = model::StartState::Running;
        }
        controllers.push_back(std::make_unique<model::Controller>(config, pd.clock(), pd.trace()));
        pd.addDevice(controllers.back().get(), config.bus, config.slot);
        hbasim::scheduleEvents(*controllers.back(), events);
    }

    std::fprintf(out, "hbasim: simulated SAS/SATA host adapter, eight 6 Gb/s phys\n");
    ULONG status = pd.loadDriver(DriverEntry, options.dump);
    std::fprintf(out, "Driver entry (%s load): status 0x%08x, %zu registration(s)\n",
                 options.dump ? "crash-dump" : "normal", status, pd.registrations().size());
    if (pd.registrations().empty()) {
        return fail("the driver registered nothing");
    }
    bool ok = true;
    for (unsigned i = 0; i < options.adapters; i++) {
        standin::Adapter& adapter = *pd.adapters()[i];
        pd.findAdapter(adapter);
        std::fprintf(out, "\n");
        if (options.dump) {
            hbasim::printAdapterDump(out, adapter, pd);
        } else {
            hbasim::printAdapterNormal(out, adapter, pd);
        }
        // The find result has been printed by now, so a failure shows. This adapter is not
        // initialized and makes the exit status 1, while the others go on; the later loops pass
        // over adapters that are not started.
        if (adapter.findResult != SP_RETURN_FOUND) {
            ok = false;
            continue;
        }
        pd.initializeAdapter(adapter);
        std::fprintf(out, "\n");
        if (options.dump) {
            hbasim::printControllerDump(out, adapter, *controllers[i]);
        } else {
            hbasim::printControllerNormal(out, adapter, *controllers[i]);
        }
        ok = ok && adapter.initializeResult;
    }

    // Virtual time runs until every started adapter's first-load gate has
    // opened, or well past the hold time.
    std::fprintf(out, "\n");
    auto gateOpen = [&](standin::Adapter& a) {
        return options.dump ? hbasim::gateOpenDump(a) : hbasim::gateOpenNormal(a);
    };
    // Remembers that an adapter's gate was seen open, so its line is printed once and the wait
    // does not depend on the gate staying open.
    std::vector<bool> reported(options.adapters, false);
    const uint64_t limitUs = 60000000;
    uint64_t start = pd.clock().nowUs();
    // The gate is looked at before time is run, then once per step, so the printed time is that of
    // the look: in 100 ms steps a gate that opens 2.34 s into the wait is seen at 2.4 s. If no
    // adapter started, all stays true and the first pass ends the loop.
    for (;;) {
        bool all = true;
        for (unsigned i = 0; i < options.adapters; i++) {
            standin::Adapter& a = *pd.adapters()[i];
            if (!a.started) {
                continue;
            }
            if (gateOpen(a) && !reported[i]) {
                reported[i] = true;
                std::fprintf(out,
                             "Adapter %u: first-load gate open at %.3f s of virtual time, after "
                             "%u timer tick(s)\n",
                             i, pd.clock().nowUs() / 1e6, a.timerCalls);
            }
            all = all && reported[i];
        }
        if (all || pd.clock().nowUs() - start > limitUs) {
            break;
        }
        pd.runFor(options.dump ? 10000 : 100000);
    }
    for (unsigned i = 0; i < options.adapters; i++) {
        standin::Adapter& a = *pd.adapters()[i];
        if (a.started && !reported[i]) {
            if (options.dump) {
                // The crash-dump build opens only once a disk was found.
                std::fprintf(out, "Adapter %u: no disk found, requests stay held\n", i);
            } else {
                std::fprintf(out, "Adapter %u: first-load gate still closed after %.0f s\n", i,
                             limitUs / 1e6);
                ok = false;
            }
        }
    }
    if (!options.dump) {
        // The bus changes of the first discovery reach the port driver; a
        // topology event's effect is shown after the event.
        uint64_t settleUs = 2000000;
        uint64_t now = pd.clock().nowUs();
        // Settling stops at the first event if that is nearer than 2 s: at 1.5 s with an event due
        // at 3 s it runs 1.5 s. Testing atUs > now first keeps the unsigned subtraction from
        // wrapping, and looking at events[0] alone relies on the events being in time order.
        if (!events.empty() && events[0].atUs > now && events[0].atUs - now < settleUs) {
            settleUs = events[0].atUs - now;
        }
        pd.runFor(settleUs);
    }

    if (oneRequest && !pd.adapters()[0]->started) {
        return fail("adapter 0 did not start");
    }
    if (options.scsi) {
        standin::Adapter& a = *pd.adapters()[0];
        hbasim::ScsiResult r = hbasim::runScsi(
            pd, a, options.scsiCommand.at, options.scsiCommand.cdb, options.scsiCommand.allocation);
        printScsiResult(options.scsiCommand, r);
        // Completion is what counts: a command that ends in CHECK CONDITION has given its result
        // and does not fail the run.
        ok = ok && r.completed;
    } else if (options.flash) {
        // runFlash() stands left of && so that the image is sent even when ok is already false.
        ok = hbasim::runFlash(stdout, pd, *pd.adapters()[0], *controllers[0], image,
                              options.flashCommand.segment) &&
             ok;
    } else if (options.mgmt) {
        standin::Adapter& a = *pd.adapters()[0];
        hbasim::MgmtResult r = hbasim::runMgmt(pd, a, options.mgmtCommand);
        // The system time that virtual time zero stands for, in 100 ns units: a clock at 2500000
        // us takes 25000000 units off. printTrace() subtracts it to show the driver's time stamps
        // as virtual time.
        uint64_t systemTimeAtStart = pd.systemTime100ns() - pd.clock().nowUs() * 10;
        hbasim::printMgmtResult(stdout, options.mgmtCommand, r, systemTimeAtStart);
        ok = ok && r.completed;
    } else {
        for (unsigned i = 0; i < options.adapters; i++) {
            standin::Adapter& a = *pd.adapters()[i];
            if (!a.started) {
                continue;
            }
            std::fprintf(out, "\n");
            std::vector<hbasim::MappedDevice> devices =
                options.dump ? hbasim::deviceMapDump(a) : hbasim::deviceMapNormal(a);
            if (options.dump) {
                hbasim::printDomainDump(out, a);
            } else {
                hbasim::printDomainNormal(out, a);
                std::fprintf(out, "  Timer             %u tick(s) of %u us so far\n", a.timerCalls,
                             a.timerPeriodUs);
            }
            hbasim::printDeviceMap(out, pd, a, devices);
            // The check comes before ok so that it runs for each started adapter, even after one
            // has failed.
            ok = hbasim::ioCheck(out, pd, a, *controllers[i], devices) && ok;
        }
        if (!options.dump) {
            // Adapters that did not start are included, because followEvents() pairs the two lists
            // by index. The pointers are borrowed; controllers still owns the models.
            std::vector<model::Controller*> models;
            for (const auto& c : controllers) {
                models.push_back(c.get());
            }
            hbasim::followEvents(out, pd, models, events);
        }
    }

    // Comes before the verdicts so that a rule broken while finishing still counts.
    pd.finish();
    if (!pd.verifier().violations().empty()) {
        std::fprintf(out, "Verifier: %zu rule(s) broken\n", pd.verifier().violations().size());
        return 1;
    }
    for (auto& c : controllers) {
        if (!c->errors().empty()) {
            // In a one-request run out leads to /dev/null and stdout is kept for the result, so
            // the errors go to stderr. The first controller that has errors ends the run; later
            // ones are not listed.
            std::fprintf(oneRequest ? stderr : out,
                         "Controller model: %zu error(s) in what the driver did\n%s",
                         c->errors().list().size(), c->errors().text().c_str());
            return 1;
        }
    }
    return ok ? 0 : 1;
}
