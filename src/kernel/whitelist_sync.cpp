// Mirroring the operator allowlist into the kernel's longest-prefix tries.
#include <bpf/bpf.h>

#include <cerrno>
#include <cstring>

#include "core/log.hpp"
#include "kernel/filter_types.hpp"
#include "kernel/kernel_filter.hpp"
#include "kernel/sys_error.hpp"

namespace vg {
namespace {

// Collects every key of a BPF map by walking bpf_map_get_next_key from a null start key; -ENOENT
// marks the end, and any other error returns an error and no keys.
template <class Key>
Result<std::vector<Key>> readAllKeys(int fd) {
    std::vector<Key> keys;
    Key cur{}, next{};
    const Key* prev = nullptr;
    for (;;) {
        int err = bpf_map_get_next_key(fd, prev, &next);
        if (err == -ENOENT) break;
        if (err) return Error{"next key: " + bpfErrText(err)};
        keys.push_back(next);
        cur = next;
        // prev points at cur rather than next, because next is overwritten by the following call.
        prev = &cur;
    }
    return keys;
}

}  // namespace

// Replaces the contents of both tries with the given list: all old keys are read first, then
// deleted, then each parseable CIDR is inserted. If either read fails, no map is changed; failed
// deletes and inserts are only logged. Between the deletes and the inserts, the tries hold none of
// the entries. Returns without work when either map descriptor is missing.
void KernelFilter::syncWhitelist(const std::vector<std::string>& whitelist) {
    int fd4 = fds().whitelist_cidr;
    int fd6 = fds().whitelist_cidr_v6;
    if (fd4 < 0 || fd6 < 0) return;
    std::lock_guard lk(whitelistMu);

    auto old4 = readAllKeys<LpmKey>(fd4);
    if (!old4) {
        logf("[WHITELIST] IPv4 map iteration failed: {}", old4.message());
        return;
    }
    auto old6 = readAllKeys<LpmKey6>(fd6);
    if (!old6) {
        logf("[WHITELIST] IPv6 map iteration failed: {}", old6.message());
        return;
    }
    for (const auto& k : *old4) {
        int err = bpf_map_delete_elem(fd4, &k);
        if (err) logf("[WHITELIST] IPv4 map delete failed: {}", bpfErrText(err));
    }
    for (const auto& k : *old6) {
        int err = bpf_map_delete_elem(fd6, &k);
        if (err) logf("[WHITELIST] IPv6 map delete failed: {}", bpfErrText(err));
    }

    const uint8_t one = 1;
    int n4 = 0, n6 = 0;
    for (const auto& entry : whitelist) {
        auto cidr = parseCIDR(entry);
        if (!cidr) continue;  // bare addresses and junk are not networks
        const IPAddr& net = cidr->network;
        int err;
        bool v4 = !net.v6 || net.isV4Mapped();
        if (v4) {
            LpmKey k{};
            k.prefixlen = static_cast<uint32_t>(cidr->prefix);
            std::memcpy(&k.ip, net.v6 ? net.bytes.data() + 12 : net.bytes.data(), 4);
            err = bpf_map_update_elem(fd4, &k, &one, BPF_ANY);
        } else {
            LpmKey6 k{};
            k.prefixlen = static_cast<uint32_t>(cidr->prefix);
            std::memcpy(k.ip, net.bytes.data(), 16);
            err = bpf_map_update_elem(fd6, &k, &one, BPF_ANY);
        }
        if (err) {
            logf("[WHITELIST] Failed to insert {}: {}", entry, bpfErrText(err));
            continue;
        }
        (v4 ? n4 : n6)++;
    }
    logf("[WHITELIST] Synced {} IPv4 and {} IPv6 CIDRs into kernel LPM trie", n4, n6);
}

}  // namespace vg
