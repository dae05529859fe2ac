// The ban engine and the ring-buffer reader against the real filter maps and database.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/adapters.hpp"
#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "detect/allowlist.hpp"
#include "detect/ban_engine.hpp"
#include "detect/event_pipeline.hpp"
#include "detect/fingerprint_blocklists.hpp"
#include "kernel/kernel_filter.hpp"
#include "store/database.hpp"

namespace vg {
namespace {

using namespace std::chrono_literals;

// Parses `ip` into a network-order `in_addr` and reports whether the kernel's IPv4 ban map holds
// that key. Only the lookup's success counts; the byte read into `v` is not checked.
bool inV4Map(const KernelFilter& k, const char* ip) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    uint8_t v = 0;
    return bpf_map_lookup_elem(k.fds().ban_map, &a, &v) == 0;
}

// The same check against the IPv6 ban map, whose key is the 16 raw address bytes.
bool inV6Map(const KernelFilter& k, const char* ip) {
    in6_addr a{};
    inet_pton(AF_INET6, ip, &a);
    uint8_t v = 0;
    return bpf_map_lookup_elem(k.fds().ban_map_v6, &a, &v) == 0;
}

// A minimal Ethernet + IPv4 + TCP SYN frame from src to dst:port.
std::vector<uint8_t> synFrame(const char* src, const char* dst, uint16_t port) {
    // 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP, all zeroed first, so the MAC addresses,
    // checksums, source port and sequence numbers stay zero.
    std::vector<uint8_t> f(14 + 20 + 20, 0);
    f[12] = 0x08;  // EtherType IPv4
    uint8_t* ip = &f[14];
    // Version 4 with a header length of 5 words, so TCP starts right after the 20-byte fixed
    // header.
    ip[0] = 0x45;
    ip[3] = 40;  // total length
    ip[8] = 64;
    ip[9] = 6;
    inet_pton(AF_INET, src, ip + 12);
    inet_pton(AF_INET, dst, ip + 16);
    uint8_t* tcp = ip + 20;
    // The destination port is written high byte first; 443 becomes 0x01, 0xBB.
    tcp[2] = port >> 8;
    tcp[3] = port & 0xff;
    // The data offset is 5 words, and the flags byte below sets SYN alone.
    tcp[12] = 0x50;
    tcp[13] = 0x02;
    return f;
}

// Feeds one frame through the loaded XDP program with BPF_PROG_TEST_RUN and returns its verdict,
// or -1 when the test run itself fails. The output buffer is the input size plus 256 bytes.
int runFrame(const KernelFilter& k, std::vector<uint8_t> frame) {
    std::vector<uint8_t> out(frame.size() + 256);
    bpf_test_run_opts opts{};
    // libbpf reads `sz` to learn which fields of the options struct the caller knows, so it must
    // be set before the call.
    opts.sz = sizeof(opts);
    opts.data_in = frame.data();
    opts.data_size_in = static_cast<uint32_t>(frame.size());
    opts.data_out = out.data();
    opts.data_size_out = static_cast<uint32_t>(out.size());
    opts.repeat = 1;
    if (bpf_prog_test_run_opts(k.fds().xdp_prog_func, &opts) != 0) return -1;
    return static_cast<int>(opts.retval);
}

// Members are built in declaration order, and each is constructed from the ones above it. Moving a
// member above something it depends on would hand it an object that is not yet constructed.
class BanKernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips before anything is loaded, so a non-root run creates no directory or database.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to load the XDP filter";
        Logger::setCapture([](const std::string&) {});
        ASSERT_TRUE(kernel.loadBpfObjects().isOk());
        // The directory name carries the process id, so test processes running at the same time
        // use separate databases.
        dir = std::filesystem::temp_directory_path() / ("vg-detect-kernel-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(db.initDB((dir / "vellgrid.db").string()).isOk());
        allowlist.initAllowlist(baseAllowlistRanges());
    }
    void TearDown() override {
        // The database is closed before its directory is removed.
        db.close();
        Logger::setCapture({});
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    std::filesystem::path dir;
    ManualClock clock;
    ConfigStore config;
    EnforcementMode mode;
    Allowlist allowlist{config, clock};
    FingerprintBlocklists blocklists{config, clock, mode};
    KernelFilter kernel;
    Database db;
    KernelFilterBanMaps kernelMaps{kernel};
    BanRowQueue rows{db};
    DatabaseBanStore store{rows};
    BanEngine bans{config, clock, mode, allowlist, blocklists, kernelMaps, store};
};

// Builds a manual ban request in which only the address and the duration vary between tests.
BanRequest ban(const std::string& ip, std::chrono::seconds d) {
    return BanRequest{.ip = ip, .target_ip = "", .target = "manual", .service = "tcp", .category = "MANUAL",
                      .reason = "manual block", .interface = "ui", .duration = d};
}

TEST_F(BanKernelTest, TriggerBanFillsTheKernelMapsAndExpiryEmptiesThem) {
    bans.triggerBan(ban("203.0.113.5", 120s));
    bans.triggerBan(ban("2001:db8::5", 120s));
    // An IPv4-mapped IPv6 address is expected in the IPv4 map under its plain form, 198.51.100.7.
    bans.triggerBan(ban("::ffff:198.51.100.7", 1h));
    EXPECT_TRUE(inV4Map(kernel, "203.0.113.5"));
    EXPECT_TRUE(inV6Map(kernel, "2001:db8::5"));
    EXPECT_TRUE(inV4Map(kernel, "198.51.100.7")) << "mapped addresses use the IPv4 map";
    EXPECT_EQ(runFrame(kernel, synFrame("203.0.113.5", "192.0.2.1", 22)), 1 /* XDP_DROP */);

    // 121s is past the two 120s bans but well short of the hour. `expireBans` should therefore
    // remove exactly those two, and the same SYN then passes (2).
    clock.advance(121s);
    bans.expireBans();
    EXPECT_FALSE(inV4Map(kernel, "203.0.113.5"));
    EXPECT_FALSE(inV6Map(kernel, "2001:db8::5"));
    EXPECT_TRUE(inV4Map(kernel, "198.51.100.7"));
    EXPECT_EQ(runFrame(kernel, synFrame("203.0.113.5", "192.0.2.1", 22)), 2 /* XDP_PASS */);
}

// Against the real maps: remote bans stop at half of the IPv4 map, local bans fill the rest,
// and the one ban the full map refuses stays in the table marked as not in the kernel.
TEST_F(BanKernelTest, RemoteBansLeaveHalfOfTheMapToLocalBans) {
    const size_t capacity = KernelFilter::banMapCapacity();
    // With the 65536-entry map asserted in the loader test, the remote quota is 32768.
    ASSERT_EQ(bans.remoteBanQuota(), capacity / 2);
    // Turns `base + i` into a dotted address in network order; 0x0b000000 plus 1 gives 11.0.0.1.
    auto addr = [](uint32_t base, size_t i) {
        in_addr a{htonl(base + static_cast<uint32_t>(i))};
        char buf[INET_ADDRSTRLEN];
        return std::string(inet_ntop(AF_INET, &a, buf, sizeof buf));
    };
    const uint32_t remoteBase = 0x0b000000u;  // 11.0.0.0 onwards
    const uint32_t localBase = 0x0c000000u;   // 12.0.0.0 onwards
    for (size_t i = 0; i < capacity / 2; ++i)
        ASSERT_EQ(bans.applyRemoteBan(RemoteBanRequest{.ip = addr(remoteBase, i), .ttl = 1h, .sources = {"p:9000"},
                                                       .meta = {}, .origin = RemoteBanOrigin::Exchange}),
                  RemoteBanOutcome::Applied)
            << i;
    // Index `capacity` lies beyond the remote addresses already applied, so this is a new address.
    // The full quota refuses it, and it must not reach the kernel.
    EXPECT_EQ(bans.applyRemoteBan(RemoteBanRequest{.ip = addr(remoteBase, capacity), .ttl = 1h, .sources = {},
                                                   .meta = {}, .origin = RemoteBanOrigin::Mesh}),
              RemoteBanOutcome::QuotaFull);
    EXPECT_FALSE(inV4Map(kernel, addr(remoteBase, capacity).c_str()));

    // The local bans take the other half, so after this loop the IPv4 map holds `capacity`
    // entries.
    for (size_t i = 0; i < capacity / 2; ++i) bans.triggerBan(ban(addr(localBase, i), 1h));
    EXPECT_TRUE(bans.bansNotInKernel().empty()) << "every local ban found room";
    EXPECT_TRUE(inV4Map(kernel, addr(localBase, capacity / 2 - 1).c_str()));

    // The map is full now: one more ban cannot reach the kernel and says so.
    std::vector<std::string> lines;
    // `rfind` at position 0 is a prefix test, so only lines starting with "[BAN] kernel" are kept.
    Logger::setCapture([&](const std::string& l) {
        if (l.rfind("[BAN] kernel", 0) == 0) lines.push_back(l);
    });
    // Both bans stay in the engine and are counted as kernel failures. Because the manual clock
    // does not move between them, only the first one is logged.
    bans.triggerBan(ban("203.0.113.77", 1h));
    bans.triggerBan(ban("203.0.113.78", 1h));
    // Capture is restored before the assertions, so a failing check cannot leave the lambda
    // pointing at `lines` after it goes out of scope.
    Logger::setCapture([](const std::string&) {});
    EXPECT_TRUE(bans.isCurrentlyBanned("203.0.113.77"));
    EXPECT_FALSE(inV4Map(kernel, "203.0.113.77"));
    EXPECT_EQ(bans.bansNotInKernel(), (std::set<std::string>{"203.0.113.77", "203.0.113.78"}));
    EXPECT_EQ(bans.kernelBanFailureCount(), 2u);
    ASSERT_EQ(lines.size(), 1u) << "one line a minute";
    EXPECT_EQ(lines[0].rfind("[BAN] kernel ban map write failed for 203.0.113.77: IPv4 insert failed: ", 0), 0u)
        << lines[0];
}

TEST_F(BanKernelTest, StoredBanIsInTheKernelAgainAfterARestart) {
    bans.triggerBan(ban("203.0.113.9", 1h));
    // The permanent ban is placed with `setBanExpiry` and written through the store directly,
    // instead of going through `triggerBan`.
    bans.setBanExpiry("203.0.113.10", permanentBanExpiry());
    store.persistBan("203.0.113.10", permanentBanExpiry());
    // Drains the queued rows into the database before closing it, so the second engine finds both
    // bans on disk.
    rows.drain();
    db.close();

    // A fresh filter and a fresh engine, as after a restart.
    KernelFilter kernel2;
    ASSERT_TRUE(kernel2.loadBpfObjects().isOk());
    Database db2;
    ASSERT_TRUE(db2.initDB((dir / "vellgrid.db").string()).isOk());
    KernelFilterBanMaps maps2{kernel2};
    BanRowQueue rows2{db2};
    DatabaseBanStore store2{rows2};
    BanEngine bans2{config, clock, mode, allowlist, blocklists, maps2, store2};
    // Loading restores only the engine's table. The new filter's map stays empty until
    // `reapplyBansToKernel` writes it.
    EXPECT_EQ(loadBansIntoEngine(db2, clock, bans2), 2u);
    EXPECT_FALSE(inV4Map(kernel2, "203.0.113.9"));
    bans2.reapplyBansToKernel();
    EXPECT_TRUE(inV4Map(kernel2, "203.0.113.9"));
    EXPECT_TRUE(inV4Map(kernel2, "203.0.113.10"));
    EXPECT_EQ(bans2.banSnapshot().at("203.0.113.10"), permanentBanExpiry());
    db2.close();
}

TEST_F(BanKernelTest, DropOfABannedSourceArrivesAsAnEvent) {
    // The node name set here is expected back on the event as "k1".
    config.update([](Config& c) { c.node_name = "k1"; });
    EventPipeline pipeline{config, clock, allowlist, blocklists, bans};
    KernelRingbufSource source{kernel};
    ShutdownSignal shutdown;
    // The reader runs until `shutdown` fires. The test waits up to 5s for it to start before any
    // frame is sent.
    std::thread reader([&] { pipeline.startRingbufReader(&source, shutdown); });
    pipeline.waitForRingbufStartup(5s);

    bans.triggerBan(ban("203.0.113.20", 1h));
    EXPECT_EQ(runFrame(kernel, synFrame("203.0.113.20", "192.0.2.1", 443)), 1);
    std::optional<Event> got;
    // Polls up to 100 times at 100ms each and stops at the first event.
    for (int i = 0; i < 100 && !got; ++i) got = pipeline.logChan().popFor(100ms);
    // The thread is joined before the ASSERT below. A failing ASSERT returns early, and destroying
    // a joinable `std::thread` would terminate the process.
    shutdown.trigger();
    reader.join();

    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type, "XDP_DROP");
    EXPECT_EQ(got->attacker, "203.0.113.20");
    EXPECT_EQ(got->target_ip, "192.0.2.1");
    EXPECT_EQ(got->payload, "action=DROP(1) reason=BANNED(1)");
    EXPECT_EQ(got->node, "k1");
}

}  // namespace
}  // namespace vg
