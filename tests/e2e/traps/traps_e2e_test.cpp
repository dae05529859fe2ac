// The built node's traps against real clients, inside a network namespace of their own. The
// node is watched only from outside: events and trap states through its HTTPS console.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/client_hello_builder.hpp"
#include "support/console_client.hpp"
#include "support/netns.hpp"
#include "support/node_bridge.hpp"
#include "support/subprocess.hpp"
#include "unit/traps/socket_client.hpp"

namespace vg {
namespace {

using namespace std::chrono_literals;
using Client = testing::Client;
using vgtest::shellOutput;

// The setup binds this port itself before the node starts, so the node's own listener for the trap
// configured on it fails, and FailedBindShowsNotRunningWithError reads that failure from the
// console.
constexpr int kBusyPort = 7777;
// Must equal the admin_token in kConfig, because request() sends it in a header on every console
// call.
constexpr const char* kToken = "e2e-traps-7c41d09a2b";

// The node starts in TEST mode, so no touch bans the test's own address; without the base
// allowlist loopback is not exempt from events.
const char* kConfig = R"({
  "bind_ip": "127.0.0.1",
  "admin_token": "e2e-traps-7c41d09a2b",
  "security": {"allowlist_base": false, "cert_file": "console.crt", "key_file": "console.key"},
  "traps": {
    "21":   {"enabled": true, "proto": "tcp"},
    "22":   {"enabled": true, "proto": "tcp"},
    "23":   {"enabled": true, "proto": "tcp"},
    "25":   {"enabled": true, "proto": "tcp"},
    "53":   {"enabled": true, "proto": "udp"},
    "80":   {"enabled": true, "proto": "tcp"},
    "110":  {"enabled": true, "proto": "tcp"},
    "143":  {"enabled": true, "proto": "tcp"},
    "443":  {"enabled": true, "proto": "tcp"},
    "445":  {"enabled": true, "proto": "tcp"},
    "3306": {"enabled": true, "proto": "tcp"},
    "3389": {"enabled": true, "proto": "tcp"},
    "5432": {"enabled": true, "proto": "tcp"},
    "6379": {"enabled": true, "proto": "tcp"},
    "8080": {"enabled": true, "proto": "tcp"},
    "9200": {"enabled": true, "proto": "tcp"},
    "2222": {"enabled": true, "proto": "tcp", "max_conns": 1, "tarpit": true, "tarpit_delay": "3s", "banner": "X\r\n"},
    "7777": {"enabled": true, "proto": "tcp"},
    "2424": {"enabled": true, "proto": "tcp", "tarpit": true, "tarpit_delay": "30s", "banner": "x"}
  }
})";

// The running node as the suite sees it: its events and trap states through the console's
// REST interface, the connections it holds through the namespace's socket table.
class TrapsNode {
public:
    // Every console request goes to this port. heldConnections skips it because the suite's own
    // HTTPS calls show up there as connections of the node.
    static constexpr const char* kWebPort = "8443";

    // Only a reference is kept, so the Process must outlive this object. TearDownTestSuite deletes
    // the wrapper before the process.
    explicit TrapsNode(vgtest::Process& proc) : proc_(proc) {}

    vgtest::console::HttpResult get(const std::string& path) { return request("GET", path, ""); }
    vgtest::console::HttpResult post(const std::string& path, const std::string& body) {
        return request("POST", path, body);
    }

    // GET /api/events as a list (the console answers null for an empty history).
    nlohmann::json events() {
        // Any non-200 answer, unparsable body or non-array JSON such as null becomes an empty
        // array, so callers just see no events and keep polling.
        const auto a = get("/api/events");
        if (a.status != 200) return nlohmann::json::array();
        // With exceptions off, a bad body parses to a discarded value, which is not an array and
        // so gives the empty list.
        auto j = nlohmann::json::parse(a.body, nullptr, false);
        return j.is_array() ? j : nlohmann::json::array();
    }
    std::vector<nlohmann::json> eventsFor(const std::string& port) {
        std::vector<nlohmann::json> out;
        // Events are matched on their "target" field as a string such as "22". An event without
        // that field reads as "" and never matches a port.
        for (auto& e : events())
            if (e.value("target", "") == port) out.push_back(std::move(e));
        return out;
    }
    size_t eventCount(const std::string& port) { return eventsFor(port).size(); }

    // The next event for port that an earlier call has not returned; null after the limit.
    // The console lists the newest 500 events; the tests stay well below that.
    nlohmann::json waitEvent(const std::string& port, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // This is a reference into consumed_, so the increment below persists. The per-port cursor
        // lives as long as this object, which the whole suite shares, so later tests skip events
        // that earlier tests already took. Example: with two events for "22" and seen at 1, the
        // call returns list[1] and seen becomes 2.
        size_t& seen = consumed_[port];
        for (;;) {
            auto list = eventsFor(port);
            if (list.size() > seen) return list[seen++];
            // A default-constructed json is null, which callers test with is_null().
            if (std::chrono::steady_clock::now() >= deadline) return {};
            std::this_thread::sleep_for(100ms);
        }
    }

    // GET /api/traps, the entry for one port; null when absent or unreadable.
    nlohmann::json trap(const std::string& port) {
        const auto a = get("/api/traps");
        auto j = nlohmann::json::parse(a.body, nullptr, false);
        // The status is checked only after parsing, so a failed request lands in the same null
        // return as a missing port.
        if (a.status != 200 || !j.is_object() || !j.contains(port)) return {};
        return j[port];
    }
    // Polls the trap list until the trap's running flag is `running`; returns the last entry.
    nlohmann::json waitTrapRunning(const std::string& port, bool running,
                                   std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto t = trap(port);
            // The default is the opposite of the wanted state, so an entry lacking "running" never
            // counts as a match. At the deadline the last entry is still returned, so the caller's
            // assertion shows what the trap reported.
            if ((t.is_object() && t.value("running", !running) == running) ||
                std::chrono::steady_clock::now() >= deadline)
                return t;
            std::this_thread::sleep_for(50ms);
        }
    }
    vgtest::console::HttpResult setTrapEnabled(const std::string& port, bool enabled) {
        // The body is a small object, for example {"enabled":false,"port":"80"}.
        return post("/api/trap", nlohmann::json{{"port", port}, {"enabled", enabled}}.dump());
    }

    // TCP connections the node process holds (listeners and the console's own excluded),
    // on one local port when port > 0.
    size_t heldConnections(int port = 0) const {
        // ss prints the owner as users:(("name",pid=123,fd=4)). The trailing comma keeps pid=12
        // from also matching pid=123.
        const std::string owner = "pid=" + std::to_string(pid()) + ",";
        // -H drops the header, -t keeps TCP only, -a shows all states, -n gives numeric ports and
        // -p names the owning process.
        std::istringstream lines(shellOutput("ss -Htanp"));
        size_t n = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(owner) == std::string::npos) continue;
            std::istringstream f(line);
            std::string state, recvQ, sendQ, local;
            // The first four columns are state, receive queue, send queue and local address.
            f >> state >> recvQ >> sendQ >> local;
            if (state == "LISTEN") continue;
            const std::string localPort = local.substr(local.rfind(':') + 1);
            // With port 0, every local port except the console's is counted.
            if (localPort == kWebPort || (port > 0 && localPort != std::to_string(port))) continue;
            ++n;
        }
        return n;
    }

    pid_t pid() const { return proc_.pid(); }

private:
    vgtest::console::HttpResult request(const std::string& method, const std::string& path,
                                        const std::string& body) {
        return vgtest::console::https({"127.0.0.1", kWebPort, ""}, method, path,
                                      {{"X-Vellgrid-Token", kToken}, {"Content-Type", "application/json"}},
                                      body);
    }

    vgtest::Process& proc_;
    std::map<std::string, size_t> consumed_;
};

// `ip netns exec` replaces itself with the node, so the child's pid is the node's; checked
// because the CPU and socket checks read that pid.
bool isTheNode(pid_t pid) {
    // The error-code overloads keep a vanished process or an unreadable link from throwing. Any
    // error makes the answer false.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    // equivalent compares the files themselves, so a different path to the same binary still
    // matches VG_BINARY.
    return !ec && std::filesystem::equivalent(exe, VG_BINARY, ec);
}

// The node binds loopback in its own namespace, which the test enters for the suite's
// lifetime: in-process sockets and every client spawned from here reach the traps on
// 127.0.0.1, and nothing leaves the namespace.
class TrapsE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without root the suite builds nothing: every pointer stays null and SetUp skips each
        // test.
        if (::geteuid() != 0) return;
        dir = new vgtest::TempDir();
        vgtest::spit(*dir / "vellgrid.json", kConfig);
        certificate = vgtest::makeTestCertificate(dir->path());
        // A bridge with one node, whose namespace the test enters below.
        net = new vgtest::NodeBridge(1);
        if (!net->good() || !certificate) return;
        // The namespace is entered before the busy socket and the node start, so both live in the
        // same namespace as every client this process opens later.
        inside = new vgtest::EnterNetns(net->node(0));
        if (!inside->ok()) return;
        // Another server already holds one trap's port.
        busy = ::socket(AF_INET6, SOCK_STREAM, 0);
        // Value-initialised, so the address is the IPv6 wildcard and only family and port need
        // setting.
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(kBusyPort);
        ::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(busy, 4);
        // The unique_ptr is released into the static raw pointer, which TearDownTestSuite deletes.
        proc = net->startNode(0, *dir).release();
        node = new TrapsNode(*proc);
        // Ready needs both the boot line on the node's standard error within 30 s and the pid
        // check.
        ready = proc->waitForErr("Admin token available", 30s) && isTheNode(proc->pid());
    }
    static void TearDownTestSuite() {
        if (proc) {
            // SIGTERM lets the node shut down by itself. The expectation then requires a normal
            // exit with status 0 and no signal within 20 s.
            proc->signal(SIGTERM);
            const auto r = proc->wait(20s);
            EXPECT_TRUE(r.exited && r.status == 0 && r.signal == 0)
                << "the node did not stop cleanly (status " << r.status << ", signal " << r.signal << ")\n"
                << proc->err();
        }
        // Teardown runs in reverse order of setup: the wrapper before the Process it references,
        // then the busy socket, then leaving the namespace before the bridge that owns it is
        // deleted, and the directory last. Each pointer is reset to null afterwards.
        delete node;
        node = nullptr;
        delete proc;
        proc = nullptr;
        if (busy >= 0) ::close(busy);
        busy = -1;
        delete inside;
        inside = nullptr;
        delete net;
        net = nullptr;
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        // The skip comes first, since a run without root built nothing to report on.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
        // Each assertion names the setup step that failed. Setup ran once for the suite, so a
        // failure there fails every test with the same message.
        ASSERT_TRUE(net && net->good()) << (net ? net->error() : "");
        ASSERT_TRUE(inside && inside->ok()) << "could not enter a network namespace";
        ASSERT_TRUE(certificate) << "could not make the console certificate";
        ASSERT_TRUE(ready) << "the node did not start:\n" << (proc ? proc->err() : "");
    }

    static bool have(const char* tool) {
        // command -v prints a full path for a program found on PATH but only a bare name for
        // builtins, so a '/' in the output means an executable is installed.
        return shellOutput(std::string("command -v ") + tool).find('/') != std::string::npos;
    }

    // These members are static and shared by all tests. One node serves the whole suite, so tests
    // see each other's events and trap changes.
    static inline vgtest::TempDir* dir = nullptr;
    static inline vgtest::NodeBridge* net = nullptr;
    static inline vgtest::EnterNetns* inside = nullptr;
    static inline vgtest::Process* proc = nullptr;
    static inline TrapsNode* node = nullptr;
    // -1 means no busy socket was opened; teardown closes it only when it is set.
    static inline int busy = -1;
    static inline bool certificate = false;
    static inline bool ready = false;
};

TEST_F(TrapsE2E, SilentClientGetsSSHGreetingAfterPreamble) {
    const auto start = std::chrono::steady_clock::now();
    Client c(22);
    EXPECT_EQ(c.readN(21), "SSH-2.0-OpenSSH_8.4\r\n");
    // The trap holds the greeting back from a silent client: at least 700 ms must pass before the
    // 21-byte line arrives.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
    auto ev = node->waitEvent("22");
    ASSERT_FALSE(ev.is_null());
    // The client sent nothing, so the payload is the fixed "ssh connect" and the service is the
    // transport name.
    EXPECT_EQ(ev["payload"], "ssh connect");
    EXPECT_EQ(ev["attacker"], "127.0.0.1");
    EXPECT_EQ(ev["service"], "tcp");
    EXPECT_EQ(ev["target_ip"], "127.0.0.1");
}

TEST_F(TrapsE2E, OpenSSHClientSeesOpenSSH84) {
    if (!have("ssh")) GTEST_SKIP() << "ssh not installed";
    // BatchMode stops any password prompt, and the null known-hosts file keeps no host key. -v
    // makes ssh print the server's version, which the expectation looks for, and the outer timeout
    // bounds a stuck handshake.
    const std::string out = shellOutput(
        "timeout 20 ssh -v -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "-o ConnectTimeout=5 -p 22 probe@127.0.0.1 true");
    EXPECT_NE(out.find("remote software version OpenSSH_8.4"), std::string::npos) << out;
    auto ev = node->waitEvent("22");
    ASSERT_FALSE(ev.is_null());
    // The OpenSSH client speaks first, so its own version line is what the trap records.
    EXPECT_EQ(ev["payload"].get<std::string>().rfind("SSH-2.0-OpenSSH_", 0), 0u) << ev.dump();
}

TEST_F(TrapsE2E, RedisPing) {
    if (!have("redis-cli")) GTEST_SKIP() << "redis-cli not installed";
    EXPECT_EQ(shellOutput("timeout 10 redis-cli -h 127.0.0.1 -p 6379 ping"), "PONG\n");
    auto ev = node->waitEvent("6379");
    ASSERT_FALSE(ev.is_null());
    // The payload shows the client's request lines joined by two spaces, without the final line
    // ending.
    EXPECT_EQ(ev["payload"], "*1  $4  ping") << ev.dump();
}

TEST_F(TrapsE2E, MySQLClientDenied) {
    if (!have("mysql")) GTEST_SKIP() << "mysql client not installed";
    int st = 0;
    // st receives the command's exit status. The client must fail and print error 1045 with the
    // access-denied text.
    const std::string out = shellOutput(
        "timeout 15 mysql --skip-ssl --protocol=TCP -h 127.0.0.1 -P 3306 -u root -pguess --connect-timeout=5 "
        "-e 'select 1'",
        &st);
    EXPECT_NE(st, 0);
    EXPECT_NE(out.find("1045"), std::string::npos) << out;
    EXPECT_NE(out.find("Access denied for user"), std::string::npos) << out;
    EXPECT_FALSE(node->waitEvent("3306").is_null());
}

TEST_F(TrapsE2E, PsqlRefusedByHba) {
    if (!have("psql")) GTEST_SKIP() << "psql not installed";
    const std::string out = shellOutput(
        "timeout 15 psql 'host=127.0.0.1 port=5432 user=admin dbname=x connect_timeout=5 sslmode=disable' -c "
        "'select 1'");
    // The client's own error output must carry the pg_hba refusal.
    EXPECT_NE(out.find("FATAL:  no pg_hba.conf entry"), std::string::npos) << out;
    EXPECT_FALSE(node->waitEvent("5432").is_null());
}

TEST_F(TrapsE2E, CurlGetsNginx400AndRequestLineIsPayload) {
    if (!have("curl")) GTEST_SKIP() << "curl not installed";
    // -i keeps the response headers in the output, so the status line and the Server header can be
    // checked from the first byte.
    const std::string out = shellOutput("timeout 10 curl -s -i http://127.0.0.1:8080/admin");
    EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\nServer: nginx/1.20.2\r\n", 0), 0u) << out;
    auto ev = node->waitEvent("8080");
    ASSERT_FALSE(ev.is_null());
    // As in the Redis case, the lines are joined by two spaces, so the payload starts with the
    // request line, then Host, then the client's User-Agent.
    EXPECT_EQ(ev["payload"].get<std::string>().rfind("GET /admin HTTP/1.1  Host: 127.0.0.1:8080  User-Agent: curl/", 0), 0u) << ev.dump();
}

TEST_F(TrapsE2E, DigGetsRefusedWithItsQuestion) {
    if (!have("dig")) GTEST_SKIP() << "dig not installed";
    // +tries=1 and +time=3 limit dig to one query of at most three seconds.
    const std::string out =
        shellOutput("timeout 10 dig @127.0.0.1 -p 53 +tries=1 +time=3 www.decoy.test AAAA");
    EXPECT_NE(out.find("status: REFUSED"), std::string::npos) << out;
    // The reply must echo the question section. The absence of an "ID mismatch" warning shows that
    // the reply carries the query's ID.
    EXPECT_NE(out.find(";www.decoy.test.\t\t\tIN\tAAAA"), std::string::npos) << out;
    EXPECT_EQ(out.find("ID mismatch"), std::string::npos) << out;
    auto ev = node->waitEvent("53");
    ASSERT_FALSE(ev.is_null());
    EXPECT_EQ(ev["service"], "udp");
}

TEST_F(TrapsE2E, MalformedDNSDatagramIsRecordedButNotAnswered) {
    // The 500 ms receive timeout lets readN return empty instead of blocking when no reply comes.
    Client c(53, SOCK_DGRAM, 500ms);
    // Five bytes, which is shorter than the 12-byte DNS header.
    c.send(std::string("\x12\x34\x01\x00\x00", 5));
    EXPECT_EQ(c.readN(1), "");  // no banner configured, no usable question
    auto ev = node->waitEvent("53");
    ASSERT_FALSE(ev.is_null());
    EXPECT_EQ(ev["payload"], ".4...");
    EXPECT_EQ(ev["attacker"], "127.0.0.1");
}

TEST_F(TrapsE2E, TLSClientFingerprinted) {
    if (!have("openssl")) GTEST_SKIP() << "openssl not installed";
    // echo gives s_client a stdin that ends at once, so it closes after the handshake. SNI and the
    // ALPN list supply the domain flag and the first ALPN value of the fingerprint.
    shellOutput(
        "echo | timeout 10 openssl s_client -connect 127.0.0.1:443 -servername decoy.test -alpn h2,http/1.1");
    auto ev = node->waitEvent("443");
    ASSERT_FALSE(ev.is_null());
    // The JA4 form is t for TCP, 13 for TLS 1.3, d for an SNI domain, four digits of cipher and
    // extension counts, h2 from the first ALPN value, then two 12-hex hashes. JA3 is a 32-hex MD5
    // digest.
    EXPECT_TRUE(std::regex_match(ev["ja4"].get<std::string>(), std::regex("t13d[0-9]{4}h2_[0-9a-f]{12}_[0-9a-f]{12}")))
        << ev.dump();
    EXPECT_TRUE(std::regex_match(ev["ja3"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << ev.dump();
    EXPECT_EQ(ev["tls_fingerprint_family"], "ja4");
    EXPECT_EQ(ev["tls_fingerprint_confidence"], 100);
}

TEST_F(TrapsE2E, ClientHelloSplitAcrossSegments) {
    const std::string rec = test::clientHelloRecord();
    Client c(443);
    int one = 1;
    ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (size_t off = 0; off < rec.size(); off += 17) {
        c.send(rec.substr(off, 17));
        std::this_thread::sleep_for(20ms);
    }
    auto ev = node->waitEvent("443");
    ASSERT_FALSE(ev.is_null());
    EXPECT_EQ(ev["tls_fingerprint_confidence"], 100) << ev.dump();
    // A full JA4 is 10 + 1 + 12 + 1 + 12 = 36 characters. Confidence 100 with that length shows
    // the split record was read whole.
    EXPECT_EQ(ev["ja4"].get<std::string>().size(), 36u);
}

TEST_F(TrapsE2E, SecondConnectionOverMaxConnsClosedWithoutEvent) {
    // Port 2222 allows one connection and tarpits it, so the first client keeps the only slot
    // while the second connects.
    Client first(2222);
    EXPECT_EQ(first.readN(3), "X\r\n");
    ASSERT_FALSE(node->waitEvent("2222").is_null());
    Client second(2222);
    // readAll returns "" when the peer closes without writing, so the connection over the limit
    // gets no banner.
    EXPECT_EQ(second.readAll(), "");
    EXPECT_TRUE(second.closedByPeer());
    // A 500 ms wait is enough to see a stray event. The count check below confirms the history
    // holds only the first client's event.
    EXPECT_TRUE(node->waitEvent("2222", 500ms).is_null());
    EXPECT_EQ(node->eventCount("2222"), 1u);
}

TEST_F(TrapsE2E, FailedBindShowsNotRunningWithError) {
    const auto t = node->trap(std::to_string(kBusyPort));
    ASSERT_TRUE(t.is_object());
    EXPECT_EQ(t["running"], false) << t.dump();
    EXPECT_EQ(t["status"], "error") << t.dump();
    // The reported error comes from the listener that failed at start-up, because the busy socket
    // still holds the port.
    EXPECT_EQ(t["error"], "listen tcp :7777: bind: address already in use") << t.dump();
    // The other traps did start.
    EXPECT_EQ(node->trap("22")["status"], "listening");
}

TEST_F(TrapsE2E, StopAndStartThroughConsoleReopensListener) {
    auto a = node->setTrapEnabled("80", false);
    ASSERT_EQ(a.status, 200) << a.error << a.body;
    // The POST answer lists the trap's settings after the change. Comparing the whole object
    // catches extra or missing keys.
    EXPECT_EQ(nlohmann::json::parse(a.body, nullptr, false), (nlohmann::json{{"enabled", false}, {"banner", ""}, {"watchdog", false}}));
    auto t = node->waitTrapRunning("80", false);
    EXPECT_EQ(t["running"], false) << t.dump();
    EXPECT_EQ(t["status"], "off") << t.dump();
    // A trap turned off through the console carries no error key, unlike the failed bind.
    EXPECT_FALSE(t.contains("error")) << t.dump();
    bool refused = false;
    // The listener may close a little after the console answers. Up to 50 connects are tried, 10
    // ms apart, until one is refused.
    for (int i = 0; i < 50 && !refused; ++i) {
        refused = !Client(80).connected();
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);

    a = node->setTrapEnabled("80", true);
    ASSERT_EQ(a.status, 200) << a.error << a.body;
    EXPECT_EQ(nlohmann::json::parse(a.body, nullptr, false).value("enabled", false), true) << a.body;
    t = node->waitTrapRunning("80", true);
    EXPECT_EQ(t["running"], true) << t.dump();
    EXPECT_EQ(t["status"], "listening") << t.dump();
    Client c(80);
    // The request is HEAD over HTTP/1.0. readAll reads until the trap closes, so both the full 400
    // response and the close are checked.
    c.send("HEAD / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.readAll(), "HTTP/1.1 400 Bad Request\r\nServer: nginx/1.20.2\r\n\r\n");
}

TEST_F(TrapsE2E, LineProtocolsWithGarbageAndHalfClose) {
    // Binary garbage then a half-close: every dialogue ends well before the connection deadline.
    const std::string garbage("\x00\xff\x16\x03\x01\r\n\x80\x81", 10);
    for (int port : {21, 23, 25, 110, 143, 445, 3389, 9200}) {
        const auto start = std::chrono::steady_clock::now();
        // The 20 s client timeout lies well past the 5 s bound below, so a slow dialogue fails the
        // time check instead of ending on the client's timeout.
        Client c(port, SOCK_STREAM, 20s);
        c.send(garbage);
        // Half-closing the write side signals that no more input comes. Each emulator must then
        // finish and close by itself.
        c.shutdownWrite();
        c.readAll();
        EXPECT_TRUE(c.closedByPeer()) << port;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << port;
    }
    // Nothing is left behind (a tarpit of an earlier test may still be finishing).
    size_t held = 1;
    for (int i = 0; i < 50 && held != 0; ++i) {
        held = node->heldConnections();
        if (held != 0) std::this_thread::sleep_for(100ms);
    }
    // On failure the whole socket table is printed.
    EXPECT_EQ(held, 0u) << shellOutput("ss -tanp");
}

// The commonest scanner connects and resets at once: its touch keeps its source and, in
// ENFORCE, bans it. The source is a documentation address on the namespace's loopback.
TEST_F(TrapsE2E, ResettingScannerIsRecordedAndBannedInEnforce) {
    constexpr const char* kScanner = "192.0.2.77";
    // The address is added to loopback inside the namespace only. Binding to it below makes the
    // node see it as the source.
    ASSERT_EQ(vgtest::sh(std::string("ip addr add ") + kScanner + "/32 dev lo"), 0);
    // ENFORCE turns the touch into a ban. The end of the test sets TEST again.
    auto mode = node->post("/api/mode", R"({"mode":"ENFORCE"})");
    ASSERT_EQ(mode.status, 200) << mode.error << mode.body;

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kScanner, &a.sin_addr);
    // The socket is bound before connect, so the connection's source is the scanner address rather
    // than 127.0.0.1.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(110);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Reset only once the node has accepted and sits in the preamble (750 ms, nothing sent).
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (node->heldConnections(110) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    // Exactly one connection on port 110 confirms that the node accepted it before the reset.
    ASSERT_EQ(node->heldConnections(110), 1u);
    // Linger on with a zero timeout makes close send a reset instead of a normal FIN.
    const linger rst{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &rst, sizeof rst);
    ::close(fd);

    nlohmann::json ev, bans;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Each pass keeps the last matching event and rereads the ban list. The loop ends early once
    // both are present, and after 10 s at the latest.
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto& e : node->eventsFor("110"))
            if (e.value("attacker", "") == kScanner) ev = e;
        bans = nlohmann::json::parse(node->get("/api/bans").body, nullptr, false);
        if (!ev.is_null() && bans.is_object() && bans.contains(kScanner)) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(ev.value("type", ""), "TRAP") << node->eventsFor("110").size();
    EXPECT_TRUE(bans.is_object() && bans.contains(kScanner)) << bans.dump();
    // Every TRAP event in the history must carry a non-empty source address, the reset
    // connection's included.
    for (const auto& e : node->events()) {
        if (e.value("type", "") == "TRAP") {
            EXPECT_NE(e.value("attacker", ""), "") << e.dump();
        }
    }

    // TEST mode is restored and the ban released, so the shared node goes back to its starting
    // mode for the tests that follow.
    node->post("/api/mode", R"({"mode":"TEST"})");
    node->post("/api/ban/release", std::string(R"({"ip":")") + kScanner + R"("})");
}

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may contain spaces, so fields are read from after the last
    // ')'. Skipping two characters drops ") " and leaves field 3, the state, first.
    std::istringstream fields(s.substr(s.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    // Fields 14 and 15 are user and system time in clock ticks. Example: 250 summed ticks at 100
    // ticks per second give 2.5 s.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14 || i == 15) ticks += std::stol(f);
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(TrapsE2E, IdleFloodKeepsLimitsAndOtherTrapsAnswer) {
    // The soft and hard descriptor limits are raised to 65536 so that the 3000 client sockets fit
    // in this process.
    rlimit lim{1 << 16, 1 << 16};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 3000; ++i) {
        flood.push_back(std::make_unique<Client>(2424));
        // A 20 ms pause after every 500th connect (i = 499, 999, ...) splits the flood into six
        // batches.
        if (i % 500 == 499) std::this_thread::sleep_for(20ms);
    }
    // Another trap still answers while the flood sits in its preambles.
    Client ssh(22);
    EXPECT_EQ(ssh.readN(21), "SSH-2.0-OpenSSH_8.4\r\n");
    // Once every preamble is over, the trap's 64 slots are all held by tarpits and every other
    // connection was closed unrecorded.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    size_t held = 0;
    // One deadline covers both waits below together, and each wait polls every 100 ms.
    while ((held = node->heldConnections(2424)) != 64 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(held, 64u);
    while (node->eventCount("2424") < 64 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    // One event per tarpitted connection; the connections that were turned away left no record.
    EXPECT_EQ(node->eventCount("2424"), 64u);
    // Holding idle connections costs no CPU: nothing polls or spins.
    const double cpu0 = cpuSeconds(node->pid());
    std::this_thread::sleep_for(2s);
    EXPECT_LT(cpuSeconds(node->pid()) - cpu0, 0.2);
}

TEST_F(TrapsE2E, NmapServiceScan) {
    if (!have("nmap")) GTEST_SKIP() << "nmap not installed";
    // -Pn skips host discovery and -n skips name lookups. The 600 s timeout bounds the whole
    // version scan.
    const std::string out = shellOutput(
        "timeout 600 nmap -sV -Pn -n --version-intensity 5 -p "
        "21,22,23,25,80,110,143,443,445,3306,3389,5432,6379,8080,9200 "
        "127.0.0.1");
    // The output is printed so a failure shows what nmap found. The expected lines keep nmap's
    // column spacing and must match character for character.
    std::cout << out;
    // What nmap's own probe database concludes from the emulators' replies.
    for (const char* line : {"22/tcp   open  ssh           OpenSSH 8.4", "80/tcp   open  http          nginx 1.20.2",
                             "8080/tcp open  http          nginx 1.20.2", "3306/tcp open  mysql         MySQL 5.7.38",
                             "3389/tcp open  ms-wbt-server Microsoft Terminal Services"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace vg
