// The event CSV file: columns, cell quoting, formula-injection guard and the DETAILS column.
// The terminal console's export writes the same file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console/views.hpp"
#include "core/event.hpp"

namespace vg::console {

// A tab in front of a cell that, past leading blanks, tabs, CR and LF, starts with = + - or @.
std::string csvSafeCell(std::string_view cell);
// Appends one field with CSV quoting: quoted when it holds , " CR or LF, starts with white
// space, or is exactly "\."; inner quotes doubled; empty never quoted.
void appendCsvField(std::string& out, std::string_view field);
// DETAILS text, and whether the payload moved into it.
std::pair<std::string, bool> csvDetails(const Event& e, const std::string& ja4Label, const std::string& ja3Label);
// DATE and TIME cells of an RFC 3339 timestamp in its own zone; both empty when it does not parse.
std::pair<std::string, std::string> csvDateTime(std::string_view timestamp);

// The header record and one record per event, each line ended by "\n".
std::string eventsCsv(const std::vector<Event>& events, const FingerprintLabels& labels,
                      const std::function<std::string(std::string_view)>& banSourceForIP);

}  // namespace vg::console
