// The terminal console's event export: the same columns and DETAILS as the web console's CSV,
// each cell written as a Go-style quoted string literal.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console/views.hpp"
#include "core/event.hpp"
#include "util/error.hpp"

namespace vg::tui {

inline constexpr const char* kCsvHeader =
    "DATE,TIME,ACTION,SRC_IP,DST_IP,DST_PORT,SERVICE,NODE,INTERFACE,JA4,JA3,BAN_SOURCE,DETAILS,PAYLOAD\n";

// The events to write, from a history oldest first. since and until ("" when absent) are
// RFC 3339 instants, both bounds inclusive; with either given, events whose timestamp does not
// parse are dropped. limit > 0 keeps the newest limit. A bound that does not parse is the error.
Result<std::vector<Event>> selectCsvEvents(std::vector<Event> history, long limit, std::string_view since,
                                           std::string_view until);

// One record: fourteen cells, each neutralised against formulas and then quoted, and a line end.
std::string quotedCsvRecord(const Event& e, const console::FingerprintLabels& labels,
                            const std::function<std::string(std::string_view)>& banSourceForIP);

struct CsvSources {
    std::function<std::vector<Event>()> history;  // all events, oldest first
    console::FingerprintLabels labels;
    std::function<std::string(std::string_view)> banSourceForIP;
};

// Creates or truncates path (0666 before the umask) and writes the header and the records.
// Selection and open failures are returned; write failures are not.
Status exportCSV(const CsvSources& src, const std::string& path, long limit, std::string_view since,
                 std::string_view until);

}  // namespace vg::tui
