// -check-config: reads the configuration exactly as start-up does, then tries what start-up
// would otherwise only find out later (mesh TLS where the node needs it, console certificate,
// interfaces, state directory, the metrics listener). Prints one line per problem to standard
// output.
#pragma once

#include <string>
#include <vector>

#include "core/node_config.hpp"

namespace vg {

// The problems found, in the order start-up would meet them; empty when there are none.
// Runs in the state directory (the process has entered it); changes nothing on disk.
std::vector<std::string> checkConfig(NodeConfig& config);

// Settings that are legal but weaker than they look (printed, never failing the check).
std::vector<std::string> configWarnings(const Config& cfg);

// For an interface that is not on the operator file's list (so the runtime state put it on
// the node's list): a note naming that file and the ways out, starting with "; ". Empty when
// the operator file lists it.
std::string stateInterfaceNote(const NodeConfig& config, const std::string& name);

// Prints the problems (or one line saying the check passed) and returns the exit status:
// 0 without problems, 1 otherwise.
int runConfigCheck(NodeConfig& config);

}  // namespace vg
