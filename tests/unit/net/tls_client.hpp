// A blocking TLS client for server tests, on plain OpenSSL so tests control every byte:
// partial requests, forced protocol versions, client certificates, WebSocket frames.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vgtest {

struct ClientOptions {
    int minVersion = 0;  // TLS1_1_VERSION ... ; 0 = library default
    int maxVersion = 0;
    std::string certFile, keyFile;  // client certificate, optional
    std::string host = "127.0.0.1";
    std::string tls12Ciphers;  // OpenSSL cipher list for TLS 1.2; empty = every suite
};

struct RawResponse {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? "" : it->second;
    }
};

struct WsFrame {
    int opcode = 0;
    bool fin = false;
    std::string payload;
};

class TlsClient {
public:
    // nullptr when the TCP connection or the TLS handshake fails; *error says why.
    static std::unique_ptr<TlsClient> connect(uint16_t port, const ClientOptions& o = {}, std::string* error = nullptr);
    ~TlsClient();

    bool write(std::string_view data);
    // Reads one response (Content-Length bodies); nullopt on timeout, EOF or a TLS error.
    std::optional<RawResponse> readResponse(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the server closes the connection (EOF or error) within timeout.
    bool waitClosed(std::chrono::milliseconds timeout);
    // Raw read of up to n bytes; "" on EOF, error or timeout.
    std::string readSome(size_t n, std::chrono::milliseconds timeout);
    // Exactly n bytes or nullopt.
    std::optional<std::string> readExact(size_t n, std::chrono::milliseconds timeout);

    // WebSocket: opening handshake on path with extra header lines ("Name: value\r\n" each).
    std::optional<RawResponse> wsHandshake(const std::string& path, const std::string& extraHeaders);
    bool wsSendText(std::string_view text);
    // One frame as given; masked with a fixed key unless told otherwise.
    bool wsSendFrame(int opcode, std::string_view payload, bool masked = true, bool fin = true);
    // The next frame whatever its kind; nullopt on error, timeout or a masked frame.
    std::optional<WsFrame> wsReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // One text message's payload; nullopt on close, error or timeout.
    std::optional<std::string> wsReadText(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    int fd() const { return fd_; }

private:
    TlsClient() = default;
    bool fill(std::chrono::steady_clock::time_point deadline);
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

// One request with Connection: close; nullopt when no response came.
std::optional<RawResponse> httpsRequest(uint16_t port, const std::string& method, const std::string& path,
                                        const std::string& extraHeaders = "", const std::string& body = "",
                                        const ClientOptions& o = {});

}  // namespace vgtest
