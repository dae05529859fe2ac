// Nodes under test on one Ethernet segment: up to three node namespaces and an outside
// namespace for clients, each joined by a veth pair to a Linux bridge that lives in a hub
// namespace of its own. Everything is named with the process ID and goes when the object
// goes; no interface or address touches the host's namespace.
//
// Addresses (TEST-NET-2): node i (0-based) holds 198.51.100.<1+i> on its interface
// kNodeIf; the outside holds 198.51.100.10 and any added with addOutsideAddress (.11-.29).
// Attackers (TEST-NET-1, addAttackerAddress) also sit on the outside: 192.0.2.<i>, reached
// on-link by every node. Neither range is allowlisted by default, so bans on them show.
//
// addSpareLink gives node 0 a second, direct link to the outside (203.0.113.1 on kSpareIf,
// 203.0.113.2 outside), off the bridge and without the filter: interface toggles use it, and
// benchmarks reach the console over it so their own traffic makes no events.
//
// A test that talks to a node from its own process enters a namespace with EnterNetns: the
// outside to reach the node's addresses, or the node's own to reach a node bound to loopback.
//
// useIPv6 puts the nodes on IPv6 alone: node i holds 2001:db8::<1+i>/64 (added nodad, so it
// is usable at once) in place of its IPv4 address, and the outside gets 2001:db8::10 beside
// its IPv4 addresses.
//
// For a mesh: makeMeshPki writes a CA and one certificate per node (valid for the node's
// address, both usages) with the commands of docs/configuration.md, and inKernelBanMap reads
// the ban map of the filter attached in a node's namespace.
#pragma once

#include <memory>
#include <sstream>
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

    static std::string nodeAddr6(int i) { return "2001:db8::" + std::to_string(1 + i); }
    static std::string outsideAddr6() { return "2001:db8::10"; }
    bool useIPv6() {
        if (!good()) return false;
        // Neighbour discovery is multicast: without a querier a snooping bridge may drop it.
        step(hub_.ip("link set br0 type bridge mcast_snooping 0"));
        for (int i = 0; i < size(); ++i) {
            step(node(i).ip(std::string("-4 addr flush dev ") + kNodeIf));
            step(node(i).ip("addr add " + nodeAddr6(i) + "/64 dev " + kNodeIf + " nodad"));
        }
        step(outside_.ip("addr add " + outsideAddr6() + "/64 dev " + kNodeIf + " nodad"));
        return good();
    }

    static constexpr const char* kSpareIf = "vgs0";
    static std::string spareAddr() { return "203.0.113.1"; }
    static std::string spareOutsideAddr() { return "203.0.113.2"; }
    bool addSpareLink() {
        if (!good()) return false;
        step(node(0).ip(std::string("link add ") + kSpareIf + " type veth peer name spare netns " +
                        outside_.name()));
        step(node(0).ip("addr add " + spareAddr() + "/24 dev " + kSpareIf));
        step(node(0).ip(std::string("link set ") + kSpareIf + " up"));
        step(outside_.ip("addr add " + spareOutsideAddr() + "/24 dev spare"));
        step(outside_.ip("link set spare up"));
        return good();
    }

    static std::string attackerAddr(int i) { return "192.0.2." + std::to_string(i); }
    // Adds attacker address i (1..254) to the outside; the first call also gives every node an
    // on-link route to 192.0.2.0/24.
    bool addAttackerAddress(int i) {
        if (!attackerRoutes_) {
            for (auto& n : nodes_)
                if (sh(n->ip(std::string("route add 192.0.2.0/24 dev ") + kNodeIf)) != 0) return false;
            attackerRoutes_ = true;
        }
        return sh(outside_.ip("addr add " + attackerAddr(i) + "/24 dev " + kNodeIf)) == 0;
    }

    // A test CA (ca.pem, ca.key) and for each node i node-<i>.pem / node-<i>.key valid for
    // nodeAddr(i) with serverAuth and clientAuth, all in dir.
    bool makeMeshPki(const std::string& dir) const { return makeMeshCA(dir, "ca") && makeMeshLeaves(dir, "ca"); }
    // Another CA's certificate for node i: node-<i>-<ca>.pem / .key, signed by <ca>.pem.
    static bool makeMeshCA(const std::string& dir, const std::string& ca) {
        return sh("cd '" + dir + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " +
                  ca + ".key -out " + ca + ".pem -subj /CN=vellgrid-mesh-" + ca) == 0;
    }
    // ipv6: valid for nodeAddr6(i) instead.
    bool makeMeshLeaves(const std::string& dir, const std::string& ca, bool ipv6 = false) const {
        for (int i = 0; i < size(); ++i)
            if (!makeMeshLeaf(dir, ca, ca == "ca" ? "node-" + std::to_string(i) : "node-" + std::to_string(i) + "-" + ca,
                              ipv6 ? nodeAddr6(i) : nodeAddr(i)))
                return false;
        return true;
    }
    static bool makeMeshLeaf(const std::string& dir, const std::string& ca, const std::string& name, const std::string& ip) {
        const std::string in = "cd '" + dir + "' && ";
        spit(dir + "/" + name + ".ext", "subjectAltName=IP:" + ip + "\nextendedKeyUsage=serverAuth,clientAuth\n");
        return sh(in + "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " +
                  name + ".csr -subj /CN=" + name) == 0 &&
               sh(in + "openssl x509 -req -days 2 -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                  ".key -CAcreateserial -out " + name + ".pem -extfile " + name + ".ext") == 0;
    }

    // The id of the XDP program on node i's interface, 0 when none is attached.
    int xdpProgId(int i) const {
        const std::string out = shOut(node(i).ip(std::string("-d link show dev ") + kNodeIf));
        const size_t at = out.find("prog/xdp id ");
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 12);
    }
    // The id of the ban map of that program (other nodes on this machine have their own).
    int banMapId(int i) const {
        const int prog = xdpProgId(i);
        if (!prog) return 0;
        std::istringstream ids(shOut("bpftool prog show id " + std::to_string(prog) +
                                     " | sed -n 's/.*map_ids \\([0-9,]*\\).*/\\1/p' | tr , ' '"));
        for (std::string id; ids >> id;)
            if (shOut("bpftool map show id " + id).find(" name ban_map ") != std::string::npos) return std::atoi(id.c_str());
        return 0;
    }
    // Whether the IPv4 address is a key of node i's kernel ban map.
    bool inKernelBanMap(int i, const std::string& ipv4) const {
        const int map = banMapId(i);
        if (!map) return false;
        std::string key;
        std::istringstream octets(ipv4);
        for (std::string o; std::getline(octets, o, '.');) key += " " + o;
        return sh("bpftool map lookup id " + std::to_string(map) + " key" + key) == 0;
    }

    // ICMP echo from an outside address to node i: the kernel filter's verdict on that source.
    bool pingFrom(const std::string& src, int i = 0) const {
        return sh(inOutside("ping -c 2 -i 0.3 -W 1 -I " + src + " " + nodeAddr(i))) == 0;
    }

    // The built node i with the configuration and state in dir (vellgrid.json there); env
    // entries "K=V" are added to its environment.
    std::unique_ptr<Process> startNode(int i, const TempDir& dir, std::vector<std::string> env = {}) const {
        return std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/ip", "netns", "exec", node(i).name(), VG_BINARY, "-config",
                                     dir / "vellgrid.json", "-state-dir", dir.path()},
            "", std::move(env));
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
    bool attackerRoutes_ = false;
    std::vector<std::unique_ptr<NetNs>> nodes_;
    std::string error_;
};

}  // namespace vgtest
