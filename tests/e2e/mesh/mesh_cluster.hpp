// Three built nodes with the mesh on, each in its namespace on one bridge (NodeBridge), with
// mesh certificates from a test CA made at run time. Node i listens at 198.51.100.<1+i>:9000
// (after useIPv6, at [2001:db8::<1+i>]:9000 alone);
// attackers use 192.0.2.0/24 from the outside namespace. Helpers speak to the consoles and,
// with a node's certificate, to the mesh endpoints the way a peer would. A node set up with
// the terminal console runs in a terminal (a tmux pane) that the test types into.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mesh/identity.hpp"
#include "mesh/signals.hpp"
#include "mesh/wire.hpp"
#include "support/node_bridge.hpp"
#include "support/poll_until.hpp"
#include "support/subprocess.hpp"
#include "support/tmux_pane.hpp"
#include "util/crypto.hpp"
#include "util/timefmt.hpp"

namespace meshe2e {

using namespace std::chrono_literals;
using json = nlohmann::json;
using vgtest::NodeBridge;
using vgtest::Process;
using vgtest::TempDir;

inline constexpr const char* kToken = "mesh-e2e-admin-token";
inline constexpr int kTrapPort = 8080;

inline std::string key(int i) { return NodeBridge::nodeAddr(i) + ":9000"; }

// What a node's configuration adds to the common part (mesh on, ENFORCE, the filter on the
// node's interface, one HTTP trap, the console on its own certificate).
struct NodeSetup {
    std::vector<std::string> peers;
    std::vector<std::string> authoritative;
    json trustedNetworks = json::array();
    std::string clusterID;
    bool meshOn = true;
    bool strictHeartbeat = false;
    bool terminal = false;  // ui_mode "tui": no web console, logs in tui.log
    json securityExtra = json::object();
    json trapsExtra = json::object();  // port → trap settings, beside the common HTTP trap
};

struct HttpAnswer {
    int curlExit = -1;  // 0 when an HTTP answer came
    int status = 0;
    std::string body;
};

class MeshCluster {
public:
    MeshCluster() : net_(3) {
        if (!net_.good()) return;
        ok_ = net_.makeMeshPki(pki_.path());
    }
    ~MeshCluster() {
        for (int i = 0; i < 3; ++i) stop(i);
    }
    bool good() const { return ok_; }
    // Before configuring: the nodes on IPv6 alone, with certificates for their IPv6 addresses.
    bool useIPv6() {
        v6_ = ok_ && net_.useIPv6() && net_.makeMeshLeaves(pki_.path(), "ca", true);
        return v6_;
    }
    // Node i's address, and the form a URL holds.
    std::string addr(int i) const { return v6_ ? NodeBridge::nodeAddr6(i) : NodeBridge::nodeAddr(i); }
    std::string urlHost(int i) const { return v6_ ? "[" + addr(i) + "]" : addr(i); }
    NodeBridge& net() { return net_; }
    const TempDir& pki() const { return pki_; }
    std::string state(int i) const { return dirs_[i]->path(); }

    // A fresh state directory for node i (identity, database and runtime state start anew).
    void freshState(int i) { dirs_[i] = std::make_unique<TempDir>(); }

    bool configure(int i, const NodeSetup& s) {
        if (!dirs_[i]) freshState(i);
        const TempDir& d = *dirs_[i];
        if (::access((d / "console.crt").c_str(), F_OK) != 0 && !vgtest::makeTestCertificate(d.path())) return false;
        json security = {{"cert_file", "console.crt"}, {"key_file", "console.key"}, {"trap_ban_hits", 1},
                         {"strict_heartbeat_addr", s.strictHeartbeat}};
        for (auto& [k, v] : s.securityExtra.items()) security[k] = v;
        const std::string n = "node-" + std::to_string(i);
        json traps = {{std::to_string(kTrapPort), {{"enabled", true}}}};
        for (auto& [port, t] : s.trapsExtra.items()) traps[port] = t;
        json cfg = {{"node_name", "mesh-e2e-" + std::to_string(i)},
                    {"bind_ip", addr(i)},
                    {"admin_token", kToken},
                    {"start_mode", "ENFORCE"},
                    {"mesh_port", "9000"},
                    {"interfaces", {NodeBridge::kNodeIf}},
                    {"traps", traps},
                    {"security", security},
                    {"trusted_mesh_network_enabled", s.meshOn},
                    {"mesh",
                     {{"peers", s.peers},
                      {"authoritative_peers", s.authoritative},
                      {"trusted_networks", s.trustedNetworks},
                      {"tls",
                       {{"cert_file", pki_ / (n + ".pem")},
                        {"key_file", pki_ / (n + ".key")},
                        {"peer_ca_file", pki_ / "ca.pem"},
                        {"client_ca_file", pki_ / "ca.pem"}}}}}};
        if (s.terminal) cfg["ui_mode"] = "tui";
        vgtest::spit(d / "vellgrid.json", cfg.dump(2));
        if (!s.clusterID.empty()) {
            vgtest::spit(d / "cluster.id", s.clusterID);
            ::chmod((d / "cluster.id").c_str(), 0600);
        }
        return true;
    }

    // Starts node i and waits until its console and mesh answer.
    bool start(int i) {
        nodes_[i] = net_.startNode(i, *dirs_[i]);
        return nodes_[i]->waitForErr("Admin token available", 60s);
    }
    // Starts node i (configured with `terminal`) in a terminal and waits for its prompt.
    bool startInTerminal(int i) {
        panes_[i] = std::make_unique<vgtest::TmuxPane>(
            "mesh" + std::to_string(i), "exec " + net_.node(i).exec() + VG_BINARY + " -config " +
                                            (*dirs_[i] / "vellgrid.json") + " -state-dir " + state(i));
        return panes_[i]->started() && panes_[i]->waitForText("\nTUI>", 60s);
    }
    vgtest::TmuxPane& terminal(int i) { return *panes_[i]; }
    void stop(int i) {
        if (nodes_[i]) stopProcess(*nodes_[i]);
        nodes_[i].reset();
        if (panes_[i]) panes_[i]->stop(15s);
        panes_[i].reset();
    }
    Process& proc(int i) { return *nodes_[i]; }
    std::string log(int i) const {
        if (panes_[i]) return vgtest::slurp(*dirs_[i] / "tui.log");
        return nodes_[i] ? nodes_[i]->err() : "";
    }

    // A one-shot run of the binary with node i's configuration and state (-token, -join ...).
    vgtest::ExitInfo oneShot(int i, std::vector<std::string> args, std::string* err) {
        std::vector<std::string> argv{"/usr/bin/ip", "netns", "exec", net_.node(i).name(), VG_BINARY, "-config",
                                      *dirs_[i] / "vellgrid.json", "-state-dir", state(i)};
        argv.insert(argv.end(), args.begin(), args.end());
        Process p(argv);
        auto r = p.wait(30s);
        if (err) *err = p.err();
        return r;
    }

    // The console of node i (from inside its namespace).
    std::string api(int i, const std::string& path, const std::string& curlArgs = "") const {
        return vgtest::capture(net_.inNode(i, "curl -sk -m 10 -H 'X-Vellgrid-Token: " + std::string(kToken) + "' " +
                                                  curlArgs + " https://" + urlHost(i) + ":8443" + path));
    }

    // POST of a JSON body to node i's console.
    std::string apiPost(int i, const std::string& path, const json& body) const {
        const std::string file = pki_ / ("body-" + std::to_string(bodies_++) + ".json");
        vgtest::spit(file, body.dump());
        return api(i, path, "-X POST -H 'Content-Type: application/json' --data-binary @" + file);
    }

    // A mesh request to node `to`, sent from namespace `fromNs` (a node index, or -1 for the
    // outside) presenting certificate `cert` (a file stem in the PKI directory, "" for none),
    // from source address `src` when given (one of the namespace's own).
    HttpAnswer mesh(int to, const std::string& method, const std::string& path, const std::string& body = "",
                    int fromNs = -1, const std::string& cert = "node-2", const std::string& caFile = "ca.pem",
                    const std::string& src = "") const {
        const std::string bodyFile = pki_ / ("body-" + std::to_string(bodies_++) + ".json");
        vgtest::spit(bodyFile, body);
        std::string cmd = "curl -s -m 8 -o - -w '\\n%{http_code}' -X " + method + " --cacert " + (pki_ / caFile);
        if (!src.empty()) cmd += " --interface " + src;
        if (!cert.empty()) cmd += " --cert " + (pki_ / (cert + ".pem")) + " --key " + (pki_ / (cert + ".key"));
        if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary @" + bodyFile;
        cmd += " https://" + urlHost(to) + ":9000" + path;
        const std::string full = fromNs < 0 ? net_.inOutside(cmd) : net_.inNode(fromNs, cmd);
        int status = 0;
        std::string out = vgtest::shellOutput(full, &status);
        ::unlink(bodyFile.c_str());
        HttpAnswer a;
        a.curlExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const size_t nl = out.rfind('\n');
        if (nl != std::string::npos) {
            a.status = std::atoi(out.c_str() + nl + 1);
            a.body = out.substr(0, nl);
        }
        return a;
    }

    // POSTs of several bodies to one path of node `to` from one curl over one kept-alive
    // connection (a burst); the answer bodies, concatenated in order.
    std::string meshBurst(int to, const std::string& path, const std::vector<std::string>& bodies, int fromNs,
                          const std::string& cert, const std::string& src = "") const {
        std::string cmd = "curl -s -m 20";
        for (size_t i = 0; i < bodies.size(); ++i) {
            const std::string file = pki_ / ("body-" + std::to_string(bodies_++) + ".json");
            vgtest::spit(file, bodies[i]);
            if (i) cmd += " --next";
            if (!src.empty()) cmd += " --interface " + src;
            cmd += " --cacert " + (pki_ / "ca.pem") + " --cert " + (pki_ / (cert + ".pem")) + " --key " +
                   (pki_ / (cert + ".key")) + " -H 'Content-Type: application/json' --data-binary @" + file +
                   " https://" + urlHost(to) + ":9000" + path;
        }
        return vgtest::shellOutput(fromNs < 0 ? net_.inOutside(cmd) : net_.inNode(fromNs, cmd));
    }

    // Node i's runtime state (runtime-state.json), null when it has none yet.
    json runtimeState(int i) const {
        auto j = json::parse(vgtest::slurp(state(i) + "/runtime-state.json"), nullptr, false);
        return j.is_discarded() ? json() : j;
    }

    // Peer keys node i holds as active (a heartbeat with an empty addr records nothing and
    // answers with the active table).
    std::vector<std::string> activePeers(int i) const {
        auto a = mesh(i, "POST", "/mesh/heartbeat", R"({"addr":""})");
        std::vector<std::string> keys;
        if (a.status != 200) return keys;
        auto j = json::parse(a.body, nullptr, false);
        if (j.is_object() && j.contains("peers") && j["peers"].is_object())
            for (auto& [k, v] : j["peers"].items()) keys.push_back(k);
        return keys;
    }
    std::vector<std::string> knownPeers(int i) const {
        auto a = mesh(i, "GET", "/mesh/peers");
        auto j = json::parse(a.body, nullptr, false);
        if (a.status != 200 || !j.is_object() || !j["peers"].is_array()) return {};
        return j["peers"].get<std::vector<std::string>>();
    }
    static bool has(const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    }

    // One trap touch on node i from an attacker address: an HTTP request to its trap.
    void touchTrap(int i, const std::string& from) const {
        vgtest::sh(net_.inOutside("curl -s -m 3 --interface " + from + " http://" + NodeBridge::nodeAddr(i) + ":" +
                                  std::to_string(kTrapPort) + "/"));
    }

private:
    static void stopProcess(Process& p) {
        p.signal(SIGTERM);
        if (!p.wait(15s).exited) p.signal(SIGKILL);
    }

    NodeBridge net_;
    TempDir pki_;
    std::array<std::unique_ptr<TempDir>, 3> dirs_;
    std::array<std::unique_ptr<Process>, 3> nodes_;
    std::array<std::unique_ptr<vgtest::TmuxPane>, 3> panes_;
    bool ok_ = false;
    bool v6_ = false;
    mutable int bodies_ = 0;
};

// A publisher of the test's own: an Ed25519 key, its node ID and capability, and signed
// signals the way a node prepares them.
class Publisher {
public:
    Publisher() {
        auto kp = vg::ed25519Generate();
        if (!kp) return;
        seed_ = kp->privateSeed;
        pub_ = kp->publicKey;
        cap_.schema_version = "v2";
        cap_.node_id = vg::deriveNodeID(pub_);
        cap_.tenant_id = cap_.cluster_id = "e2e-publisher";
        cap_.trusted_network_sharing = true;
        cap_.public_key = vg::base64Encode(pub_);
        cap_.capabilities = {"local_protection", "ja4_intelligence", "trusted_network_sharing"};
    }
    const vg::PeerCapability& capability() const { return cap_; }

    vg::BanSignal signal(const std::string& ip) {
        vg::BanSignal s;
        s.schema_version = "v2";
        s.event_id = vg::newFederationEventID();
        s.publisher_node_id = cap_.node_id;
        s.published_at = vg::formatRFC3339UTC(std::chrono::system_clock::now());
        s.data_classification = "L3";
        s.capability = cap_;
        s.ip = ip;
        s.reason = "e2e trap hit";
        s.category = "TRAP";
        s.event_type = "MESH_INTEL";
        return s;
    }
    void sign(vg::BanSignal& s) const { s.signature = *vg::signBanSignal(seed_, s); }
    static std::string body(const vg::BanSignal& s) {
        return vg::encodeBanRequest(s, std::chrono::system_clock::now());
    }

private:
    vg::Bytes seed_, pub_;
    vg::PeerCapability cap_;
};

}  // namespace meshe2e
