/*
 * Turns events into CSV text: a header row, then one row per event, with each cell passed through
 * a formula guard and then quoted when needed. Timestamps are split into a date and a time in the
 * timestamp's own zone. Fingerprint labels and the ban source come from caller callbacks, any of
 * which may be empty. For xdp events whose payload starts with "action=", the payload moves into
 * DETAILS and the PAYLOAD cell is left empty.
 */
#include "console/events_csv.hpp"

#include <cstdio>
#include <ctime>

#include "util/timefmt.hpp"

namespace vg::console {

// A cell whose first character after leading spaces, tabs, CR or LF is = + - or @ gets a tab in
// front of the whole cell, leading spaces kept: " -3" becomes "\t -3".
std::string csvSafeCell(std::string_view cell) {
    size_t i = 0;
    while (i < cell.size() && (cell[i] == ' ' || cell[i] == '\t' || cell[i] == '\r' || cell[i] == '\n')) ++i;
    if (i < cell.size() && (cell[i] == '=' || cell[i] == '+' || cell[i] == '-' || cell[i] == '@'))
        return "\t" + std::string(cell);
    return std::string(cell);
}

namespace {

// Go's unicode.IsSpace for the first character of a field.
bool startsWithSpace(std::string_view f) {
    if (f.empty()) return false;
    switch (f[0]) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
            return true;
        default:
            break;
    }
    // Bytes past the end read as 0, so a field too short for a full multi-byte sequence never
    // matches.
    auto u = [&](size_t i) { return i < f.size() ? static_cast<unsigned char>(f[i]) : 0u; };
    if (u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return true;              // NEL, NBSP
    if (u(0) == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return true;                // U+1680
    if (u(0) == 0xE2 && u(1) == 0x80 && (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF)) return true;
    if (u(0) == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return true;                // U+205F
    if (u(0) == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return true;                // U+3000
    return false;
}

bool needsQuotes(std::string_view f) {
    if (f.empty()) return false;
    // A field that is exactly a backslash and a dot is quoted, even though it holds none of the
    // other trigger characters.
    if (f == "\\.") return true;
    if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
    return startsWithSpace(f);
}

}  // namespace

void appendCsvField(std::string& out, std::string_view field) {
    if (!needsQuotes(field)) {
        out += field;
        return;
    }
    out += '"';
    // Each inner quote is doubled: a"b becomes "a""b".
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::pair<std::string, bool> csvDetails(const Event& e, const std::string& ja4Label, const std::string& ja3Label) {
    std::vector<std::string> items;
    if (!ja4Label.empty()) items.push_back("ja4_label=" + ja4Label);
    if (!ja3Label.empty()) items.push_back("ja3_legacy_label=" + ja3Label);
    if (!e.interface.empty()) items.push_back("iface=" + e.interface);
    // Entropy appears with two decimals and only when positive; the items are joined by single
    // spaces in a fixed order.
    if (e.entropy > 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "entropy=%.2f", e.entropy);
        items.push_back(buf);
    }
    std::string details;
    for (const auto& it : items) {
        if (!details.empty()) details += ' ';
        details += it;
    }
    // With details "iface=xdp" and payload "action=drop", DETAILS becomes "iface=xdp action=drop"
    // and PAYLOAD is written empty.
    const bool moved = e.interface == "xdp" && e.payload.size() >= 7 && e.payload.starts_with("action=");
    if (moved) details = details.empty() ? e.payload : details + " " + e.payload;
    return {details, moved};
}

std::pair<std::string, std::string> csvDateTime(std::string_view ts) {
    auto t = parseRFC3339(ts);
    // A timestamp that does not parse gives two empty cells.
    if (!t) return {};
    // The zone as written: Z (either case) or ±HH:MM at the end.
    int offsetSeconds = 0;
    std::string zone = "+00:00";
    const char last = ts.back();
    // The offset is read from fixed positions in the last six characters. For "T10:00:00-05:30",
    // offsetSeconds is -19800; the UTC 15:30:00 shifted by it formats as 10:00:00, and the time
    // cell is "10:00:00-05:30".
    if (last != 'Z' && last != 'z' && ts.size() >= 6) {
        zone = std::string(ts.substr(ts.size() - 6));
        const int hh = (zone[1] - '0') * 10 + (zone[2] - '0');
        const int mm = (zone[4] - '0') * 10 + (zone[5] - '0');
        offsetSeconds = (hh * 3600 + mm * 60) * (zone[0] == '-' ? -1 : 1);
    }
    // Fractional seconds are dropped before the zone shift.
    const auto secs = std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count() + offsetSeconds;
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char date[32], time[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    std::strftime(time, sizeof time, "%H:%M:%S", &tm);
    return {date, std::string(time) + zone};
}

std::string eventsCsv(const std::vector<Event>& events, const FingerprintLabels& labels,
                      const std::function<std::string(std::string_view)>& banSourceForIP) {
    std::string out;
    auto record = [&](const std::vector<std::string>& cells) {
        for (size_t i = 0; i < cells.size(); ++i) {
            if (i) out += ',';
            // The formula guard runs before quoting, so an added tab ends up inside the quotes
            // when the cell also needs them.
            appendCsvField(out, csvSafeCell(cells[i]));
        }
        out += '\n';
    };
    record({"DATE", "TIME", "ACTION", "SRC_IP", "DST_IP", "DST_PORT", "SERVICE", "NODE", "INTERFACE", "JA4", "JA3",
            "BAN_SOURCE", "DETAILS", "PAYLOAD"});
    for (const auto& e : events) {
        auto [date, time] = csvDateTime(e.timestamp);
        const std::string ja4Label = labels.ja4 ? labels.ja4(e.ja4) : "";
        const std::string ja3Label = labels.ja3 ? labels.ja3(e.ja3) : "";
        auto [details, moved] = csvDetails(e, ja4Label, ja3Label);
        // An empty banSourceForIP gives an empty BAN_SOURCE cell, just as empty label callbacks
        // give empty labels.
        record({date, time, e.type, e.attacker, e.target_ip, e.target, e.service, e.node, e.interface, e.ja4, e.ja3,
                banSourceForIP ? banSourceForIP(e.attacker) : "", details, moved ? "" : e.payload});
    }
    return out;
}

}  // namespace vg::console
