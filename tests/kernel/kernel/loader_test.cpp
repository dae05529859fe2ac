// The loader against real maps and real interfaces: ban keys, allowlist tries, attachment
// bookkeeping and the ring-buffer reader's wake-up.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "filter_harness.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"

namespace vg::test {
namespace {

using vgtest::EnterNetns;
using vgtest::NetNs;
using vgtest::sh;
using vgtest::shOut;

using vgtest::LogCapture;

// Walks a BPF map's keys. A null `prev` yields the first key; each key is then copied into `cur`,
// so `prev` points at storage that outlives `next`. The walk ends when `bpf_map_get_next_key`
// fails. An empty map gives an empty vector, and the order is the map's own, so callers sort
// before comparing.
template <class Key>
std::vector<Key> keysOf(int fd) {
    std::vector<Key> out;
    Key cur{}, next{};
    const Key* prev = nullptr;
    while (bpf_map_get_next_key(fd, prev, &next) == 0) {
        out.push_back(next);
        cur = next;
        prev = &cur;
    }
    return out;
}

class LoaderTest : public ::testing::Test {
protected:
    // Each test gets a freshly loaded program and maps, and the harness pins the thread to CPU 0.
    void SetUp() override {
        VG_REQUIRE_ROOT();
        ASSERT_TRUE(h.setUp());
    }
    FilterHarness h;
};

TEST_F(LoaderTest, BanKeysByAddressFamily) {
    LogCapture logs;
    // The mapped address goes to the IPv4 map, and the three unparseable strings still return OK
    // while adding no key.
    for (const char* a : {"::ffff:192.0.2.7", "2001:db8::1", "198.51.100.9", "not-an-ip", "", "192.0.2.300"})
        EXPECT_TRUE(h.filter.banIP(a).isOk());

    auto v4keys = keysOf<uint32_t>(h.filter.fds().ban_map);
    std::sort(v4keys.begin(), v4keys.end());
    std::vector<uint32_t> want4{v4("192.0.2.7"), v4("198.51.100.9")};
    std::sort(want4.begin(), want4.end());
    EXPECT_EQ(v4keys, want4);

    auto v6keys = keysOf<ip6_addr_key>(h.filter.fds().ban_map_v6);
    ASSERT_EQ(v6keys.size(), 1u);
    EXPECT_EQ(Bytes(v6keys[0].addr, v6keys[0].addr + 16), v6("2001:db8::1"));

    // A ban entry stores the value 1.
    uint8_t value = 0;
    uint32_t k = v4("192.0.2.7");
    ASSERT_EQ(bpf_map_lookup_elem(h.filter.fds().ban_map, &k, &value), 0);
    EXPECT_EQ(value, 1);

    // Unbanning by either spelling removes the entry; an absent key is silently ignored.
    h.filter.unbanIP("192.0.2.7");
    h.filter.unbanIP("2001:db8::1");
    h.filter.unbanIP("2001:db8::1");
    h.filter.unbanIP("::ffff:198.51.100.9");
    EXPECT_TRUE(keysOf<uint32_t>(h.filter.fds().ban_map).empty());
    EXPECT_TRUE(keysOf<ip6_addr_key>(h.filter.fds().ban_map_v6).empty());
    // None of the calls above logged anything, including the bad inputs.
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(LoaderTest, BanMapFullRefusesTheWriteAndSaysSo) {
    // Fill the map to its capacity, then one more ban must be refused, reported to the caller
    // (which logs it, rate-limited) and not logged here per address.
    int fd = h.filter.fds().ban_map;
    const uint8_t one = 1;
    ASSERT_EQ(KernelFilter::banMapCapacity(), 65536u);
    for (uint32_t i = 0; i < KernelFilter::banMapCapacity(); ++i) {
        uint32_t key = htonl(0x0a000000u + i);
        ASSERT_EQ(bpf_map_update_elem(fd, &key, &one, BPF_ANY), 0);
    }
    LogCapture logs;
    const Status st = h.filter.banIP("192.0.2.200");
    ASSERT_FALSE(st.isOk());
    EXPECT_EQ(st.message().rfind("IPv4 insert failed: ", 0), 0u) << st.message();
    EXPECT_TRUE(h.filter.banIP("10.0.0.7").isOk()) << "a key already held is rewritten";
    EXPECT_TRUE(h.filter.banIP("2001:db8::200").isOk()) << "the IPv6 map has its own room";
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(LoaderTest, WhitelistSyncReplacesTries) {
    LogCapture logs;
    // Only the /16 and the IPv6 /32 are counted and stored; the bare address and "junk/xx" leave
    // no key.
    h.filter.syncWhitelist({"10.1.0.0/16", "2001:db8::/32", "192.0.2.9", "junk/xx"});
    EXPECT_EQ(logs.count("[WHITELIST] Synced 1 IPv4 and 1 IPv6 CIDRs into kernel LPM trie"), 1u);
    auto k4 = keysOf<LpmKey>(h.filter.fds().whitelist_cidr);
    ASSERT_EQ(k4.size(), 1u);
    EXPECT_EQ(k4[0].prefixlen, 16u);
    EXPECT_EQ(k4[0].ip, v4("10.1.0.0"));
    auto k6 = keysOf<LpmKey6>(h.filter.fds().whitelist_cidr_v6);
    ASSERT_EQ(k6.size(), 1u);
    EXPECT_EQ(k6[0].prefixlen, 32u);
    EXPECT_EQ(Bytes(k6[0].ip, k6[0].ip + 16), v6("2001:db8::"));

    // The program honours the stored key layout: a banned source inside the range passes.
    EXPECT_TRUE(h.filter.banIP("10.1.5.5").isOk());
    // The sampling counter is zeroed and the rate set to 1 before the frame is run.
    h.resetSampling(1);
    EXPECT_EQ(h.run(v4Frame("10.1.5.5", "10.9.9.9", 6, tcp(22))).verdict, XDP_PASS_CODE);

    // A second sync drops what the first stored; host bits are cleared; mapped ranges are IPv4.
    h.filter.syncWhitelist({"10.1.2.3/8", "::ffff:172.16.0.0/108"});
    EXPECT_EQ(logs.count("[WHITELIST] Synced 2 IPv4 and 0 IPv6 CIDRs into kernel LPM trie"), 1u);
    k4 = keysOf<LpmKey>(h.filter.fds().whitelist_cidr);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (auto& k : k4) got.emplace_back(k.prefixlen, k.ip);
    std::sort(got.begin(), got.end());
    std::vector<std::pair<uint32_t, uint32_t>> want{{8, v4("10.0.0.0")}, {12, v4("172.16.0.0")}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // The IPv6 trie is empty now, so the second sync replaced the first sync's entries instead of
    // adding to them.
    EXPECT_TRUE(keysOf<LpmKey6>(h.filter.fds().whitelist_cidr_v6).empty());
    EXPECT_TRUE(h.filter.banIP("10.200.0.1").isOk());
    EXPECT_EQ(h.run(v4Frame("10.200.0.1", "10.9.9.9", 6, tcp(22))).verdict, XDP_PASS_CODE);
    EXPECT_TRUE(h.filter.banIP("11.0.0.1").isOk());
    EXPECT_EQ(h.run(v4Frame("11.0.0.1", "10.9.9.9", 6, tcp(22))).verdict, XDP_DROP_CODE);
}

TEST_F(LoaderTest, WhitelistInsertRefusalIsLoggedAndOthersStillGoIn) {
    // 16385 IPv4 networks: the trie holds 16384, so exactly the last one is refused, and the
    // IPv6 entry after it still goes in.
    std::vector<std::string> list;
    for (uint32_t i = 0; i <= 16384; ++i)
        list.push_back("10." + std::to_string(i >> 8) + "." + std::to_string(i & 0xff) + ".0/24");
    list.push_back("2001:db8::/48");
    LogCapture logs;
    h.filter.syncWhitelist(list);
    auto lines = logs.lines();
    // Exactly two lines are expected: the one refusal, then the summary.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[WHITELIST] Failed to insert 10.64.0.0/24: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "[WHITELIST] Synced 16384 IPv4 and 1 IPv6 CIDRs into kernel LPM trie");
}

class InterfaceModeTest : public LoaderTest {
protected:
    void SetUp() override {
        LoaderTest::SetUp();
        // An ASSERT in the base SetUp only returns from that function, so a skip or failure there
        // has to be checked here before creating links.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(ns.ok());
        // A veth pair inside the "modes" namespace gives the test its own interface, vgk0.
        ASSERT_EQ(sh(ns.ip("link add vgk0 type veth peer name vgk1")), 0);
        ASSERT_EQ(sh(ns.ip("link set vgk0 up")), 0);
    }
    std::string linkShow() { return shOut(ns.ip("link show dev vgk0")); }
    NetNs ns{"modes"};
};

TEST_F(InterfaceModeTest, EnforceAttachesOnceAndOffDetaches) {
    EnterNetns in(ns);
    ASSERT_TRUE(in.ok());
    LogCapture logs;
    // An interface that has never been given a mode reports the empty string.
    EXPECT_EQ(h.filter.GetIfaceMode("vgk0"), "");

    ASSERT_TRUE(h.filter.applyInterfaceMode("vgk0", "enforce").isOk());
    // The second "enforce" attaches nothing new, so the attach line appears only once.
    ASSERT_TRUE(h.filter.applyInterfaceMode("vgk0", "enforce").isOk());
    EXPECT_EQ(logs.count("[XDP] Attached to vgk0 (enforce)"), 1u);
    EXPECT_EQ(h.filter.GetIfaceMode("vgk0"), "enforce");
    EXPECT_EQ(h.filter.attachedInterfaces(), std::vector<std::string>{"vgk0"});
    EXPECT_NE(linkShow().find("xdpgeneric"), std::string::npos) << linkShow();

    // An unknown mode text changes nothing.
    ASSERT_TRUE(h.filter.applyInterfaceMode("vgk0", "monitor").isOk());
    EXPECT_EQ(h.filter.GetIfaceMode("vgk0"), "enforce");

    ASSERT_TRUE(h.filter.applyInterfaceMode("vgk0", "off").isOk());
    EXPECT_EQ(logs.count("[XDP] Detached from vgk0"), 1u);
    EXPECT_EQ(h.filter.GetIfaceMode("vgk0"), "off");
    EXPECT_TRUE(h.filter.attachedInterfaces().empty());
    EXPECT_EQ(linkShow().find("xdp"), std::string::npos) << linkShow();

    // Attach again after a detach, then shutdown detaches but keeps the recorded mode.
    ASSERT_TRUE(h.filter.applyInterfaceMode("vgk0", "enforce").isOk());
    EXPECT_EQ(logs.count("[XDP] Attached to vgk0 (enforce)"), 2u);
    // Detaching removes the program from the link but keeps the recorded mode.
    h.filter.detachFirewall();
    EXPECT_EQ(logs.count("[XDP] Firewall fully detached"), 1u);
    EXPECT_EQ(linkShow().find("xdp"), std::string::npos) << linkShow();
    EXPECT_EQ(h.filter.GetIfaceMode("vgk0"), "enforce");
    EXPECT_TRUE(h.filter.attachedInterfaces().empty());
}

TEST_F(InterfaceModeTest, MissingInterface) {
    EnterNetns in(ns);
    ASSERT_TRUE(in.ok());
    LogCapture logs;
    // "off" on a missing interface records the mode and logs nothing.
    ASSERT_TRUE(h.filter.applyInterfaceMode("nosuch9", "off").isOk());
    EXPECT_EQ(h.filter.GetIfaceMode("nosuch9"), "off");
    EXPECT_TRUE(logs.lines().empty());

    // A failed "enforce" returns the error, logs one line and leaves the recorded "off" in place.
    auto st = h.filter.applyInterfaceMode("nosuch9", "enforce");
    ASSERT_FALSE(st.isOk());
    EXPECT_EQ(st.message(), "interface nosuch9: no such network interface");
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[XDP] Interface not found: nosuch9"});
    EXPECT_EQ(h.filter.GetIfaceMode("nosuch9"), "off");
}

TEST_F(InterfaceModeTest, ConcurrentEnforceAttachesOnce) {
    LogCapture logs;
    std::vector<std::thread> ts;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&] {
            // Each thread enters the namespace itself, because the network namespace is a
            // per-thread setting.
            EnterNetns in(ns);
            if (!in.ok() || !h.filter.applyInterfaceMode("vgk0", "enforce").isOk()) ++failures;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(logs.count("[XDP] Attached to vgk0 (enforce)"), 1u);
    EXPECT_EQ(h.filter.attachedInterfaces().size(), 1u);
}

TEST_F(InterfaceModeTest, AttachRefusedByKernel) {
    // Another program already holds the generic slot through a link: the kernel refuses a
    // second link on the same interface and mode.
    KernelFilter other;
    ASSERT_TRUE(other.loadBpfObjects().isOk());
    EnterNetns in(ns);
    ASSERT_TRUE(in.ok());
    LogCapture logs;
    // The first filter attaches through its own link, so `h.filter`'s attach on the same interface
    // is refused.
    ASSERT_TRUE(other.applyInterfaceMode("vgk0", "enforce").isOk());
    auto st = h.filter.applyInterfaceMode("vgk0", "enforce");
    ASSERT_FALSE(st.isOk());
    EXPECT_EQ(st.message().rfind("attach XDP to vgk0: ", 0), 0u) << st.message();
    auto lines = logs.lines();
    // The first line is the other filter's attach; the second is the refusal.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("[XDP] Attach failed on vgk0: ", 0), 0u) << lines[1];
    EXPECT_EQ(h.filter.GetIfaceMode("vgk0"), "");
}

TEST_F(LoaderTest, BlockedPollReceivesALoneRecord) {
    // A single record sets off no wake-up from the program; the reader must still hand it
    // over promptly to a poll that waits without a time limit.
    h.resetSampling(1);
    std::atomic<size_t> got{0};
    std::thread t([&] {
        // A timeout of -1 makes the poll wait with no limit.
        auto n = h.reader->poll(-1, [&](const void*, size_t size) {
            EXPECT_EQ(size, kFilterEventSize);
            ++got;
        });
        // The poll may also end through `close`, which is accepted here.
        EXPECT_TRUE(n.isOk() || h.reader->closed());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The frame is run directly, not through `h.run`, because `run` drains the reader and would
    // take the record away from the blocked poll.
    LIBBPF_OPTS(bpf_test_run_opts, opts);
    Bytes frame = v4Frame("198.51.100.5", "203.0.113.1", 17, udp(53));
    opts.data_in = frame.data();
    opts.data_size_in = static_cast<__u32>(frame.size());
    ASSERT_EQ(bpf_prog_test_run_opts(h.filter.fds().xdp_prog_func, &opts), 0);
    auto start = std::chrono::steady_clock::now();
    // Waits at most 2s for the record; the later check requires it to arrive within 500ms.
    while (got.load() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto waited = std::chrono::steady_clock::now() - start;
    h.reader->close();  // ends the poll if the record never arrived
    t.join();
    EXPECT_EQ(got.load(), 1u);
    EXPECT_LT(waited, std::chrono::milliseconds(500));
}

TEST_F(LoaderTest, RingbufCloseEndsABlockedPoll) {
    std::atomic<bool> returned{false};
    // Starts as an error, so `res` is OK only if the poll returned one.
    Result<size_t> res = Error{"not run"};
    std::thread t([&] {
        res = h.reader->poll(-1, [](const void*, size_t) {});
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After 100ms the poll is still blocked.
    EXPECT_FALSE(returned.load());
    h.reader->close();
    t.join();
    ASSERT_FALSE(res.isOk());
    EXPECT_EQ(res.message(), RingbufReader::kClosed);
    EXPECT_TRUE(h.reader->closed());
    // Once closed, even a poll with a zero timeout fails.
    EXPECT_FALSE(h.reader->poll(0, [](const void*, size_t) {}).isOk());
}

}  // namespace
}  // namespace vg::test
