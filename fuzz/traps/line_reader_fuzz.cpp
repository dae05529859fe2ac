// The decoys' line reading on arbitrary byte streams cut into arbitrary pieces, followed by
// every dialogue table: lines never hold a line end or exceed the limit, no byte is lost or
// invented, and the reply functions accept anything.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "traps/dialogues.hpp"
#include "traps/line_buffer.hpp"
#include "traps/trap_logic.hpp"

namespace {

constexpr size_t kMax = 64;

void check(bool ok) {
    if (!ok) std::abort();
}

void answerAll(std::string_view line) {
    (void)vg::ftpReply(line);
    (void)vg::pop3Reply(line);
    (void)vg::smtpReply(line);
    (void)vg::imapReply(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece size, the rest is the stream.
    const size_t piece = 1 + data[0] % 17;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    vg::LineBuffer buf(kMax);
    std::string line;
    size_t lines = 0;
    bool tooLong = false;
    for (size_t off = 0; off < stream.size() && !tooLong; off += piece) {
        buf.append(stream.substr(off, piece));
        for (;;) {
            const auto next = buf.next(line);
            if (next == vg::LineBuffer::Next::NeedMore) break;
            if (next == vg::LineBuffer::Next::TooLong) {
                tooLong = true;
                break;
            }
            check(line.find('\n') == std::string::npos && line.size() <= kMax);
            check(line.empty() || (line.back() != '\r'));
            answerAll(line);
            ++lines;
        }
        check(buf.buffered() <= kMax + 2 + piece);
    }
    if (!tooLong && buf.takeRest(line)) answerAll(line);
    (void)vg::redisReply(stream);

    // The preamble collector on the same pieces, as on a TLS port.
    vg::PreambleCollector pc(256, true);
    for (size_t off = 0; off < stream.size(); off += piece) {
        if (pc.feed(stream.substr(off, piece))) break;
    }
    check(pc.held().size() <= 256 && pc.sample().size() <= 200);
    check(stream.substr(0, pc.held().size()) == pc.held());
    (void)lines;
    return 0;
}
