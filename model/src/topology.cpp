/*
 * Models the phys of a controller with the disks and expanders linked to them, keeps disk contents
 * sparsely, and reads such a layout from text. Devices sit in one vector per kind and refer to
 * each other by kind and index; a link to an expander is recorded at both ends. parseTopology
 * feeds the lines, split into words, to a single Parser, which adds the device and then attaches
 * it, so an expander must be named before a line can use it as a parent. The first error ends the
 * parse. Timed events are checked and sorted after the last line, since they may name devices that
 * appear later.
 */
#include "model/topology.h"

#include "model/input_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace model {

// The three device names are the same words the text format uses for device kinds. The question
// mark is reached only by a value outside the enumeration.
const char* nodeKindName(NodeKind kind) {
    switch (kind) {
        case NodeKind::None:
            return "none";
        case NodeKind::SasDisk:
            return "sas-disk";
        case NodeKind::SataDisk:
            return "sata-disk";
        case NodeKind::Expander:
            return "expander";
        case NodeKind::Host:
            return "host";
    }
    return "?";
}

// ---- data store ------------------------------------------------------------------------------

void BlockStore::read(uint64_t offset, size_t length, uint8_t* out) const {
    while (length > 0) {
        uint64_t page = offset / kPage;
        size_t within = static_cast<size_t>(offset % kPage);
        // A step stops at the page boundary. From offset kPage - 10 the first step takes at most
        // 10 bytes, and the next one starts at the beginning of the following page.
        size_t n = std::min(length, kPage - within);
        auto it = pages_.find(page);
        // A page that was never written reads as zeros. Looking it up with find keeps the read
        // from creating it, so reading a large empty disk costs no memory.
        if (it == pages_.end()) {
            std::memset(out, 0, n);
        } else {
            std::memcpy(out, it->second.data() + within, n);
        }
        offset += n;
        out += n;
        length -= n;
    }
}

// Walks the range page by page as read does. Pages come into being here, and a write of length 0
// creates none.
void BlockStore::write(uint64_t offset, size_t length, const uint8_t* in) {
    while (length > 0) {
        uint64_t page = offset / kPage;
        size_t within = static_cast<size_t>(offset % kPage);
        size_t n = std::min(length, kPage - within);
        std::vector<uint8_t>& bytes = pages_[page];
        // Fills a new page with zeros, so the bytes around the written part read as before. An
        // existing page already has this size and is left alone.
        bytes.resize(kPage, 0);
        std::memcpy(bytes.data() + within, in, n);
        offset += n;
        in += n;
        length -= n;
    }
}

// ---- signatures ------------------------------------------------------------------------------

namespace {

// Both signatures share everything but the two middle LBA bytes, which is where a host looks to
// tell an ATA device from a packet device. Bytes not set here are zero.
SignatureFis signature(uint8_t lbaMid, uint8_t lbaHigh) {
    SignatureFis fis{};
    fis[0] = 0x34; // register device to host
    fis[2] = 0x50; // status: ready, seek complete
    fis[3] = 0x01; // error: no error detected (diagnostic code 1)
    fis[4] = 0x01; // LBA low
    fis[5] = lbaMid;
    fis[6] = lbaHigh;
    fis[7] = 0x00;  // device
    fis[12] = 0x01; // sector count
    return fis;
}

} // namespace

SignatureFis ataSignature() {
    return signature(0x00, 0x00);
}

SignatureFis atapiSignature() {
    return signature(0x14, 0xEB);
}

// ---- building ----------------------------------------------------------------------------------

NodeRef Topology::add(SasDisk disk) {
    // The reference holds an index and not a pointer, because the vector may move its elements
    // when it grows. An index stays right as long as devices are removed only from the end.
    sasDisks.push_back(std::move(disk));
    return NodeRef{NodeKind::SasDisk, static_cast<unsigned>(sasDisks.size() - 1)};
}

NodeRef Topology::add(SataDisk disk) {
    sataDisks.push_back(std::move(disk));
    return NodeRef{NodeKind::SataDisk, static_cast<unsigned>(sataDisks.size() - 1)};
}

NodeRef Topology::add(Expander expander) {
    expanders.push_back(std::move(expander));
    return NodeRef{NodeKind::Expander, static_cast<unsigned>(expanders.size() - 1)};
}

// A reference to nothing counts as valid, so callers that need a real device must rule out None
// themselves.
bool Topology::valid(NodeRef node) const {
    switch (node.kind) {
        case NodeKind::SasDisk:
            return node.index < sasDisks.size();
        case NodeKind::SataDisk:
            return node.index < sataDisks.size();
        case NodeKind::Expander:
            return node.index < expanders.size();
        case NodeKind::Host:
            return node.index < kPhys;
        case NodeKind::None:
            return true;
    }
    return false;
}

// Links a run of controller phys to consecutive phys of a device. Everything is checked before
// anything is written, so a refused attach leaves both sides as they were.
bool Topology::attach(unsigned firstPhy, unsigned count, NodeRef node, uint8_t remoteFirst,
                      uint8_t rates) {
    if (count == 0 || firstPhy + count > kPhys || !valid(node) || node.kind == NodeKind::None ||
        node.kind == NodeKind::Host) {
        return false;
    }
    for (unsigned k = 0; k < count; k++) {
        if (phys[firstPhy + k].to.kind != NodeKind::None) {
            return false;
        }
    }
    // Only an expander has phys of its own to record; for a disk the link exists on the controller
    // side alone.
    if (node.kind == NodeKind::Expander) {
        Expander& e = expanders[node.index];
        if (remoteFirst + count > e.phys.size()) {
            return false;
        }
        for (unsigned k = 0; k < count; k++) {
            if (e.phys[remoteFirst + k].link.to.kind != NodeKind::None) {
                return false;
            }
        }
        for (unsigned k = 0; k < count; k++) {
            ExpanderPhy& ep = e.phys[remoteFirst + k];
            // Each end stores the phy number of the other. With firstPhy 4 and remoteFirst 0, the
            // second link joins controller phy 5 to expander phy 1, and that expander phy names
            // host phy 5.
            ep.link = Link{NodeRef{NodeKind::Host, firstPhy + k},
                           static_cast<uint8_t>(firstPhy + k), rates};
            // The phys that lead towards the controller are subtractive: requests for addresses
            // the expander does not otherwise know are sent that way.
            ep.routing = kRouteSubtractive;
        }
    }
    for (unsigned k = 0; k < count; k++) {
        phys[firstPhy + k] = Link{node, static_cast<uint8_t>(remoteFirst + k), rates};
    }
    return true;
}

// The counterpart of attach for a device below an expander, with the same rule that all checks
// come before the first change. The parent must already exist, and an expander cannot be attached
// to itself.
bool Topology::attachBehind(unsigned expander, unsigned firstPhy, unsigned count, NodeRef node,
                            uint8_t remoteFirst, uint8_t rates, uint8_t routing) {
    if (expander >= expanders.size() || count == 0 || !valid(node) || node.kind == NodeKind::None ||
        node.kind == NodeKind::Host ||
        (node.kind == NodeKind::Expander && node.index == expander)) {
        return false;
    }
    // The reference stays good throughout, since no expander is added while the links are made.
    std::vector<ExpanderPhy>& parent = expanders[expander].phys;
    if (firstPhy + count > parent.size()) {
        return false;
    }
    for (unsigned k = 0; k < count; k++) {
        if (parent[firstPhy + k].link.to.kind != NodeKind::None) {
            return false;
        }
    }
    if (node.kind == NodeKind::Expander) {
        std::vector<ExpanderPhy>& child = expanders[node.index].phys;
        if (remoteFirst + count > child.size()) {
            return false;
        }
        for (unsigned k = 0; k < count; k++) {
            if (child[remoteFirst + k].link.to.kind != NodeKind::None) {
                return false;
            }
        }
        for (unsigned k = 0; k < count; k++) {
            ExpanderPhy& cp = child[remoteFirst + k];
            cp.link = Link{NodeRef{NodeKind::Expander, expander},
                           static_cast<uint8_t>(firstPhy + k), rates};
            // The child's side is always subtractive, as it leads upwards, while the parent's side
            // gets the routing chosen by the caller.
            cp.routing = kRouteSubtractive;
        }
    }
    for (unsigned k = 0; k < count; k++) {
        ExpanderPhy& pp = expanders[expander].phys[firstPhy + k];
        pp.link = Link{node, static_cast<uint8_t>(remoteFirst + k), rates};
        pp.routing = routing;
    }
    return true;
}

// The disk has to be added first, because attach accepts only references to existing devices. If
// the link is refused, pop_back removes exactly this disk, as it is still the last one, and the
// references handed out earlier stay correct.
NodeRef Topology::attachSasDisk(unsigned phy, uint64_t address, unsigned count) {
    SasDisk disk;
    disk.address = address;
    NodeRef node = add(std::move(disk));
    if (!attach(phy, count, node)) {
        sasDisks.pop_back();
        return NodeRef{};
    }
    return node;
}

// Works like attachSasDisk, but always with a single phy.
NodeRef Topology::attachSataDisk(unsigned phy, bool spinUpHold) {
    SataDisk disk;
    disk.spinUpHold = spinUpHold;
    NodeRef node = add(std::move(disk));
    if (!attach(phy, 1, node)) {
        sataDisks.pop_back();
        return NodeRef{};
    }
    return node;
}

NodeRef Topology::attachExpander(unsigned firstPhy, unsigned count, uint64_t address,
                                 unsigned physCount) {
    Expander e;
    e.address = address;
    // The phys must exist before the attach, which refuses a link reaching past the end of the
    // expander. Too small a physCount therefore fails and the expander is removed again.
    e.phys.resize(physCount);
    NodeRef node = add(std::move(e));
    if (!attach(firstPhy, count, node)) {
        expanders.pop_back();
        return NodeRef{};
    }
    return node;
}

// Returns 0 for None, for a controller phy and for an index out of range. No device read from text
// can be given that address, since sasAddress refuses it.
uint64_t Topology::address(NodeRef node) const {
    if (!valid(node)) {
        return 0;
    }
    switch (node.kind) {
        case NodeKind::SasDisk:
            return sasDisks[node.index].address;
        case NodeKind::SataDisk:
            return sataDisks[node.index].address;
        case NodeKind::Expander:
            return expanders[node.index].address;
        default:
            return 0;
    }
}

// Looks at the links alone, so a device marked as unplugged still counts as attached.
bool Topology::empty() const {
    return std::all_of(phys.begin(), phys.end(),
                       [](const Link& l) { return l.to.kind == NodeKind::None; });
}

// ---- the text format -------------------------------------------------------------------------

namespace {

// Thrown by the helpers below, which do not know the line they work on; parseTopology catches it
// and puts the line number in front.
struct ParseError {
    std::string text;
};

// An error found after the line that caused it was read.
struct LineError {
    // Carried along because the parser has moved past this line by the time the error is found.
    unsigned line;
    std::string text;
};

// The buffer takes 16 digits and the terminator.
std::string hex16(uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Splits a line into words: blanks separate them, double quotes keep blanks
// inside a word, '#' outside quotes ends the line.
std::vector<std::string> words(const std::string& line) {
    // Quotes may open in the middle of a word, so serial="A B" becomes the single word serial=A B.
    std::vector<std::string> out;
    std::string word;
    bool inWord = false, quoted = false;
    for (char ch : line) {
        if (quoted) {
            if (ch == '"') {
                quoted = false;
            } else {
                word += ch;
            }
            continue;
        }
        if (ch == '#') {
            break;
        }
        if (ch == '"') {
            quoted = true;
            // Set at the opening quote already, so that an empty pair of quotes still yields an
            // empty word.
            inWord = true;
        } else if (std::isspace(static_cast<unsigned char>(ch))) {
            if (inWord) {
                out.push_back(word);
                word.clear();
                inWord = false;
            }
        } else {
            word += ch;
            inWord = true;
        }
    }
    // A quoted part cannot continue on the next line.
    if (quoted) {
        throw ParseError{"unterminated quote"};
    }
    if (inWord) {
        out.push_back(word);
    }
    return out;
}

// Accepts plain decimal digits only, so signs, blanks and hexadecimal are refused. The what
// argument serves the error messages.
uint64_t number(const std::string& text, const std::string& what, uint64_t max) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        })) {
        throw ParseError{what + " '" + text + "' is not a number"};
    }
    // The limit on digits comes before the conversion, so stoull cannot run out of range and throw
    // an exception that parseTopology does not catch. Leading zeros count towards the twelve.
    if (text.size() > 12) {
        throw ParseError{what + " " + text + " is too large"};
    }
    uint64_t v = std::stoull(text);
    if (v > max) {
        throw ParseError{what + " " + text + " is above " + std::to_string(max)};
    }
    return v;
}

// Reads a SAS address with or without a leading 0x. All 16 digits are required, so a shortened
// address is an error and is not padded.
uint64_t sasAddress(const std::string& text) {
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    if (digits.size() != 16 || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
        })) {
        throw ParseError{"address '" + text + "' is not 16 hexadecimal digits"};
    }
    // Exactly 16 hexadecimal digits fit in 64 bits, so this conversion cannot overflow.
    uint64_t v = std::stoull(digits, nullptr, 16);
    if (v == 0) {
        throw ParseError{"address 0 is not a SAS address"};
    }
    return v;
}

uint64_t capacityBytes(const std::string& text) {
    static const std::pair<const char*, uint64_t> units[] = {
        {"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30},   {"TiB", 1ull << 40},
        {"KB", 1000ull},     {"MB", 1000000ull},  {"GB", 1000000000ull}, {"TB", 1000000000000ull},
    };
    for (const auto& u : units) {
        size_t n = std::strlen(u.first);
        // The text must be longer than the unit, so that something is left for the number. The
        // order of the table does not matter, as no unit ends in another: KiB ends in iB, not KB.
        if (text.size() > n && text.compare(text.size() - n, n, u.first) == 0) {
            // With the count held to 1000000, even the largest unit stays within 64 bits. For
            // example, 500GB gives 500 * 1000000000 bytes.
            uint64_t count = number(text.substr(0, text.size() - n), "capacity", 1000000);
            if (count == 0) {
                throw ParseError{"capacity 0"};
            }
            return count * u.second;
        }
    }
    throw ParseError{"capacity '" + text + "' needs a unit (KB MB GB TB KiB MiB GiB TiB)"};
}

// Turns a comma-separated list into a bit mask, so 1.5,3 sets two bits. Repeating a rate changes
// nothing, and an empty item, as in 3,,6, is refused.
uint8_t rates(const std::string& text) {
    uint8_t bits = 0;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item == "1.5") {
            bits |= kRate1G5;
        } else if (item == "3") {
            bits |= kRate3G;
        } else if (item == "6") {
            bits |= kRate6G;
        } else {
            throw ParseError{"rate '" + item + "' is not 1.5, 3 or 6"};
        }
    }
    // Reached when the text is empty, as the loop then finds no item.
    if (bits == 0) {
        throw ParseError{"no rate given"};
    }
    return bits;
}

bool yesNo(const std::string& key, const std::string& text) {
    if (text == "yes") {
        return true;
    }
    if (text == "no") {
        return false;
    }
    throw ParseError{key + " wants yes or no, not '" + text + "'"};
}

// Refuses text that is too long instead of shortening it. The limits for vendor, product and
// revision equal the field widths that INQUIRY data has for them.
std::string limited(const std::string& key, const std::string& text, size_t max) {
    if (text.size() > max) {
        throw ParseError{key + " '" + text + "' is longer than " + std::to_string(max) +
                         " characters"};
    }
    return text;
}

bool validName(const std::string& name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
}

// "12", "12.5", "0.25": seconds as written, in microseconds.
uint64_t seconds(const std::string& text) {
    // Works in whole numbers to avoid rounding. 12.5 splits into 12 and 5, and the result is
    // 12000000 + 500000 microseconds.
    size_t dot = text.find('.');
    std::string whole = dot == std::string::npos ? text : text.substr(0, dot);
    std::string part = dot == std::string::npos ? "" : text.substr(dot + 1);
    if (part.size() > 6) {
        throw ParseError{"time '" + text + "' has more than six decimals"};
    }
    // Refuses a trailing dot, as in "12.". A missing whole part, as in ".5", is refused by number,
    // which does not take empty text.
    if (dot != std::string::npos && part.empty()) {
        throw ParseError{"time '" + text + "' is not a number"};
    }
    uint64_t us = number(whole, "time", 1000000) * 1000000;
    if (!part.empty()) {
        // Padding on the right gives each decimal its place: 25 becomes 250000, while 05 becomes
        // 050000, or 50000 microseconds.
        part.resize(6, '0');
        us += number(part, "time", 999999);
    }
    return us;
}

// Collects the result of one parse. An error may leave a device or an address behind from the
// failing line, so after an exception the parser has to be dropped, as parseTopology does.
class Parser {
  public:
    Topology topology;
    std::vector<TopologyEvent> events;
    // Set by parseTopology before each line, and copied into events so that finish can name the
    // right one.
    unsigned lineNumber = 0;

    // Events may name devices of later lines: their addresses are checked
    // once the whole file is read.
    void finish() {
        for (const TopologyEvent& e : events) {
            // Only addresses that belong to devices count here; the wwn of a SATA disk is not
            // among them.
            if (!addresses_.count(e.address)) {
                throw LineError{e.line, "no device has address " + hex16(e.address)};
            }
        }
        // The stable sort keeps events with equal times in the order of the file, so a pull
        // written before a plug at the same second happens first.
        std::stable_sort(
            events.begin(), events.end(),
            [](const TopologyEvent& a, const TopologyEvent& b) { return a.atUs < b.atUs; });
    }

    // event at T s: pull ADDRESS | plug ADDRESS
    void event(const std::vector<std::string>& w) {
        // The line has six words: event, at, the time, s:, the action and the address. The length
        // is tested before each index is used, and the steps allow a message that fits the part
        // that is wrong.
        if (w.size() < 2 || w[1] != "at") {
            throw ParseError{"'event at T s: pull|plug ADDRESS' expected"};
        }
        if (w.size() < 4 || w[3] != "s:") {
            throw ParseError{"'s:' expected after the time of the event"};
        }
        if (w.size() != 6) {
            throw ParseError{"an event is 'pull ADDRESS' or 'plug ADDRESS'"};
        }
        TopologyEvent e;
        e.atUs = seconds(w[2]);
        e.line = lineNumber;
        if (w[4] == "pull") {
            e.action = TopologyEvent::Action::Pull;
        } else if (w[4] == "plug") {
            e.action = TopologyEvent::Action::Plug;
        } else {
            throw ParseError{"unknown event '" + w[4] + "' (pull or plug)"};
        }
        // Not passed through uniqueAddress, since an event refers to a device that has the address
        // already.
        e.address = sasAddress(w[5]);
        events.push_back(e);
    }

    // Handles one line of words, which must not be empty. The phys are checked first, then the
    // device is built from its options, and the link is made last.
    void line(const std::vector<std::string>& w) {
        if (w[0] == "event") {
            event(w);
            return;
        }
        size_t at = 0;
        int parent = -1; // the expander the line attaches behind, or -1 for the controller
        if (w[at] != "phy") {
            // Names are entered as expanders are read, so an expander has to be described on an
            // earlier line than the devices behind it.
            auto it = names_.find(w[at]);
            if (it == names_.end()) {
                throw ParseError{validName(w[at]) ? "no expander named '" + w[at] + "'"
                                                  : "a line starts with 'phy' or the name of "
                                                    "an expander, not '" +
                                                        w[at] + "'"};
            }
            parent = static_cast<int>(it->second);
            at++;
            if (at >= w.size() || w[at] != "phy") {
                throw ParseError{"'phy' expected after the expander name"};
            }
        }
        at++;
        if (at >= w.size()) {
            throw ParseError{"phy number expected"};
        }
        unsigned first = 0, count = 0;
        // Checks that the phys exist and are free before any device is created for them.
        phyRange(w[at++], parent, first, count);
        if (at >= w.size()) {
            throw ParseError{"device kind expected (sas-disk, sata-disk or expander)"};
        }
        std::string kind = w[at++];
        std::map<std::string, std::string> keys;
        std::set<std::string> flags;
        for (; at < w.size(); at++) {
            // Only the first equals sign separates, so a value may contain more of them.
            size_t eq = w[at].find('=');
            std::string key = eq == std::string::npos ? w[at] : w[at].substr(0, eq);
            // Looks in both collections, so a word given once alone and once with a value is also
            // a duplicate.
            if (keys.count(key) || flags.count(key)) {
                throw ParseError{"'" + key + "' given twice"};
            }
            if (eq == std::string::npos) {
                flags.insert(key);
            } else {
                keys[key] = w[at].substr(eq + 1);
            }
        }
        // Settings are removed from here as they are used. Whatever remains at the end was not
        // known to the device, which is how misspelled keys are found.
        Options o{keys, flags};
        uint8_t linkRates = o.has("rates") ? rates(o.take("rates")) : kAllRates;
        // The parent's phys use table routing towards another expander and direct routing towards
        // a disk, unless the line says otherwise.
        uint8_t routing = kind == "expander" ? kRouteTable : kRouteDirect;
        if (o.has("routing")) {
            if (parent < 0) {
                throw ParseError{"routing applies to the phys of an expander"};
            }
            routing = routingAttribute(o.take("routing"));
        }
        bool vacant = o.flag("vacant");
        if (vacant && parent < 0) {
            throw ParseError{"vacant applies to the phys of an expander"};
        }
        NodeRef node;
        uint8_t remoteFirst = 0;
        if (kind == "sas-disk") {
            node = sasDisk(o);
        } else if (kind == "sata-disk") {
            if (count != 1) {
                throw ParseError{"a SATA disk has one phy"};
            }
            // The second argument decides whether the disk must have an address or must not have
            // one.
            node = sataDisk(o, parent >= 0);
        } else if (kind == "expander") {
            node = expander(o, count, remoteFirst);
        } else {
            throw ParseError{"unknown device kind '" + kind + "'"};
        }
        bool absent = o.flag("absent");
        // Has to follow the last use of an option, including absent just above; an option read
        // later would be reported as unknown.
        o.finish();
        bool ok = parent < 0 ? topology.attach(first, count, node, remoteFirst, linkRates)
                             : topology.attachBehind(static_cast<unsigned>(parent), first, count,
                                                     node, remoteFirst, linkRates, routing);
        if (!ok) {
            throw ParseError{"the link cannot be made"}; // checked above; kept as a guard
        }
        // The device and its link are made as usual, and absent only marks the phys. For a
        // controller phy the mark is kept in the topology, for an expander phy in the phy itself.
        for (unsigned k = 0; absent && k < count; k++) {
            if (parent < 0) {
                topology.unplugged[first + k] = true;
            } else {
                topology.expanders[static_cast<size_t>(parent)].phys[first + k].absent = true;
            }
        }
        for (unsigned k = 0; vacant && k < count; k++) {
            topology.expanders[static_cast<size_t>(parent)].phys[first + k].vacant = true;
        }
    }

  private:
    // Holds the settings of one line: words with a value in keys, bare words in flags.
    struct Options {
        std::map<std::string, std::string> keys;
        std::set<std::string> flags;
        bool has(const std::string& k) const { return keys.count(k) != 0; }
        // The key must be present, so callers ask has first. Otherwise at throws a standard
        // exception that parseTopology does not catch.
        std::string take(const std::string& k) {
            std::string v = keys.at(k);
            keys.erase(k);
            return v;
        }
        // A bare word means yes, and key=yes or key=no are accepted as well. A setting that is not
        // given counts as no. Either form is removed once read.
        bool flag(const std::string& k) {
            if (flags.erase(k)) {
                return true;
            }
            if (has(k)) {
                return yesNo(k, take(k));
            }
            return false;
        }
        // A yes/no setting that is on by default.
        bool flagOr(const std::string& k, bool dflt) {
            // Falls back to the default only when neither form is given, so ncq=no turns off
            // something that is otherwise on.
            return flags.count(k) != 0 || has(k) ? flag(k) : dflt;
        }
        void finish() {
            if (!flags.empty()) {
                throw ParseError{"unknown flag '" + *flags.begin() + "'"};
            }
            if (!keys.empty()) {
                throw ParseError{"unknown key '" + keys.begin()->first + "'"};
            }
        }
    };

    static uint8_t routingAttribute(const std::string& text) {
        if (text == "direct") {
            return kRouteDirect;
        }
        if (text == "subtractive") {
            return kRouteSubtractive;
        }
        if (text == "table") {
            return kRouteTable;
        }
        throw ParseError{"routing '" + text + "' is not direct, subtractive or table"};
    }

    // Reads "3" as one phy and "4-7" as first 4 and count 4. The limit is the number of phys of
    // the controller, or of the parent expander.
    void phyRange(const std::string& text, int parent, unsigned& first, unsigned& count) {
        size_t dash = text.find('-');
        unsigned limit = parent < 0
                             ? kPhys
                             : static_cast<unsigned>(
                                   topology.expanders[static_cast<size_t>(parent)].phys.size());
        uint64_t a = number(dash == std::string::npos ? text : text.substr(0, dash), "phy", 255);
        uint64_t b = dash == std::string::npos ? a : number(text.substr(dash + 1), "phy", 255);
        if (b < a) {
            throw ParseError{"phy range " + text + " runs backwards"};
        }
        // Testing the upper end is enough, since the lower end is not above it.
        if (b >= limit) {
            throw ParseError{
                "phy " + std::to_string(b) + " is beyond the " + std::to_string(limit) +
                " phys of " +
                (parent < 0 ? std::string("the controller")
                            : "expander " + topology.expanders[static_cast<size_t>(parent)].name)};
        }
        // Every phy of the range must be free, and the message names the first that is not.
        for (uint64_t p = a; p <= b; p++) {
            const Link& l = parent < 0
                                ? topology.phys[p]
                                : topology.expanders[static_cast<size_t>(parent)].phys[p].link;
            if (l.to.kind != NodeKind::None) {
                throw ParseError{"phy " + std::to_string(p) + " is already attached"};
            }
        }
        first = static_cast<unsigned>(a);
        count = static_cast<unsigned>(b - a + 1);
    }

    // Also records the address, so it must be called just once for a device. The recorded set is
    // what finish checks events against.
    uint64_t uniqueAddress(const std::string& text) {
        uint64_t a = sasAddress(text);
        if (!addresses_.insert(a).second) {
            throw ParseError{"address " + text + " is already used by another device"};
        }
        return a;
    }

    NodeRef sasDisk(Options& o) {
        SasDisk d;
        if (!o.has("address")) {
            throw ParseError{"a SAS disk needs an address"};
        }
        d.address = uniqueAddress(o.take("address"));
        // The block size is settled before the capacity, because the number of blocks is derived
        // from it.
        if (o.has("block-size")) {
            d.blockSize = static_cast<uint32_t>(number(o.take("block-size"), "block-size", 65536));
            // A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 520 &
            // 519 is 512.
            if (d.blockSize < 512 || (d.blockSize & (d.blockSize - 1)) != 0) {
                throw ParseError{"block-size below 512 or not a power of two"};
            }
        }
        if (o.has("capacity")) {
            // The division drops an incomplete last block, so 1MB in blocks of 4096 bytes gives
            // 244 blocks.
            d.blocks = capacityBytes(o.take("capacity")) / d.blockSize;
        } else {
            d.blocks = kDefaultCapacityBytes / d.blockSize;
        }
        // A small capacity with a large block size can come out as no blocks at all, for example
        // 1KB with 4096.
        if (d.blocks == 0) {
            throw ParseError{"capacity below one block"};
        }
        if (o.has("vendor")) {
            d.vendor = limited("vendor", o.take("vendor"), 8);
        }
        if (o.has("product")) {
            d.product = limited("product", o.take("product"), 16);
        }
        if (o.has("revision")) {
            d.revision = limited("revision", o.take("revision"), 4);
        }
        if (o.has("serial")) {
            d.serial = limited("serial", o.take("serial"), 20);
        }
        if (o.has("spin-up")) {
            // Giving spin-up makes the disk start stopped, even with a value of 0.
            d.startsStopped = true;
            d.spinUpCommands = static_cast<unsigned>(number(o.take("spin-up"), "spin-up", 1000));
        }
        d.noMedium = o.flag("no-medium");
        return topology.add(std::move(d));
    }

    NodeRef sataDisk(Options& o, bool behindExpander) {
        SataDisk d;
        // Behind an expander the address identifies the disk and has to be unique. On the
        // controller itself an address is an error, so events cannot name such a disk.
        if (behindExpander) {
            if (!o.has("address")) {
                throw ParseError{"a SATA disk behind an expander needs the address the "
                                 "expander gives it"};
            }
            d.address = uniqueAddress(o.take("address"));
        } else if (o.has("address")) {
            throw ParseError{"a directly attached SATA disk has no SAS address of its own"};
        }
        if (o.has("sector-size")) {
            d.sectorSize =
                static_cast<uint32_t>(number(o.take("sector-size"), "sector-size", 65536));
            // Sectors need only be even and not a power of two, so 520 is accepted here although a
            // SAS disk refuses it.
            if (d.sectorSize < 512 || d.sectorSize % 2 != 0) {
                throw ParseError{"sector-size below 512 or odd"};
            }
        }
        d.sectors =
            (o.has("capacity") ? capacityBytes(o.take("capacity")) : kDefaultCapacityBytes) /
            d.sectorSize;
        if (d.sectors == 0) {
            throw ParseError{"capacity below one sector"};
        }
        if (o.has("model")) {
            d.model = limited("model", o.take("model"), 40);
        }
        if (o.has("serial")) {
            d.serial = limited("serial", o.take("serial"), 20);
        }
        if (o.has("firmware")) {
            d.firmware = limited("firmware", o.take("firmware"), 8);
        }
        if (o.has("signature")) {
            std::string s = o.take("signature");
            if (s == "ata") {
                d.signature = ataSignature();
            } else if (s == "atapi") {
                d.signature = atapiSignature();
            } else {
                throw ParseError{"signature '" + s + "' is not ata or atapi"};
            }
        }
        d.spinUpHold = o.flag("spinup-hold");
        // The default is the value the disk was constructed with, so omitting the setting leaves
        // it unchanged. The other settings read through flagOr work the same way.
        d.ncq = o.flagOr("ncq", d.ncq);
        if (o.has("queue-depth")) {
            d.queueDepth = static_cast<unsigned>(number(o.take("queue-depth"), "queue-depth", 32));
            if (d.queueDepth == 0) {
                throw ParseError{"queue-depth below 1"};
            }
        }
        d.lba48 = o.flagOr("lba48", d.lba48);
        d.dma = o.flagOr("dma", d.dma);
        if (o.has("wwn")) {
            // Checked for its form only; it is not entered among the device addresses and may
            // repeat one of them.
            d.wwn = sasAddress(o.take("wwn"));
        }
        d.removable = o.flag("removable");
        d.writeCache = o.flagOr("write-cache", d.writeCache);
        d.lookAhead = o.flagOr("look-ahead", d.lookAhead);
        d.smart = o.flagOr("smart", d.smart);
        return topology.add(std::move(d));
    }

    // Creates an expander and reports through uplink which of its phys the link starts at.
    // linkCount is the number of phys the line uses on the parent side.
    NodeRef expander(Options& o, unsigned linkCount, uint8_t& uplink) {
        Expander e;
        if (!o.has("address")) {
            throw ParseError{"an expander needs an address"};
        }
        e.address = uniqueAddress(o.take("address"));
        unsigned physCount = 12;
        if (o.has("phys")) {
            physCount = static_cast<unsigned>(number(o.take("phys"), "phys", 128));
        }
        if (physCount == 0) {
            throw ParseError{"an expander needs phys"};
        }
        uint64_t up = o.has("uplink") ? number(o.take("uplink"), "uplink", 127) : 0;
        // The whole link must fit on the expander. With 12 phys and 4 links, uplink 8 uses phys 8
        // to 11 and passes, while 9 would need phy 12 and fails.
        if (up + linkCount > physCount) {
            throw ParseError{"uplink phys " + std::to_string(up) + "-" +
                             std::to_string(up + linkCount - 1) + " are beyond the " +
                             std::to_string(physCount) + " phys of the expander"};
        }
        uplink = static_cast<uint8_t>(up);
        e.phys.resize(physCount);
        if (o.has("type")) {
            std::string t = o.take("type");
            if (t == "edge") {
                e.deviceType = kTypeEdgeExpander;
            } else if (t == "fanout") {
                e.deviceType = kTypeFanoutExpander;
            } else {
                throw ParseError{"type '" + t + "' is not edge or fanout"};
            }
        }
        if (o.has("name")) {
            e.name = o.take("name");
            // The word phy is reserved, since line would take it for the start of a controller
            // link and not for a name.
            if (!validName(e.name) || e.name == "phy") {
                throw ParseError{"'" + e.name + "' is not a usable name"};
            }
            if (names_.count(e.name)) {
                throw ParseError{"an expander named '" + e.name + "' exists already"};
            }
        }
        if (o.has("vendor")) {
            e.vendor = limited("vendor", o.take("vendor"), 8);
        }
        if (o.has("product")) {
            e.product = limited("product", o.take("product"), 16);
        }
        if (o.has("revision")) {
            e.revision = limited("revision", o.take("revision"), 4);
        }
        if (o.has("route-indexes")) {
            e.routeIndexes =
                static_cast<uint16_t>(number(o.take("route-indexes"), "route-indexes", 65535));
        }
        e.configurable = o.flag("configurable");
        // Copied because the expander is moved into the topology before its index is known.
        std::string name = e.name;
        NodeRef node = topology.add(std::move(e));
        // An expander without a name is allowed, but no later line can then attach anything behind
        // it.
        if (!name.empty()) {
            names_[name] = node.index;
        }
        return node;
    }

    // Maps the name of an expander to its index in topology.expanders.
    std::map<std::string, unsigned> names_;
    // Holds the addresses of SAS disks, expanders and SATA disks behind expanders, all in one set,
    // so an address is unique across the kinds.
    std::set<uint64_t> addresses_;
};

} // namespace

// Gives the same words that the event lines use.
const char* topologyActionName(TopologyEvent::Action action) {
    return action == TopologyEvent::Action::Pull ? "pull" : "plug";
}

// Parses the whole text and stops at the first error, returning its line number and message. The
// topology and events are handed over only on success, so a failed result does not carry a partly
// built one.
TopologyParse parseTopology(const std::string& text) {
    TopologyParse result;
    Parser parser;
    std::stringstream in(text);
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        // Counts from 1 and includes blank lines and comments, so the number matches what an
        // editor shows.
        number++;
        parser.lineNumber = number;
        try {
            std::vector<std::string> w = words(line);
            // A blank line or one with only a comment gives no words, and Parser::line relies on
            // having at least one.
            if (!w.empty()) {
                parser.line(w);
            }
        } catch (const ParseError& e) {
            result.line = number;
            result.error = "line " + std::to_string(number) + ": " + e.text;
            return result;
        }
    }
    try {
        // Runs only after all lines have been read, since an event may come before the device it
        // names.
        parser.finish();
    } catch (const LineError& e) {
        result.line = e.line;
        result.error = "line " + std::to_string(e.line) + ": " + e.text;
        return result;
    }
    result.ok = true;
    result.topology = std::move(parser.topology);
    result.events = std::move(parser.events);
    return result;
}

TopologyParse parseTopologyFile(const std::string& path) {
    std::string text;
    TopologyParse result;
    std::string reason;
    // A file that cannot be read gives an error with the path and the reason but no line number;
    // errors in the text itself carry the line and not the path.
    if (!readInputFile(path, &text, &reason)) {
        result.error = path + ": " + reason;
        return result;
    }
    return parseTopology(text);
}

} // namespace model
