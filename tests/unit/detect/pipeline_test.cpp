// The history ring, the kernel record, the ring-buffer reader, the log worker and the
// queues' behaviour when nobody consumes.
#include "detect_fixture.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "core/shutdown.hpp"
#include "detect/event_json.hpp"
#include "detect/kernel_record.hpp"
#include "detect/ringbuf_source.hpp"

namespace vg::testing {
namespace {

using namespace std::chrono_literals;

// Each event carries its number as payload, so order and eviction can be read back as strings.
Event numbered(int i) {
    Event e;
    e.attacker = "203.0.113.1";
    e.payload = std::to_string(i);
    return e;
}

std::vector<std::string> payloads(const std::vector<Event>& v) {
    std::vector<std::string> out;
    for (auto& e : v) out.push_back(e.payload);
    return out;
}

// With 10,000 slots, the 10,001st add evicts the oldest event. eventCount stays at capacity while
// totalAdded counts every add. snapshotEvents(n) gives the newest n, oldest first; zero or a
// negative n means all, and an n above the count returns what is stored.
TEST(History, RingKeepsTheNewestTenThousandOldestFirst) {
    EventHistory h;
    EXPECT_TRUE(h.snapshotEvents(0).empty());
    EXPECT_EQ(h.eventCount(), 0u);
    for (int i = 1; i <= 3; ++i) h.addEvent(numbered(i));
    EXPECT_EQ(payloads(h.snapshotEvents(0)), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(payloads(h.snapshotEvents(2)), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(payloads(h.snapshotEvents(50)).size(), 3u);

    for (int i = 4; i <= 10001; ++i) h.addEvent(numbered(i));
    EXPECT_EQ(h.eventCount(), 10000u);
    EXPECT_EQ(h.totalAdded(), 10001u);
    auto all = h.snapshotEvents(0);
    ASSERT_EQ(all.size(), 10000u);
    EXPECT_EQ(all.front().payload, "2") << "the 10001st overwrote the first";
    EXPECT_EQ(all.back().payload, "10001");
    EXPECT_EQ(h.snapshotEvents(-1), all);
    EXPECT_EQ(payloads(h.snapshotEvents(5)), (std::vector<std::string>{"9997", "9998", "9999", "10000", "10001"}));
}

// Lays out a 56-byte record the way the decoder reads it: IPv4 source and destination at 8 and 12,
// IPv6 forms at 16 and 32, the port at 50–51, then protocol, action and reason at 52–54. Unset
// bytes stay zero.
std::vector<uint8_t> record(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint16_t port, uint8_t proto,
                            uint8_t action, uint8_t reason) {
    std::vector<uint8_t> b(56, 0);
    for (int i = 0; i < 8; ++i) b[i] = 0x11;  // a kernel timestamp, ignored
    std::memcpy(&b[8], src.data(), 4);
    std::memcpy(&b[12], dst.data(), 4);
    // Low byte first: 0x1f90 is stored as 0x90, 0x1f and decodes as 8080.
    b[50] = port & 0xff;
    b[51] = port >> 8;
    b[52] = proto;
    b[53] = action;
    b[54] = reason;
    return b;
}

// Keeps the IPv4 fields zero and overlays 16-byte addresses at offsets 16 and 32.
std::vector<uint8_t> record6(const std::array<uint8_t, 16>& src, const std::array<uint8_t, 16>& dst, uint16_t port,
                             uint8_t proto) {
    auto b = record({0, 0, 0, 0}, {0, 0, 0, 0}, port, proto, 0, 0);
    std::memcpy(&b[16], src.data(), 16);
    std::memcpy(&b[32], dst.data(), 16);
    return b;
}

Event decoded(const std::vector<uint8_t>& b) {
    auto r = decodeKernelRecord(b);
    EXPECT_TRUE(r.isOk());
    return kernelRecordToEvent(*r, "node-1", "2026-01-02T03:04:05Z");
}

// Action 1 with reason 1 yields XDP_DROP, and action 0 yields XDP with a payload marked sampled.
// Only protocols 1, 6 and 17 get names; 58 and 0 become "other".
TEST(KernelRecord, MapsEveryFieldOfTheEvent) {
    Event drop = decoded(record({203, 0, 113, 9}, {192, 0, 2, 1}, 0, 6, 1, 1));
    Event want;
    want.timestamp = "2026-01-02T03:04:05Z";
    want.attacker = "203.0.113.9";
    want.target_ip = "192.0.2.1";
    want.target = "0";
    want.service = "tcp";
    want.node = "node-1";
    want.type = "XDP_DROP";
    want.payload = "action=DROP(1) reason=BANNED(1)";
    want.interface = "xdp";
    EXPECT_EQ(drop, want);

    Event pass = decoded(record({203, 0, 113, 9}, {192, 0, 2, 1}, 0x1f90, 17, 0, 0));
    EXPECT_EQ(pass.type, "XDP");
    EXPECT_EQ(pass.target, "8080") << "port is little-endian host order";
    EXPECT_EQ(pass.service, "udp");
    EXPECT_EQ(pass.payload, "action=ALLOW(0) reason=PASS(0) sampled");

    struct P {
        uint8_t proto;
        const char* service;
    };
    for (auto p : {P{1, "icmp"}, P{6, "tcp"}, P{17, "udp"}, P{58, "other"}, P{0, "other"}}) {
        EXPECT_EQ(decoded(record({1, 2, 3, 4}, {5, 6, 7, 8}, 0, p.proto, 0, 0)).service, p.service);
    }
}

// The IPv6 forms print compressed, and a v4-mapped source prints as plain dotted IPv4.
TEST(KernelRecord, IPv6AndMappedSources) {
    std::array<uint8_t, 16> src{0x20, 0x01, 0x0d, 0xb8}, dst{0x20, 0x01, 0x0d, 0xb8};
    src[15] = 1;
    dst[15] = 2;
    Event e = decoded(record6(src, dst, 53, 17));
    EXPECT_EQ(e.attacker, "2001:db8::1");
    EXPECT_EQ(e.target_ip, "2001:db8::2");
    EXPECT_EQ(e.target, "53");

    std::array<uint8_t, 16> mapped{};
    // 0xff at bytes 10 and 11, with the IPv4 address in the last four, forms the ::ffff: mapped
    // prefix.
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 10, mapped[13] = 1, mapped[14] = 2, mapped[15] = 3;
    EXPECT_EQ(decoded(record6(mapped, dst, 0, 58)).attacker, "10.1.2.3");

    // An IPv4 record whose addresses are 0.0.0.0 keeps the dotted form.
    EXPECT_EQ(decoded(record({0, 0, 0, 0}, {0, 0, 0, 0}, 0, 6, 0, 0)).attacker, "0.0.0.0");
}

// An empty span reports "EOF", a span one byte short of 56 reports "unexpected EOF", and bytes
// past 56 are ignored.
TEST(KernelRecord, ShortRecordsFailAndExtraBytesAreIgnored) {
    auto b = record({1, 2, 3, 4}, {5, 6, 7, 8}, 22, 6, 0, 0);
    EXPECT_EQ(decodeKernelRecord(std::span(b.data(), 0)).message(), "EOF");
    EXPECT_EQ(decodeKernelRecord(std::span(b.data(), 55)).message(), "unexpected EOF");
    b.push_back(0xEE);
    EXPECT_TRUE(decodeKernelRecord(b).isOk());
}

// Drops are always kept, and only every n-th pass is kept; n of 0, 1 or below keeps every pass.
// With n = 4, twelve passes keep three, and with n = 16 none reach the count.
TEST(KernelRecord, ReaderSamplingKeepsEveryNthPassAndEveryDrop) {
    KernelRecord pass, drop;
    drop.action = 1;
    struct Case {
        int64_t n;
        int keptOf12;
    };
    for (auto c : {Case{0, 12}, Case{1, 12}, Case{-3, 12}, Case{4, 3}, Case{16, 0}}) {
        PassSampler s(c.n);
        int kept = 0;
        for (int i = 0; i < 12; ++i) kept += s.keep(pass);
        EXPECT_EQ(kept, c.keptOf12) << c.n;
        EXPECT_TRUE(s.keep(drop));
    }
    PassSampler s(4);  // the 4th, 8th, ... pass is kept, drops do not advance the count
    std::vector<bool> got;
    for (int i = 0; i < 4; ++i) {
        s.keep(drop);
        got.push_back(s.keep(pass));
    }
    EXPECT_EQ(got, (std::vector<bool>{false, false, false, true}));
}

// Delivers scripted batches, then blocks until closed.
class ScriptedSource : public RingbufSource {
public:
    // When error is non-empty, the read fails with that message and no records are delivered.
    struct Step {
        std::vector<std::vector<uint8_t>> records;
        std::string error;
    };
    std::deque<Step> steps;
    Status openResult;

    Status open() override { return openResult; }
    // Each call consumes one step. With none left, it waits for close() and then reports closed,
    // as it does whenever closed_ is set. The lock is dropped before invoking fn, so callbacks
    // never hold mu_.
    RingbufReadStatus read(const RecordFn& fn, Error* err) override {
        std::unique_lock lk(mu_);
        if (steps.empty()) cv_.wait(lk, [this] { return closed_; });
        if (closed_) return RingbufReadStatus::closed;
        Step s = std::move(steps.front());
        steps.pop_front();
        lk.unlock();
        if (!s.error.empty()) {
            *err = Error{s.error};
            return RingbufReadStatus::failed;
        }
        for (auto& r : s.records) fn(r);
        return RingbufReadStatus::ok;
    }
    // Wakes any read blocked on an empty script.
    void close() override {
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    // Lets the test see that the last step has been taken.
    bool drained() {
        std::lock_guard lk(mu_);
        return steps.empty();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
};

class ReaderTest : public DetectTest {};

// With N = 2, the first pass is skipped, the second kept and the third skipped. The 10-byte record
// fails to decode and is logged, and the failed step is logged while reading continues. That
// leaves the drop, the kept pass and 150 drops: 152 events, in this order.
TEST_F(ReaderTest, ReaderTurnsRecordsIntoQueuedEventsUntilShutdown) {
    config.update([](Config& c) {
        c.node_name = "edge-7";
        c.security.event_sample_n = 2;
    });
    ScriptedSource src;
    auto pass = record({203, 0, 113, 1}, {192, 0, 2, 1}, 22, 6, 0, 0);
    auto drop = record({203, 0, 113, 2}, {192, 0, 2, 1}, 0, 6, 1, 1);
    src.steps.push_back({{pass, std::vector<uint8_t>(10, 0), drop, pass}, ""});
    src.steps.push_back({{}, "device busy"});
    src.steps.push_back({std::vector<std::vector<uint8_t>>(150, drop), ""});  // more than one run
    src.steps.push_back({{pass}, ""});

    ShutdownSignal shutdown;
    // startRingbufReader runs until shutdown, so it needs its own thread.
    std::thread reader([&] { pipeline.startRingbufReader(&src, shutdown); });
    EXPECT_TRUE(pipeline.waitForRingbufStartup(10s));
    EXPECT_TRUE(logs.contains("[RUNTIME] Ringbuf reader started"));
    // The last scripted record proves the two batches before it were consumed.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // A 10 s deadline turns a stalled reader into failed assertions instead of a hang.
    while ((pipeline.logChan().size() < 152 || !src.drained()) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    shutdown.trigger();
    reader.join();

    std::vector<Event> got;
    while (auto e = pipeline.logChan().tryPop()) got.push_back(*e);
    ASSERT_EQ(got.size(), 152u) << "every drop, and of three passes only the second with N = 2";
    EXPECT_EQ(got[0].type, "XDP_DROP");
    EXPECT_EQ(got[0].attacker, "203.0.113.2");
    EXPECT_EQ(got[0].node, "edge-7");
    EXPECT_FALSE(got[0].timestamp.empty());
    EXPECT_EQ(got[1].type, "XDP");
    EXPECT_EQ(got[151].type, "XDP_DROP");
    EXPECT_TRUE(logs.contains("[RUNTIME] Ringbuf decode error: unexpected EOF"));
    EXPECT_TRUE(logs.contains("[RUNTIME] Ringbuf read error: device busy"));
}

// A missing source or a failed open is logged and still signals startup, so waiters never block on
// a reader that cannot run.
TEST_F(ReaderTest, ReaderWithoutRingBufferStillSignalsStartup) {
    ShutdownSignal shutdown;
    EXPECT_FALSE(pipeline.waitForRingbufStartup(0ms)) << "no reader has run yet";
    pipeline.startRingbufReader(nullptr, shutdown);
    EXPECT_TRUE(pipeline.waitForRingbufStartup(0ms));
    EXPECT_TRUE(logs.contains("[RUNTIME] No ringbuf map available"));

    ScriptedSource broken;
    broken.openResult = Error{"permission denied"};
    // A fresh pipeline, because the first has already signalled startup.
    EventPipeline second{config, clock, allowlist, blocklists, bans};
    second.startRingbufReader(&broken, shutdown);
    EXPECT_TRUE(second.waitForRingbufStartup(0ms));
    EXPECT_TRUE(logs.contains("[RUNTIME] Failed to open ringbuf: permission denied"));
}

// The worker takes events in queue order, broadcasts each through the hook, counts it and forwards
// it to the store queue: 50 in gives 50 broadcasts, a count of 50 and 50 stored.
TEST_F(ReaderTest, LogWorkerProcessesInOrderAndStopsOnShutdown) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
    // Appends under mu and notifies, so the main thread waits instead of polling.
    pipeline.setHooks({.broadcastEvent = [&](const Event& e) {
        std::lock_guard lk(mu);
        seen.push_back(e.payload);
        cv.notify_all();
    }});
    ShutdownSignal shutdown;
    std::thread worker([&] { pipeline.startLogWorker(shutdown); });
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pipeline.offerEvent(numbered(i)));
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return seen.size() == 50; }));
    }
    shutdown.trigger();
    worker.join();
    EXPECT_EQ(seen.front(), "0");
    EXPECT_EQ(seen.back(), "49");
    // Compares as integers, since "10" sorts before "9" as text.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [](auto& a, auto& b) { return std::stoi(a) < std::stoi(b); }));
    EXPECT_EQ(pipeline.eventCount(), 50u);
    EXPECT_EQ(pipeline.storeChan().size(), 50u);
    EXPECT_TRUE(logs.contains("[RUNTIME] Log worker started"));
    EXPECT_TRUE(logs.contains("[RUNTIME] Log worker stopping"));
}

// offerEvent returns false on a full queue instead of waiting, and counts the loss. 24,000 offers
// into 16,384 slots accept exactly 16,384 and count 7,616 drops.
TEST_F(ReaderTest, StalledConsumersNeverBlockProducersAndEveryDropIsCounted) {
    constexpr int kProducers = 4, kEach = 6000;  // 24000 offers into a queue of 16384
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) accepted += pipeline.offerEvent(numbered(i));
        });
    }
    for (auto& t : producers) t.join();  // would hang if a full queue made producers wait
    EXPECT_EQ(accepted.load(), 16384);
    EXPECT_EQ(pipeline.droppedTelemetryCount(), uint64_t(kProducers * kEach - 16384));

    // A run offered at once takes what room there is, in order, and counts the rest.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pipeline.logChan().tryPop());
    // Three free slots take 100–102. The other two are counted as dropped, and the vector is
    // emptied.
    std::vector<Event> run;
    for (int i = 0; i < 5; ++i) run.push_back(numbered(100 + i));
    pipeline.offerEvents(run);
    EXPECT_TRUE(run.empty());
    EXPECT_EQ(pipeline.droppedTelemetryCount(), uint64_t(kProducers * kEach - 16384 + 2));
    std::vector<std::string> tail;
    // Discards all but the last three entries so only the run's accepted part is checked.
    for (size_t n = pipeline.logChan().size(); n > 3; --n) ASSERT_TRUE(pipeline.logChan().tryPop());
    while (auto e = pipeline.logChan().tryPop()) tail.push_back(e->payload);
    EXPECT_EQ(tail, (std::vector<std::string>{"100", "101", "102"}));
    for (int i = 0; i < 16384; ++i) ASSERT_TRUE(pipeline.offerEvent(numbered(i)));

    // The store queue fills behind a stalled database writer: the events are still kept.
    for (int i = 0; i < 8192 + 7; ++i) pipeline.processEvent(*pipeline.logChan().tryPop());
    // With the 8,192-slot store queue full and nothing draining it, the 7 extra events raise
    // droppedDBCount, yet eventCount still counts all 8,199.
    EXPECT_EQ(pipeline.storeChan().size(), 8192u);
    EXPECT_EQ(pipeline.droppedDBCount(), 7u);
    EXPECT_EQ(pipeline.eventCount(), 8192u + 7u);
}

}  // namespace
}  // namespace vg::testing

namespace vg::testing {
namespace {

TEST(EventJson, KeysInOrderWithOptionalLabels) {
    Event e;
    e.timestamp = "2026-01-02T03:04:05+01:00";
    e.attacker = "203.0.113.1";
    e.target_ip = "192.0.2.1";
    e.target = "443";
    e.service = "tls";
    e.node = "n1";
    e.type = "TRAP";
    e.payload = "<GET>";
    e.entropy = 3.25;
    e.interface = "trap";
    e.ja4 = "j4";
    e.ja3 = "j3";
    e.tls_fingerprint_family = "ja4";
    e.tls_fingerprint_version = "ja4";
    e.tls_fingerprint_confidence = 100;
    EXPECT_EQ(eventJson(e),
              R"({"timestamp":"2026-01-02T03:04:05+01:00","attacker":"203.0.113.1","target_ip":"192.0.2.1",)"
              R"("target":"443","service":"tls","node":"n1","type":"TRAP","payload":"\u003cGET\u003e",)"
              R"("entropy":3.25,"interface":"trap","ja4":"j4","ja3":"j3","tls_fingerprint_family":"ja4",)"
              R"("tls_fingerprint_version":"ja4","tls_fingerprint_confidence":100})");
    e.entropy = 0;
    const std::string view = eventJson(e, EventLabels{"scanner", ""});
    EXPECT_NE(view.find(R"("entropy":0,"interface")"), std::string::npos);
    EXPECT_NE(view.find(R"("ja4":"j4","ja4_label":"scanner","ja3":"j3","ja3_label":"","tls_)"), std::string::npos);
}

}  // namespace
}  // namespace vg::testing
