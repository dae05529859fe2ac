/*
 * Builds the frames the server sends and checks the frames clients send: frameSize and appendFrame
 * write final, unmasked frames whose length takes the 7-bit, 16-bit or 64-bit form, and
 * FrameReader::next parses one frame from the front of a buffer. The reader keeps state across
 * calls about whether a fragmented data message is open and how large it is so far, and it returns
 * NeedMore until a whole frame is present.
 */
#include "net/ws_frame.hpp"

namespace vg::net::ws {

// The header is 2, 4 or 10 bytes: a payload of 125 bytes takes 127, one of 126 takes 130, and one
// of 65536 takes 65546.
size_t frameSize(size_t n) { return n + (n < 126 ? 2 : n <= 0xFFFF ? 4 : 10); }

void appendFrame(std::string& out, Opcode opcode, std::string_view payload) {
    const uint64_t n = payload.size();
    // The 0x80 bit is FIN, so every frame sent is a whole message.
    out.push_back(static_cast<char>(0x80 | opcode));
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        // The 64-bit length goes out most significant byte first.
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    out.append(payload);
}

// Two bytes, high byte first: 1009 gives 0x03 then 0xF1.
std::string closePayload(uint16_t code) {
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

namespace {

ParsedFrame fail(uint16_t code) {
    ParsedFrame f;
    f.status = ParsedFrame::Fail;
    f.failCode = code;
    return f;
}

// Close codes a peer may send (RFC 6455 section 7.4).
bool validCloseCode(uint16_t c) {
    return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1011) || (c >= 3000 && c <= 4999);
}

}  // namespace

ParsedFrame FrameReader::next(std::string_view d) {
    // A default ParsedFrame is NeedMore, so this waits for the first two header bytes.
    if (d.size() < 2) return {};
    const auto b0 = static_cast<uint8_t>(d[0]), b1 = static_cast<uint8_t>(d[1]);
    const bool fin = b0 & 0x80;
    const uint8_t opcode = b0 & 0x0F;
    if (b0 & 0x70) return fail(kCloseProtocolError);          // no extension was negotiated
    if (!(b1 & 0x80)) return fail(kCloseProtocolError);       // clients must mask
    const bool control = opcode & 0x08;
    // Opcodes 0x3 to 0x7 and 0xB to 0xF are reserved and fail here.
    if (control ? opcode > Pong : opcode > Binary) return fail(kCloseProtocolError);

    size_t header = 2;
    uint64_t len = b1 & 0x7F;
    if (len >= 126) {
        const size_t ext = len == 126 ? 2 : 8;
        if (d.size() < 2 + ext) return {};
        len = 0;
        for (size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<uint8_t>(d[2 + i]);
        // A 64-bit length with its top bit set is not allowed on the wire.
        if (ext == 8 && (len >> 63)) return fail(kCloseProtocolError);
        header += ext;
    }
    if (control) {
        if (!fin || len > 125) return fail(kCloseProtocolError);
    } else {
        // A continuation frame is valid only inside an open message, and a new Text or Binary
        // frame only outside one.
        if ((opcode == Continuation) != inMessage_) return fail(kCloseProtocolError);
        const uint64_t total = (opcode == Continuation ? messageSize_ : 0) + len;
        // The size is judged from the header alone, before any payload bytes are buffered.
        if (total > maxMessage_) return fail(kCloseTooBig);
    }
    header += 4;  // masking key
    // Comparing the remainder against len avoids the overflow that header + len could reach.
    if (d.size() < header || d.size() - header < len) return {};

    ParsedFrame f;
    f.status = ParsedFrame::Frame;
    f.consumed = header + static_cast<size_t>(len);
    f.opcode = opcode;
    f.fin = fin;
    if (control) {
        const char* key = d.data() + header - 4;
        f.payload.assign(d.substr(header, static_cast<size_t>(len)));
        for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
        if (opcode == Close && !f.payload.empty()) {
            const uint16_t code = static_cast<uint16_t>((static_cast<uint8_t>(f.payload[0]) << 8) |
                                                        (f.payload.size() > 1 ? static_cast<uint8_t>(f.payload[1]) : 0));
            // A one-byte close payload or a code outside the allowed ranges is a protocol error.
            if (f.payload.size() == 1 || !validCloseCode(code)) return fail(kCloseProtocolError);
        }
    } else {
        // State changes only when a whole frame is returned, so repeated NeedMore calls on growing
        // input see the same state.
        messageSize_ = (opcode == Continuation ? messageSize_ : 0) + len;
        inMessage_ = !fin;
    }
    return f;
}

}  // namespace vg::net::ws
