/*
 * Requests unlimited locked memory, soft and hard, and returns the system's error text when
 * refused.
 */
#include "kernel/memlock.hpp"

#include <sys/resource.h>

#include <cerrno>

#include "kernel/sys_error.hpp"

namespace vg {

Status raiseMemlockLimit() {
    struct rlimit lim {
        RLIM_INFINITY, RLIM_INFINITY
    };
    if (::setrlimit(RLIMIT_MEMLOCK, &lim) != 0) return Error{errnoText(errno)};
    return Status::ok();
}

}  // namespace vg
