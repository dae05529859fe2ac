// buildDNSRefused on arbitrary datagrams: never reads outside the request, and any reply it
// makes is a well-formed REFUSED answer that echoes the request's ID and first question.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "traps/wire_formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string req(reinterpret_cast<const char*>(data), size);
    const std::string r = vg::buildDNSRefused(req);
    if (r.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<uint8_t>(r[i]); };
    const bool ok = r.size() >= 17 && r.size() <= req.size() && r.compare(0, 2, req, 0, 2) == 0 &&
                    (b(2) & 0x80) && (b(3) & 0x80) && (b(3) & 0x0F) == 5 && r.compare(4, 2, req, 4, 2) == 0 &&
                    r.compare(6, 6, std::string(6, '\0')) == 0 && r.compare(12, std::string::npos, req, 12, r.size() - 12) == 0 &&
                    r[r.size() - 5] == '\0';
    if (!ok) std::abort();
    return 0;
}
