#include "core/sys_error.hpp"

#include <cctype>
#include <cstring>

namespace vg {

std::string errnoText(int err) {
    char buf[256];
    const char* s = ::strerror_r(err, buf, sizeof buf);  // GNU variant returns the text
    std::string out(s);
    if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
    return out;
}

std::string pathError(std::string_view op, std::string_view path, int err) {
    std::string s(op);
    s += ' ';
    s += path;
    s += ": ";
    s += errnoText(err);
    return s;
}

}  // namespace vg
