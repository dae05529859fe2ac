/*
 * Owns the loaded objects and the attachment links, supplies the interface lister, and sends map
 * writes to handles that can be -1 until loading succeeds.
 */
#include "kernel/kernel_filter.hpp"

#include <bpf/bpf.h>
#include <unistd.h>

#include "kernel/sys_error.hpp"

namespace vg {

KernelFilter::KernelFilter(HostIfaceLister lister) : lister_(std::move(lister)) {
    if (!lister_) {
        // The lambda captures the shared cache, so every copy of lister_ keeps the cache alive.
        ifaceCache_ = std::make_shared<HostIfaceCache>();
        lister_ = [c = ifaceCache_] { return c->list(); };
    }
}

// Attachments end with the process anyway; closing them here keeps tests and short-lived
// tools from leaving the program on an interface.
KernelFilter::~KernelFilter() {
    std::lock_guard lk(xdpLinksMu);
    for (auto& [name, fd] : xdpLinks) ::close(fd);
    xdpLinks.clear();
}

Status KernelFilter::loadBpfObjects() {
    auto objs = BpfObjects::load();
    if (!objs) return objs.error();
    objs_ = std::move(objs.value());
    return Status::ok();
}

// Before loading, noFds_ holds only -1 handles, so map operations find no map and do nothing.
const BpfFds& KernelFilter::fds() const { return objs_ ? objs_->fds() : noFds_; }

Status KernelFilter::setSampleRate(uint32_t n) {
    int fd = fds().event_sample_rate;
    if (fd < 0) return Status::ok();
    // The rate lives in a single entry at key 0.
    uint32_t key = 0;
    int err = bpf_map_update_elem(fd, &key, &n, BPF_ANY);
    if (err) return Error{"set event sample rate: " + bpfErrText(err)};
    return Status::ok();
}

Result<std::unique_ptr<RingbufReader>> KernelFilter::openRingbufReader() const {
    if (fds().event_ringbuf < 0) return Error{"event ring buffer not loaded"};
    return RingbufReader::open(fds().event_ringbuf);
}

}  // namespace vg
