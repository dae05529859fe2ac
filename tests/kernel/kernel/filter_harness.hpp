// Runs frames through the loaded filter program with BPF_PROG_TEST_RUN and collects what it
// wrote to the ring buffer. The calling thread is pinned to one CPU so the per-CPU sampling
// counter seen by consecutive runs is always the same one.
#pragma once

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/filter_types.hpp"
#include "kernel/kernel_filter.hpp"
#include "frames.hpp"

namespace vg::test {

inline constexpr int XDP_DROP_CODE = 1;
inline constexpr int XDP_PASS_CODE = 2;

inline uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct RunResult {
    int err = 0;  // test-run error, 0 on success
    int verdict = -1;
    std::vector<FilterEvent> events;
    uint64_t before = 0, after = 0;  // monotonic time around the run
};

class FilterHarness {
public:
    // Loads a fresh program and maps. Returns false (with a failure recorded) on error.
    bool setUp() {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        sched_setaffinity(0, sizeof set, &set);
        auto st = filter.loadBpfObjects();
        EXPECT_TRUE(st.isOk()) << st.message();
        if (!st) return false;
        auto rd = filter.openRingbufReader();
        EXPECT_TRUE(rd.isOk()) << rd.message();
        if (!rd) return false;
        reader = std::move(rd.value());
        return true;
    }

    RunResult run(const Bytes& frame) {
        RunResult r;
        LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(),
                    .data_size_in = static_cast<__u32>(frame.size()), .repeat = 1);
        r.before = monotonicNs();
        r.err = bpf_prog_test_run_opts(filter.fds().xdp_prog_func, &opts);
        r.after = monotonicNs();
        r.verdict = static_cast<int>(opts.retval);
        drain(r.events);
        return r;
    }

    void drain(std::vector<FilterEvent>& out) {
        auto n = reader->poll(0, [&](const void* data, size_t size) {
            EXPECT_EQ(size, kFilterEventSize);
            FilterEvent e{};
            std::memcpy(&e, data, sizeof e);
            out.push_back(e);
        });
        EXPECT_TRUE(n.isOk()) << n.message();
    }

    // Zeroes the per-CPU sampling counter on every CPU and sets the rate entry.
    void resetSampling(uint32_t rate) {
        int ncpu = libbpf_num_possible_cpus();
        std::vector<uint32_t> zeros(static_cast<size_t>(ncpu), 0);
        uint32_t key = 0;
        ASSERT_EQ(bpf_map_update_elem(filter.fds().event_sample_counter, &key, zeros.data(), BPF_ANY), 0);
        ASSERT_TRUE(filter.setSampleRate(rate).isOk());
    }

    bool scanState(const char* src, ScanState& out) {
        uint32_t key = v4(src);
        return bpf_map_lookup_elem(filter.fds().scan_counter, &key, &out) == 0;
    }

    KernelFilter filter;
    std::unique_ptr<RingbufReader> reader;
};

#define VG_REQUIRE_ROOT()                                                   \
    do {                                                                    \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to load BPF programs"; \
    } while (0)

}  // namespace vg::test
