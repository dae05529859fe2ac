// Composition root: parses the command line, enters the state directory, then runs exactly one
// mode: a one-shot maintenance mode or the running node.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/node.hpp"
#include "core/log.hpp"
#include "core/node_config.hpp"
#include "core/options.hpp"
#include "core/sys_error.hpp"
#include "mesh/cluster_id.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

using namespace vg;

int main(int argc, char** argv) {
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

    if (opt.migrate_state) {
        config.loadConfig();
        if (!config.saveConfig()) fatalf("[STATE] Migration failed");
        logf("[STATE] Runtime state ready");
        return 0;
    }
    if (!opt.set_cluster_id.empty()) {
        if (Status st = cluster.SetClusterID(opt.set_cluster_id); !st)
            fatalf("[Vellgrid] Failed to set Cluster ID: {}", st.message());
        std::cout << "Cluster ID updated. Restart required." << std::endl;
        return 0;
    }

    const std::string clusterId = cluster.GetOrGenerateClusterID();
    logf("[Vellgrid] Active Cluster ID: {}", clusterId.empty() ? "(unbound)" : clusterId);

    // Identity repair, join tokens, joining and exchange registration belong to the mesh and
    // exchange subsystems; until those are part of the node they are refused plainly rather
    // than silently running the node instead.
    if (opt.repair) fatalf("[Vellgrid] -repair is not available in this build");
    if (opt.token) fatalf("[Vellgrid] -token is not available in this build");
    if (!opt.join.empty()) {
        if (opt.t.empty()) fatalf("[Vellgrid] Join requires -t <token>");
        fatalf("[Vellgrid] -join is not available in this build");
    }
    if (!opt.register_exchange.empty()) {
        if (opt.enroll_token.empty()) fatalf("[Vellgrid] Corvane registration requires -enroll-token <token>");
        fatalf("[Vellgrid] -register-exchange is not available in this build");
    }

    return runNode(config, cluster);
}
