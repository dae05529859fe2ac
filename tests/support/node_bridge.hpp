// Nodes under test on one Ethernet segment: up to three node namespaces and an outside
// namespace for clients, each joined by a veth pair to a Linux bridge that lives in a hub
// namespace of its own. Everything is named with the process ID and goes when the object
// goes; no interface or address touches the host's namespace.
//
// Addresses (TEST-NET-2): node i (0-based) holds 198.51.100.<1+i> on its interface
// kNodeIf; the outside holds 198.51.100.10 and any added with addOutsideAddress (.11-.29).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/netns.hpp"
#include "support/subprocess.hpp"

namespace vgtest {

class NodeBridge {
public:
    static constexpr int kMaxNodes = 3;
    static constexpr const char* kNodeIf = "vgb0";  // the node's interface, inside its namespace

    explicit NodeBridge(int nodes = 1) : hub_("hub"), outside_("out") {
        if (nodes < 1 || nodes > kMaxNodes) {
            error_ = "a bridge holds 1 to 3 nodes";
            return;
        }
        if (!hub_.ok() || !outside_.ok()) {
            error_ = "cannot create namespaces";
            return;
        }
        step(hub_.ip("link add br0 type bridge"));
        step(hub_.ip("link set br0 up"));
        for (int i = 0; i < nodes && error_.empty(); ++i) {
            nodes_.push_back(std::make_unique<NetNs>("node" + std::to_string(i)));
            if (!nodes_.back()->ok()) error_ = "cannot create a node namespace";
            join(*nodes_.back(), "p" + std::to_string(i), nodeAddr(i));
        }
        join(outside_, "po", outsideAddr(0));
    }

    bool good() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    int size() const { return static_cast<int>(nodes_.size()); }

    static std::string nodeAddr(int i) { return "198.51.100." + std::to_string(1 + i); }
    // The outside's i-th address: 0 is 198.51.100.10, the one its connections use by default.
    static std::string outsideAddr(int i) { return "198.51.100." + std::to_string(10 + i); }

    const NetNs& node(int i) const { return *nodes_.at(i); }
    const NetNs& outside() const { return outside_; }
    std::string inNode(int i, const std::string& cmd) const { return node(i).exec() + cmd; }
    std::string inOutside(const std::string& cmd) const { return outside_.exec() + cmd; }

    // Adds outside address i (1..19), e.g. a client that a test lets get banned.
    bool addOutsideAddress(int i) { return sh(outside_.ip("addr add " + outsideAddr(i) + "/24 dev " + kNodeIf)) == 0; }

    // ICMP echo from an outside address to node i: the kernel filter's verdict on that source.
    bool pingFrom(const std::string& src, int i = 0) const {
        return sh(inOutside("ping -c 2 -i 0.3 -W 1 -I " + src + " " + nodeAddr(i))) == 0;
    }

    // The built node i with the configuration and state in dir (vellgrid.json there).
    std::unique_ptr<Process> startNode(int i, const TempDir& dir) const {
        return std::make_unique<Process>(std::vector<std::string>{"/usr/bin/ip", "netns", "exec", node(i).name(),
                                                                  VG_BINARY, "-config", dir / "vellgrid.json",
                                                                  "-state-dir", dir.path()});
    }

private:
    void step(const std::string& cmd) {
        if (error_.empty() && sh(cmd) != 0) error_ = "failed: " + cmd;
    }
    // A veth from the bridge into ns, named kNodeIf there and holding addr.
    void join(const NetNs& ns, const std::string& hubSide, const std::string& addr) {
        step(hub_.ip("link add " + hubSide + " type veth peer name " + kNodeIf + " netns " + ns.name()));
        step(hub_.ip("link set " + hubSide + " master br0 up"));
        step(ns.ip("addr add " + addr + "/24 dev " + kNodeIf));
        step(ns.ip(std::string("link set ") + kNodeIf + " up"));
    }

    NetNs hub_;
    NetNs outside_;
    std::vector<std::unique_ptr<NetNs>> nodes_;
    std::string error_;
};

}  // namespace vgtest
