// Small HTTPS and WebSocket clients for driving the console of a running node from a test or
// benchmark. Certificates are not verified (the node under test uses a throw-away one); every
// connection can be bound to a chosen source address so tests pick which address the node sees.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vgtest::console {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Endpoint {
    std::string host;        // the node's address, e.g. "198.51.100.1"
    std::string port;        // "8443"
    std::string source;      // local address to bind, "" for the system's choice
    std::string hostHeader() const { return host + ":" + port; }
};

struct HttpResult {
    bool answered = false;  // false: connection, TLS or read failed before a full response
    int status = 0;
    Headers headers;        // names lower-cased
    std::vector<std::string> setCookies;
    std::string body;
    std::string error;
    std::string header(const std::string& lowerName) const;
};

// One request on a fresh connection. The Host header is set unless `headers` has one.
HttpResult https(const Endpoint& ep, const std::string& method, const std::string& target,
                 const Headers& headers = {}, const std::string& body = {});

// "vg_ws_session=<value>" signed under `token` as the node signs sessions, with the expiry
// of our choosing (Unix seconds).
std::string sessionCookie(const std::string& token, int64_t expiry);

// Opens a TCP connection from `source` to host:port, writes `data` (may be empty) and closes.
// True when the connection was accepted. Used to touch traps.
bool touchTcp(const std::string& source, const std::string& host, int port, const std::string& data,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// A WebSocket client on "/ws". A background reader collects every text message with its
// arrival time, unless the client was created paused (it then reads nothing until resume()).
class WsClient {
public:
    struct Message {
        std::string text;
        std::chrono::steady_clock::time_point at;
    };

    // recvBuffer > 0 sets SO_RCVBUF before connecting (a small window stalls the server fast).
    static std::unique_ptr<WsClient> connect(const Endpoint& ep, const std::string& cookie, const std::string& origin,
                                             bool paused = false, int recvBuffer = 0);
    ~WsClient();

    bool open() const { return handshakeStatus_ == 101; }
    int handshakeStatus() const { return handshakeStatus_; }  // 101, or the refusal's status
    const std::string& refusalBody() const { return refusalBody_; }

    void resume();
    // Waits until `pred` holds over the messages so far; returns whether it did in time.
    bool waitFor(const std::function<bool(const std::vector<Message>&)>& pred, std::chrono::milliseconds limit);
    std::vector<Message> messages() const;
    // True once the reader saw the connection end (close frame, EOF or error).
    bool ended() const;
    uint16_t localPort() const { return localPort_; }

    struct Impl;

private:
    WsClient() = default;
    void readLoop();

    std::shared_ptr<Impl> impl_;
    int handshakeStatus_ = 0;
    std::string refusalBody_;
    uint16_t localPort_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Message> messages_;
    bool ended_ = false;
    std::thread reader_;
};

}  // namespace vgtest::console
