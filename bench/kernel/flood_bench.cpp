// A flood from one banned source over a veth pair between two namespaces, dropped three ways
// in alternating trials: by our XDP filter (generic mode, 65,536 banned IPv4 addresses), by
// an nftables set of the same 65,536 addresses in the input hook (what common ban tools
// install), and not at all (the packets reach UDP and a closed port). A fourth trial attaches
// a two-instruction program that drops everything in the same generic mode: the least any
// generic-mode filter can cost, so ours minus it is what our lookups and records add.
//
// CPU time is what the kernel spends to send and receive the flood: the sending thread's own
// CPU time (with tick-based accounting, receive softirqs that run when the sender re-enables
// bottom halves are charged to it) plus every ksoftirqd thread's time. The ring-buffer reader
// that drains our drop records runs on its own thread and is reported apart.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <linux/if_link.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "kernel/kernel_filter.hpp"
#include "support/netns.hpp"

namespace {

constexpr const char* kNodeIf = "vgbn0";
constexpr const char* kPeerIf = "vgbp0";
constexpr const char* kNodeMac = "02:00:00:00:0b:01";
constexpr const char* kPeerMac = "02:00:00:00:0b:02";
constexpr const char* kNodeAddr = "192.0.2.1";
constexpr const char* kBannedAddr = "192.0.2.2";

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

bool must(const std::string& cmd) {
    if (sh(cmd) == 0) return true;
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return false;
}

uint64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t monoNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Total utime + stime of all ksoftirqd threads, in nanoseconds.
uint64_t ksoftirqdNs() {
    static const long hz = sysconf(_SC_CLK_TCK);
    uint64_t ticks = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (auto* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(f, line) || line.find("(ksoftirqd/") == std::string::npos) continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        uint64_t ut = 0, st = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) ut = std::stoull(field);
            if (i == 15) st = std::stoull(field);
        }
        ticks += ut + st;
    }
    closedir(d);
    return ticks * 1000000000ull / uint64_t(hz);
}

uint16_t ipChecksum(const uint8_t* h, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 2) sum += uint32_t(h[i] << 8 | h[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// One Ethernet/IPv4/UDP frame from the banned source to the node's closed port 9.
std::vector<uint8_t> floodFrame() {
    std::vector<uint8_t> f(14 + 20 + 8 + 18, 0);
    sscanf(kNodeMac, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
    sscanf(kPeerMac, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &f[6], &f[7], &f[8], &f[9], &f[10], &f[11]);
    f[12] = 0x08;
    uint8_t* ip = &f[14];
    ip[0] = 0x45;
    ip[3] = 20 + 8 + 18;
    ip[8] = 64;
    ip[9] = 17;
    inet_pton(AF_INET, kBannedAddr, ip + 12);
    inet_pton(AF_INET, kNodeAddr, ip + 16);
    uint16_t c = ipChecksum(ip, 20);
    ip[10] = uint8_t(c >> 8);
    ip[11] = uint8_t(c);
    uint8_t* udp = ip + 20;
    udp[0] = 0x9c;
    udp[1] = 0x40;
    udp[3] = 9;
    udp[5] = 8 + 18;  // checksum 0: none
    return f;
}

struct Trial {
    double cpuNsPerPkt = 0;
    double mpps = 0;
};

// Sends `packets` frames from the peer namespace with one pinned thread.
Trial flood(const vgtest::NetNs& peer, uint64_t packets) {
    Trial t;
    peer.run([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(1, &set);
        sched_setaffinity(0, sizeof set, &set);
        int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = int(if_nametoindex(kPeerIf));
        to.sll_halen = 6;
        auto frame = floodFrame();
        constexpr int kBatch = 64;
        iovec iov{frame.data(), frame.size()};
        std::vector<mmsghdr> msgs(kBatch);
        for (auto& m : msgs) {
            m.msg_hdr = {};
            m.msg_hdr.msg_name = &to;
            m.msg_hdr.msg_namelen = sizeof to;
            m.msg_hdr.msg_iov = &iov;
            m.msg_hdr.msg_iovlen = 1;
        }
        uint64_t sent = 0;
        uint64_t k0 = ksoftirqdNs(), c0 = threadCpuNs(), w0 = monoNs();
        while (sent < packets) {
            int n = ::sendmmsg(fd, msgs.data(), kBatch, 0);
            if (n <= 0) {
                std::perror("sendmmsg");
                break;
            }
            sent += uint64_t(n);
        }
        uint64_t c1 = threadCpuNs(), w1 = monoNs(), k1 = ksoftirqdNs();
        ::close(fd);
        t.cpuNsPerPkt = double(c1 - c0 + k1 - k0) / double(sent);
        t.mpps = double(sent) / double(w1 - w0) * 1e3;
    });
    return t;
}

// Delivered and closed-port counters of the node's UDP layer.
std::pair<uint64_t, uint64_t> udpCounters(const vgtest::NetNs& node) {
    std::pair<uint64_t, uint64_t> out{0, 0};
    node.run([&] {
        std::ifstream f("/proc/thread-self/net/snmp");
        std::string line, header;
        while (std::getline(f, line)) {
            if (line.rfind("Udp: ", 0) != 0) continue;
            if (header.empty()) {
                header = line;
                continue;
            }
            std::istringstream hs(header), vs(line);
            std::string h, v;
            while (hs >> h && vs >> v) {
                if (h == "InDatagrams") out.first = std::stoull(v);
                if (h == "NoPorts") out.second = std::stoull(v);
            }
            break;
        }
    });
    return out;
}

int loadMinimalDrop() {
    struct bpf_insn insns[2] = {};
    insns[0].code = BPF_ALU64 | BPF_MOV | BPF_K;  // r0 = XDP_DROP
    insns[0].dst_reg = BPF_REG_0;
    insns[0].imm = XDP_DROP;
    insns[1].code = BPF_JMP | BPF_EXIT;
    return bpf_prog_load(BPF_PROG_TYPE_XDP, "vg_min_drop", "GPL", insns, 2, nullptr);
}

// A generic-mode link of prog on the node's veth; closing the fd detaches it.
int attachInNode(const vgtest::NetNs& node, int prog) {
    int link = -1;
    node.run([&] {
        LIBBPF_OPTS(bpf_link_create_opts, opts, .flags = XDP_FLAGS_SKB_MODE);
        link = bpf_link_create(prog, int(if_nametoindex(kNodeIf)), BPF_XDP, &opts);
    });
    return link;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Filler addresses 10.0.x.y; with the flooding source they make up the 65,536 bans.
std::string bannedAddr(uint32_t i) {
    return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const uint64_t packets = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000000;
    if (geteuid() != 0) {
        std::fprintf(stderr, "needs root\n");
        return 1;
    }
    vg::Logger::setCapture([](const std::string&) {});
    const vgtest::NetNs node("flood"), peer("floodpeer");
    bool ok = node.ok() && peer.ok() &&
              must(std::string("ip link add ") + kNodeIf + " address " + kNodeMac + " netns " + node.name() +
                   " type veth peer name " + kPeerIf + " address " + kPeerMac + " netns " + peer.name()) &&
              must(node.ip(std::string("addr add 192.0.2.1/24 dev ") + kNodeIf)) &&
              must(node.ip(std::string("link set ") + kNodeIf + " up")) &&
              must(peer.ip(std::string("link set ") + kPeerIf + " up"));

    // The same 65,536 addresses for both filters: 65,535 fillers and the flooding source.
    std::vector<std::string> bans;
    for (uint32_t i = 0; i < 65535; ++i) bans.push_back(bannedAddr(i));
    bans.push_back(kBannedAddr);

    vg::KernelFilter filter;
    std::unique_ptr<vg::RingbufReader> reader;
    if (ok) {
        auto st = filter.loadBpfObjects();
        if (!st) std::fprintf(stderr, "%s\n", st.message().c_str());
        ok = st.isOk();
    }
    if (ok) {
        for (const auto& b : bans) filter.banIP(b);
        reader = std::move(filter.openRingbufReader().value());
        std::string path = "/tmp/vgb-nft-" + std::to_string(getpid()) + ".nft";
        std::ofstream nf(path);
        nf << "table inet vgbench {\n  set banned { type ipv4_addr; size 65536; elements = { ";
        for (size_t i = 0; i < bans.size(); ++i) nf << (i ? ", " : "") << bans[i];
        nf << " } }\n}\n";
        nf.close();
        ok = must(node.exec() + "nft -f " + path);
        std::remove(path.c_str());
    }

    // Our drop records are drained as the node would; its CPU is reported apart.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> records{0};
    // VG_FLOOD_NO_READER=1 leaves the ring unread: once full, drops write no record, which
    // shows what the records themselves cost.
    const bool noReader = std::getenv("VG_FLOOD_NO_READER") != nullptr;
    std::thread drainer([&] {
        if (!reader || noReader) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        sched_setaffinity(0, sizeof set, &set);
        while (!stop) {
            auto n = reader->poll(100, [](const void*, size_t) {});
            if (!n) break;
            records += *n;
        }
    });

    int minimalDrop = loadMinimalDrop();
    int minimalLink = -1;
    if (minimalDrop < 0) ok = false;
    const std::string nftRule =
        node.exec() + "nft add chain inet vgbench input '{ type filter hook input priority 0; }' && " +
        node.exec() + "nft add rule inet vgbench input ip saddr @banned drop";
    const std::string nftUnrule = node.exec() + "nft delete chain inet vgbench input";
    constexpr int kModes = 4;
    const char* names[kModes] = {"xdp (ours)", "nftables set", "no filter", "minimal XDP drop"};
    std::vector<double> cpu[kModes], mpps[kModes];
    bool leaked[kModes] = {false, false, false, false};
    for (int r = 0; ok && r < rounds; ++r) {
        for (int k = 0; k < kModes; ++k) {
            int mode = (r + k) % kModes;  // rotate the order every round
            if (mode == 0) {
                node.run([&] { ok = filter.applyInterfaceMode(kNodeIf, "enforce").isOk(); });
            } else if (mode == 1) {
                ok = must(nftRule);
            } else if (mode == 3) {
                minimalLink = attachInNode(node, minimalDrop);
                ok = minimalLink >= 0;
            }
            if (!ok) break;
            auto before = udpCounters(node);
            Trial t = flood(peer, packets);
            auto after = udpCounters(node);
            // With a filter in place nothing may reach UDP; without, everything does.
            uint64_t reached = (after.first - before.first) + (after.second - before.second);
            if (mode != 2 && reached > 0) leaked[mode] = true;
            if (mode == 3) ::close(minimalLink);
            cpu[mode].push_back(t.cpuNsPerPkt);
            mpps[mode].push_back(t.mpps);
            if (mode == 0) {
                if (vg::Status st = filter.applyInterfaceMode(kNodeIf, "off"); !st.isOk()) {
                    std::fprintf(stderr, "detaching the filter: %s\n", st.message().c_str());
                    return 1;
                }
            }
            if (mode == 1) must(nftUnrule);
            std::printf("round %d  %-13s %8.1f ns CPU/packet  %5.2f Mpps%s\n", r + 1, names[mode], t.cpuNsPerPkt,
                        t.mpps, mode == 2 ? (reached >= packets ? "  (all reached UDP)" : "  (some lost)") : (mode != 3 && reached ? "  (LEAKED)" : ""));
            std::fflush(stdout);
        }
    }
    stop = true;
    drainer.join();

    if (!ok) return 1;

    std::printf("\nFlood of %llu packets per trial from one banned source, 65,536 banned IPv4 addresses, %d rounds\n",
                (unsigned long long)packets, rounds);
    // ns per packet is numerically ms per million packets.
    std::printf("%-17s %22s %8s\n", "filter", "CPU ms / million pkts", "Mpps");
    for (int m = 0; m < kModes; ++m)
        std::printf("%-17s %22.1f %8.2f%s\n", names[m], median(cpu[m]), median(mpps[m]),
                    leaked[m] ? "  (PACKETS REACHED UDP)" : "");
    const double ours = median(cpu[0]), floor = median(cpu[3]);
    std::printf("nftables / ours = %.2f   no filter / ours = %.2f\n", median(cpu[1]) / ours, median(cpu[2]) / ours);
    std::printf("beyond the minimal generic-mode drop: ours %+.1f, nftables %+.1f ms per million packets\n",
                ours - floor, median(cpu[1]) - floor);
    std::printf("drop records read from the ring: %llu\n", (unsigned long long)records.load());
    return 0;
}
