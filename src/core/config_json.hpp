// Strict readers of configuration sections, shared by the operator file and the runtime state.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"

namespace vg {

Status readExchangeConfig(const nlohmann::json& j, std::string_view where, ExchangeConfig& e);
Status readTrapsMap(const nlohmann::json& j, std::string_view where, const char* key,
                    std::map<std::string, TrapState>& out);
Status readTrustedNetworkList(const nlohmann::json& j, std::string_view where, const char* key,
                              std::vector<TrustedMeshNetwork>& out);
Status readRevokedPeerList(const nlohmann::json& j, std::string_view where, const char* key,
                           std::vector<RevokedPeer>& out);

}  // namespace vg
