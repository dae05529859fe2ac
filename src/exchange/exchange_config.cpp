/*
 * Pure checks on the exchange settings: whether credentials are present, cluster ID syntax, and
 * cleanup of a list of IDs that keeps the first valid copy of each.
 */
#include "exchange/exchange_config.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace vg {

bool exchangeConfigured(const ExchangeConfig& ex) {
    return !trimSpace(ex.base_url).empty() && !trimSpace(ex.node_id).empty() &&
           !trimSpace(ex.shared_secret).empty();
}

bool validClusterID(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool punct = c == '-' || c == '.' || c == ':' || c == '_';
        // Punctuation is refused only in first position: "-a" fails, "a-" passes.
        if (!alnum && !(punct && i > 0)) return false;
    }
    return true;
}

std::vector<std::string> normalizeClusterIDs(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& raw : ids) {
        std::string id = trimSpace(raw);
        if (!validClusterID(id)) continue;
        // Duplicates are compared after trimming, so " x" and "x" count as one.
        if (std::find(out.begin(), out.end(), id) != out.end()) continue;
        out.push_back(std::move(id));
    }
    return out;
}

}  // namespace vg
