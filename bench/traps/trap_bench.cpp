// Trap benchmarks, run as root inside a private network namespace:
//   rate   new connections per second on the HTTP trap (client speaks first, no preamble
//          wait) against nginx answering 400 with keep-alive off, same generator, same run;
//          every completed connection must also be a recorded event
//   hold   resident memory per held tarpit connection at N held connections
//   flood  10,000 idle connections against a tarpit trap limited to 64: another trap still
//          answers, the limits hold, the node neither grows without bound nor spins
// Usage: trap_bench <trapd binary> [seconds per rate run] [held connections]
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "support/netns.hpp"
#include "support/node_bridge.hpp"
#include "support/subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns a TCP socket connected or connecting to the loopback port, or -1; a non-blocking socket
// comes back while its connect is still in progress, so the caller never waits for the handshake.
int connectTo(int port, bool block = true) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | (block ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections per second: each worker connects, sends a request, reads to the close.
struct RateResult {
    // done counts connections whose reply began with a 400 status; failed counts the rest, failed
    // connects included.
    double perSecond;
    uint64_t done, failed;
};

RateResult connectionRate(int port, int workers, std::chrono::seconds duration) {
    std::atomic<uint64_t> done{0}, failed{0};
    std::atomic<bool> stop{false};
    const std::string req = "GET /bench HTTP/1.1\r\nHost: trap\r\nConnection: close\r\n\r\n";
    std::vector<std::thread> ts;
    const auto start = Clock::now();
    for (int w = 0; w < workers; ++w) {
        // Each worker repeats connect, send, read-to-close until stop is set, sharing the counters
        // and the request with the others.
        ts.emplace_back([&] {
            char buf[1024];
            while (!stop.load(std::memory_order_relaxed)) {
                const int fd = connectTo(port);
                if (fd < 0) {
                    ++failed;
                    continue;
                }
                (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
                bool got = false;
                for (;;) {
                    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    // got becomes true if any chunk read starts with the status line; reading goes
                    // on until the peer closes or recv fails.
                    got = got || std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 400");
                }
                ::close(fd);
                (got ? done : failed)++;
            }
        });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& t : ts) t.join();
    // Time is taken after the join, so it covers each worker's last connection: 50000 done over
    // 5.02 s gives about 9960 per second.
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(done.load()) / secs, done.load(), failed.load()};
}

// Resident size in KiB from the VmRSS line; stol skips the spaces after the colon and stops at the
// unit; -1 if the line is absent.
long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may contain spaces, so parsing starts two characters past
    // the last ')', at field 3, the state.
    std::istringstream fields(s.substr(s.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    // Fields 14 and 15 are user and system time in clock ticks: 250 ticks at 100 per second give
    // 2.5 s.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Asks trapd for its counters over stdin and parses the first stdout line starting with the events
// key; an empty json if none arrives.
nlohmann::json counters(vgtest::Process& node) {
    node.send("count");
    auto line = node.waitForOutLine([](const std::string& l) { return l.rfind("{\"events\":", 0) == 0; });
    return line.empty() ? nlohmann::json() : nlohmann::json::parse(line);
}

// Opens n idle connections (no byte sent) and keeps them.
std::vector<int> holdConnections(int port, int n) {
    std::vector<int> fds;
    fds.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Non-blocking connects let thousands be opened quickly; failed ones are skipped, so fewer
        // than n may come back.
        const int fd = connectTo(port, false);
        if (fd >= 0) fds.push_back(fd);
        if (i % 500 == 499) std::this_thread::sleep_for(20ms);  // stay under the accept backlog
    }
    return fds;
}

// True when the port 22 trap sends, within 3 s, a greeting starting with the expected SSH banner.
bool sshAnswers() {
    const int fd = connectTo(22);
    if (fd < 0) return false;
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    return n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("SSH-2.0-OpenSSH_8.4");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || ::geteuid() != 0) {
        std::fprintf(stderr, "usage (as root): trap_bench <trapd> [seconds] [held]\n");
        return 2;
    }
    const auto seconds = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 5);
    const int held = argc > 3 ? std::atoi(argv[3]) : 5000;
    // Leaves room for the thousands of client sockets this process holds during the hold and flood
    // tests.
    rlimit lim{1 << 20, 1 << 20};
    setrlimit(RLIMIT_NOFILE, &lim);

    const auto dir = std::filesystem::temp_directory_path() / ("vg-trap-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Everything runs inside the node's namespace, which this process enters: the generator,
    // nginx and trapd all meet on its loopback.
    vgtest::NodeBridge net(1);
    if (!net.good()) {
        std::fprintf(stderr, "network setup: %s\n", net.error().c_str());
        return 1;
    }
    vgtest::EnterNetns inside(net.node(0));
    if (!inside.ok()) return 1;
    // Deeper accept backlogs, a wide local port range and TIME_WAIT reuse keep tens of thousands
    // of short connections from running out of ports or being refused.
    vgtest::sh(
        "sysctl -q -w net.core.somaxconn=65535 net.ipv4.tcp_max_syn_backlog=65535 "
        "net.ipv4.ip_local_port_range='1024 65000' net.ipv4.tcp_tw_reuse=1");

    // 8080 serves the rate test and 22 the greeting probe; 2323 is the hold tarpit with room for
    // 12000, 2222 the flood target with no max_conns set here; a 10 minute delay keeps held
    // connections open.
    std::ofstream(dir / "vellgrid.json") << R"({"bind_ip":"127.0.0.1","max_trap_concurrency":12000,"traps":{
      "8080":{"enabled":true,"proto":"tcp"},
      "22":{"enabled":true,"proto":"tcp"},
      "2323":{"enabled":true,"proto":"tcp","tarpit":true,"tarpit_delay":"10m","max_conns":12000,"banner":"x"},
      "2222":{"enabled":true,"proto":"tcp","tarpit":true,"tarpit_delay":"10m","banner":"x"}}})";
    // The reference answers 400 on 8081 and closes each connection, so it does per connection what
    // the trap does; daemon on lets the shell call return once nginx has started.
    std::ofstream(dir / "nginx.conf") << "worker_processes auto; daemon on; pid " << (dir / "nginx.pid").string()
                                      << "; error_log " << (dir / "nginx.err").string()
                                      << "; events { worker_connections 8192; }"
                                         " http { access_log off; keepalive_timeout 0; server_tokens on;"
                                         " server { listen 127.0.0.1:8081 backlog=65535; location / { return 400; } } }";
    // Without nginx the rate test runs on the trap alone and prints no ratio.
    const bool haveNginx = vgtest::sh("nginx -c " + (dir / "nginx.conf").string()) == 0;

    // trapd reads commands such as count and quit from the stdin pipe; the bench waits for its
    // ready line.
    vgtest::Process node({argv[1], (dir / "vellgrid.json").string(), "--quiet"}, "", {},
                         vgtest::Process::Input::Pipe);
    if (node.waitForOutLine([](const std::string& l) { return l == "ready"; }).empty()) {
        std::fprintf(stderr, "trapd did not start:\n%s\n", node.err().c_str());
        return 1;
    }
    std::this_thread::sleep_for(300ms);

    // --- rate ---
    const int workers = 32;
    // Events recorded during the run, compared in the output with connections counted done; the
    // 200 ms pause lets the last ones be counted.
    const uint64_t eventsBefore = counters(node)["events"].get<uint64_t>();
    const auto trap = connectionRate(8080, workers, seconds);
    std::this_thread::sleep_for(200ms);
    const uint64_t eventsAfter = counters(node)["events"].get<uint64_t>();
    RateResult ref{0, 0, 0};
    if (haveNginx) ref = connectionRate(8081, workers, seconds);
    std::printf("rate: trap %.0f conn/s (%llu ok, %llu failed, %llu events)\n", trap.perSecond,
                static_cast<unsigned long long>(trap.done), static_cast<unsigned long long>(trap.failed),
                static_cast<unsigned long long>(eventsAfter - eventsBefore));
    if (haveNginx) {
        std::printf("rate: nginx %.0f conn/s (%llu ok, %llu failed)\n", ref.perSecond,
                    static_cast<unsigned long long>(ref.done), static_cast<unsigned long long>(ref.failed));
        std::printf("rate: trap / nginx = %.2f\n", trap.perSecond / ref.perSecond);
    }
    // nginx is stopped through its pid file so it takes no memory or CPU from the tests that
    // follow.
    if (haveNginx) vgtest::sh("kill $(cat " + (dir / "nginx.pid").string() + ")");

    // --- hold ---
    std::this_thread::sleep_for(16s);  // let the rate run's connections and deadlines drain
    const long before = rssKiB(node.pid());
    auto fds = holdConnections(2323, held);
    nlohmann::json c;
    // Polls up to 100 times at 100 ms, about 10 s, until trapd reports as many global slots in use
    // as connections were opened.
    for (int i = 0; i < 100; ++i) {
        c = counters(node);
        if (c["global"].get<int64_t>() >= static_cast<int64_t>(fds.size())) break;
        std::this_thread::sleep_for(100ms);
    }
    // Growth divided by connections held: 40000 KiB over 5000 connections is 8 KiB each.
    const long after = rssKiB(node.pid());
    std::printf("hold: %zu connections held (global slots in use %lld), RSS %ld KiB -> %ld KiB, %.1f KiB per "
                "connection\n",
                fds.size(), static_cast<long long>(c["global"].get<int64_t>()), before, after,
                static_cast<double>(after - before) / static_cast<double>(fds.size()));
    for (int fd : fds) ::close(fd);
    fds.clear();

    // --- flood ---
    std::this_thread::sleep_for(1s);
    const long floodBefore = rssKiB(node.pid());
    const auto floodStart = Clock::now();
    fds = holdConnections(2222, 10000);
    const double openSecs = std::chrono::duration<double>(Clock::now() - floodStart).count();
    const std::string greetingDuring = sshAnswers() ? "yes" : "NO";
    std::this_thread::sleep_for(2s);  // every preamble has ended by now
    // CPU used over 5 s while the flood connections sit idle; near zero means trapd is waiting
    // rather than spinning.
    const double cpu0 = cpuSeconds(node.pid());
    std::this_thread::sleep_for(5s);
    const double cpu1 = cpuSeconds(node.pid());
    c = counters(node);
    std::printf("flood: %zu idle connections to a trap limited to 64 opened in %.1f s; ssh trap answered during "
                "flood: %s; open %lld, global slots %lld; RSS %ld KiB -> %ld KiB; CPU while held %.2f s over 5 s\n",
                fds.size(), openSecs,
                greetingDuring.c_str(), static_cast<long long>(c["open"].get<int64_t>()),
                static_cast<long long>(c["global"].get<int64_t>()), floodBefore, rssKiB(node.pid()), cpu1 - cpu0);
    for (int fd : fds) ::close(fd);
    // quit asks trapd to stop, and up to 5 s are allowed for it to exit.
    node.send("quit");
    node.wait(std::chrono::seconds(5));

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
