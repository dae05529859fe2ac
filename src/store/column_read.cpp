/*
 * Turns one column of the current row into text, a double or an int64, returning nullopt for NULL.
 * Numeric storage classes convert directly; any other value is parsed from its text with
 * std::from_chars, which has to consume the whole string.
 */
#include "store/column_read.hpp"

#include <charconv>
#include <cmath>

namespace vg {

std::optional<std::string> readTextColumn(const SqliteStatement& st, int col) {
    // Any non-NULL column, numeric ones included, comes back as its text.
    if (st.columnType(col) == SqliteStatement::Type::Null) return std::nullopt;
    return st.columnText(col);
}

std::optional<double> readRealColumn(const SqliteStatement& st, int col) {
    switch (st.columnType(col)) {
        case SqliteStatement::Type::Integer:
        case SqliteStatement::Type::Float: return st.columnDouble(col);
        case SqliteStatement::Type::Null: return std::nullopt;
        default: break;
    }
    std::string s = st.columnText(col);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Empty text or trailing characters such as "12abc" give nullopt, not a partial value.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<int64_t> readIntColumn(const SqliteStatement& st, int col) {
    switch (st.columnType(col)) {
        case SqliteStatement::Type::Integer: return st.columnInt(col);
        case SqliteStatement::Type::Null: return std::nullopt;
        case SqliteStatement::Type::Float: {
            double d = st.columnDouble(col);
            // Only whole values that int64 can hold; 9.2e18 and above would overflow.
            if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return std::nullopt;
            return static_cast<int64_t>(d);
        }
        default: break;
    }
    std::string s = st.columnText(col);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

}  // namespace vg
