/*
 * Joins an operation, a path and errnoText(err), as used by StateLock::acquire for open and flock
 * failures.
 */
#include "core/sys_error.hpp"

#include <cctype>
#include <cstring>

namespace vg {

std::string pathError(std::string_view op, std::string_view path, int err) {
    std::string s(op);
    s += ' ';
    s += path;
    s += ": ";
    s += errnoText(err);
    return s;
}

}  // namespace vg
