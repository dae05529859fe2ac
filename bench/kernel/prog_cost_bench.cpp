// Per-packet cost of the filter program on three paths, each next to a program that only
// returns XDP_PASS, timed by the kernel with BPF_PROG_TEST_RUN and a large repeat count.
// Paths are measured in alternating rounds; the median of the rounds is printed.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "kernel/kernel_filter.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes v in network byte order at off and off+1, for example 0x0800 as 0x08 then 0x00. The
// caller must have sized b so that off+1 is in range.
void put16(Bytes& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
}

// Builds a 14-byte Ethernet header with non-zero destination and source MAC bytes and the
// EtherType in bytes 12–13, so the program reads the type it is given.
Bytes ethHdr(uint16_t type) {
    Bytes b(14, 0);
    b[0] = 0x02;
    b[6] = 0x02;
    b[11] = 1;
    put16(b, 12, type);
    return b;
}

// Builds Ethernet, then IPv4 with IHL 5 (0x45), TTL 64 and the given protocol, then a zeroed L4
// header with dport at offset 2. Checksums stay zero. TCP (6) gets 20 bytes with data offset 5 and
// the SYN flag; any other protocol gets 8. IPv4 total length covers IP plus L4: 40 for TCP, 28
// otherwise.
Bytes v4Frame(const char* src, uint8_t proto, uint16_t dport) {
    Bytes b = ethHdr(0x0800);
    Bytes ip(20, 0);
    ip[0] = 0x45;
    ip[8] = 64;
    ip[9] = proto;
    inet_pton(AF_INET, src, &ip[12]);
    inet_pton(AF_INET, "203.0.113.1", &ip[16]);
    Bytes l4(proto == 6 ? 20 : 8, 0);
    put16(l4, 2, dport);
    if (proto == 6) l4[12] = 0x50, l4[13] = 0x02;
    put16(ip, 2, static_cast<uint16_t>(20 + l4.size()));
    b.insert(b.end(), ip.begin(), ip.end());
    b.insert(b.end(), l4.begin(), l4.end());
    return b;
}

// IPv6 → Hop-by-Hop (8) → Destination Options (16) → UDP 53.
Bytes v6ExtFrame() {
    // Next header 0 at ip[6] chains to Hop-by-Hop, whose 60 chains to Destination Options, whose
    // 17 chains to UDP. Header length 1 means (1+1)*8 = 16 bytes. Payload length 32 = 8 + 16 + 8,
    // so the frame is 14 + 40 + 32 = 86 bytes.
    Bytes b = ethHdr(0x86DD);
    Bytes ip(40, 0);
    ip[0] = 0x60;
    ip[6] = 0;
    ip[7] = 64;
    inet_pton(AF_INET6, "2001:db8:1::5", &ip[8]);
    inet_pton(AF_INET6, "2001:db8:ffff::1", &ip[24]);
    Bytes hbh(8, 0), dst(16, 0), udp(8, 0);
    hbh[0] = 60;
    dst[0] = 17;
    dst[1] = 1;
    put16(udp, 2, 53);
    put16(ip, 4, 32);
    for (auto* p : {&ip, &hbh, &dst, &udp}) b.insert(b.end(), p->begin(), p->end());
    return b;
}

// The baseline program, "r0 = XDP_PASS; exit", gives each path's fixed test-run overhead. It
// returns the program fd, or a negative errno that main turns into text with strerror(-minimal).
int loadMinimalPass() {
    struct bpf_insn insns[2] = {};
    insns[0].code = BPF_ALU64 | BPF_MOV | BPF_K;  // r0 = XDP_PASS
    insns[0].dst_reg = BPF_REG_0;
    insns[0].imm = XDP_PASS;
    insns[1].code = BPF_JMP | BPF_EXIT;
    return bpf_prog_load(BPF_PROG_TYPE_XDP, "vg_min_pass", "GPL", insns, 2, nullptr);
}

// Average ns per run over `repeat` runs inside the kernel.
double timeRun(int progFd, const Bytes& frame, uint32_t repeat) {
    // The kernel runs the program repeat times on a copy of frame and reports the mean duration
    // per run in opts.duration. A failed run yields -1, which goes into the round samples like any
    // other value.
    LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(), .data_size_in = static_cast<__u32>(frame.size()),
                .repeat = static_cast<int>(repeat));
    if (bpf_prog_test_run_opts(progFd, &opts) != 0) return -1;
    return opts.duration;
}

// Takes v by value so the caller's samples keep their order. For an odd count this is the middle
// value (7 rounds gives index 3); for an even count it is the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const uint32_t repeat = 100000;  // under the ring's 262144 records, drained every run
    if (geteuid() != 0) {
        std::fprintf(stderr, "needs root\n");
        return 1;
    }
    // Pins the process to CPU 0 so both programs and every round run on the same core; the result
    // is not checked.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    sched_setaffinity(0, sizeof set, &set);
    // Discards log lines during the timing so output does not interleave with the table; the
    // capture is cleared before exit.
    vg::Logger::setCapture([](const std::string&) {});

    vg::KernelFilter f;
    if (auto st = f.loadBpfObjects(); !st) {
        std::fprintf(stderr, "%s\n", st.message().c_str());
        return 1;
    }
    // Opens the ring buffer reader that drain() empties after each path, so records from the drop
    // path cannot pile up across rounds.
    auto reader = f.openRingbufReader();
    if (!reader) return 1;
    int minimal = loadMinimalPass();
    if (minimal < 0) {
        std::fprintf(stderr, "minimal program: %s\n", std::strerror(-minimal));
        return 1;
    }
    if (auto st = f.setSampleRate(16); !st) {
        std::fprintf(stderr, "sample rate: %s\n", st.message().c_str());
        return 1;
    }
    // The banned address feeds the drop path. The whitelisted prefix covers none of the test
    // sources, so no frame is exempted from the filter.
    f.banIP("192.0.2.66");
    f.syncWhitelist({"10.99.0.0/16"});
    // Worst case for scan tracking: a source whose 32 slots are full and a port not among
    // them, so every packet compares all 32 slots.
    int prog = f.fds().xdp_prog_func;
    // Sends ports 1..32 once each from the scan path's source; its port 4444 is not among them.
    for (uint16_t p = 1; p <= 32; ++p) timeRun(prog, v4Frame("198.51.100.5", 6, p), 1);

    struct Path {
        const char* name;
        Bytes frame;
        std::vector<double> ours, minimal;
    };
    std::vector<Path> paths = {
        {"IPv4 drop of a banned source (+ ring record)", v4Frame("192.0.2.66", 6, 22), {}, {}},
        {"IPv4 pass, scan tracking (32 slots compared)", v4Frame("198.51.100.5", 6, 4444), {}, {}},
        {"IPv6 pass, Hop-by-Hop + Dest. Options + UDP", v6ExtFrame(), {}, {}},
    };
    // Polls with a zero timeout and throws records away until a poll fails or returns no records.
    auto drain = [&] {
        while (true) {
            auto n = reader.value()->poll(0, [](const void*, size_t) {});
            if (!n || *n == 0) break;
        }
    };
    // Within a round each path runs the baseline and then the filter back to back, so load that
    // drifts over the rounds affects both columns alike.
    for (int r = 0; r < rounds; ++r) {
        for (auto& p : paths) {
            p.minimal.push_back(timeRun(minimal, p.frame, repeat));
            p.ours.push_back(timeRun(prog, p.frame, repeat));
            drain();
        }
    }
    std::printf("XDP program cost per packet (BPF_PROG_TEST_RUN, repeat %u, median of %d rounds, CPU 0)\n", repeat,
                rounds);
    std::printf("%-48s %10s %12s %9s\n", "path", "ours ns", "minimal ns", "multiple");
    for (auto& p : paths) {
        // The multiple is the filter median over the baseline median, for example 45.0 / 15.0 =
        // 3.0x. It prints 0 when the baseline median is not positive, as after failed runs.
        double o = median(p.ours), m = median(p.minimal);
        std::printf("%-48s %10.1f %12.1f %8.1fx\n", p.name, o, m, m > 0 ? o / m : 0.0);
    }
    vg::Logger::setCapture({});
    return 0;
}
