// Shared pieces of the mesh benchmarks: a throw-away CA with one leaf valid for every loopback
// address the runners use, mesh servers on those addresses, an I/O runtime, and percentiles.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"
#include "mesh/server.hpp"
#include "unit/mesh/mesh_pki.hpp"

namespace meshbench {

using namespace std::chrono_literals;

// 127.0.0.<base+i>: every address of 127/8 is the loopback, so each server gets its own host
// and all of them can share one port, as the mesh expects (peers are reached on one port).
inline std::string loopbackIP(int i) { return "127.0.0." + std::to_string(10 + i); }

using vg::testing::freePort;

// A node's kernel ban map held open, for polling faster than a bpftool call per look.
struct BanMap {
    int fd = -1;
    bool open(int mapId) {
        fd = mapId ? bpf_map_get_fd_by_id(static_cast<__u32>(mapId)) : -1;
        return fd >= 0;
    }
    bool has(uint32_t key) const {
        uint8_t v = 0;
        return bpf_map_lookup_elem(fd, &key, &v) == 0;
    }
};

// CA and one leaf for 127.0.0.10 .. 127.0.0.(10+hosts-1), both usages.
struct Pki {
    vgtest::MeshPki pki;
    vg::MeshTlsConfigs tls;
    bool ok = false;

    explicit Pki(int hosts) {
        std::string san = "subjectAltName=";
        for (int i = 0; i < hosts; ++i) san += (i ? ",IP:" : "IP:") + loopbackIP(i);
        if (!pki.ok() || !pki.leaf("node", san + "\nextendedKeyUsage=serverAuth,clientAuth\n")) return;
        auto cfg = vg::meshTLSConfigs(pki.meshConfig("node"), true, loopbackIP(0));
        if (!cfg) {
            std::fprintf(stderr, "mesh TLS: %s\n", cfg.message().c_str());
            return;
        }
        tls = *cfg;
        ok = true;
    }
};

// An io_context run by a few threads until the object goes.
struct Runtime {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
    explicit Runtime(int n) {
        for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
};

inline vg::MeshServerOptions serverOptions(const Pki& p, const std::string& ip, int port, boost::asio::io_context* io) {
    vg::MeshServerOptions o;
    o.bindIP = ip;
    o.port = port;
    o.peerPort = port;
    o.serverTls = p.tls.server;
    o.clientTls = p.tls.client;
    o.io = io;
    o.ioThreads = 1;
    o.handlerThreads = 1;
    return o;
}

inline vg::PeerCapability capabilityFor(const std::string& ip) {
    vg::PeerCapability c;
    c.schema_version = "v2";
    c.node_id = "node_" + ip;
    c.trusted_network_sharing = true;
    return c;
}

// Nearest-rank percentile of an unsorted sample, in the sample's unit.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
    rank = std::clamp<size_t>(rank, 1, v.size());
    return v[rank - 1];
}

inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(200us);
    }
    return cond();
}

}  // namespace meshbench
