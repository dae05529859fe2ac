// Error texts for failed libbpf calls, which return negative errno values.
#pragma once

#include <cstdlib>
#include <string>

#include "core/sys_error.hpp"

namespace vg {

inline std::string bpfErrText(int err) { return errnoText(std::abs(err)); }

}  // namespace vg
