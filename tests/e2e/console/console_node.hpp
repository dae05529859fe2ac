// A built node with its web console, alone in a network namespace, reached over a veth pair
// from a second namespace that the calling process enters for the node's lifetime. The node
// side is 198.51.100.1 (TEST-NET-2); the outside holds 198.51.100.10 (primary: the operator's
// address) and 198.51.100.11-29 for clients that tests may get banned. A second veth pair
// (192.0.2.1 on the node, 192.0.2.2 outside) starts without the filter: interface toggles
// use it, and benchmarks reach the console over it so their own traffic makes no events.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.hpp"

namespace vgtest::console {

inline std::string shellOut(const std::string& cmd, int* status = nullptr) { return shellOutput(cmd, status); }

inline bool shellOk(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline constexpr const char* kNodeAddr = "198.51.100.1";
inline constexpr const char* kOperatorAddr = "198.51.100.10";
inline std::string outsideAddr(int i) { return "198.51.100." + std::to_string(10 + i); }  // 1..19

class ConsoleNet {
public:
    ConsoleNet() {
        const std::string id = std::to_string(::getpid());
        node = "vgcn-" + id;
        outside = "vgco-" + id;
        nodeIf = "vgc" + id.substr(0, 10);
        spareIf = "vgs" + id.substr(0, 10);
        std::vector<std::string> cmds = {
            "ip netns add " + node,
            "ip netns add " + outside,
            "ip -n " + node + " link set lo up",
            "ip -n " + outside + " link set lo up",
            "ip -n " + node + " link add " + nodeIf + " type veth peer name peer0 netns " + outside,
            "ip -n " + node + " addr add 198.51.100.1/24 dev " + nodeIf,
            "ip -n " + node + " link set " + nodeIf + " up",
            "ip -n " + outside + " addr add 198.51.100.10/24 dev peer0",
            "ip -n " + outside + " link set peer0 up",
            "ip -n " + node + " link add " + spareIf + " type veth peer name spare1 netns " + outside,
            "ip -n " + node + " addr add 192.0.2.1/24 dev " + spareIf,
            "ip -n " + node + " link set " + spareIf + " up",
            "ip -n " + outside + " addr add 192.0.2.2/24 dev spare1",
            "ip -n " + outside + " link set spare1 up",
        };
        for (int i = 1; i <= 19; ++i)
            cmds.push_back("ip -n " + outside + " addr add " + outsideAddr(i) + "/24 dev peer0");
        for (const auto& c : cmds)
            if (!shellOk(c)) {
                error_ = "failed: " + c;
                return;
            }
        // Enter the outside namespace: in-process clients and every command spawned from here
        // on talk to the node over the veth.
        original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(("/var/run/netns/" + outside).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) error_ = "setns failed";
        if (fd >= 0) ::close(fd);
    }
    ~ConsoleNet() {
        if (original_ >= 0) {
            ::setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
        for (const auto& ns : {node, outside})
            std::system(("ip netns pids " + ns + " 2>/dev/null | xargs -r kill -9; ip netns del " + ns + " 2>/dev/null").c_str());
    }
    bool good() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::string inNode(const std::string& cmd) const { return "ip netns exec " + node + " " + cmd; }

    // ICMP echo from one of the outside addresses: the kernel filter's verdict on that source.
    bool pingFrom(const std::string& src) const {
        return shellOk("ping -c 2 -i 0.3 -W 1 -I " + src + " " + kNodeAddr);
    }

    std::string node, outside, nodeIf, spareIf;

private:
    std::string error_;
    int original_ = -1;
};

// A self-signed P-256 certificate for the node's address.
inline bool makeTestCertificate(const std::string& certPath, const std::string& keyPath) {
    return shellOk("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                   std::string(kNodeAddr) + " -addext subjectAltName=IP:" + kNodeAddr + " -keyout " + keyPath +
                   " -out " + certPath);
}

inline std::unique_ptr<Process> startConsoleNode(const ConsoleNet& net, const TempDir& dir) {
    return std::make_unique<Process>(std::vector<std::string>{"/usr/bin/ip", "netns", "exec", net.node, VG_BINARY,
                                                              "-config", dir / "vellgrid.json", "-state-dir",
                                                              dir.path()});
}

}  // namespace vgtest::console
