// Text of the terminal console's screen: the header, counter and key lines, and every table.
// Pure functions over copies of the data, so each table is read under its owner's lock
// and formatted after that lock is released.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/views.hpp"
#include "core/event.hpp"
#include "detect/ban_types.hpp"
#include "util/clock.hpp"

namespace vg::tui {

inline constexpr size_t kRateSamples = 20;

// Left-aligned in a field of `width` characters (UTF-8 code points), never cut.
std::string padRight(std::string_view s, size_t width);
// s when at most `limit` bytes long, else its first `keep` bytes and "...".
std::string shorten(std::string_view s, size_t limit, size_t keep);

// One block character per value, scaled to the largest (at least 1); "-" for none.
std::string sparkline(const std::vector<int64_t>& values);

std::string modeBadge(int mode);       // coloured TEST / ENFORCE / LOCKDOWN, plain UNKNOWN
std::string screenName(int screen);    // MAIN, OPS, EVENTS
std::string separatorLine();           // 120 dashes and a line end

std::string headerLine(std::string_view version, int mode, bool trustedSharing, int screen);

struct Counters {
    int64_t surface = 0;
    int64_t trapsEnabled = 0, trapsTotal = 0;
    int64_t ifacesAttached = 0, ifacesTotal = 0;
    int64_t blocks = 0;
    int64_t threats = 0;
    int64_t peers = 0;
};
std::string counterLine(const Counters& c, const std::vector<int64_t>& rates);
std::string keyLine();

std::string trapServiceLabel(std::string_view port);
// One trap row, without a line end.
std::string formatTrapCompact(const std::string& port, const std::map<std::string, console::TrapView>& traps);
// Every trap row in numeric port order, each with a line end.
std::string trapRows(const std::map<std::string, console::TrapView>& traps);

// An absent list (the interfaces could not be read) prints the header alone.
std::string ifaceTable(const std::optional<std::vector<console::IfaceInfo>>& ifaces);
std::string banTable(const std::map<std::string, BanTime>& bans);
// nullopt: the mesh server is not running.
std::string peerTable(const std::optional<std::map<std::string, TimePoint>>& peers, TimePoint now);

// A fingerprint cell with its label (if any).
std::string fingerprintCell(std::string_view fp, std::string_view label);
std::string eventTable(const std::vector<Event>& events, const console::FingerprintLabels& labels);

// The help page lines, each with a line end.
std::string helpText();

}  // namespace vg::tui
