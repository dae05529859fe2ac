// The node's side of the XDP filter: loads it, attaches it to interfaces, keeps the ban and
// allowlist maps in step with the node, and answers questions about the host's own addresses.
//
// One instance per process, created before any worker. loadBpfObjects() runs once at start-up
// before any other member is used from another thread; everything else is thread-safe. Until
// the objects are loaded (or if a map is missing) map operations do nothing.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/bpf_objects.hpp"
#include "kernel/filter_types.hpp"
#include "kernel/host_ifaces.hpp"
#include "kernel/iface_states.hpp"
#include "kernel/ringbuf_reader.hpp"
#include "util/error.hpp"

namespace vg {

inline constexpr const char* kModeEnforce = "enforce";
inline constexpr const char* kModeOff = "off";

// One interface of the console's interface view: up, not loopback, with at least one address.
struct IfaceView {
    std::string name;
    std::string ips;  // canonical addresses joined by ", " (link-local ones left out)
    IfaceMode mode;
    bool is_up = true;
    bool is_set = false;  // mode non-empty
};

struct SurfaceStats {
    int traps = 0;
    int interfaces = 0;
    int surface = 0;
};

class KernelFilter {
public:
    // Without a lister the host's interfaces are listed through a HostIfaceCache of its own.
    explicit KernelFilter(HostIfaceLister lister = {});
    ~KernelFilter();
    KernelFilter(const KernelFilter&) = delete;
    KernelFilter& operator=(const KernelFilter&) = delete;

    // Loads the embedded program and creates its maps. Errors: "can't load bpf: ...".
    Status loadBpfObjects();
    bool loaded() const { return objs_ != nullptr; }
    // Handles of the loaded objects (all -1 before loadBpfObjects).
    const BpfFds& fds() const;

    // Key 0 of event_sample_rate: report 1 in n passing packets per CPU (0: the default 16).
    Status setSampleRate(uint32_t n);

    // "enforce" attaches in generic mode, "off" detaches; other texts change nothing.
    Status applyInterfaceMode(const std::string& name, const std::string& mode);
    IfaceMode GetIfaceMode(const std::string& name) const { return ifaceStates_.get(name); }
    void SetIfaceMode(const std::string& name, const IfaceMode& mode) { ifaceStates_.set(name, mode); }
    // Detaches from every interface (shutdown); modes are left as they are.
    void detachFirewall();
    // Names of the interfaces the program is attached to now.
    std::vector<std::string> attachedInterfaces() const;

    // Address text → ban map entry (IPv4 and IPv4-mapped in ban_map, other IPv6 in
    // ban_map_v6). Texts that are no address, and maps not loaded, are ignored; a refused
    // write (a full map) is returned, not logged.
    Status banIP(std::string_view address);
    void unbanIP(std::string_view address);
    // Entries each ban map holds (the kernel contract's size, the same for both maps).
    static constexpr size_t banMapCapacity() { return kBanMapEntries; }

    // Replaces the kernel allowlist tries with the CIDR entries of `whitelist`
    // (security.whitelist). Runs are serialised: each one empties the tries first.
    void syncWhitelist(const std::vector<std::string>& whitelist);

    // Canonical addresses of up, non-loopback interfaces, without loopback and link-local
    // ones, in the system's order. Empty (and logged) when interfaces cannot be listed.
    std::vector<std::string> getAvailableIPs() const;
    // The host's interfaces through this filter's lister.
    Result<std::vector<HostIface>> hostInterfaces() const { return lister_(); }
    // bind_ip unless it is unset or a wildcard; then the first available address.
    std::string advertiseAddr(const std::string& bindIP) const;
    // The console's interface view (collectIfaces); nullopt when interfaces cannot be listed.
    std::optional<std::vector<IfaceView>> collectIfaces() const;
    // Distinct addresses of the interface view, wildcards left out.
    std::vector<std::string> localIfaceIPs() const;
    // enabledTraps × the interfaces of the view whose mode counts as attached.
    SurfaceStats localSurfaceStats(int enabledTraps) const;

    // A reader of event_ringbuf for the event pipeline. Needs loaded objects.
    Result<std::unique_ptr<RingbufReader>> openRingbufReader() const;

private:
    std::shared_ptr<HostIfaceCache> ifaceCache_;
    HostIfaceLister lister_;
    std::unique_ptr<BpfObjects> objs_;
    BpfFds noFds_;

    mutable std::mutex xdpLinksMu;  // held across lookup, attach/detach and table update
    std::map<std::string, int> xdpLinks;  // interface name → bpf link fd
    IfaceStates ifaceStates_;
    std::mutex whitelistMu;  // one syncWhitelist at a time
};

// Pure parts of the address answers, exposed for tests.
std::vector<std::string> availableIPsFrom(const std::vector<HostIface>& ifaces);
std::vector<IfaceView> ifaceViewsFrom(const std::vector<HostIface>& ifaces, const IfaceStates& states);
std::vector<std::string> ifaceIPsFrom(const std::vector<IfaceView>& views);
std::string chooseAdvertiseAddr(const std::string& bindIP, const std::vector<std::string>& available);
bool modeCountsAsAttached(const IfaceMode& mode);

}  // namespace vg
