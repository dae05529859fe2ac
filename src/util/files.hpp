// Private files written atomically.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vg {

// Writes data to path through a temporary file created exclusively in the same directory
// (name: tmpPrefix + random suffix), mode 0600, fsync, rename over path, then fsync of the
// directory. The temporary name is removed on every failure path. Errors name the failing step
// ("create temporary file: ...", "chmod: ...", "write: ...", "sync: ...", "close: ...",
// "rename: ...").
Status writeFileAtomic(const std::string& path, std::string_view data, std::string_view tmpPrefix);

// Reads a whole file. Errors look like "open <path>: no such file or directory".
Result<std::string> readFile(const std::string& path);

// strerror text with a lower-case first letter, the node's one wording of system errors.
std::string errnoText(int err);

// Lexically cleans a path like Go's filepath.Clean ("a//b/./c/.." → "a/b").
std::string cleanPath(std::string_view p);
// Directory part of a path like Go's filepath.Dir.
std::string dirName(std::string_view p);
// Absolute form against the current working directory, cleaned.
Result<std::string> absPath(std::string_view p);
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace vg
