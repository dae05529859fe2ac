// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vg {

// At most max bytes of printable ASCII: tab/LF/CR become blanks, other bytes ".",
// then leading and trailing white space removed. max < 1 gives "".
std::string sanitizePayload(std::string_view bytes, int max);

// Shannon entropy of the bytes in bits per byte (0 for empty input).
double calculateEntropy(std::string_view bytes);

// Go's %q: double-quoted with Go's backslash escapes (\a \b \f \n \r \t \v \\ \", \xNN for
// invalid UTF-8 bytes, \uNNNN / \UNNNNNNNN for non-printable runes; printable runes kept).
std::string goQuote(std::string_view s);

std::string trimSpace(std::string_view s);  // ASCII white space: blank, \t \n \v \f \r
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::vector<std::string> splitString(std::string_view s, char sep);

}  // namespace vg
