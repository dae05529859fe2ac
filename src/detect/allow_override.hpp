// An operator's (or an authoritative peer's) allow: the address is exempted for a while and
// taken out of every ban table, the kernel and the database.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "detect/allowlist.hpp"
#include "detect/ban_engine.hpp"
#include "util/clock.hpp"

namespace vg {

struct AllowOverrideDeps {
    Allowlist& allowlist;
    BanEngine& bans;  // its release reaches the kernel, the database and the consoles
    const Clock& clock;
    // Sends the allow to the live mesh peers; empty while the mesh does not run.
    std::function<void(const std::string& ip, const std::string& reason, std::chrono::seconds ttl)> broadcastAllow;
};

// ttl <= 0 means 24 hours. broadcast passes the allow on to the mesh (one hop only).
void allowIP(const AllowOverrideDeps& deps, const std::string& ip, const std::string& reason,
             std::chrono::seconds ttl, bool broadcast);

}  // namespace vg
