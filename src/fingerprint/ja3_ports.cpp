/*
 * Turns the configured JA3 port list into a set of trimmed, non-blank texts, or a fixed set of TLS
 * ports when the list is empty.
 */
#include "core/config.hpp"
#include "fingerprint/tls_fingerprint.hpp"
#include "util/text.hpp"

namespace vg {

std::set<std::string> getJA3PortSet(const Config& cfg) {
    const auto& configured = cfg.security.ja3_ports;
    // Only an empty list gets the defaults; a list made only of blanks yields an empty set.
    if (configured.empty())
        return {"443", "465", "636", "853", "990", "993", "995", "8443", "9443"};
    std::set<std::string> ports;
    for (const auto& p : configured) {
        std::string t = trimSpace(p);
        if (!t.empty()) ports.insert(std::move(t));
    }
    return ports;
}

}  // namespace vg
