// The WebSocket frame reader on arbitrary client bytes arriving in arbitrary pieces, the way
// a connection feeds it: whatever the cut, the reader must see the same frames as when it
// gets everything at once, never take more bytes than it was given, and never return a
// control payload over 125 bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/ws_frame.hpp"

namespace {

namespace ws = vg::net::ws;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Seen {
    std::vector<std::string> frames;  // opcode, fin and payload of each frame, in order
    uint16_t failCode = 0;
    bool operator==(const Seen&) const = default;
};

// Feeds `data` in pieces of `step` bytes (0: all at once) into a buffer that keeps what is not
// parsed yet, as the connection's reader does.
Seen run(std::string_view data, size_t step) {
    ws::FrameReader reader(1000);
    Seen seen;
    std::string in;
    size_t fed = 0;
    for (;;) {
        for (;;) {
            auto f = reader.next(in);
            if (f.status == ws::ParsedFrame::NeedMore) break;
            if (f.status == ws::ParsedFrame::Fail) {
                check(f.failCode != 0);
                seen.failCode = f.failCode;
                return seen;
            }
            check(f.consumed >= 6 && f.consumed <= in.size());
            check((f.opcode & 0x08) ? f.payload.size() <= 125 : f.payload.empty());
            seen.frames.push_back(std::to_string(f.opcode) + (f.fin ? "F" : "-") + f.payload);
            in.erase(0, f.consumed);
        }
        if (fed == data.size()) return seen;
        const size_t n = step == 0 ? data.size() - fed : std::min(step, data.size() - fed);
        in.append(data.substr(fed, n));
        fed += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 17;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    check(run(bytes, 0) == run(bytes, step));
    {
        // Server frames are always readable as what was written.
        std::string out;
        ws::appendFrame(out, ws::Text, bytes);
        check(out.size() == ws::frameSize(bytes.size()));
        check(std::string_view(out).substr(out.size() - bytes.size()) == bytes);
    }
    return 0;
}
