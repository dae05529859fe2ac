// The filter program and its maps, loaded into the kernel from the object compiled into the
// executable. One instance per process; the kernel frees program and maps when the last file
// descriptor closes, so the instance must outlive every attachment and map user.
#pragma once

#include <memory>

#include "util/error.hpp"

struct vg_xdp;  // generated skeleton

namespace vg {

// Handles of the loaded program and maps; -1 marks a handle that is missing.
struct BpfFds {
    int xdp_prog_func = -1;
    int ban_map = -1;
    int ban_map_v6 = -1;
    int event_ringbuf = -1;
    int event_sample_counter = -1;
    int event_sample_rate = -1;
    int scan_counter = -1;
    int whitelist_cidr = -1;
    int whitelist_cidr_v6 = -1;
};

class BpfObjects {
public:
    // Parses the embedded object, loads the program (through the verifier) and creates the
    // maps. Errors read "can't load bpf: <cause>".
    static Result<std::unique_ptr<BpfObjects>> load();

    ~BpfObjects();
    BpfObjects(const BpfObjects&) = delete;
    BpfObjects& operator=(const BpfObjects&) = delete;

    const BpfFds& fds() const { return fds_; }

private:
    explicit BpfObjects(::vg_xdp* skel);
    ::vg_xdp* skel_;
    BpfFds fds_;
};

}  // namespace vg
