// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vg {

// At most max bytes of printable ASCII: tab/LF/CR become blanks, other bytes ".",
// then leading and trailing white space removed. max < 1 gives "".
std::string sanitizePayload(std::string_view bytes, int max);
// The most of a text from a peer, the exchange or a scanner that is kept when it is stored,
// shown or logged, and that text made safe: cut and cleaned as a payload, no line break left.
inline constexpr int kRemoteTextMax = 200;
std::string remoteText(std::string_view s);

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

// A whole decimal integer with an optional sign ("+5", "-3", "42"); nullopt for anything else,
// including blanks and values out of range.
std::optional<long> parseDecimalLong(std::string_view s);  // Go's strings.Split

// One UTF-8 sequence decoded from the front of s as Go's utf8.DecodeRune does: an invalid,
// overlong, surrogate or truncated sequence gives U+FFFD with size 1; empty s gives size 0.
struct DecodedRune {
    char32_t rune;
    size_t size;
};
DecodedRune decodeRune(std::string_view s);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool isPrintableRune(char32_t r);

}  // namespace vg
