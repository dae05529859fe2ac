// Operating-system errors in the form operators know from other system tools:
// "open /x/y: permission denied".
#pragma once

#include <string>
#include <string_view>

#include "util/files.hpp"  // errnoText

namespace vg {
// "<op> <path>: <errno text>".
std::string pathError(std::string_view op, std::string_view path, int err);

}  // namespace vg
