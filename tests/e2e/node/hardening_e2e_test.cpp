// The node as a hostile network meets it: a node in ENFORCE from its first second, a forged
// UDP burst at its DNS trap, and banned scanners holding tarpit slots. Attackers sit in a
// namespace of their own behind a veth pair, on documentation addresses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "support/subprocess.hpp"

using namespace std::chrono_literals;
using vgtest::Process;
using vgtest::spit;
using vgtest::TempDir;

namespace {

const auto ok = vgtest::succeeds;
constexpr const char* kToken = "hardening-e2e-31c9";

class Network {
public:
    Network() {
        const std::string id = std::to_string(::getpid());
        node = "vghn-" + id;
        outside = "vgho-" + id;
        const std::string nodeIf = "vgh" + id.substr(0, 8);
        good_ = ok("ip netns add " + node) && ok("ip netns add " + outside) &&
                ok("ip -n " + node + " link set lo up") && ok("ip -n " + outside + " link set lo up") &&
                ok("ip -n " + node + " link add " + nodeIf + " type veth peer name peer0 netns " + outside) &&
                ok("ip -n " + node + " addr add 198.51.100.1/24 dev " + nodeIf) &&
                ok("ip -n " + node + " link set " + nodeIf + " up") &&
                ok("ip -n " + outside + " addr add 198.51.100.2/24 dev peer0") &&
                ok("ip -n " + outside + " addr add 198.51.100.3/24 dev peer0") &&
                ok("ip -n " + outside + " addr add 198.51.100.4/24 dev peer0") &&
                ok("ip -n " + outside + " link set peer0 up");
    }
    ~Network() {
        for (const auto& ns : {node, outside})
            std::system(("ip netns pids " + ns + " 2>/dev/null | xargs -r kill -9; ip netns del " + ns + " 2>/dev/null").c_str());
    }
    bool good() const { return good_; }

    // A socket of the outside namespace bound to src (port chosen by the kernel), with a
    // receive time-out. -1 on failure.
    int socketFrom(const std::string& src, int type, std::chrono::milliseconds timeout) const {
        int fd = -1;
        std::thread t([&] {  // setns changes only this thread's namespace
            int nsfd = ::open(("/var/run/netns/" + outside).c_str(), O_RDONLY | O_CLOEXEC);
            if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
            ::close(nsfd);
            fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        });
        t.join();
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, src.c_str(), &a.sin_addr);
        timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    std::string api(const std::string& path, const std::string& args = "") const {
        return vgtest::capture("ip netns exec " + node + " curl -sk -H 'X-Vellgrid-Token: " + kToken + "' " + args +
                               " https://198.51.100.1:8443" + path);
    }
    std::string node, outside;

private:
    bool good_ = false;
};

sockaddr_in nodeAddr(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "198.51.100.1", &a.sin_addr);
    return a;
}

// Sizes of the replies to `count` one-byte datagrams sent at once, until 1 s of silence.
std::vector<size_t> udpBurst(const Network& net, const std::string& src, int count) {
    std::vector<size_t> replies;
    int fd = net.socketFrom(src, SOCK_DGRAM, 1000ms);
    if (fd < 0) return {9999};  // shows up as a failure
    const auto to = nodeAddr(53);
    for (int i = 0; i < count; ++i) ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) >= 0;) replies.push_back(static_cast<size_t>(n));
    ::close(fd);
    return replies;
}

int tcpConnect(const Network& net, const std::string& src, int port, std::chrono::milliseconds timeout) {
    int fd = net.socketFrom(src, SOCK_STREAM, timeout);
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

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

}  // namespace

TEST(NodeHardening, StartsEnforcingReflectsNothingAndBannedSourcesLoseTheirTrapSlots) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces";
    Network net;
    ASSERT_TRUE(net.good());
    TempDir dir;
    ASSERT_TRUE(vgtest::makeTestCertificate(dir.path()));
    spit(dir / "vellgrid.json", std::string(R"({"bind_ip":"198.51.100.1","admin_token":")") + kToken + R"(",
        "start_mode":"ENFORCE",
        "security":{"cert_file":"console.crt","key_file":"console.key","trap_close_banned":true,
                    "whitelist":["198.51.100.4/32"]},
        "traps":{"53":{"enabled":true,"proto":"udp","banner":")" + std::string(1400, 'B') + R"("},
                 "2424":{"enabled":true,"proto":"tcp","tarpit":true,"tarpit_delay":"30s","banner":"x","max_conns":2}}})");
    Process node({"/usr/bin/ip", "netns", "exec", net.node, VG_BINARY, "-config", dir / "vellgrid.json", "-state-dir",
                  dir.path()});
    ASSERT_TRUE(node.waitForErr("Admin token available", 30s)) << node.err();

    // The mode asked for in the file, from the first second.
    EXPECT_NE(node.err().find("[BOOT]\u2b21 Enforcement mode at start: ENFORCE"), std::string::npos) << node.err();
    EXPECT_EQ(net.api("/api/mode"), "{\"mode\":\"ENFORCE\"}");

    // A forged burst: every datagram is recorded, one bounded reply leaves, and once the
    // ban has landed the source gets nothing at all.
    EXPECT_EQ(udpBurst(net, "198.51.100.2", 200), std::vector<size_t>{1232});
    ASSERT_TRUE(waitFor([&] { return net.api("/api/bans").find("198.51.100.2") != std::string::npos; }, 10s));
    EXPECT_TRUE(udpBurst(net, "198.51.100.2", 5).empty());

    // Two connections from a scanner fill the tarpit trap; its ban frees both slots long
    // before the 30 s tarpit would have, and a fresh attacker is served.
    const auto start = std::chrono::steady_clock::now();
    int a = tcpConnect(net, "198.51.100.3", 2424, 15s);
    int b = tcpConnect(net, "198.51.100.3", 2424, 15s);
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
    EXPECT_TRUE(waitFor([&] {
        int c = tcpConnect(net, "198.51.100.4", 2424, 5s);
        if (c < 0) return false;
        char first = 0;
        const bool served = ::recv(c, &first, 1, 0) == 1 && first == 'x';
        ::close(c);
        return served;
    }, 10s)) << "a fresh attacker was refused";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);

    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(15s).status, 0) << node.err();
}
