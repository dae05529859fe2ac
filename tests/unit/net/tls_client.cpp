/*
 * Implements a blocking TLS test client on plain OpenSSL. connect builds a client context and a
 * TCP socket, completes the handshake and returns the owning object, or nullptr with a reason.
 * Every read goes through fill, which appends decrypted bytes to buf_ and latches eof_ on any read
 * error other than a want-read. readSome, readExact, waitClosed and readResponse take bytes from
 * buf_, so bytes read past one message stay there for the next call. The WebSocket helpers and
 * httpsRequest are built on write, readExact and readResponse.
 */
#include "unit/net/tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <csignal>
#include <cstring>
#include <random>

namespace vgtest {

std::unique_ptr<TlsClient> TlsClient::connect(uint16_t port, const ClientOptions& o, std::string* error) {
    // Each failure path drops c, and its destructor frees whatever of ctx_, ssl_ and fd_ was
    // already created.
    auto fail = [&](std::string why) -> std::unique_ptr<TlsClient> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    // Writing to a connection the server has already closed must fail the write, not kill
    // the test process (OpenSSL writes to the descriptor with plain write()).
    static const bool noSigpipe = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)noSigpipe;
    // The constructor is private, so the object is built with new here.
    std::unique_ptr<TlsClient> c(new TlsClient);
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    // Old protocol versions need the lowest security level on the client side, so that a
    // refusal can only come from the server.
    SSL_CTX_set_security_level(c->ctx_, 0);
    // @SECLEVEL=0 is appended to a caller's list as well, so the level stays at 0. This list
    // governs TLS 1.2 and below only, because OpenSSL sets TLS 1.3 suites separately.
    SSL_CTX_set_cipher_list(c->ctx_, o.tls12Ciphers.empty() ? "ALL:@SECLEVEL=0" : (o.tls12Ciphers + ":@SECLEVEL=0").c_str());
    // A zero bound leaves the library's default in place.
    if (o.minVersion) SSL_CTX_set_min_proto_version(c->ctx_, o.minVersion);
    if (o.maxVersion) SSL_CTX_set_max_proto_version(c->ctx_, o.maxVersion);
    if (!o.certFile.empty()) {
        // The key file is loaded together with the chain, so a certificate whose key cannot be
        // loaded fails the whole connect.
        if (SSL_CTX_use_certificate_chain_file(c->ctx_, o.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(c->ctx_, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            return fail("client certificate");
    }
    // Any colon in host selects IPv6, for example "::1"; otherwise IPv4 is used.
    bool v6 = o.host.find(':') != std::string::npos;
    c->fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, o.host.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, o.host.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(std::strerror(errno));
    // A 5-second receive timeout also bounds the blocking reads inside SSL_connect, so a silent
    // server cannot hang the handshake.
    timeval tv{5, 0};
    setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    c->ssl_ = SSL_new(c->ctx_);
    SSL_set_fd(c->ssl_, c->fd_);
    // SNI is always "localhost", whatever host is.
    SSL_set_tlsext_host_name(c->ssl_, "localhost");
    if (SSL_connect(c->ssl_) != 1) {
        char b[256];
        // Only the first queued OpenSSL error is reported. The queue is then cleared so later
        // calls on this thread do not see stale entries.
        ERR_error_string_n(ERR_get_error(), b, sizeof b);
        ERR_clear_error();
        return fail(b);
    }
    return c;
}

TlsClient::~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

bool TlsClient::write(std::string_view data) {
    while (!data.empty()) {
        // Each call writes at most 1 MiB (1 << 20), so the length fits SSL_write's int. A partial
        // write advances the view and the loop continues.
        int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Appends the result of at most one successful SSL_read (up to 16384 bytes) and returns true. It
// returns false on deadline, poll timeout or failure, or end of stream.
bool TlsClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    for (;;) {
        // poll is skipped while OpenSSL already holds decrypted bytes, because the socket may show
        // nothing readable in that case.
        if (SSL_pending(ssl_) == 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The remaining time is rounded down to whole milliseconds, so less than 1 ms counts
            // as expired.
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        }
        char tmp[16384];
        int n = SSL_read(ssl_, tmp, sizeof tmp);
        if (n > 0) {
            buf_.append(tmp, static_cast<size_t>(n));
            return true;
        }
        int err = SSL_get_error(ssl_, n);
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ) continue;  // e.g. a TLS 1.3 session ticket
        // Any other result, including a clean close_notify, latches eof_, so every later fill
        // returns false at once.
        eof_ = true;
        return false;
    }
}

std::string TlsClient::readSome(size_t n, std::chrono::milliseconds timeout) {
    // Fills at most once, and only when buf_ is empty. It can therefore return fewer than n bytes
    // before the timeout.
    if (buf_.empty()) fill(std::chrono::steady_clock::now() + timeout);
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
}

std::optional<std::string> TlsClient::readExact(size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // All fills share one deadline. On failure the partial bytes stay in buf_.
    while (buf_.size() < n)
        if (!fill(deadline)) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
}

bool TlsClient::waitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
        // fill can return false with eof_ set; the loop then ends and the method returns true.
        // Data that still arrives is discarded.
        if (!fill(deadline) && !eof_) return false;
        buf_.clear();
    }
    return true;
}

std::optional<RawResponse> TlsClient::readResponse(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
    RawResponse r;
    // head keeps the CRLF of the last header line, so every line ends in \r\n for the loop below.
    // The blank line is removed from buf_ with it.
    std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    // The status is read from fixed offsets 9 to 11, for example "HTTP/1.1 404 Not Found" gives
    // 404.
    r.status = std::stoi(head.substr(9, 3));
    // Parsing starts after the status line.
    size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
        size_t eol = head.find("\r\n", pos);
        std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        // Only leading spaces are trimmed; trailing ones are kept.
        value.erase(0, value.find_first_not_of(' '));
        r.headers.emplace(name, value);
    }
    // Without Content-Length the body stays empty. readExact gets only what remains of the same
    // deadline, so the whole response shares one timeout.
    if (auto cl = r.header("content-length"); !cl.empty()) {
        auto body = readExact(std::stoul(cl), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now()));
        if (!body) return std::nullopt;
        r.body = *body;
    }
    return r;
}

std::optional<RawResponse> TlsClient::wsHandshake(const std::string& path, const std::string& extraHeaders) {
    // The key is a fixed constant, so the expected accept value is the same in every test. Each
    // line of extraHeaders must end in \r\n, and the final \r\n ends the head.
    std::string req = "GET " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                      extraHeaders + "\r\n";
    if (!write(req)) return std::nullopt;
    return readResponse();
}

bool TlsClient::wsSendFrame(int opcode, std::string_view payload, bool masked, bool fin) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    const uint64_t n = payload.size();
    // Length forms: under 126 fits the 7-bit field, up to 65535 uses 126 plus 2 big-endian bytes,
    // and anything larger uses 127 plus 8. For example, 300 bytes gives 0x7E, 0x01, 0x2C, each
    // first byte ORed with the mask bit.
    if (n < 126) {
        f.push_back(static_cast<char>(maskBit | n));
    } else if (n <= 0xFFFF) {
        f.push_back(static_cast<char>(maskBit | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xff));
    } else {
        f.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) f.append(reinterpret_cast<const char*>(mask), 4);
    // Each payload byte is XORed with key byte i % 4; an unmasked frame copies the payload
    // unchanged.
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ (masked ? mask[i % 4] : 0)));
    return write(f);
}

bool TlsClient::wsSendText(std::string_view text) { return wsSendFrame(1, text); }

std::optional<WsFrame> TlsClient::wsReadFrame(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    // All three reads share one deadline through left().
    auto h = readExact(2, left());
    if (!h) return std::nullopt;
    auto b0 = static_cast<unsigned char>((*h)[0]), b1 = static_cast<unsigned char>((*h)[1]);
    uint64_t len = b1 & 0x7f;
    if (len >= 126) {
        auto ext = readExact(len == 126 ? 2 : 8, left());
        if (!ext) return std::nullopt;
        len = 0;
        // Builds the extended length big-endian, for example bytes 0x01 0x2C give 300.
        for (char ch : *ext) len = (len << 8) | static_cast<unsigned char>(ch);
    }
    if (b1 & 0x80) return std::nullopt;  // a server never masks
    auto payload = readExact(len, left());
    if (!payload) return std::nullopt;
    // The opcode is the low 4 bits and fin is the top bit; the reserved bits are dropped.
    return WsFrame{b0 & 0x0f, (b0 & 0x80) != 0, std::move(*payload)};
}

std::optional<std::string> TlsClient::wsReadText(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string message;
    for (;;) {
        auto f = wsReadFrame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        // Appends data-frame payloads until a frame has fin set. Ping (9) and pong (10) are
        // skipped without a reply. Opcodes of data frames are not checked.
        if (!f || f->opcode == 8) return std::nullopt;  // error, timeout or close
        if (f->opcode == 9 || f->opcode == 10) continue;
        message += f->payload;
        if (f->fin) return message;
    }
}

std::optional<RawResponse> httpsRequest(uint16_t port, const std::string& method, const std::string& path,
                                        const std::string& extraHeaders, const std::string& body,
                                        const ClientOptions& o) {
    auto c = TlsClient::connect(port, o);
    if (!c) return std::nullopt;
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders;
    // Content-Length is sent whenever there is a body, and for POST even when the body is empty,
    // as 0.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!c->write(req)) return std::nullopt;
    // The connection closes when c goes out of scope after the response is read.
    return c->readResponse();
}

}  // namespace vgtest
