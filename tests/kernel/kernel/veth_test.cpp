// End to end on a veth pair between two namespaces: the filter attached in generic mode to
// the node side drops a banned source's packets before any socket sees them, lets others
// through, and stops dropping after an unban; shutdown removes the attachment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>

#include "core/log.hpp"
#include "filter_harness.hpp"
#include "support/netns.hpp"

namespace vg::test {
namespace {

using vgtest::EnterNetns;
using vgtest::NetNs;
using vgtest::sh;
using vgtest::shOut;

constexpr const char* kNodeAddr = "192.0.2.1";
constexpr const char* kBannedAddr = "192.0.2.2";
constexpr const char* kOtherAddr = "192.0.2.3";
constexpr uint16_t kPort = 9999;

// Binding to port 0 lets the kernel choose a sender port. Returns -1 if the socket or bind fails.
int udpSocket(const char* bindAddr, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = v4(bindAddr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    return fd;
}

// Every datagram goes to the listener at kNodeAddr:kPort. A failed ASSERT here ends only this
// helper; the test goes on.
void sendTo(int fd, const std::string& msg) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    sa.sin_addr.s_addr = v4(kNodeAddr);
    ASSERT_EQ(::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              static_cast<ssize_t>(msg.size()));
}

// Reads datagrams until `until` arrives (or 3 s pass) and returns the payloads by sender.
std::multiset<std::string> receiveUntil(int fd, const std::string& until) {
    std::multiset<std::string> got;
    // The 3 s limit applies to each recvfrom, so the loop always ends even if `until` never
    // arrives. Each entry is "address payload".
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
        std::string payload(buf, static_cast<size_t>(n));
        got.insert(std::string(addr) + " " + payload);
        if (payload == until) break;
    }
    return got;
}

TEST(VethTest, BannedSourceDroppedUntilUnbannedAndDetachRemovesAttachment) {
    VG_REQUIRE_ROOT();
    // Both namespaces are removed in their destructors, which also deletes the veth pair created
    // between them.
    NetNs node("node"), peer("peer");
    ASSERT_TRUE(node.ok() && peer.ok());
    ASSERT_EQ(sh("ip link add vgkn0 netns " + node.name() + " type veth peer name vgkp0 netns " + peer.name()), 0);
    ASSERT_EQ(sh(node.ip("addr add 192.0.2.1/24 dev vgkn0")), 0);
    ASSERT_EQ(sh(peer.ip("addr add 192.0.2.2/24 dev vgkp0")), 0);
    ASSERT_EQ(sh(peer.ip("addr add 192.0.2.3/24 dev vgkp0")), 0);
    ASSERT_EQ(sh(node.ip("link set vgkn0 up")), 0);
    ASSERT_EQ(sh(peer.ip("link set vgkp0 up")), 0);

    int listener = -1, banned = -1, other = -1;
    // Each socket is opened on a helper thread inside its namespace and stays there, while this
    // thread keeps the host namespace.
    node.run([&] { listener = udpSocket(kNodeAddr, kPort); });
    peer.run([&] {
        banned = udpSocket(kBannedAddr, 0);
        other = udpSocket(kOtherAddr, 0);
    });
    ASSERT_GE(listener, 0);
    ASSERT_GE(banned, 0);
    ASSERT_GE(other, 0);

    FilterHarness h;
    ASSERT_TRUE(h.setUp());
    Logger::setCapture([](const std::string&) {});
    {
        // The interface name resolves only inside the node namespace. The scope puts this thread
        // back before the senders run.
        EnterNetns in(node);
        ASSERT_TRUE(in.ok());
        ASSERT_TRUE(h.filter.applyInterfaceMode("vgkn0", "enforce").isOk());
    }
    // "xdpgeneric" in the link listing shows the program attached in generic mode.
    EXPECT_NE(shOut(node.ip("link show dev vgkn0")).find("xdpgeneric"), std::string::npos);

    // Both senders reach the node before the ban (this also settles ARP).
    sendTo(banned, "warm-banned");
    sendTo(other, "warm-other");
    auto got = receiveUntil(listener, "warm-other");
    EXPECT_EQ(got.count("192.0.2.2 warm-banned"), 1u);

    EXPECT_TRUE(h.filter.banIP(kBannedAddr).isOk());
    // The five banned datagrams go out before other-1, so waiting for other-1 and seeing only it
    // shows each was dropped.
    for (int i = 0; i < 5; ++i) sendTo(banned, "while-banned");
    sendTo(other, "other-1");
    got = receiveUntil(listener, "other-1");
    EXPECT_EQ(got, std::multiset<std::string>{"192.0.2.3 other-1"});

    // The drain must hold exactly five UDP drop records (action 1, reason 1) from the banned
    // address to the node.
    std::vector<FilterEvent> events;
    h.drain(events);
    int drops = 0;
    for (const auto& e : events)
        if (e.action == 1 && e.reason == 1 && e.src_ip == v4(kBannedAddr) && e.dst_ip == v4(kNodeAddr) &&
            e.proto == 17)
            ++drops;
    EXPECT_EQ(drops, 5);

    h.filter.unbanIP(kBannedAddr);
    sendTo(banned, "after-unban");
    got = receiveUntil(listener, "after-unban");
    EXPECT_EQ(got, std::multiset<std::string>{"192.0.2.2 after-unban"});

    // After detaching, the listing must not mention xdp in any mode.
    h.filter.detachFirewall();
    EXPECT_EQ(shOut(node.ip("link show dev vgkn0")).find("xdp"), std::string::npos);
    Logger::setCapture({});
    ::close(listener);
    ::close(banned);
    ::close(other);
}

}  // namespace
}  // namespace vg::test
