// Composition root: parses the command line, enters the state directory, then runs exactly one
// mode: a one-shot maintenance mode or the running node.
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <iostream>
#include <string>
#include <vector>

#include "app/config_check.hpp"
#include "app/node.hpp"
#include "core/log.hpp"
#include "core/node_config.hpp"
#include "core/options.hpp"
#include "core/state_lock.hpp"
#include "core/sys_error.hpp"
#include "detect/allowlist.hpp"
#include "exchange/exchange_register.hpp"
#include "kernel/kernel_filter.hpp"
#include "mesh/cluster_id.hpp"
#include "mesh/identity.hpp"
#include "mesh/join.hpp"
#include "mesh/join_tokens.hpp"
#include "mesh/signals.hpp"
#include "net/url.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

using namespace vg;

namespace {

// -join: one request over the mesh's mutual TLS on a short-lived I/O thread; the peers the
// joined node answers with, and the node itself, go into mesh.peers for the next start.
int runJoin(NodeConfig& config, ClusterIdStore& cluster, const std::string& url, const std::string& token) {
    NodeIdentityStore identity;
    initNodeIdentity(identity);
    FederationAudit audit;
    SystemClock clock;
    FederationSignals signals(config.store(), identity, cluster, audit, clock);
    KernelFilter hostAddrs;  // interface listing only; no kernel object is loaded

    JoinContext ctx;
    ctx.config = *config.store().get();
    ctx.availableIPs = hostAddrs.getAvailableIPs();
    ctx.advertisedHost = chooseAdvertiseAddr(ctx.config.bind_ip, ctx.availableIPs);
    ctx.capability = signals.currentPeerCapability();
    ctx.addPeer = [&config](const std::string& peer, bool trusted) {
        if (peer.empty()) return;
        bool added = false;
        const auto hp = net::splitHostPort(peer);
        const std::string entry = trusted && hp ? Allowlist::trustedPeerEntry(hp->first) : "";
        config.store().update([&](Config& c) {
            if (std::find(c.mesh.peers.begin(), c.mesh.peers.end(), peer) == c.mesh.peers.end()) {
                c.mesh.peers.push_back(peer);
                added = true;
            }
            auto& list = c.security.trusted_peers;
            if (!entry.empty() && std::find(list.begin(), list.end(), entry) == list.end()) {
                list.push_back(entry);
                added = true;
            }
        });
        if (added && !config.saveConfig()) logf("[MESH] Could not save mesh peer {}", peer);
    };

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    int status = performJoin(io, url, token, ctx);
    work.reset();
    io.stop();
    runner.join();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const TimePoint started = std::chrono::system_clock::now();
    blockStopSignals();

    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string program = argc > 0 ? argv[0] : "vellgrid";
    ParseOutcome parsed = parseOptions(args);
    if (parsed.kind == ParseOutcome::Help) {
        std::cerr << usageText(program);
        return 0;
    }
    if (parsed.kind == ParseOutcome::Error) {
        std::cerr << parsed.message << "\n" << usageText(program);
        return 2;
    }
    const Options& opt = parsed.opts;

    auto configAbs = absPath(opt.config);
    if (!configAbs) fatalf("[BOOT] Invalid config path: {}", configAbs.message());
    auto stateAbs = absPath(opt.state_dir);
    if (!stateAbs) fatalf("[BOOT] Invalid state directory: {}", stateAbs.message());
    if (::chdir(stateAbs->c_str()) != 0)
        fatalf("[BOOT] Cannot enter state directory {}: {}", goQuote(*stateAbs), pathError("chdir", *stateAbs, errno));

    NodeConfig config;
    config.setConfigPath(*configAbs);
    config.setStateDir(*stateAbs);
    ClusterIdStore cluster;

    // Read-only, so it comes before every mode that may write to the state directory.
    if (opt.check_config) return runConfigCheck(config);

    // The modes that write state a running node also holds (runtime state, identity, cluster
    // ID) take this: the node would overwrite what a one-shot wrote (it saves from memory), and
    // two nodes would fight over the same files. Held until exit.
    StateLock stateLock;
    auto lockStateDir = [&] {
        if (Status st = stateLock.acquire(*stateAbs); !st) fatalLine("[BOOT] " + st.message());
    };

    if (opt.migrate_state) {
        lockStateDir();
        config.loadConfig();
        if (!config.saveConfig()) fatalf("[STATE] Migration failed");
        logf("[STATE] Runtime state ready");
        return 0;
    }
    if (!opt.set_cluster_id.empty()) {
        lockStateDir();
        if (Status st = cluster.SetClusterID(opt.set_cluster_id); !st)
            fatalf("[Vellgrid] Failed to set Cluster ID: {}", st.message());
        std::cout << "Cluster ID updated. Restart required." << std::endl;
        return 0;
    }

    const std::string clusterId = cluster.GetOrGenerateClusterID();
    logf("[Vellgrid] Active Cluster ID: {}", clusterId.empty() ? "(unbound)" : clusterId);

    if (opt.repair) {
        lockStateDir();
        config.loadConfig();
        NodeIdentityStore identity;
        RepairIdentity(identity);
        return 0;
    }
    if (opt.token) {
        // Beside a running node on purpose: it keeps no copy of the join tokens in memory and
        // reads the token file at each join, so the token issued here is the one it accepts.
        config.loadConfig();
        JoinTokenStore tokens;
        generateJoinToken(tokens);
        return 0;
    }
    if (!opt.join.empty()) {
        if (opt.t.empty()) fatalf("[Vellgrid] Join requires -t <token>");
        lockStateDir();
        config.loadConfig();
        return runJoin(config, cluster, opt.join, opt.t);
    }
    if (!opt.register_exchange.empty()) {
        if (opt.enroll_token.empty()) fatalf("[Vellgrid] Corvane registration requires -enroll-token <token>");
        lockStateDir();
        config.loadConfig();
        SystemClock clock;
        ExchangeStatus status(clock);
        // Registration sends the node's public key, so a first registration creates the identity.
        NodeIdentityStore identity;
        initNodeIdentity(identity);
        const NodeIdentityState self = identity.currentNodeIdentity();
        const ExchangeNodeIdentity id{self.NodeID, config.get()->node_name, clusterId, self.PublicKey};
        Status st = registerWithExchange(config, status, id, opt.register_exchange, opt.enroll_token, clock);
        if (!st) fatalf("[Vellgrid] Corvane registration failed: {}", st.message());
        std::cout << "Corvane registration complete. Node ID: " << config.get()->exchange.node_id << std::endl;
        return 0;
    }

    lockStateDir();
    return runNode(config, cluster, started);
}
