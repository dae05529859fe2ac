// The node as a hostile network meets it: a node in ENFORCE from its first second, a forged
// UDP burst at its DNS trap, and banned scanners holding tarpit slots. Attackers sit on the
// outside of the node's bridge, on documentation addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "support/netns.hpp"
#include "support/node_bridge.hpp"
#include "support/poll_until.hpp"
#include "support/subprocess.hpp"

using namespace std::chrono_literals;
using vgtest::NodeBridge;
using vgtest::spit;
using vgtest::TempDir;

namespace {

constexpr const char* kToken = "hardening-e2e-31c9";

// Attackers sit on the bridge's outside: a forger of UDP sources, a scanner, and a fresh
// client that the node allowlists.
const std::string kForger = NodeBridge::outsideAddr(1);
const std::string kScanner = NodeBridge::outsideAddr(2);
const std::string kFresh = NodeBridge::outsideAddr(3);

// A socket of the outside namespace bound to src (port chosen by the kernel), with a
// receive time-out. -1 on failure.
int socketFrom(const NodeBridge& net, const std::string& src, int type, std::chrono::milliseconds timeout) {
    int fd = -1;
    net.outside().run([&] { fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0); });
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, src.c_str(), &a.sin_addr);
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string api(const NodeBridge& net, const std::string& path) {
    return vgtest::capture(net.inNode(0, "curl -sk -H 'X-Vellgrid-Token: " + std::string(kToken) +
                                             "' https://" + NodeBridge::nodeAddr(0) + ":8443" + path));
}

sockaddr_in nodeAddr(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, NodeBridge::nodeAddr(0).c_str(), &a.sin_addr);
    return a;
}

// Sizes of the replies to `count` one-byte datagrams sent at once, until 1 s of silence.
std::vector<size_t> udpBurst(const NodeBridge& net, const std::string& src, int count) {
    std::vector<size_t> replies;
    int fd = socketFrom(net, src, SOCK_DGRAM, 1000ms);
    if (fd < 0) return {9999};  // shows up as a failure
    const auto to = nodeAddr(53);
    for (int i = 0; i < count; ++i) ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) >= 0;) replies.push_back(static_cast<size_t>(n));
    ::close(fd);
    return replies;
}

int tcpConnect(const NodeBridge& net, const std::string& src, int port, std::chrono::milliseconds timeout) {
    int fd = socketFrom(net, src, SOCK_STREAM, timeout);
    if (fd < 0) return -1;
    const auto to = nodeAddr(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes or the socket's time-out passes; true when it closed.
bool readUntilClosed(int fd, std::string& got) {
    char buf[512];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
        got.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

TEST(NodeHardening, StartsEnforcingReflectsNothingAndBannedSourcesLoseTheirTrapSlots) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces";
    NodeBridge net;
    ASSERT_TRUE(net.good()) << net.error();
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(net.addOutsideAddress(i));
    TempDir dir;
    ASSERT_TRUE(vgtest::makeTestCertificate(dir.path()));
    spit(dir / "vellgrid.json", R"({"bind_ip":")" + NodeBridge::nodeAddr(0) + R"(","admin_token":")" +
                                    kToken + R"(",
        "start_mode":"ENFORCE",
        "security":{"cert_file":"console.crt","key_file":"console.key","trap_close_banned":true,
                    "whitelist":[")" +
                                    kFresh + R"(/32"]},
        "traps":{"53":{"enabled":true,"proto":"udp","banner":")" +
                                    std::string(1400, 'B') + R"("},
                 "2424":{"enabled":true,"proto":"tcp","tarpit":true,"tarpit_delay":"30s","banner":"x","max_conns":2}}})");
    auto node = net.startNode(0, dir);
    ASSERT_TRUE(node->waitForErr("Admin token available", 30s)) << node->err();

    // The mode asked for in the file, from the first second.
    EXPECT_NE(node->err().find("[BOOT]\u2b21 Enforcement mode at start: ENFORCE"), std::string::npos)
        << node->err();
    EXPECT_EQ(api(net, "/api/mode"), "{\"mode\":\"ENFORCE\"}");

    // A burst from a source that is never banned (allowlisted) gets one reply, bounded.
    EXPECT_EQ(udpBurst(net, kFresh, 200), std::vector<size_t>{1232});
    // A forged burst: every datagram is recorded and at most that one bounded reply leaves
    // (none when the ban lands before the first reply is sent); once the ban has landed the
    // source gets nothing at all.
    const auto forged = udpBurst(net, kForger, 200);
    EXPECT_LE(forged.size(), 1u);
    for (size_t n : forged) EXPECT_EQ(n, 1232u);
    ASSERT_TRUE(vgtest::pollUntil([&] { return api(net, "/api/bans").find(kForger) != std::string::npos; }, 10s));
    EXPECT_TRUE(udpBurst(net, kForger, 5).empty());

    // Two connections from a scanner fill the tarpit trap; its ban frees both slots long
    // before the 30 s tarpit would have, and a fresh attacker is served.
    const auto start = std::chrono::steady_clock::now();
    int a = tcpConnect(net, kScanner, 2424, 15s);
    int b = tcpConnect(net, kScanner, 2424, 15s);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::string gotA, gotB;
    EXPECT_TRUE(readUntilClosed(a, gotA)) << "the banned scanner's connection was held";
    EXPECT_TRUE(readUntilClosed(b, gotB));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    ::close(a);
    ::close(b);
    // The client sees its connections end a moment before the node's tasks give their slots
    // back, so the fresh client may try a few times; it must be served well inside the 30 s
    // the tarpit would have held the slots. It is allowlisted, so that its own touches (in
    // ENFORCE) cannot ban it and close it for a reason other than the slots.
    EXPECT_TRUE(vgtest::pollUntil(
        [&] {
            int c = tcpConnect(net, kFresh, 2424, 5s);
            if (c < 0) return false;
            char first = 0;
            const bool served = ::recv(c, &first, 1, 0) == 1 && first == 'x';
            ::close(c);
            return served;
        },
        10s))
        << "a fresh attacker was refused";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);

    node->signal(SIGTERM);
    EXPECT_EQ(node->wait(15s).status, 0) << node->err();
}
