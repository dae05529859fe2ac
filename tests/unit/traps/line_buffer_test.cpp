/*
 * Tests the line framing helpers. lineBytes appends CRLF unless the text already ends with it.
 * LineBuffer splits appended bytes into lines without their line ends and refuses lines over its
 * limit. commandWord and lineWords pick words out of a line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "traps/line_buffer.hpp"

namespace vg {
namespace {

TEST(WriteLine, AddsCRLFOnlyWhenMissing) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\r\n"},
        {"220 ok", "220 ok\r\n"},
        {"220 ok\r\n", "220 ok\r\n"},
        {"220 ok\n", "220 ok\n\r\n"},
        {"220 ok\r", "220 ok\r\r\n"},
    };
    // Only a full CRLF counts as present; a text ending in a bare LF or a bare CR still gets CRLF
    // appended.
    for (const auto& c : cases) EXPECT_EQ(lineBytes(c.in), c.out) << c.in;
}

// Takes every complete line and stops at the first result that is not Line, so partial data stays
// buffered.
std::vector<std::string> drain(LineBuffer& b) {
    std::vector<std::string> out;
    std::string line;
    while (b.next(line) == LineBuffer::Next::Line) out.push_back(line);
    return out;
}

TEST(LineBuffer, SplitsJoinsAndStripsLineEnds) {
    LineBuffer b;
    b.append("USER a\r\nPASS");
    EXPECT_EQ(drain(b), (std::vector<std::string>{"USER a"}));
    b.append(" b\r");
    // The text PASS b followed by CR is held back, because the trailing CR may be the start of a
    // CRLF.
    EXPECT_TRUE(drain(b).empty());
    b.append("\n\nQUIT\r\r\n");
    // A lone LF ends a line, which gives the empty line. In QUIT followed by CR CR LF, both CRs
    // are stripped.
    EXPECT_EQ(drain(b), (std::vector<std::string>{"PASS b", "", "QUIT"}));
    std::string rest;
    // takeRest returns false when nothing is left buffered.
    EXPECT_FALSE(b.takeRest(rest));
}

TEST(LineBuffer, LastLineWithoutLineEnd) {
    LineBuffer b;
    b.append("HELO x\r\nQUIT\r");
    EXPECT_EQ(drain(b).size(), 1u);
    std::string rest;
    ASSERT_TRUE(b.takeRest(rest));
    // takeRest hands over the unterminated tail with its CR dropped and empties the buffer, so a
    // second call returns false.
    EXPECT_EQ(rest, "QUIT");
    EXPECT_FALSE(b.takeRest(rest));
}

TEST(LineBuffer, OverlongLineIsRefused) {
    LineBuffer b(16);
    std::string line;
    b.append(std::string(16, 'a'));
    EXPECT_EQ(b.next(line), LineBuffer::Next::NeedMore);
    b.append("\r");  // may still be the line end
    // 16 bytes plus a CR still needs more: the limit of 16 applies to the line content, and the CR
    // could still become CRLF.
    EXPECT_EQ(b.next(line), LineBuffer::Next::NeedMore);
    b.append("a");
    // A 17th content byte makes the line TooLong.
    EXPECT_EQ(b.next(line), LineBuffer::Next::TooLong);

    LineBuffer c(16);
    c.append(std::string(20, 'b') + "\n");  // arrives whole, still too long
    EXPECT_EQ(c.next(line), LineBuffer::Next::TooLong);

    LineBuffer d(16);
    d.append(std::string(16, 'c') + "\r\n");  // the limit is about the line, not its end
    EXPECT_EQ(d.next(line), LineBuffer::Next::Line);
}

TEST(LineBuffer, ManySmallPiecesStayBounded) {
    LineBuffer b(64);
    std::string line;
    for (int i = 0; i < 10000; ++i) {
        b.append("NOOP\r\n");
        ASSERT_EQ(b.next(line), LineBuffer::Next::Line);
        ASSERT_EQ(line, "NOOP");
    }
    // 10000 lines pass through a 64-byte buffer and buffered() ends at zero, so consumed lines are
    // discarded.
    EXPECT_EQ(b.buffered(), 0u);
}

TEST(CommandWord, FirstWordUpperCased) {
    struct Case {
        std::string line, word;
    } cases[] = {
        {"user root", "USER"}, {" \t pass  x", "PASS"}, {"", ""}, {" \t ", ""}, {"QuIt", "QUIT"},
    };
    for (const auto& c : cases) EXPECT_EQ(commandWord(c.line), c.word) << c.line;
    // Runs of spaces and tabs separate words, so this line has three words.
    EXPECT_EQ(lineWords("a1  capability\tx").size(), 3u);
}

}  // namespace
}  // namespace vg
