/*
 * Builds the node's configuration by reading and fingerprinting the operator file, laying the
 * private runtime state over it, applying environment overrides and defaults, resolving paths and
 * publishing the result to the store. Saving goes the other way: the current snapshot becomes
 * runtime state, written to a private temporary file that is synced and renamed over
 * runtime-state.json. The stored fingerprint lets a later load notice that the operator file
 * changed.
 */
#include "core/node_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/log.hpp"
#include "core/sys_error.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace vg {
namespace {

constexpr const char* kRuntimeStateFile = "runtime-state.json";

// Creates "<dir>/.runtime-state-<random>" exclusively with mode 0600.
int createTempState(const std::string& dir, std::string& name, int& err) {
    // Only EEXIST moves on to another random name; 16 collisions in a row report EEXIST.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto rnd = randomBytes(8);
        if (!rnd) {
            err = EIO;
            return -1;
        }
        name = joinPath(dir, ".runtime-state-" + hexEncode(*rnd));
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) {
            err = errno;
            return -1;
        }
    }
    err = EEXIST;
    return -1;
}

// Removes the temporary name on every way out of a save.
struct TempGuard {
    std::string name;
    ~TempGuard() {
        if (!name.empty()) ::unlink(name.c_str());
    }
};

}  // namespace

EnvLookup processEnv() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

std::string NodeConfig::runtimeStatePath() const {
    // Without a state directory the state file sits next to the operator file, so this needs
    // configDir_, which tryLoadConfig sets.
    const std::string& dir = stateDir_.empty() ? configDir_ : stateDir_;
    return joinPath(dir, kRuntimeStateFile);
}

std::string NodeConfig::resolveConfigPath(const std::string& path) const {
    // Empty and absolute paths come back unchanged; with the config in /etc/vg, "tls/node.pem"
    // becomes /etc/vg/tls/node.pem.
    if (path.empty() || path[0] == '/') return path;
    return cleanPath(joinPath(configDir_, path));
}

void NodeConfig::applyDefaults(Config& c) const {
    if (c.node_name.empty()) c.node_name = "vellgrid-node";
    if (c.bind_ip.empty()) c.bind_ip = "0.0.0.0";
    if (c.web_port.empty()) c.web_port = "8443";
    if (c.mesh_port.empty()) c.mesh_port = "9000";
    if (c.ui_mode.empty()) c.ui_mode = "web";
    // Zero or negative numbers count as unset: trap_ban_hits of 0 becomes 1, and a pull interval
    // of -5 becomes 300.
    if (c.exchange.pull_interval_s <= 0) c.exchange.pull_interval_s = 300;
    if (c.exchange.trust_threshold <= 0) c.exchange.trust_threshold = 50;
    if (c.drop_user.empty()) c.drop_user = "nobody";
    auto& s = c.security;
    if (s.scan_ports <= 0) s.scan_ports = 10;
    if (s.scan_window_s <= 0) s.scan_window_s = 60;
    if (!s.allowlist_base) s.allowlist_base = true;
    if (!s.strict_heartbeat_addr) s.strict_heartbeat_addr = false;
    if (s.trap_ban_hits <= 0) s.trap_ban_hits = 1;
    if (s.trap_ban_window_s <= 0) s.trap_ban_window_s = 60;
    if (s.mesh_event_rate_limit_per_min <= 0) s.mesh_event_rate_limit_per_min = 120;
    if (s.mesh_event_burst <= 0) s.mesh_event_burst = 20;
    if (s.mesh_replay_window_s <= 0) s.mesh_replay_window_s = 300;
    if (trimSpace(s.mesh_data_classification).empty()) s.mesh_data_classification = "L2";
}

Status NodeConfig::tryLoadConfig() {
    auto raw = readFile(configPath_);
    if (!raw) return Error{"[CONFIG] Failed to open config file '" + configPath_ + "': " + raw.message()};
    // Hashed from the raw bytes, so any change to the file, even whitespace, counts as a changed
    // config.
    configFingerprint_ = sha256Hex(*raw);
    auto parsed = parseConfigJson(*raw);
    if (!parsed) return Error{"[CONFIG] Failed to parse config file '" + configPath_ + "': " + parsed.message()};
    Config cfg = std::move(*parsed);

    // configDir is needed by the state path when no state directory is set.
    auto abs = absPath(configPath_);
    // Must precede loadRuntimeState, whose state path falls back to this directory.
    configDir_ = dirName(abs ? *abs : configPath_);

    if (Status st = loadRuntimeState(cfg); !st) return Error{"[STATE] " + st.message()};

    // Environment values override both the file and the runtime state, but only when non-empty; an
    // empty VG_BIND_IP keeps the loaded value, and the default can still fill it.
    for (auto [var, field] : {std::pair{"VG_ADMIN_TOKEN", &cfg.admin_token}, std::pair{"VG_BIND_IP", &cfg.bind_ip},
                              std::pair{"VG_WEB_PORT", &cfg.web_port}}) {
        auto v = env_(var);
        if (v && !v->empty()) *field = *v;
    }
    applyDefaults(cfg);

    for (std::string* p : {&cfg.security.ca_cert, &cfg.security.cert_file, &cfg.security.key_file,
                           &cfg.mesh.tls.cert_file, &cfg.mesh.tls.key_file, &cfg.mesh.tls.peer_ca_file,
                           &cfg.mesh.tls.client_ca_file})
        *p = resolveConfigPath(*p);

    // Spaces and all trailing slashes are removed; a base URL ending in "//" loses both.
    std::string url = trimSpace(cfg.exchange.base_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    cfg.exchange.base_url = url;

    if (rebuildTrustedRanges) rebuildTrustedRanges(cfg);
    logf("[CONFIG] Loaded node={} bind={} web={}", cfg.node_name, cfg.bind_ip, cfg.web_port);
    store_.set(std::move(cfg));
    return {};
}

void NodeConfig::loadConfig() {
    if (Status st = tryLoadConfig(); !st) fatalLine(st.message());
}

Status NodeConfig::loadRuntimeState(Config& cfg) {
    const std::string path = runtimeStatePath();
    struct stat st {};
    // lstat does not follow a symbolic link, so one at the state path fails the regular-file
    // check. A missing file means no runtime state; operator values stand.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return Error{"inspect runtime state: " + pathError("lstat", path, errno)};
    }
    // Any group or other permission bit refuses the file: 0600 passes, 0640 or 0604 fails.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0077) != 0)
        return Error{"runtime state must be a private regular file: " + path};
    auto raw = readFile(path);
    if (!raw) return Error{"read runtime state: " + raw.message()};
    auto state = decodeRuntimeState(*raw);
    if (!state) return Error{"decode runtime state: " + state.message()};
    if (state->version != 1) return Error{"unsupported runtime state version " + std::to_string(state->version)};

    // Copies taken before applyRuntimeState overwrites these sections, so they can be restored
    // when the operator file changed.
    const auto operatorInterfaces = cfg.interfaces;
    const auto operatorTraps = cfg.traps;
    const auto operatorSecurity = cfg.security;
    applyRuntimeState(*state, cfg);
    // A state without a fingerprint keeps all its values; a different fingerprint restores only
    // interfaces, traps and security, leaving the rest as applyRuntimeState set it.
    if (!state->config_fingerprint.empty() && state->config_fingerprint != configFingerprint_) {
        cfg.interfaces = operatorInterfaces;
        cfg.traps = operatorTraps;
        cfg.security = operatorSecurity;
        logf("[STATE] Operator config changed; refreshed interfaces, traps, and security policy");
    }
    return {};
}

bool NodeConfig::saveConfig() {
    // The lock spans snapshot and rename, so concurrent saves land in the order their snapshots
    // were taken.
    std::lock_guard lk(runtimeStateMu);
    const std::string text = encodeRuntimeState(runtimeStateFromConfig(*store_.get(), configFingerprint_));
    const std::string path = runtimeStatePath();

    TempGuard tmp;
    int err = 0;
    int fd = createTempState(dirName(path), tmp.name, err);
    if (fd < 0) {
        logf("[STATE] Temporary file failed: {}", pathError("open", joinPath(dirName(path), ".runtime-state-*"), err));
        // The name may be a file this save did not create, so the guard must not remove it.
        tmp.name.clear();
        return false;
    }
    if (::fchmod(fd, 0600) != 0) {
        err = errno;
        ::close(fd);
        logf("[STATE] Permissions failed: {}", pathError("chmod", tmp.name, err));
        return false;
    }
    for (size_t off = 0; off < text.size();) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            ::close(fd);
            logf("[STATE] Write failed: {}", pathError("write", tmp.name, err));
            return false;
        }
        off += static_cast<size_t>(n);
    }
    // Data reaches the disk before the rename, so after a crash the state path holds either the
    // old file or the complete new one.
    if (::fsync(fd) != 0) {
        err = errno;
        ::close(fd);
        logf("[STATE] Sync failed: {}", pathError("sync", tmp.name, err));
        return false;
    }
    if (::close(fd) != 0) {
        logf("[STATE] Close failed: {}", pathError("close", tmp.name, errno));
        return false;
    }
    if (::rename(tmp.name.c_str(), path.c_str()) != 0) {
        err = errno;
        logf("[STATE] Replace failed: rename {} {}: {}", tmp.name, path, errnoText(err));
        return false;
    }
    tmp.name.clear();  // renamed away: nothing left to remove
    // Make the rename itself durable.
    if (int dfd = ::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

Status NodeConfig::persistInterfaceSelection(const std::string& name, bool enabled) {
    // The change stays published even when the save fails; only the returned error reports it.
    // [eth0, eth1] enabling eth0 gives [eth1, eth0]; disabling eth1 gives [eth0].
    store_.update([&](Config& c) {
        std::vector<std::string> next;
        for (auto& i : c.interfaces)
            if (i != name) next.push_back(i);
        if (enabled) next.push_back(name);
        c.interfaces = std::move(next);
    });
    if (!saveConfig()) return Error{"save interface selection"};
    return {};
}

}  // namespace vg
