// What sits behind the controller's eight phys: a topology of SAS disks, SATA
// disks and expanders, each with its identity, and links between them. The
// records carry what later behaviour needs (a disk's capacity and a sparse
// store for its data, an expander's phys with what each attaches, routing
// attributes and route tables) so that SSP, ATA and SMP answers plug in
// without changing them. The domain model (domain.h) brings the links up and
// down; the text format of docs/topology-format.md builds a topology too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace model {

constexpr unsigned kPhys = 8;

// Link rates as bits, laid out as the phy-start link word lays them.
constexpr uint8_t kRate1G5 = 0x1;
constexpr uint8_t kRate3G = 0x2;
constexpr uint8_t kRate6G = 0x4;
constexpr uint8_t kAllRates = kRate1G5 | kRate3G | kRate6G;

// Protocol bits of an IDENTIFY address frame (initiator byte 2, target byte 3).
constexpr uint8_t kProtoSata = 0x1;
constexpr uint8_t kProtoSmp = 0x2;
constexpr uint8_t kProtoStp = 0x4;
constexpr uint8_t kProtoSsp = 0x8;

// Device types of an IDENTIFY address frame (byte 0 bits 4-6).
constexpr uint8_t kTypeNoDevice = 0;
constexpr uint8_t kTypeEndDevice = 1;
constexpr uint8_t kTypeEdgeExpander = 2;
constexpr uint8_t kTypeFanoutExpander = 3;

// Routing attributes of an expander phy.
constexpr uint8_t kRouteDirect = 0;
constexpr uint8_t kRouteSubtractive = 1;
constexpr uint8_t kRouteTable = 2;

enum class NodeKind : uint8_t {
    None,     // nothing attached
    SasDisk,  // Topology::sasDisks[index]
    SataDisk, // Topology::sataDisks[index]
    Expander, // Topology::expanders[index]
    Host,     // the adapter itself, on an expander phy (index: the controller phy)
};

const char* nodeKindName(NodeKind kind);

struct NodeRef {
    NodeKind kind = NodeKind::None;
    unsigned index = 0;
    bool operator==(const NodeRef& o) const { return kind == o.kind && index == o.index; }
    bool operator!=(const NodeRef& o) const { return !(*this == o); }
};

// One phy's cable: what it reaches, the phy number at the far end, and the
// rates the far end supports.
struct Link {
    NodeRef to;
    uint8_t remotePhy = 0;
    uint8_t rates = kAllRates;
};

// A sparse byte store: what was never written reads as zeros.
class BlockStore {
  public:
    static constexpr size_t kPage = 4096;
    void read(uint64_t offset, size_t length, uint8_t* out) const;
    void write(uint64_t offset, size_t length, const uint8_t* in);
    size_t pagesStored() const { return pages_.size(); }
    void clear() { pages_.clear(); }

  private:
    std::map<uint64_t, std::vector<uint8_t>> pages_;
};

// A medium error over `blocks` logical blocks from `firstLba`.
struct MediumError {
    uint64_t firstLba = 0;
    uint64_t blocks = 1;
};

constexpr uint64_t kDefaultCapacityBytes = 1ull << 30;

struct SasDisk {
    uint64_t address = 0;
    uint8_t initiatorProtocols = 0;
    uint8_t targetProtocols = kProtoSsp;
    std::string vendor = "HBASIM";    // at most 8 characters
    std::string product = "SAS-DISK"; // at most 16
    std::string revision = "0001";    // at most 4
    std::string serial;               // at most 20
    uint32_t blockSize = 512;
    uint64_t blocks = kDefaultCapacityBytes / 512;
    // How the disk comes up: stopped (NOT READY 04/02 until START UNIT),
    // then becoming ready (04/01) for spinUpCommands media commands; or
    // without a medium (3A/00) for good.
    bool startsStopped = false;
    unsigned spinUpCommands = 0;
    bool noMedium = false;
    BlockStore data;
};

// The register device-to-host FIS a SATA device sends after reset.
using SignatureFis = std::array<uint8_t, 20>;
SignatureFis ataSignature();
SignatureFis atapiSignature();

// A SATA disk: its identity and the template its IDENTIFY DEVICE data is
// built from (ata_device.h), whether it is attached to a controller phy or
// reached through an expander.
struct SataDisk {
    // The address an expander gives the disk; a directly attached disk has
    // none of its own (the controller makes one up from its phy address).
    uint64_t address = 0;
    SignatureFis signature = ataSignature();
    std::string model = "HBASIM SATA DISK"; // at most 40 characters
    std::string serial;                     // at most 20
    std::string firmware = "0001";          // at most 8
    uint32_t sectorSize = 512;              // the logical sector, in bytes (512 or more, even)
    uint64_t sectors = kDefaultCapacityBytes / 512;
    bool spinUpHold = false; // holds spin-up until the host releases it

    // What IDENTIFY reports, and what the disk then does.
    bool ncq = true;          // NCQ (word 76 bit 8), with queueDepth tags (word 75)
    unsigned queueDepth = 32; // 1 to 32
    bool lba48 = true;        // 48-bit addressing (words 83 and 86 bit 10, words 100-103)
    bool dma = true;          // DMA supported and UDMA mode 5 selected (words 49, 63, 88)
    uint64_t wwn = 0;         // world wide name (word 87 bit 8, words 108-111); 0: none
    bool removable = false;   // removable media (word 0 bit 7, words 82 and 85 bit 2)
    // The state at power-on (words 85 bits 5, 6 and 0); SET FEATURES and
    // SMART change the disk's live state, not these.
    bool writeCache = true;
    bool lookAhead = true;
    bool smart = true;

    std::vector<uint8_t> identify; // IDENTIFY DEVICE data when given (512 bytes), in place
                                   // of the data built from the fields above
    BlockStore data;               // the medium
};

struct ExpanderPhy {
    Link link;
    uint8_t routing = kRouteDirect;
    bool vacant = false; // hidden from the initiator by zoning: DISCOVER answers PHY VACANT
    // The device on this phy is pulled out: the phy shows nothing attached
    // and no connection passes it until the device is plugged (back) in.
    bool absent = false;
    std::vector<uint64_t> routes; // the route table (routeIndexes entries once used)
};

struct Expander {
    uint64_t address = 0;
    uint8_t deviceType = kTypeEdgeExpander;
    std::string name; // how topology files refer to it
    std::string vendor = "HBASIM";
    std::string product = "EXPANDER";
    std::string revision = "0001";
    uint16_t routeIndexes = 0;
    bool configurable = false;
    uint16_t changeCount = 0;
    std::vector<ExpanderPhy> phys;
};

struct Topology {
    std::array<Link, kPhys> phys{}; // what each controller phy reaches
    // Controller phys whose cable starts pulled: the device is there, its
    // link comes up only when it is plugged in.
    std::array<bool, kPhys> unplugged{};
    std::vector<SasDisk> sasDisks;
    std::vector<SataDisk> sataDisks;
    std::vector<Expander> expanders;

    NodeRef add(SasDisk disk);
    NodeRef add(SataDisk disk);
    NodeRef add(Expander expander);

    // Links controller phys first .. first+count-1 to `node`, whose phys
    // remoteFirst .. are at the far end; an expander's phys link back to
    // the host. False when a phy is out of range or already linked.
    bool attach(unsigned firstPhy, unsigned count, NodeRef node, uint8_t remoteFirst = 0,
                uint8_t rates = kAllRates);
    // The same behind an expander: its phys first .. first+count-1, with
    // `routing` on them; a child expander's phys link back (subtractive).
    bool attachBehind(unsigned expander, unsigned firstPhy, unsigned count, NodeRef node,
                      uint8_t remoteFirst = 0, uint8_t rates = kAllRates,
                      uint8_t routing = kRouteDirect);

    // Convenience for tests: the device on one controller phy (or a wide
    // range), returning where it went.
    NodeRef attachSasDisk(unsigned phy, uint64_t address, unsigned count = 1);
    NodeRef attachSataDisk(unsigned phy, bool spinUpHold = false);
    NodeRef attachExpander(unsigned firstPhy, unsigned count, uint64_t address, unsigned phys = 12);

    // A node's SAS address (0 for Host, None and a directly attached SATA disk).
    uint64_t address(NodeRef node) const;
    bool valid(NodeRef node) const;
    bool empty() const;
};

// A change a topology file schedules: at a point in virtual time, the
// device with an address (on controller phys or behind an expander) is
// pulled out or plugged (back) in.
struct TopologyEvent {
    enum class Action { Pull, Plug };
    uint64_t atUs = 0;
    Action action = Action::Pull;
    uint64_t address = 0;
    unsigned line = 0; // where the file names it
};

const char* topologyActionName(TopologyEvent::Action action);

// A topology file (docs/topology-format.md). On an error, `line` is the
// 1-based line that caused it (0 when the file could not be read) and
// `error` reads "line N: ...".
struct TopologyParse {
    bool ok = false;
    Topology topology;
    std::vector<TopologyEvent> events; // in the order of their times
    unsigned line = 0;
    std::string error;
};

TopologyParse parseTopology(const std::string& text);
TopologyParse parseTopologyFile(const std::string& path);

} // namespace model
