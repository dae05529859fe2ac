#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <netinet/in.h>

#include <future>
#include <thread>

#include "mesh/server.hpp"
#include "net/mesh_client.hpp"
#include "unit/mesh/mesh_pki.hpp"

using namespace vg;
using namespace std::chrono_literals;

namespace {

// Both purposes are needed because the node's leaf serves as the server's certificate and as the
// client's certificate.
constexpr const char* kBoth = "extendedKeyUsage=serverAuth,clientAuth\n";

// An io_context run by one thread for the test's lifetime.
struct IoThread {
    boost::asio::io_context io;
    // Without the work guard, io.run() would return as soon as no handler is queued, and the
    // thread would end before the first request.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    // Members are built in declaration order, so the thread starts only after io and the guard
    // exist.
    std::thread th{[this] { io.run(); }};
    // The guard is released and the context stopped before joining; otherwise run() would not
    // return and join would block forever.
    ~IoThread() {
        guard.reset();
        io.stop();
        th.join();
    }
};

// A TCP listener on loopback that accepts and then never says a word.
struct SilentListener {
    int fd = -1;
    uint16_t port = 0;
    SilentListener() {
        // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The
        // listener never calls accept or writes, so a client's TCP connect succeeds but no TLS
        // reply ever comes.
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // getsockname returns the port in network byte order.
        port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

class MeshClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pki.ok());
        ASSERT_TRUE(pki.leaf("node", std::string("subjectAltName=IP:127.0.0.1\n") + kBoth));
        // The stranger's leaf comes from the second CA, which neither the server nor the default
        // client settings trust.
        ASSERT_TRUE(other.ok() && other.leaf("stranger", std::string("subjectAltName=IP:127.0.0.1\n") + kBoth));
        auto tls = meshTLSConfigs(pki.meshConfig("node"), true, "127.0.0.1");
        ASSERT_TRUE(tls.isOk());
        MeshServerOptions o;
        o.bindIP = "127.0.0.1";
        // Port 0 asks for an ephemeral port, so the tests read the real one from server->port().
        o.port = 0;
        o.serverTls = tls->server;
        o.clientTls = tls->client;
        auto srv = MeshServer::StartMeshServer(o, {}, clock);
        ASSERT_TRUE(srv.isOk());
        server = std::move(*srv);
        // The three paths are the client certificate, its key and the CA used to check the peer,
        // in that order, as the later copies of these settings show.
        settings = {pki.path("node.pem"), pki.path("node.key"), pki.path("ca.pem")};
    }
    std::string url(const std::string& host, uint16_t port, const char* path = "/mesh/peers") {
        return "https://" + host + ":" + std::to_string(port) + path;
    }

    vgtest::MeshPki pki, other;
    SystemClock clock;
    std::unique_ptr<MeshServer> server;
    net::MeshClientSettings settings;
    // Being the last member, the io thread is stopped and joined first on teardown, before the
    // server and settings go away.
    IoThread io;
};

}  // namespace

TEST_F(MeshClientTest, KeepsConnectionsAlive) {
    auto client = net::MeshHttpClient::create(io.io, settings);
    ASSERT_TRUE(client.isOk()) << client.message();
    for (int i = 0; i < 5; ++i) {
        auto r = (*client)->requestSync("GET", url("127.0.0.1", server->port()), "");
        ASSERT_TRUE(r.isOk()) << r.message();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "{\"peers\":[]}\n");
    }
    auto r = (*client)->requestSync("POST", url("127.0.0.1", server->port(), "/mesh/join"), "{}");
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(r->statusText(), "400 Bad Request");
    // Six requests on one client, including a POST the server answers with 400, must travel over a
    // single connection. An error response therefore still leaves the connection reusable.
    EXPECT_EQ((*client)->connectionsOpened(), 1u);
}

TEST_F(MeshClientTest, PeerMustMatchHostAndCA) {
    auto client = net::MeshHttpClient::create(io.io, settings);
    ASSERT_TRUE(client.isOk());
    // The server's certificate names 127.0.0.1 only.
    auto byName = (*client)->requestSync("GET", url("localhost", server->port()), "");
    ASSERT_FALSE(byName.isOk());
    // The request fails during the handshake, and the error text names that stage.
    EXPECT_NE(byName.message().find("tls handshake"), std::string::npos) << byName.message();

    // Trusting only the other PKI's CA, the client cannot verify the server's certificate.
    auto strangerCA = settings;
    strangerCA.peerCaFile = other.path("ca.pem");
    auto wrongTrust = net::MeshHttpClient::create(io.io, strangerCA);
    ASSERT_TRUE(wrongTrust.isOk());
    EXPECT_FALSE((*wrongTrust)->requestSync("GET", url("127.0.0.1", server->port()), "").isOk());

    // The server refuses a client certificate issued by the unrelated CA, so the request fails
    // even though the client trusts the server.
    auto strangerCert = settings;
    strangerCert.certFile = other.path("stranger.pem");
    strangerCert.keyFile = other.path("stranger.key");
    auto refused = net::MeshHttpClient::create(io.io, strangerCert);
    ASSERT_TRUE(refused.isOk());
    EXPECT_FALSE((*refused)->requestSync("GET", url("127.0.0.1", server->port()), "").isOk());

    auto missing = settings;
    missing.peerCaFile = pki.path("nothing.pem");
    // An unreadable CA path makes create itself fail, before any request is made.
    EXPECT_FALSE(net::MeshHttpClient::create(io.io, missing).isOk());
}

TEST_F(MeshClientTest, SilentPeerTimesOutWithoutHoldingUpOthers) {
    SilentListener silent;
    // With a 1500 ms timeout, the hung request is expected to fail between 1400 ms and 4000 ms
    // after start.
    settings.timeout = 1500ms;
    auto client = net::MeshHttpClient::create(io.io, settings);
    ASSERT_TRUE(client.isOk());
    // The promise carries the asynchronous callback's result back to the test thread.
    std::promise<Result<net::ClientResponse>> stuck;
    const auto start = std::chrono::steady_clock::now();
    (*client)->request("GET", url("127.0.0.1", silent.port), "", [&](Result<net::ClientResponse> r) { stuck.set_value(r); });

    auto good = (*client)->requestSync("GET", url("127.0.0.1", server->port()), "");
    ASSERT_TRUE(good.isOk()) << good.message();
    // The synchronous request must finish while the request to the silent listener is still
    // pending. One hung peer therefore does not block the client's other connections.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);  // answered while the other hangs

    auto f = stuck.get_future();
    // The 10 s wait only guards the test against a hang; the expected failure comes from the
    // client's own deadline.
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.isOk());
    EXPECT_NE(r.message().find("context deadline exceeded"), std::string::npos) << r.message();
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 4000ms);
}
