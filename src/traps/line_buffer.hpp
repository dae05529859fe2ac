// Line framing for the text-protocol decoys (FTP, SMTP, POP3, IMAP, Telnet). Pure: bytes go in
// through append(), lines come out; the socket side lives in trap_conn.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vg {

// The longest line any decoy accepts. A peer that streams bytes without a line end would
// otherwise grow the buffer for the whole connection deadline.
inline constexpr size_t kMaxTrapLine = 65536;

class LineBuffer {
public:
    explicit LineBuffer(size_t maxLine = kMaxTrapLine) : max_(maxLine) {}

    enum class Next { Line, NeedMore, TooLong };

    void append(std::string_view bytes);
    // The next complete line, without its trailing CR and LF characters. TooLong once a line
    // (line-end characters not counted) is longer than the limit.
    Next next(std::string& line);
    // After end of input: the unterminated rest as a last line. False when nothing is left.
    bool takeRest(std::string& line);
    size_t buffered() const { return buf_.size() - start_; }

private:
    std::string buf_;
    size_t start_ = 0;   // first unread byte
    size_t scanned_ = 0; // bytes from start_ already known to hold no LF
    size_t max_;
};

// The bytes writeLine sends: the text and CR LF, unless the text already ends in CR LF.
std::string lineBytes(std::string_view text);

// Removes every trailing CR and LF.
std::string_view stripLineEnd(std::string_view line);

// Words separated by runs of blanks and tabs.
std::vector<std::string_view> lineWords(std::string_view line);

// The first word upper-cased, "" for a line without words. This is how commands are matched.
std::string commandWord(std::string_view line);

}  // namespace vg
