// Locked-memory limit for BPF maps.
#pragma once

#include "util/error.hpp"

namespace vg {

// Raises RLIMIT_MEMLOCK to unlimited. Kernels from 5.11 charge BPF maps to the memory cgroup
// instead, but older ones refuse to create the 16 MiB ring buffer under the default limit.
Status raiseMemlockLimit();

}  // namespace vg
