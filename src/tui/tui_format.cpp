/*
 * Builds the console's screen text from plain values. Fixed-width rows come from columns() and
 * padRight(), which pad by UTF-8 code points, while shorten() cuts long cells by bytes. Status
 * words carry ANSI colour sequences that end with a reset. Ordering is decided here: traps by port
 * number, bans by expiry, peers by map order. Empty or absent inputs print fixed texts such as
 * "none", "no peers", "mesh not running" or "no events".
 */
#include "tui/tui_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg::tui {

namespace {

constexpr const char* kReset = "\33[0m";

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a three-byte character
// such as the bullet counts once.
size_t codePoints(std::string_view s) {
    size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Port text as a number; text that is not one counts as 0.
long portNumber(std::string_view port) {
    long v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // Partly numeric text such as "22a" is rejected as a whole and counts as 0.
    if (ec != std::errc() || p != port.data() + port.size()) return 0;
    return v;
}

// Cells are joined with one space and each one is padded, the last included, before the line end.
std::string columns(std::initializer_list<std::pair<std::string_view, size_t>> cells) {
    std::string out;
    bool first = true;
    for (const auto& [text, width] : cells) {
        if (!first) out += ' ';
        first = false;
        out += padRight(text, width);
    }
    out += '\n';
    return out;
}

}  // namespace

std::string padRight(std::string_view s, size_t width) {
    std::string out(s);
    // Text already at or over width is returned whole, so a long cell pushes the later columns
    // right rather than being cut.
    for (size_t n = codePoints(s); n < width; ++n) out += ' ';
    return out;
}

std::string shorten(std::string_view s, size_t limit, size_t keep) {
    if (s.size() <= limit) return std::string(s);
    // Lengths are in bytes: a 30-byte value with limit 26 and keep 23 becomes 23 bytes plus "..."
    // (26).
    return std::string(s.substr(0, keep)) + "...";
}

std::string sparkline(const std::vector<int64_t>& values) {
    if (values.empty()) return "-";
    // Starting max at 1 avoids dividing by zero: all-zero input draws the lowest block for every
    // value.
    int64_t max = 1;
    for (int64_t v : values) max = std::max(max, v);
    std::string out;
    for (int64_t v : values) {
        // Example: values {0, 3, 6} give max 6 and k = 0, 3 (from 3.5) and 7. Negative values
        // clamp to 0.
        int k = static_cast<int>(static_cast<double>(v) / static_cast<double>(max) * 7);
        k = std::clamp(k, 0, 7);
        // U+2581 + k in UTF-8: E2 96 (81 + k).
        out += '\xE2';
        out += '\x96';
        out += static_cast<char>(0x81 + k);
    }
    return out;
}

std::string modeBadge(int mode) {
    switch (mode) {
        case 0: return "\33[34mTEST\33[0m";
        case 1: return "\33[33mENFORCE\33[0m";
        case 2: return "\33[31mLOCKDOWN\33[0m";
        default: return "UNKNOWN";
    }
}

std::string screenName(int screen) {
    switch (screen) {
        case 1: return "OPS";
        case 2: return "EVENTS";
        default: return "MAIN";
    }
}

std::string separatorLine() { return std::string(120, '-') + "\n"; }

// trustedSharing shows as "Enabled" or "Off".
std::string headerLine(std::string_view version, int mode, bool trustedSharing, int screen) {
    return fmt::format("VELLGRID TUI {} | Mode: {} | Trusted Mesh Networks: {} | Screen: {}\n", version,
                       modeBadge(mode), trustedSharing ? "Enabled" : "Off", screenName(screen));
}

std::string counterLine(const Counters& c, const std::vector<int64_t>& rates) {
    return fmt::format("Surface: {}  Traps: {}/{}  Ifaces: {}/{}  Blocks: {}  Threats: {}  Peers: {}  Events/s: {}\n",
                       c.surface, c.trapsEnabled, c.trapsTotal, c.ifacesAttached, c.ifacesTotal, c.blocks, c.threats,
                       c.peers, sparkline(rates));
}

std::string keyLine() {
    return "Keys: x=next  m=mode  t=trap  w=watchdog  b=banner  i=iface  j=join  r=revoke  c=csv  h=help  q=quit\n";
}

std::string trapServiceLabel(std::string_view port) {
    static const std::map<std::string_view, const char*> kLabels = {
        {"21", "FTP"},    {"22", "SSH"},    {"23", "TELNET"},  {"25", "SMTP"},        {"53", "DNS"},
        {"80", "HTTP"},   {"110", "POP3"},  {"143", "IMAP"},   {"443", "HTTPS"},      {"445", "SMB"},
        {"3306", "MYSQL"}, {"3389", "RDP"}, {"5432", "POSTGRES"}, {"6379", "REDIS"}, {"8080", "HTTP-ALT"},
        {"9200", "ELASTIC"}};
    auto it = kLabels.find(port);
    // Any port not in the table, including non-numeric text, is labelled CUSTOM.
    return it == kLabels.end() ? "CUSTOM" : it->second;
}

std::string formatTrapCompact(const std::string& port, const std::map<std::string, console::TrapView>& traps) {
    console::TrapView v;
    // A port missing from the map is shown with a default TrapView.
    if (auto it = traps.find(port); it != traps.end()) v = it->second;
    // Both enabled and watchdog give "E+W"; neither gives "-".
    const char* flags = v.enabled && v.watchdog ? "E+W" : v.enabled ? "EN" : v.watchdog ? "WD" : "-";
    std::string status;
    // Watchdog takes precedence over the listening and error states; any other status is shown
    // upper-cased without colour.
    if (v.watchdog) status = "\33[38;5;208mwatchdog" + std::string(kReset);
    else if (v.status == "listening") status = "\33[32mlistening" + std::string(kReset);
    else if (v.status == "error") status = "\33[31merror" + std::string(kReset);
    else status = toUpper(v.status);
    return ":" + padRight(port, 4) + "  " + padRight(trapServiceLabel(port), 10) + "  " + padRight(v.proto, 4) + "  " +
           padRight(flags, 9) + "  " + status;
}

std::string trapRows(const std::map<std::string, console::TrapView>& traps) {
    std::vector<std::string> ports;
    for (const auto& [port, v] : traps) ports.push_back(port);
    // Numeric order puts "22" before "1000", which text order would reverse. Non-numeric ports
    // count as 0 and come first, and stable_sort keeps the map's text order among equal numbers.
    std::stable_sort(ports.begin(), ports.end(),
                     [](const std::string& a, const std::string& b) { return portNumber(a) < portNumber(b); });
    std::string out;
    for (const auto& p : ports) out += formatTrapCompact(p, traps) + "\n";
    return out;
}

std::string ifaceTable(const std::optional<std::vector<console::IfaceInfo>>& ifaces) {
    std::string out = columns({{"NAME", 12}, {"IP", 26}, {"STATE", 6}, {"MODE", 8}});
    // An absent list returns just the header row.
    if (!ifaces) return out;
    for (const auto& i : *ifaces)
        out += columns({{i.name, 12}, {shorten(i.ips, 26, 23), 26}, {i.is_up ? "up" : "down", 6}, {i.mode, 8}});
    return out;
}

std::string banTable(const std::map<std::string, BanTime>& bans) {
    if (bans.empty()) return "none\n";
    std::vector<std::pair<std::string, BanTime>> rows(bans.begin(), bans.end());
    // Earliest expiry first; bans with equal times keep the map's IP order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::string out = columns({{"IP", 18}, {"EXPIRES", 25}});
    for (const auto& [ip, t] : rows) {
        const std::string when = isPermanent(t) ? std::string(kPermanentBanText) : formatRFC3339Local(t);
        out += columns({{ip, 18}, {when, 25}});
    }
    return out;
}

std::string peerTable(const std::optional<std::map<std::string, TimePoint>>& peers, TimePoint now) {
    if (!peers) return "mesh not running\n";
    if (peers->empty()) return "no peers\n";
    std::string out = columns({{"PEER", 24}, {"LAST SEEN", 20}, {"AGE", 8}, {"STATUS", 8}});
    for (const auto& [peer, seen] : *peers) {  // std::map: sorted by peer text
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - seen).count();
        // A peer seen under 30 seconds ago, including a negative age when seen is later than now,
        // is healthy; any other is stale.
        const std::string status = age < 30 ? "\33[32mhealthy\33[0m" : "\33[31mstale\33[0m";
        out += columns({{peer, 24}, {shorten(formatRFC3339Local(seen), 20, 17), 20}, {fmt::format("{}s", age), 8},
                        {status, 8}});
    }
    return out;
}

std::string fingerprintCell(std::string_view fp, std::string_view label) {
    if (label.empty()) return shorten(fp, 18, 15);
    // With a label the cell is at most 10 + 1 + 7 = 18 code points, and without one at most 18, so
    // it fits the 18-wide JA4 and JA3 columns.
    return shorten(fp, 10, 7) + "\u2022" + shorten(label, 7, 4);
}

std::string eventTable(const std::vector<Event>& events, const console::FingerprintLabels& labels) {
    std::string out = columns({{"TIME", 19}, {"SRC", 18}, {"DST", 18}, {"PORT", 6}, {"TYPE", 10}, {"IFACE", 6},
                               {"JA4", 18}, {"JA3", 18}, {"PAYLOAD", 20}});
    bool any = false;
    for (const auto& e : events) {
        // Events without a timestamp are skipped, and if every event is skipped the table ends
        // with "no events".
        if (e.timestamp.empty()) continue;
        any = true;
        const std::string ja4 = fingerprintCell(e.ja4, labels.ja4 ? labels.ja4(e.ja4) : "");
        const std::string ja3 = fingerprintCell(e.ja3, labels.ja3 ? labels.ja3(e.ja3) : "");
        // A timestamp of 20 or more bytes is cut to 16 plus "...", which is 19 and fills the TIME
        // column exactly.
        out += columns({{e.timestamp.size() >= 20 ? e.timestamp.substr(0, 16) + "..." : e.timestamp, 19},
                        {shorten(e.attacker, 18, 15), 18},
                        {shorten(e.target_ip, 18, 15), 18},
                        {shorten(e.target, 6, 3), 6},
                        {shorten(e.type, 10, 7), 10},
                        {shorten(e.interface, 6, 3), 6},
                        {ja4, 18},
                        {ja3, 18},
                        {shorten(e.payload, 20, 17), 20}});
    }
    if (!any) out += "no events\n";
    return out;
}

// Each line is followed by a line end; the first line begins with one of its own, so the page
// opens with a blank line.
std::string helpText() {
    static const char* const kLines[] = {
        "\nCommands:",
        "  mode <test|enforce|lockdown>     Set enforcement mode.",
        "    example: mode enforce",
        "  trap <enable|disable|watchdog|banner> <port> [value]",
        "    enable/disable: toggle a trap on a port.",
        "    example: trap enable 22",
        "    watchdog: on/off for aggressive responses.",
        "    example: trap watchdog 80 on",
        "    banner: set banner text shown to clients.",
        "    example: trap banner 21 Unauthorized access",
        "  iface <attach|detach> <name>    Attach/detach an interface.",
        "    example: iface attach eth0",
        "  events                           Show events/bans screen.",
        "  x                                Cycle screens (main/ops/events).",
        "  csv <path> [limit] [since] [until]",
        "    Export events to CSV. Timestamps are RFC3339.",
        "    example: csv /tmp/events.csv 200 2026-02-20T00:00:00Z 2026-02-23T23:59:59Z",
        "  meshjoin <peer:port> <token>     Join a mesh peer.",
        "    example: meshjoin 10.0.0.5:9443 pdnary301",
        "  meshrevoke <peer:port>           Revoke a mesh peer.",
        "    example: meshrevoke 10.0.0.5:9443",
        "  meshunrevoke <peer:port>         Lift a revocation (the peer may rejoin).",
        "  quit                             Exit the TUI.",
    };
    std::string out;
    for (const char* l : kLines) {
        out += l;
        out += '\n';
    }
    return out;
}

}  // namespace vg::tui
