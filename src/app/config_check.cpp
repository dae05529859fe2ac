/*
 * Checks the node's configuration without starting the node, for an operator run. checkConfig
 * loads the file and stops at a load failure. Otherwise it checks each area as start-up would
 * (privileges, address ranges, metrics, mesh TLS, interfaces, dashboard, mesh CA files, state
 * directory) and collects one message per problem. runConfigCheck prints those problems, then the
 * pin warnings from configWarnings, and returns 1 only when a problem was found.
 */
#include "app/config_check.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iostream>

#include <fmt/format.h>

#include "app/metrics.hpp"
#include "console/console_server.hpp"
#include "core/config.hpp"
#include "core/sys_error.hpp"
#include "kernel/kernel_filter.hpp"
#include "mesh/mesh_tls.hpp"
#include "util/files.hpp"
#include "util/ip.hpp"
#include "util/text.hpp"

namespace vg {
namespace {

// The whole string must be a number: "80" passes, while "", " 80", "80x" and "70000" fail.
bool validPort(const std::string& s) {
    int n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size() && n >= 1 && n <= 65535;
}

// Start-up skips such entries silently; an operator checking the file wants to hear of them.
void checkRanges(const std::vector<std::string>& entries, const char* key, std::vector<std::string>& out) {
    // An entry without '/' only gets a notice and is not parsed; one with '/' is reported only
    // when parseCIDR rejects it.
    for (const auto& e : entries) {
        if (e.find('/') == std::string::npos) {
            out.push_back(fmt::format("[CONFIG] security.{} entry {} has no prefix length and is ignored", key,
                                      goQuote(e)));
        } else if (auto c = parseCIDR(e); !c) {
            out.push_back(fmt::format("[CONFIG] security.{} entry {}: {}", key, goQuote(e), c.message()));
        }
    }
}

// The node writes its database, runtime state and identity here: try a private file.
void checkStateDir(const NodeConfig& config, std::vector<std::string>& out) {
    const std::string& dir = config.stateDir();
    // The probe is made in the current directory; dir appears only in the messages. An O_TMPFILE
    // file has no name, so nothing is left behind.
    int fd = ::open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        // No O_TMPFILE on this file system: a named probe, removed at once.
        const std::string probe = ".vellgrid-check-" + std::to_string(::getpid());
        fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Unlinking at once keeps the named probe from lingering, while fd still proves that
        // creating a file worked.
        if (fd >= 0) ::unlink(probe.c_str());
    }
    if (fd < 0) {
        // errno comes from the last failed open, the named probe's when the fallback ran.
        out.push_back(fmt::format("[BOOT] State directory {} is not writable: {}", goQuote(dir), errnoText(errno)));
        return;
    }
    ::close(fd);
    // Missing files are fine. Only an existing database or WAL file that the node could not read
    // and write is reported.
    for (const char* f : {"vellgrid.db", "vellgrid.db-wal"})
        if (::access(f, F_OK) == 0 && ::access(f, R_OK | W_OK) != 0)
            out.push_back(fmt::format("[DB] {} in the state directory is not readable and writable: {}", f,
                                      errnoText(errno)));
}

}  // namespace

// Returns "" when the operator file lists the interface. If that file cannot be read or parsed,
// the runtime-state note is returned.
std::string stateInterfaceNote(const NodeConfig& config, const std::string& name) {
    // Interfaces come from the operator file or the runtime state only; the operator file is
    // read again so a state saved from it (same list) does not count as the source.
    if (auto raw = readFile(config.configPath())) {
        if (auto parsed = parseConfigJson(*raw)) {
            const auto& listed = parsed->interfaces;
            if (std::find(listed.begin(), listed.end(), name) != listed.end()) return "";
        }
    }
    return fmt::format("; it comes from the runtime state {} (switched on in a console), not from {}: remove it "
                       "from \"interfaces\" there while the node is stopped, or edit {} (its interfaces, traps and "
                       "security settings then apply again)",
                       config.runtimeStatePath(), config.configPath(), config.configPath());
}

std::vector<std::string> checkConfig(NodeConfig& config) {
    std::vector<std::string> out;
    // Only the load message is reported; everything after this needs a loaded configuration.
    if (Status st = config.tryLoadConfig(); !st) {
        out.push_back(st.message());
        return out;  // nothing else can be judged without the configuration
    }
    const auto cfg = config.get();
    // Only reported when running as root.
    if (cfg->drop_privileges && ::geteuid() == 0)
        out.push_back("[SEC] drop_privileges is obsolete; start the vellgrid system service as its dedicated user");
    checkRanges(cfg->security.whitelist, "whitelist", out);
    checkRanges(cfg->security.trusted_peers, "trusted_peers", out);
    if (Status st = checkMetricsListen(*cfg); !st) out.push_back("[METRICS] " + st.message());
    if (meshTLSRequired(*cfg)) {
        // The same settings and advertised address the mesh start is judged by.
        const std::string advertised = KernelFilter().advertiseAddr(cfg->bind_ip);
        if (auto tls = meshTLSConfigs(*cfg, cfg->trusted_mesh_network_enabled, advertised); !tls)
            out.push_back("[Mesh] TLS setup failed: " + tls.message());
    }
    // if_nametoindex returns 0 when this host has no interface of that name.
    for (const auto& name : cfg->interfaces)
        if (::if_nametoindex(name.c_str()) == 0)
            out.push_back(fmt::format("[BOOT] Interface attach failed: interface {} not found{}", goQuote(name),
                                      stateInterfaceNote(config, name)));
    // The web port and dashboard TLS are checked only when the console is not the TUI.
    if (!cfg->uiIsTUI()) {
        if (!validPort(cfg->web_port))
            out.push_back(fmt::format("[DASHBOARD] web_port {} is not a port number (1-65535)", goQuote(cfg->web_port)));
        if (auto tls = console::loadDashboardTls(*cfg); !tls)
            out.push_back("[DASHBOARD] Startup failed: " + tls.message());
    }
    // Only networks that name a client_ca_file have a CA pool to load.
    for (const auto& n : cfg->mesh.trusted_networks)
        if (!n.client_ca_file.empty())
            if (auto pool = loadMeshCAPool(n.client_ca_file); !pool)
                out.push_back(fmt::format("[Mesh] mesh.trusted_networks {} client_ca_file: {}", goQuote(n.cluster_id),
                                          pool.message()));
    checkStateDir(config, out);
    return out;
}

// Only unpinned networks with a trust level above 0 are flagged.
std::vector<std::string> configWarnings(const Config& cfg) {
    std::vector<std::string> out;
    for (const auto& n : cfg.mesh.trusted_networks)
        if (!n.pinned() && n.trust_level > 0)
            out.push_back(fmt::format("[CONFIG] warning: mesh.trusted_networks {} (level {}) has no cert_sha256 or "
                                      "client_ca_file pin: any mesh member can claim that cluster ID and get its level",
                                      goQuote(n.cluster_id), n.trust_level));
    return out;
}

int runConfigCheck(NodeConfig& config) {
    const auto problems = checkConfig(config);
    for (const auto& p : problems) std::cout << p << "\n";
    // Warnings do not fail the check: the setting is legal, only weaker than it looks.
    if (config.get()) {
        for (const auto& w : configWarnings(*config.get())) std::cout << w << "\n";
    }
    if (problems.empty()) std::cout << "Configuration OK: " << config.configPath() << "\n";
    std::cout << std::flush;
    // The exit status is 0 with no problems and 1 otherwise.
    return problems.empty() ? 0 : 1;
}

}  // namespace vg
