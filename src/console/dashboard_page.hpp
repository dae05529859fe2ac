// The console page, compiled in from web/index.html at build time.
#pragma once

#include <string_view>

namespace vg::console {

std::string_view dashboardHTML();

}  // namespace vg::console
