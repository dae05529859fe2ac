// Writing banned addresses into the kernel's ban maps.
#include <bpf/bpf.h>

#include <cstring>

#include <fmt/format.h>

#include "kernel/filter_types.hpp"
#include "kernel/kernel_filter.hpp"
#include "kernel/sys_error.hpp"

namespace vg {
namespace {

// The map and key for an address: IPv4 (mapped forms included) in ban_map with the 4 bytes
// in network order, every other IPv6 address in ban_map_v6 with its 16 bytes.
struct BanKey {
    bool v4 = true;
    uint32_t k4 = 0;
    ip6_addr_key k6{};
};

std::optional<BanKey> banKeyFor(std::string_view address) {
    auto ip = parseIP(address);
    if (!ip) return std::nullopt;
    IPAddr a = ip->unmapped();
    BanKey k;
    k.v4 = !a.v6;
    if (k.v4)
        std::memcpy(&k.k4, a.bytes.data(), 4);
    else
        std::memcpy(k.k6.addr, a.bytes.data(), 16);
    return k;
}

}  // namespace

Status KernelFilter::banIP(std::string_view address) {
    auto k = banKeyFor(address);
    if (!k) return {};
    const uint8_t flag = 1;
    const int fd = k->v4 ? fds().ban_map : fds().ban_map_v6;
    if (fd < 0) return {};
    const void* key = k->v4 ? static_cast<const void*>(&k->k4) : static_cast<const void*>(&k->k6);
    // A full hash map refuses new keys (E2BIG); the caller reports it, rate-limited.
    if (int err = bpf_map_update_elem(fd, key, &flag, BPF_ANY); err)
        return Error{fmt::format("{} insert failed: {}", k->v4 ? "IPv4" : "IPv6", bpfErrText(err))};
    return {};
}

void KernelFilter::unbanIP(std::string_view address) {
    auto k = banKeyFor(address);
    if (!k) return;
    // An absent key is the usual case for an unban that raced an expiry; nothing to report.
    if (k->v4) {
        if (fds().ban_map >= 0) bpf_map_delete_elem(fds().ban_map, &k->k4);
    } else {
        if (fds().ban_map_v6 >= 0) bpf_map_delete_elem(fds().ban_map_v6, &k->k6);
    }
}

}  // namespace vg
