// The running node: builds every subsystem once, brings them up in order, waits for SIGINT,
// SIGTERM or SIGHUP, and stops them in order.
#pragma once

#include "core/node_config.hpp"
#include "mesh/cluster_id.hpp"
#include "util/clock.hpp"

namespace vg {

// Runs until a stop signal; returns the process exit status. Fatal start-up failures end the
// process from inside. started is the process's start instant (the health's uptime).
int runNode(NodeConfig& config, ClusterIdStore& cluster, TimePoint started);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and every thread started after),
// so that runNode can wait for them with sigwait. Called first thing in main.
void blockStopSignals();

}  // namespace vg
