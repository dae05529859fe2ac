// Attaching the program to interfaces and detaching it again.
#include <bpf/bpf.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.hpp"
#include "kernel/kernel_filter.hpp"
#include "kernel/sys_error.hpp"

namespace vg {

Status KernelFilter::applyInterfaceMode(const std::string& name, const std::string& mode) {
    if (mode == kModeOff) {
        std::lock_guard lk(xdpLinksMu);
        auto it = xdpLinks.find(name);
        if (it != xdpLinks.end()) {
            // Detach explicitly so a refusal is reported; closing alone would hide it.
            int err = bpf_link_detach(it->second);
            if (err) return wrapError("detach XDP from " + name, Error{bpfErrText(err)});
            ::close(it->second);
            xdpLinks.erase(it);
            logf("[XDP] Detached from {}", name);
        }
        ifaceStates_.set(name, kModeOff);
        return Status::ok();
    }
    if (mode != kModeEnforce) return Status::ok();

    std::lock_guard lk(xdpLinksMu);
    unsigned ifindex = ::if_nametoindex(name.c_str());
    if (ifindex == 0) {
        logf("[XDP] Interface not found: {}", name);
        return wrapError("interface " + name, Error{"no such network interface"});
    }
    if (xdpLinks.count(name)) {
        ifaceStates_.set(name, mode);
        return Status::ok();
    }
    int progFd = fds().xdp_prog_func;
    Error cause{"filter program not loaded"};
    int linkFd = -1;
    if (progFd >= 0) {
        // Generic (socket-buffer) mode on every interface, with no fallback: native mode
        // depends on the driver, and a silent switch would change what the filter sees.
        LIBBPF_OPTS(bpf_link_create_opts, opts, .flags = XDP_FLAGS_SKB_MODE);
        linkFd = bpf_link_create(progFd, static_cast<int>(ifindex), BPF_XDP, &opts);
        if (linkFd < 0) cause = Error{"create link: " + bpfErrText(linkFd)};
    }
    if (linkFd < 0) {
        logf("[XDP] Attach failed on {}: {}", name, cause.msg);
        return wrapError("attach XDP to " + name, cause);
    }
    xdpLinks[name] = linkFd;
    ifaceStates_.set(name, mode);
    logf("[XDP] Attached to {} ({})", name, mode);
    return Status::ok();
}

void KernelFilter::detachFirewall() {
    {
        std::lock_guard lk(xdpLinksMu);
        for (auto& [name, fd] : xdpLinks) {
            bpf_link_detach(fd);  // errors ignored: the fd is closed either way
            ::close(fd);
        }
        xdpLinks.clear();
    }
    logf("[XDP] Firewall fully detached");
}

std::vector<std::string> KernelFilter::attachedInterfaces() const {
    std::lock_guard lk(xdpLinksMu);
    std::vector<std::string> out;
    for (const auto& [name, fd] : xdpLinks) out.push_back(name);
    return out;
}

}  // namespace vg
