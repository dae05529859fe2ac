/*
 * Accumulates received bytes in one string and hands out lines from a read offset, compacting
 * lazily instead of erasing each consumed line. next() remembers how far it has already searched
 * for LF, so repeated calls on a slowly growing line do not rescan it, and it applies the length
 * limit both to complete lines and to the unterminated tail. The free functions provide the CR LF
 * handling and word splitting the dialogues use to match commands.
 */
#include "traps/line_buffer.hpp"

#include "util/text.hpp"

namespace vg {

void LineBuffer::append(std::string_view bytes) {
    // Compaction happens only when the consumed prefix is at least half the buffer, spreading the
    // erase cost; with 100 bytes and start_ 60, the 60 are dropped and 40 remain.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
        buf_.erase(0, start_);
        start_ = 0;
    }
    buf_.append(bytes);
}

LineBuffer::Next LineBuffer::next(std::string& line) {
    const size_t from = start_ + scanned_;
    const size_t lf = buf_.find('\n', from);
    if (lf == std::string::npos) {
        // All pending bytes are now known to hold no LF; with max_ 10, eleven pending bytes still
        // give NeedMore and twelve give TooLong.
        scanned_ = buf_.size() - start_;
        // One byte of slack: a CR that belongs to the line end may be waiting for its LF.
        return scanned_ > max_ + 1 ? Next::TooLong : Next::NeedMore;
    }
    // Every trailing CR and LF is stripped, so "a\r\n" and "a\n" both give "a"; a CR inside the
    // line is kept.
    const auto content = stripLineEnd(std::string_view(buf_).substr(start_, lf + 1 - start_));
    // start_ stays put on TooLong, so the overlong line remains buffered and a later call reports
    // TooLong again.
    if (content.size() > max_) return Next::TooLong;
    line.assign(content);
    start_ = lf + 1;
    scanned_ = 0;
    // Resetting once everything is consumed keeps the buffer from growing across a long session.
    if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
    }
    return Next::Line;
}

bool LineBuffer::takeRest(std::string& line) {
    if (buffered() == 0) return false;
    line.assign(stripLineEnd(std::string_view(buf_).substr(start_)));
    buf_.clear();
    start_ = 0;
    scanned_ = 0;
    return true;
}

std::string lineBytes(std::string_view text) {
    std::string out(text);
    // Text already ending in CR LF is sent as it is; text ending in a bare LF still gets CR LF
    // appended.
    if (!text.ends_with("\r\n")) out += "\r\n";
    return out;
}

std::string_view stripLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// The words are views into line, valid only while its storage lives; commandWord returns an owned
// string instead.
std::vector<std::string_view> lineWords(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t begin = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > begin) words.push_back(line.substr(begin, i - begin));
    }
    return words;
}

std::string commandWord(std::string_view line) {
    auto words = lineWords(line);
    return words.empty() ? std::string() : toUpper(words.front());
}

}  // namespace vg
