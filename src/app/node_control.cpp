/*
 * Implements the operator interface by forwarding each console operation to one of the subsystems
 * referenced in p_. Event queries go to the pipeline, ban and mode calls to the ban engine and
 * enforcement mode, allowlist edits to the allowlist and kernel filter, interface and trap control
 * to the kernel filter and trap manager, and saving to the config store. Most methods are a single
 * call. allowIP and applyAllowlist chain several subsystems in a fixed order, and listInterfaces
 * and trapStatus copy results into the interface's own types.
 */
#include "app/node_control.hpp"

#include "kernel/host_ifaces.hpp"

namespace vg {

// The four event-pipeline queries pass straight through; limit is handed on unchanged, with no
// bounds check here.
std::vector<Event> NodeControl::snapshotEvents(long limit) const { return p_.pipeline.snapshotEvents(limit); }
size_t NodeControl::eventCount() const { return p_.pipeline.eventCount(); }
uint64_t NodeControl::droppedTelemetry() const { return p_.pipeline.droppedTelemetryCount(); }
uint64_t NodeControl::droppedDB() const { return p_.pipeline.droppedDBCount(); }

// keep is passed to the ban engine untouched, which decides which entries of the console list
// survive.
std::map<std::string, BanTime> NodeControl::banList(const std::function<bool(const std::string&)>& keep) {
    return p_.bans.consoleBanList(keep);
}
std::map<std::string, BanTime> NodeControl::banSnapshot() const { return p_.bans.banSnapshot(); }
size_t NodeControl::banCount() const { return p_.bans.banCount(); }
std::optional<BanMeta> NodeControl::banMetaFor(const std::string& ip) const { return p_.bans.banMetaFor(ip); }
std::set<std::string> NodeControl::bansNotInKernel() const { return p_.bans.bansNotInKernel(); }
void NodeControl::triggerBan(const BanRequest& req) { p_.bans.triggerBan(req); }
BanTime NodeControl::extendBan(const std::string& ip, BanTime wanted) { return p_.bans.extendBan(ip, wanted); }
void NodeControl::releaseBan(const std::string& ip) { p_.bans.releaseBan(ip); }
std::string NodeControl::banSourceForIP(std::string_view ip) const { return p_.bans.banSourceForIP(ip); }
size_t NodeControl::remoteBanCount() const { return p_.bans.remoteBanCount(); }
uint64_t NodeControl::localThreats() const { return p_.bans.localThreatCount(); }
// The mode travels as a plain int both ways; no range is checked here, so SetMode alone decides
// which values are accepted.
int NodeControl::mode() const { return p_.mode.Mode(); }
void NodeControl::setMode(int mode) { p_.mode.SetMode(mode); }

bool NodeControl::hasAllowOverride(const std::string& ip) const { return p_.allowlist.hasRemoteAllow(ip); }

void NodeControl::allowIP(const std::string& ip, const std::string& reason, std::chrono::seconds ttl,
                          bool broadcast) {
    // The ban engine decides whether the override takes effect; when it returns nothing, nothing
    // is broadcast and no stored row or ban is removed. From here on the engine's ip and ttl are
    // used, not the caller's arguments.
    auto applied = p_.bans.applyAllowOverride(ip, reason, ttl);
    if (!applied) return;
    // One hop: from the authoritative node that issued it to its live peers.
    if (broadcast) p_.mesh.broadcastAllow(applied->ip, reason, applied->ttl);
    // The console's allow also clears a row stored under the quoted form of the address.
    p_.banRows.removeBan("\"" + applied->ip + "\"");
    // Erases the in-memory ban under the plain address returned by the engine, after the stored
    // row under the quoted form is gone.
    p_.bans.eraseBan(applied->ip);
}

void NodeControl::addTrustedPeerIP(const std::string& ip) { p_.allowlist.addTrustedPeerIP(ip); }
void NodeControl::removeTrustedPeerIP(const std::string& ip) { p_.allowlist.removeTrustedPeerIP(ip); }

void NodeControl::applyAllowlist(const std::vector<std::string>& base, const std::vector<std::string>& trustedPeers,
                                 const std::vector<std::string>& whitelist) {
    // Base entries first, then trusted-peer CIDRs, then whitelist CIDRs. Only the whitelist is
    // also pushed to the kernel filter, so kernel and user-space whitelists match after this call.
    p_.allowlist.initAllowlist(base);
    p_.allowlist.refreshTrustedCIDRs(trustedPeers);
    p_.allowlist.refreshWhitelistCIDRs(whitelist);
    p_.kernel.syncWhitelist(whitelist);
}

Status NodeControl::applyInterfaceMode(const std::string& name, const std::string& mode) {
    return p_.kernel.applyInterfaceMode(name, mode);
}
std::string NodeControl::ifaceMode(const std::string& name) const { return p_.kernel.GetIfaceMode(name); }

// A kernel error is returned unchanged. Otherwise each host interface is copied keeping only name,
// up, loopback and addresses, and an empty host list gives an empty vector.
Result<std::vector<HostIfaceEntry>> NodeControl::listInterfaces() const {
    auto ifs = p_.kernel.hostInterfaces();
    if (!ifs) return ifs.error();
    std::vector<HostIfaceEntry> out;
    for (auto& i : *ifs) out.push_back({i.name, i.up, i.loopback, i.addrs});
    return out;
}

// Counts the interfaces the kernel filter reports as attached, widened to the signed type the
// interface uses.
int64_t NodeControl::activeFilterInterfaces() const {
    return static_cast<int64_t>(p_.kernel.attachedInterfaces().size());
}

// bind_ip is read from the current config on every call, so a changed setting shows in the next
// answer.
std::string NodeControl::advertiseAddr() const { return p_.kernel.advertiseAddr(p_.config.get()->bind_ip); }

// Keeps only Running and LastError of each trap, keyed by port as in the snapshot.
std::map<std::string, TrapRunState> NodeControl::trapStatus() const {
    std::map<std::string, TrapRunState> out;
    for (auto& [port, st] : p_.traps.trapStatusSnapshot()) out[port] = {st.Running, st.LastError};
    return out;
}
void NodeControl::startTrap(const std::string& port) { p_.traps.startTrap(port); }
void NodeControl::stopTrap(const std::string& port) { p_.traps.stopTrap(port); }
void NodeControl::armWatchdog(const std::string& port, bool on) { p_.traps.armWatchdog(port, on); }

bool NodeControl::saveConfig() { return p_.config.saveConfig(); }
Status NodeControl::persistInterfaceSelection(const std::string& name, bool on) {
    return p_.config.persistInterfaceSelection(name, on);
}
std::string NodeControl::clusterId() const { return p_.cluster.GetOrGenerateClusterID(); }

}  // namespace vg
