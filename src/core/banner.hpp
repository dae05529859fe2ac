#pragma once

#include <string>

namespace vg {

inline constexpr const char* kVersionLabel = "v2.3.6-rc2-Vozaro-Vevi";

// The start-up banner printed to standard output once the node runs.
std::string startupBanner();

}  // namespace vg
