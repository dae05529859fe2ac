// The only translation unit that includes the generated skeleton: it embeds the whole object
// file, and one copy in the executable is enough.
#include "kernel/bpf_objects.hpp"

#include <bpf/libbpf.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/log.hpp"
#include "kernel/sys_error.hpp"
#include "vg_xdp.skel.h"

namespace vg {
namespace {

// libbpf reports verifier rejections and map-creation failures only through its print
// callback; keep warnings in the node's log and drop its debug chatter.
int libbpfPrint(enum libbpf_print_level level, const char* fmt, va_list args) {
    if (level != LIBBPF_WARN) return 0;
    char buf[1024];
    int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    if (n < 0) return 0;
    std::string line(buf);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty()) logf("[XDP] libbpf: {}", line);
    return n;
}

}  // namespace

Result<std::unique_ptr<BpfObjects>> BpfObjects::load() {
    libbpf_set_print(libbpfPrint);
    ::vg_xdp* skel = vg_xdp__open();
    if (!skel) return Error{"can't load bpf: open object: " + errnoText(errno)};
    int err = vg_xdp__load(skel);
    if (err) {
        vg_xdp__destroy(skel);
        return Error{"can't load bpf: load program and maps: " + bpfErrText(err)};
    }
    return std::unique_ptr<BpfObjects>(new BpfObjects(skel));
}

BpfObjects::BpfObjects(::vg_xdp* skel) : skel_(skel) {
    // Through the skeleton, not by name: the kernel cuts map names to 15 characters.
    auto fd = [](int f) { return f < 0 ? -1 : f; };
    fds_.xdp_prog_func = fd(bpf_program__fd(skel->progs.xdp_prog_func));
    fds_.ban_map = fd(bpf_map__fd(skel->maps.ban_map));
    fds_.ban_map_v6 = fd(bpf_map__fd(skel->maps.ban_map_v6));
    fds_.event_ringbuf = fd(bpf_map__fd(skel->maps.event_ringbuf));
    fds_.event_sample_counter = fd(bpf_map__fd(skel->maps.event_sample_counter));
    fds_.event_sample_rate = fd(bpf_map__fd(skel->maps.event_sample_rate));
    fds_.scan_counter = fd(bpf_map__fd(skel->maps.scan_counter));
    fds_.whitelist_cidr = fd(bpf_map__fd(skel->maps.whitelist_cidr));
    fds_.whitelist_cidr_v6 = fd(bpf_map__fd(skel->maps.whitelist_cidr_v6));
}

BpfObjects::~BpfObjects() { vg_xdp__destroy(skel_); }

}  // namespace vg
