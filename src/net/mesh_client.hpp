// The mesh's HTTPS client: mutual TLS 1.3, the peer's certificate checked against the peer CA
// bundle and the URL's host name or address, one overall limit per request (connect,
// handshake, send and reading the whole answer), and kept-alive connections per peer so a
// ban does not pay a handshake. Requests run as coroutines on the caller's io_context: a slow
// or dead peer only ever holds up its own requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace boost::asio {
class io_context;
}

namespace vg::net {

struct MeshClientSettings {
    std::string certFile;    // presented to every peer
    std::string keyFile;
    std::string peerCaFile;  // peers' certificates must chain to these
    std::chrono::milliseconds timeout{5000};
    size_t maxIdlePerPeer = 4;
    std::chrono::milliseconds maxIdleAge{45000};  // under the servers' 60 s keep-alive
};

struct ClientResponse {
    int status = 0;
    std::string reason;  // as sent, e.g. "Unauthorized"
    std::string body;
    // "401 Unauthorized"
    std::string statusText() const { return std::to_string(status) + (reason.empty() ? "" : " " + reason); }
};

class MeshHttpClient : public std::enable_shared_from_this<MeshHttpClient> {
public:
    using Done = std::function<void(Result<ClientResponse>)>;

    // Errors name the file that failed to load.
    static Result<std::shared_ptr<MeshHttpClient>> create(boost::asio::io_context& io, const MeshClientSettings& s);
    ~MeshHttpClient();

    // Starts one request to an "https://host:port/path" URL and returns at once; done runs on
    // an I/O thread with the response or the transport error. method: "GET" or "POST".
    void request(std::string method, std::string url, std::string body, Done done);
    // The same, waiting for the answer. Never call it from the io_context's own threads.
    Result<ClientResponse> requestSync(std::string method, std::string url, std::string body);

    // Connections opened so far (kept-alive reuse does not count).
    uint64_t connectionsOpened() const;
    // Drops every idle connection.
    void closeIdle();

    struct Impl;

private:
    explicit MeshHttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vg::net
