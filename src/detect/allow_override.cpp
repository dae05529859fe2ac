/*
 * Applies an allow override: normalises the address, sets a peer allow until now plus ttl, drops
 * the address from the remote-ban cache and the ban table, then optionally passes it to the mesh.
 */
#include "detect/allow_override.hpp"

#include "core/log.hpp"
#include "util/ip.hpp"
#include "util/text.hpp"

namespace vg {

void allowIP(const AllowOverrideDeps& d, const std::string& rawIp, const std::string& reason,
             std::chrono::seconds ttl, bool broadcast) {
    const std::string ip = normalizeIPKey(rawIp);
    if (trimSpace(ip).empty()) {
        logf("[MESH][BTL] allow override ignored (empty ip)");
        return;
    }
    if (ttl <= std::chrono::seconds(0)) ttl = std::chrono::hours(24);
    // The allow is set first, so a remote ban arriving during the removals is refused by
    // applyRemoteBan's re-check.
    d.allowlist.setRemoteAllow(ip, d.clock.now() + ttl);
    d.bans.eraseRemoteBan(ip);
    const bool removed = d.bans.releaseBan(ip);  // tells the consoles
    if (broadcast && d.broadcastAllow) d.broadcastAllow(ip, reason, ttl);
    logf("[MESH][BTL] allow override applied ip={} reason={} removed_from_memory={}", ip, reason, removed);
}

}  // namespace vg
