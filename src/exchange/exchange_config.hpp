// Pure reads of the exchange settings, shared by the exchange client and the consoles' health.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"

namespace vg {

// True when the base URL, node ID and shared secret are all non-blank.
bool exchangeConfigured(const ExchangeConfig& ex);

// Cluster ID syntax: 1 to 128 bytes; ASCII letters and digits, and "-", ".", ":", "_" anywhere
// but first. The text is taken as given (callers trim).
bool validClusterID(std::string_view id);

// Each entry trimmed; invalid IDs and later duplicates dropped; order kept.
std::vector<std::string> normalizeClusterIDs(const std::vector<std::string>& ids);

}  // namespace vg
