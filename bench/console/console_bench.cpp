// Console benchmarks against the built node in a network namespace of its own.
//
//   health: /api/health requests per second over keep-alive HTTPS, against nginx serving the
//           same answer as a static file over HTTPS with the same certificate; same load
//           generator (wrk), same run, rounds alternating between the two.
//   fanout: events per second through the node's pipeline (kernel filter sampling every packet
//           of a paced UDP stream on the filtered veth, ring buffer, log worker, database) with
//           no console clients, with 50 live WebSocket clients, and with 49 live clients plus
//           one that never reads. The clients reach the console over the second, unfiltered
//           veth so their own packets make no events.
//
// Usage: console_bench [health|fanout|all] [seconds per round, default 5] [events/s, default 5000]
//                      [clients, default 50]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/console_client.hpp"
#include "support/netns.hpp"
#include "support/node_bridge.hpp"
#include "support/subprocess.hpp"

using namespace std::chrono_literals;
using namespace vgtest::console;
using nlohmann::json;
using vgtest::NodeBridge;
using vgtest::shellOutput;

namespace {

// The admin token written into the node's config; fanout also builds its session cookie from it.
constexpr const char* kToken = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";
// health binds both the console and nginx to kNodeAddr, and udpStream sends from kOperatorAddr to
// kNodeAddr.
const std::string kNodeAddr = NodeBridge::nodeAddr(0);
const std::string kOperatorAddr = NodeBridge::outsideAddr(0);

// The node on a bridge with a spare link beside it; the bench talks from the outside.
struct Node {
    // A bridge for one node; start adds the spare link that the fanout clients use.
    NodeBridge net{1};
    vgtest::TempDir dir;
    // Held until the Node is destroyed; start fails if entering the namespace did not succeed.
    std::unique_ptr<vgtest::EnterNetns> outside;
    std::unique_ptr<vgtest::Process> proc;

    // Steps run in order: spare link, outside namespace, certificate, config file, launch, then
    // wait for the banner. Any failure prints to stderr and returns false, and the destructor
    // still stops a process that was started.
    bool start(const json& extra) {
        if (!net.addSpareLink()) {
            std::fprintf(stderr, "network setup: %s\n", net.error().c_str());
            return false;
        }
        outside = std::make_unique<vgtest::EnterNetns>(net.outside());
        if (!outside->ok()) {
            std::fprintf(stderr, "cannot enter the outside namespace\n");
            return false;
        }
        if (!vgtest::makeTestCertificate(dir.path())) return false;
        json cfg = {{"node_name", "bench"},   {"bind_ip", "0.0.0.0"}, {"web_port", "8443"},
                    {"ui_mode", "web"},       {"admin_token", kToken},
                    {"traps", json::object()}};
        cfg["security"] = {{"cert_file", "console.crt"}, {"key_file", "console.key"}, {"allowlist_base", false}};
        // merge_patch merges nested objects key by key. fanout's security.event_sample_n therefore
        // joins cert_file, key_file and allowlist_base instead of replacing the whole security
        // object.
        cfg.merge_patch(extra);
        vgtest::spit(dir / "vellgrid.json", cfg.dump());
        proc = net.startNode(0, dir);
        // Readiness is judged from the node's stderr banner, with up to 40 s allowed for startup.
        if (!proc->waitForErr("[DASHBOARD] SOC Console running", 40s)) {
            std::fprintf(stderr, "node did not start:\n%s\n", proc->err().c_str());
            return false;
        }
        return true;
    }
    // SIGTERM, then up to 15 s to exit. This runs on every return path of health and fanout
    // because Node is a local there.
    ~Node() {
        if (proc) {
            proc->signal(SIGTERM);
            proc->wait(15s);
        }
    }
};

// User plus system CPU seconds of a process so far.
double cpuSeconds(pid_t pid) {
    // The command name in stat may contain spaces or parentheses, so parsing starts after the last
    // ')'. The token after ") " is field 3.
    const std::string stat = vgtest::slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 are user and system time in clock ticks. For example, 250 + 50 ticks at 100
    // ticks/s gives 3.0 s. A stat without ')' gives 0.
    for (int i = 3; i <= 15 && in >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs wrk with 2 threads and 32 connections, then reads the number after the 13-character
// "Requests/sec:". stod skips the padding, so "Requests/sec:  41234.56" gives 41234.56. A missing
// figure or any non-2xx answer makes the round count as 0.
double wrkRate(const std::string& url, int seconds) {
    const std::string out =
        shellOutput("wrk -t2 -c32 -d" + std::to_string(seconds) + "s -H 'Connection: keep-alive' " + url);
    auto p = out.find("Requests/sec:");
    if (p == std::string::npos) {
        std::fprintf(stderr, "wrk: %s\n", out.c_str());
        return 0;
    }
    const auto errs = out.find("Non-2xx");
    if (errs != std::string::npos) {
        std::fprintf(stderr, "wrk reports non-2xx answers for %s; round not counted\n", url.c_str());
        return 0;
    }
    return std::stod(out.substr(p + 13));
}

// Takes a copy and returns the upper middle for even sizes, so {1,2,3,4} gives 3. An empty vector
// gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The node's own /api/health body is saved and served by nginx, so both servers send identical
// bytes. The check at 213 enforces this before any load is run.
int health(int seconds) {
    Node node;
    if (!node.start({{"bind_ip", kNodeAddr}})) return 1;
    const Endpoint ep{kNodeAddr, "8443", ""};
    auto answer = https(ep, "GET", "/api/health");
    if (answer.status != 200) {
        std::fprintf(stderr, "health: %d %s\n", answer.status, answer.error.c_str());
        return 1;
    }
    ::mkdir((node.dir / "www").c_str(), 0755);
    vgtest::spit(node.dir / "www/health.json", answer.body);
    // nginx with one worker per core, as packaged; runs in the node's namespace beside it.
    vgtest::spit(node.dir / "nginx.conf",
                 "user root; worker_processes auto; daemon on; pid " + (node.dir / "nginx.pid") + "; error_log " +
                     (node.dir / "nginx.err") +
                     ";\nevents { worker_connections 4096; }\n"
                     "http { access_log off; keepalive_requests 100000000; keepalive_timeout 60s;\n"
                     "  server { listen " + std::string(kNodeAddr) + ":9443 ssl; ssl_certificate " +
                     (node.dir / "console.crt") + "; ssl_certificate_key " + (node.dir / "console.key") +
                     "; ssl_protocols TLSv1.2 TLSv1.3;\n"
                     "    root " + (node.dir / "www") + ";\n"
                     "    location = /health.json { default_type application/json; } } }\n");
    // nginx runs in the node's namespace with daemon on, so the command returns once the master is
    // up. Its pid file is used later for the workers and for shutdown.
    if (!vgtest::succeeds(node.net.inNode(0, "nginx -c " + (node.dir / "nginx.conf")))) {
        std::fprintf(stderr, "nginx did not start: %s\n", vgtest::slurp(node.dir / "nginx.err").c_str());
        return 1;
    }
    auto ref = https({kNodeAddr, "9443", ""}, "GET", "/health.json");
    if (ref.status != 200 || ref.body != answer.body) {
        std::fprintf(stderr, "nginx answered %d: %s\n", ref.status, ref.body.c_str());
        return 1;
    }
    std::printf("answer: %zu bytes of JSON from both servers\n", answer.body.size());
    // CPU of the nginx workers (children of the master) and of the node, per request served.
    std::vector<pid_t> nginxPids;
    {
        // Children of the master are the workers. The master's own CPU is not counted.
        std::istringstream in(shellOutput("pgrep -P $(cat " + (node.dir / "nginx.pid") + ")"));
        for (pid_t p; in >> p;) nginxPids.push_back(p);
    }
    auto nginxCpu = [&] {
        double t = 0;
        for (pid_t p : nginxPids) t += cpuSeconds(p);
        return t;
    };
    std::vector<double> vg, ng, ratio;
    // Three rounds, each measuring nginx first and then the node. CPU per request is 1e6 * cpu /
    // (rate * seconds) microseconds: 2.5 s of CPU over 5 s at 50000 req/s is 10 us.
    for (int round = 0; round < 3; ++round) {
        const double nc0 = nginxCpu();
        const double n = wrkRate("https://" + std::string(kNodeAddr) + ":9443/health.json", seconds);
        const double nc = nginxCpu() - nc0, vc0 = cpuSeconds(node.proc->pid());
        const double v = wrkRate("https://" + std::string(kNodeAddr) + ":8443/api/health", seconds);
        const double vc = cpuSeconds(node.proc->pid()) - vc0;
        std::printf("round %d: node %.0f req/s, nginx %.0f req/s, ratio %.2f; server CPU per request: node %.1f us, "
                    "nginx %.1f us\n",
                    round + 1, v, n, n > 0 ? v / n : 0, v > 0 ? 1e6 * vc / (v * seconds) : 0,
                    n > 0 ? 1e6 * nc / (n * seconds) : 0);
        std::fflush(stdout);
        vg.push_back(v);
        ng.push_back(n);
        // A round where nginx scored 0 adds no ratio. A node round that scored 0 still adds a
        // ratio of 0 and pulls the median down.
        if (n > 0) ratio.push_back(v / n);
    }
    std::printf("health: node %.0f req/s, nginx %.0f req/s (medians), ratio node/nginx %.2f (median of rounds)\n",
                median(vg), median(ng), median(ratio));
    // nginx is stopped through its pid file; the node is stopped by ~Node.
    vgtest::succeeds("kill $(cat " + (node.dir / "nginx.pid") + ")");
    return 0;
}

// Sends `rate` UDP datagrams per second for `seconds` from the operator's address to a closed
// port of the node, across the filtered veth. Returns the number sent.
long udpStream(int rate, int seconds) {
    // Binding to the operator's address makes the datagrams leave through the filtered veth, so
    // each one can become an event.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, kOperatorAddr.c_str(), &src.sin_addr);
    inet_pton(AF_INET, kNodeAddr.c_str(), &dst.sin_addr);
    dst.sin_port = htons(40000);
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    // Each datagram carries "fanout-" plus 100 bytes, 107 bytes in all.
    const std::string payload = "fanout-" + std::string(100, 'p');
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    long sent = 0;
    // Pacing works by catching up: each 2 ms wake sends every datagram due by then. At 5000/s that
    // is about 10 per wake, and a late wake sends a larger burst.
    while (std::chrono::steady_clock::now() < end) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long due = static_cast<long>(elapsed * rate);
        for (; sent < due; ++sent)
            ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
        std::this_thread::sleep_for(2ms);
    }
    ::close(fd);
    return sent;
}

// Counts rows with the sqlite3 command-line tool. Output that does not parse as a number gives -1.
long storedEvents(const Node& node) {
    const std::string out =
        shellOutput("sqlite3 " + (node.dir / "vellgrid.db") + " 'SELECT count(*) FROM events'");
    try {
        return std::stol(out);
    } catch (...) {
        return -1;
    }
}

// Waits until the database writer has caught up (the count stops moving).
long settledEvents(const Node& node) {
    // Polls every 500 ms and returns once two reads in a row agree. Starting at -2 means the first
    // read can never match, not even a failed -1. After 40 polls (about 20 s) it returns the
    // latest count.
    long last = -2;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(500ms);
        const long now = storedEvents(node);
        if (now == last) return now;
        last = now;
    }
    return last;
}

size_t eventMessages(const WsClient& c) {
    auto m = c.messages();
    // rfind at position 0 is a prefix test: only messages starting with the event type header are
    // counted.
    return std::count_if(m.begin(), m.end(), [](const auto& x) { return x.text.rfind("{\"type\":\"event\"", 0) == 0; });
}

int fanout(int seconds, int rate, int clients) {
    Node node;
    // Only the filtered interface is watched, and event_sample_n 1 samples every packet, so
    // offered and stored counts can be compared one to one.
    if (!node.start({{"interfaces", {NodeBridge::kNodeIf}}, {"security", {{"event_sample_n", 1}}}})) return 1;
    const Endpoint ep{NodeBridge::spareAddr(), "8443", NodeBridge::spareOutsideAddr()};
    const std::string origin = "https://" + NodeBridge::spareAddr() + ":8443";
    // The cookie is built from the admin token with an expiry 850 s from now.
    const std::string cookie = sessionCookie(kToken, std::time(nullptr) + 850);

    struct Run {
        const char* name;
        int live;
        int stalled;
    };
    // The labels live in these strings so the c_str pointers in runs stay valid for the whole
    // loop.
    const std::string all = std::to_string(clients) + " live clients";
    const std::string oneStalled = std::to_string(clients - 1) + " live + 1 stalled";
    // The baseline is repeated last, so a drift in the node's rate over the runs shows up against
    // the first.
    const Run runs[] = {{"no clients", 0, 0}, {all.c_str(), clients, 0}, {oneStalled.c_str(), clients - 1, 1},
                        {"no clients (again)", 0, 0}};
    std::printf("offered: %d events/s for %d s per run\n", rate, seconds);
    for (const auto& run : runs) {
        std::vector<std::unique_ptr<WsClient>> live, stalled;
        for (int i = 0; i < run.live; ++i) live.push_back(WsClient::connect(ep, cookie, origin));
        for (int i = 0; i < run.stalled; ++i) stalled.push_back(WsClient::connect(ep, cookie, origin, true, 4096));
        // Only live clients are checked for a refused handshake.
        for (auto& c : live)
            if (!c->open()) std::fprintf(stderr, "client refused: %d %s\n", c->handshakeStatus(), c->refusalBody().c_str());
        std::this_thread::sleep_for(500ms);
        std::vector<size_t> before;
        // Messages received before the stream are recorded so only events from this run are
        // counted per client.
        for (auto& c : live) before.push_back(eventMessages(*c));

        // Waiting for the count to settle first keeps the previous run's late writes out of this
        // run's figure.
        const long base = settledEvents(node);
        const auto t0 = std::chrono::steady_clock::now();
        const double nodeCpu0 = cpuSeconds(node.proc->pid()), benchCpu0 = cpuSeconds(::getpid());
        const long sent = udpStream(rate, seconds);
        const double nodeCpu = cpuSeconds(node.proc->pid()) - nodeCpu0, benchCpu = cpuSeconds(::getpid()) - benchCpu0;
        // The stored count comes after the writer has caught up again, so wall time includes that
        // drain.
        const long stored = settledEvents(node) - base;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The extra second lets clients take in the last broadcasts before their counts are read.
        std::this_thread::sleep_for(1s);

        std::vector<double> got;
        int dropped = 0;
        for (size_t i = 0; i < live.size(); ++i) {
            got.push_back(static_cast<double>(eventMessages(*live[i]) - before[i]));
            // A live client whose connection ended is counted as dropped.
            dropped += live[i]->ended();
        }
        std::sort(got.begin(), got.end());
        std::printf("%-22s sent %ld, stored %ld (%.1f%%, %.0f events/s over the run)", run.name, sent, stored,
                    100.0 * stored / std::max(1L, sent), stored / static_cast<double>(seconds));
        if (!got.empty())
            std::printf("; per live client received min %.0f median %.0f max %.0f; %d of %zu live clients dropped",
                        got.front(), got[got.size() / 2], got.back(), dropped, live.size());
        if (!stalled.empty()) {
            // The stalled client is allowed to read again. If the node closed it meanwhile,
            // ended() reports that after the pause.
            stalled[0]->resume();
            std::this_thread::sleep_for(300ms);
            std::printf("; stalled client %s", stalled[0]->ended() ? "dropped" : "NOT dropped");
        }
        std::printf(" [CPU during the stream: node %.0f%%, clients and sender %.0f%% of one core; %.1f s incl. drain]\n",
                    100 * nodeCpu / seconds, 100 * benchCpu / seconds, wall);
        std::fflush(stdout);
    }
    const std::string log = node.proc->err();
    // Scans the node's stderr for either spelling of a drop message.
    for (const char* needle : {"dropped", "Dropped"})
        if (log.find(needle) != std::string::npos) std::printf("node log mentions '%s'\n", needle);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root (network namespaces, XDP)\n");
        return 1;
    }
    const std::string what = argc > 1 ? argv[1] : "all";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int rate = argc > 3 ? std::atoi(argv[3]) : 5000;
    int rc = 0;
    // Exit codes are OR-ed, so a failure in either benchmark makes the result non-zero.
    if (what == "health" || what == "all") rc |= health(seconds);
    const int clients = argc > 4 ? std::atoi(argv[4]) : 50;
    // At least 2 clients are used, so the stalled run keeps one live client. A request for 1
    // becomes 1 live + 1 stalled.
    if (what == "fanout" || what == "all") rc |= fanout(seconds, rate, std::max(2, clients));
    return rc;
}
