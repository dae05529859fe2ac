// Loading the configuration (operator file + private runtime state + environment + defaults)
// and saving the private runtime state. One instance per process, created by main.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "util/error.hpp"

namespace vg {

struct RuntimeSecurityState {
    std::optional<bool> allowlist_base;
    std::vector<std::string> whitelist;
    std::vector<std::string> trusted_peers;
    int64_t scan_ports = 0;
    int64_t scan_window_s = 0;
};

// The content of runtime-state.json, in file order.
struct RuntimeState {
    int64_t version = 1;
    std::string config_fingerprint;
    std::string admin_token;
    bool trusted_network_sharing_enabled = false;
    bool trusted_mesh_network_enabled = false;
    std::vector<std::string> interfaces;
    std::map<std::string, TrapState> traps;
    std::vector<std::string> mesh_peers;
    std::vector<std::string> mesh_authoritative_peers;
    std::vector<TrustedMeshNetwork> mesh_trusted_networks;
    std::vector<RevokedPeer> mesh_revoked_peers;
    ExchangeConfig exchange;
    RuntimeSecurityState security;
};

// Two-space indented JSON with the documented key order.
std::string encodeRuntimeState(const RuntimeState& s);
Result<RuntimeState> decodeRuntimeState(std::string_view text);
RuntimeState runtimeStateFromConfig(const Config& c, const std::string& fingerprint);
void applyRuntimeState(const RuntimeState& s, Config& c);

// Reads the environment; replaceable in tests.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup processEnv();

class NodeConfig {
public:
    explicit NodeConfig(EnvLookup env = processEnv()) : env_(std::move(env)) {}

    // The absolute operator-file path and state directory (set by the command line, before
    // the process enters the state directory).
    void setConfigPath(std::string path) { configPath_ = std::move(path); }
    void setStateDir(std::string dir) { stateDir_ = std::move(dir); }
    const std::string& configPath() const { return configPath_; }
    const std::string& stateDir() const { return stateDir_; }

    // Step 10 of loading: rebuild the parsed allowlist and trusted-peer ranges. Filled by main
    // once the allowlist exists; may stay empty.
    std::function<void(const Config&)> rebuildTrustedRanges;

    // Loads everything in order; on failure returns the full fatal log line.
    Status tryLoadConfig();
    // As above, ending the process with the fatal line on failure.
    void loadConfig();

    // Writes runtime-state.json from the current configuration; logs and returns false on
    // failure. Serialised by runtimeStateMu.
    bool saveConfig();
    // Updates `interfaces` (name moved to the end when enabled, removed otherwise) and saves.
    Status persistInterfaceSelection(const std::string& name, bool enabled);

    std::string resolveConfigPath(const std::string& path) const;
    std::string runtimeStatePath() const;
    const std::string& configFingerprint() const { return configFingerprint_; }
    const std::string& configDir() const { return configDir_; }

    ConfigStore& store() { return store_; }
    std::shared_ptr<const Config> get() const { return store_.get(); }

private:
    Status loadRuntimeState(Config& cfg);
    void applyDefaults(Config& cfg) const;

    EnvLookup env_;
    ConfigStore store_;
    std::string configPath_ = "vellgrid.json";
    std::string stateDir_;
    std::string configFingerprint_;
    std::string configDir_;
    std::mutex runtimeStateMu;
};

}  // namespace vg
