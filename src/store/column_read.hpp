// Reading one column of a result row into a typed value, the way rows written by older
// versions or by hand are tolerated: numbers stored as text are accepted when the whole
// text is the number, NULL is never accepted. nullopt means the row cannot be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/sqlite.hpp"

namespace vg {

std::optional<std::string> readTextColumn(const SqliteStatement& st, int col);
std::optional<double> readRealColumn(const SqliteStatement& st, int col);
std::optional<int64_t> readIntColumn(const SqliteStatement& st, int col);

}  // namespace vg
