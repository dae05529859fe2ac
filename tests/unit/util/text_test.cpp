/*
 * Checks text helpers against the behaviour of Go's standard library, using tables that pair each
 * input with its exact expected output. The cases cover empty input, control bytes and invalid
 * UTF-8 throughout. goQuote is also used as the failure message in the sanitizer and rune tests,
 * so inputs with raw bytes print readably.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <cmath>
#include <string>

namespace vg {
namespace {

using namespace std::string_literals;

// Carriage returns and line feeds become spaces, while other control bytes and bytes from 0x7f up
// become dots. The result is cut to max bytes and then trimmed of surrounding whitespace. A zero
// or negative max gives an empty string.
TEST(SanitizePayload, MapsBytesTrimsAndCaps) {
    struct Case {
        std::string in;
        int max;
        std::string want;
    };
    const Case cases[] = {
        {"GET /\r\n\x00\xff"s, 200, "GET /  .."},
        {"GET /\r\n\x00\xff"s, 3, "GET"},
        {"GET /\r\n\x00\xff"s, 0, ""},
        {"GET /\r\n\x00\xff"s, -5, ""},
        {"\t\t  hi\x7f\x0b\x0c \n", 200, "hi..."},
        {"", 200, ""},
        {"\x01\x80", 200, ".."},
        // The cap applies before trimming, so leading blanks consume the budget.
        {"    abcdef", 6, "ab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizePayload(c.in, c.max), c.want) << goQuote(c.in) << " max " << c.max;
    }
}

// Input that needs no trimming is cut to exactly max bytes.
TEST(SanitizePayload, NeverExceedsMax) {
    std::string big(1000, 'A');
    EXPECT_EQ(sanitizePayload(big, 200).size(), 200u);
}

// Entropy is measured in bits over byte frequencies, so n equally common distinct bytes give log2
// n. Two give 1, four give 2 and all 256 byte values give 8, and empty input counts as 0.
TEST(CalculateEntropy, KnownDistributions) {
    EXPECT_EQ(calculateEntropy(""), 0.0);
    EXPECT_EQ(calculateEntropy("aaaa"), 0.0);
    EXPECT_DOUBLE_EQ(calculateEntropy("ab"), 1.0);
    EXPECT_DOUBLE_EQ(calculateEntropy("aabb"), 1.0);
    EXPECT_DOUBLE_EQ(calculateEntropy("abcd"), 2.0);
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_DOUBLE_EQ(calculateEntropy(all), 8.0);
    // 3:1 split: -(0.75 log2 0.75 + 0.25 log2 0.25)
    EXPECT_NEAR(calculateEntropy("aaab"), 0.8112781244591328, 1e-12);
}

TEST(GoQuote, MatchesGoPercentQ) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"\x01\x1f\x7f"s, R"("\x01\x1f\x7f")"},
        {"nul\x00"s, R"("nul\x00")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},          // printable rune kept
        {"\xff\xfe", R"("\xff\xfe")"},                // invalid bytes one by one
        {"\xe2\x82", R"("\xe2\x82")"},                // truncated sequence
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},        // encoded surrogate is invalid
        {"\xc0\xaf", R"("\xc0\xaf")"},                // overlong
        {"\xc2\xa0", R"("\u00a0")"},                  // no-break space is not printable
        {"\xc2\x85", R"("\u0085")"},                  // C1 control
        {"\xe2\x80\xa8", R"("\u2028")"},
        {"\xef\xbb\xbf", R"("\ufeff")"},              // format character
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},      // tag character (Cf), beyond the BMP
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""}, // emoji is a symbol
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays
    };
    for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.want;
}

// Empty input yields U+FFFD with size 0. Any invalid lead byte, overlong form, value past U+10FFFF
// or truncated sequence yields U+FFFD with size 1, so a caller advancing by size always moves
// forward on bad input.
TEST(DecodeRune, GoSemantics) {
    struct Case {
        std::string in;
        char32_t rune;
        size_t size;
    };
    const Case cases[] = {
        {"", 0xFFFD, 0},
        {"A", 'A', 1},
        {"\xc3\xa9", 0xE9, 2},
        {"\xe2\x82\xac", 0x20AC, 3},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
        {"\xf4\x90\x80\x80", 0xFFFD, 1},  // beyond U+10FFFF
        {"\xe0\x80\xaf", 0xFFFD, 1},      // overlong
        {"\x80", 0xFFFD, 1},
        {"\xc3", 0xFFFD, 1},
    };
    for (const auto& c : cases) {
        DecodedRune d = decodeRune(c.in);
        EXPECT_EQ(d.rune, c.rune) << goQuote(c.in);
        EXPECT_EQ(d.size, c.size) << goQuote(c.in);
    }
}

// trimSpace also strips \v and \f. Case mapping touches only ASCII letters, so the two-byte letter
// after the hyphen is left as is. splitString keeps empty fields, so empty input gives one empty
// field and a trailing separator gives an empty last field.
TEST(TextHelpers, TrimCaseSplit) {
    EXPECT_EQ(trimSpace(" \t\n\v\f\rx y\r\n "), "x y");
    EXPECT_EQ(trimSpace("   "), "");
    EXPECT_EQ(toLower("AbC-\xc3\x89"), "abc-\xc3\x89");  // ASCII only
    EXPECT_EQ(toUpper("aBc1"), "ABC1");
    EXPECT_TRUE(equalFold("ENFORCE", "enForce"));
    EXPECT_FALSE(equalFold("enforce", "enforc"));
    EXPECT_FALSE(equalFold("a", "b"));

    using V = std::vector<std::string>;
    EXPECT_EQ(splitString("a,b,,c", ','), (V{"a", "b", "", "c"}));
    EXPECT_EQ(splitString("", ','), (V{""}));
    EXPECT_EQ(splitString("a,", ','), (V{"a", ""}));
}

// Only an optional sign followed by digits is accepted: surrounding spaces and fractions are
// refused. A value beyond long's range gives nullopt instead of a wrapped number.
TEST(ParseDecimalLong, WholeSignedIntegersOnly) {
    const std::vector<std::pair<std::string, std::optional<long>>> cases = {
        {"42", 42}, {"+5", 5}, {"-3", -3}, {"0", 0},
        {"", std::nullopt}, {"+", std::nullopt}, {"abc", std::nullopt}, {"1.5", std::nullopt},
        {" 5", std::nullopt}, {"5 ", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(parseDecimalLong(in), want) << '"' << in << '"';
}

}  // namespace
}  // namespace vg
