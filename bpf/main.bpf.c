// SPDX-License-Identifier: GPL-2.0
/* The node's packet filter, run at the XDP hook: drops banned sources before the stack sees
 * them, lets allowlisted sources through untouched, remembers which ports each IPv4 source
 * touched, and reports drops plus a per-CPU sample of passing packets through a ring buffer.
 *
 * Every header access is checked against data_end first; a frame too short for a header is
 * passed, never dropped, so a malformed frame can only be dropped for its banned source. */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/tcp.h>
#include <linux/udp.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "vg_filter_types.h"

char LICENSE[] SEC("license") = "GPL";

/* IPv4 sources to drop; written by the node. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, VG_BAN_ENTRIES);
    __type(key, __u32);
    __type(value, __u8);
} ban_map SEC(".maps");

/* IPv6 sources to drop; written by the node. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, VG_BAN_ENTRIES);
    __type(key, struct ip6_addr_key);
    __type(value, __u8);
} ban_map_v6 SEC(".maps");

/* IPv4 networks that are never dropped or reported. */
struct {
    __uint(type, BPF_MAP_TYPE_LPM_TRIE);
    __uint(max_entries, VG_ALLOW_ENTRIES);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, struct lpm_key);
    __type(value, __u8);
} whitelist_cidr SEC(".maps");

/* IPv6 networks that are never dropped or reported. */
struct {
    __uint(type, BPF_MAP_TYPE_LPM_TRIE);
    __uint(max_entries, VG_ALLOW_ENTRIES);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, struct lpm_key6);
    __type(value, __u8);
} whitelist_cidr_v6 SEC(".maps");

/* Drop and sampled-pass records for the node. */
struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, VG_RINGBUF_BYTES);
} event_ringbuf SEC(".maps");

/* Destination ports per IPv4 source; the kernel evicts the least recently used. */
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, VG_SCAN_ENTRIES);
    __type(key, __u32);
    __type(value, struct scan_state);
} scan_counter SEC(".maps");

/* Passing packets seen on this CPU, for 1-in-N sampling. */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u32);
} event_sample_counter SEC(".maps");

/* N of the 1-in-N sampling, set by the node at start-up; 0 means the default. */
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u32);
} event_sample_rate SEC(".maps");

#define IPV6_MAX_HEADER_POSITIONS 8

/* Waking the reader for every record costs more than the drop itself under a flood (an
 * irq_work and a cross-CPU wake-up per packet), so records are submitted without a wake-up,
 * and the one that completes each VG_RINGBUF_WAKE_BYTES of ring wakes the reader. The test
 * reads only the producer position, which this CPU has just written, never the consumer's.
 * Records are 64 bytes, so the position lands exactly on every boundary; one missed when two
 * CPUs reserve at once is covered by the reader's own collection timer. */
static __always_inline __u64 submit_flags(void)
{
    __u64 prod = bpf_ringbuf_query(&event_ringbuf, BPF_RB_PROD_POS);
    if ((prod & (VG_RINGBUF_WAKE_BYTES - 1)) == 0)
        return BPF_RB_FORCE_WAKEUP;
    return BPF_RB_NO_WAKEUP;
}

static __always_inline int should_emit_allow(void)
{
    __u32 zero = 0;
    __u32 n = VG_DEFAULT_SAMPLE_N;
    __u32 *rate = bpf_map_lookup_elem(&event_sample_rate, &zero);
    if (rate && *rate > 0)
        n = *rate;

    __u32 *counter = bpf_map_lookup_elem(&event_sample_counter, &zero);
    if (!counter)
        return 1;
    __u32 v = *counter;
    *counter = v + 1;
    return v % n == 0;
}

static __always_inline void emit_event(__u32 src, __u32 dst, __u16 dst_port, __u8 proto,
                                       __u8 action, __u8 reason)
{
    struct event_t *e = bpf_ringbuf_reserve(&event_ringbuf, sizeof(*e), 0);
    if (!e)
        return;
    e->ts = bpf_ktime_get_ns();
    e->src_ip = src;
    e->dst_ip = dst;
    __builtin_memset(e->src_ip6, 0, sizeof(e->src_ip6));
    __builtin_memset(e->dst_ip6, 0, sizeof(e->dst_ip6));
    e->src_port = 0;
    e->dst_port = dst_port;
    e->proto = proto;
    e->action = action;
    e->reason = reason;
    e->pad = 0; /* ring memory is reused: never hand stale bytes to user space */
    bpf_ringbuf_submit(e, submit_flags());
}

static __always_inline void emit_event_v6(const struct ipv6hdr *ip6, __u16 dst_port,
                                          __u8 proto, __u8 action, __u8 reason)
{
    struct event_t *e = bpf_ringbuf_reserve(&event_ringbuf, sizeof(*e), 0);
    if (!e)
        return;
    e->ts = bpf_ktime_get_ns();
    e->src_ip = 0;
    e->dst_ip = 0;
    __builtin_memcpy(e->src_ip6, &ip6->saddr, sizeof(e->src_ip6));
    __builtin_memcpy(e->dst_ip6, &ip6->daddr, sizeof(e->dst_ip6));
    e->src_port = 0;
    e->dst_port = dst_port;
    e->proto = proto;
    e->action = action;
    e->reason = reason;
    e->pad = 0;
    bpf_ringbuf_submit(e, submit_flags());
}

static __always_inline void track_scan(__u32 src, __u16 port)
{
    struct scan_state *st = bpf_map_lookup_elem(&scan_counter, &src);
    if (!st) {
        struct scan_state fresh = {};
        fresh.ports[0] = port;
        fresh.count = 1;
        bpf_map_update_elem(&scan_counter, &src, &fresh, BPF_ANY);
        return;
    }
    /* Every slot is compared, not only the first `count`: an empty slot holds 0, so a
     * port-less packet never takes a slot of its own once a slot is free. */
#pragma unroll
    for (int i = 0; i < VG_MAX_SCAN_PORTS; i++) {
        if (st->ports[i] == port)
            return;
    }
    __u8 c = st->count;
    if (c < VG_MAX_SCAN_PORTS) {
        st->ports[c & (VG_MAX_SCAN_PORTS - 1)] = port;
        st->count = c + 1;
    }
}

static __always_inline int handle_ipv4(void *l3, void *data_end)
{
    struct iphdr *ip = l3;
    if ((void *)(ip + 1) > data_end)
        return XDP_PASS;
    __u32 hlen = ip->ihl * 4;
    if (hlen < sizeof(*ip) || l3 + hlen > data_end)
        return XDP_PASS;

    __u32 src = ip->saddr;
    __u32 dst = ip->daddr;
    __u8 proto = ip->protocol;

    struct lpm_key allow = {.prefixlen = 32, .ip = src};
    if (bpf_map_lookup_elem(&whitelist_cidr, &allow))
        return XDP_PASS;

    if (bpf_map_lookup_elem(&ban_map, &src)) {
        emit_event(src, dst, 0, proto, VG_ACTION_DROP, VG_REASON_BANNED);
        return XDP_DROP;
    }

    __u16 port = 0;
    void *l4 = l3 + hlen;
    if (proto == IPPROTO_TCP) {
        struct tcphdr *tcp = l4;
        if ((void *)(tcp + 1) <= data_end)
            port = bpf_ntohs(tcp->dest);
    } else if (proto == IPPROTO_UDP) {
        struct udphdr *udp = l4;
        if ((void *)(udp + 1) <= data_end)
            port = bpf_ntohs(udp->dest);
    }

    track_scan(src, port);

    if (should_emit_allow())
        emit_event(src, dst, port, proto, VG_ACTION_PASS, VG_REASON_SAMPLE);
    return XDP_PASS;
}

static __always_inline int is_ipv6_ext_header(__u8 nh)
{
    return nh == IPPROTO_HOPOPTS || nh == IPPROTO_ROUTING || nh == IPPROTO_FRAGMENT ||
           nh == IPPROTO_AH || nh == IPPROTO_DSTOPTS;
}

static __always_inline int handle_ipv6(void *l3, void *data_end)
{
    struct ipv6hdr *ip6 = l3;
    if ((void *)(ip6 + 1) > data_end)
        return XDP_PASS;

    struct lpm_key6 allow = {.prefixlen = 128};
    __builtin_memcpy(allow.ip, &ip6->saddr, sizeof(allow.ip));
    if (bpf_map_lookup_elem(&whitelist_cidr_v6, &allow))
        return XDP_PASS;

    struct ip6_addr_key ban;
    __builtin_memcpy(ban.addr, &ip6->saddr, sizeof(ban.addr));
    if (bpf_map_lookup_elem(&ban_map_v6, &ban)) {
        emit_event_v6(ip6, 0, ip6->nexthdr, VG_ACTION_DROP, VG_REASON_BANNED);
        return XDP_DROP;
    }

    __u8 nh = ip6->nexthdr;
    __u16 port = 0;
    void *cur = (void *)(ip6 + 1);

#pragma unroll
    for (int i = 0; i < IPV6_MAX_HEADER_POSITIONS; i++) {
        if (nh == IPPROTO_TCP) {
            struct tcphdr *tcp = cur;
            if ((void *)(tcp + 1) <= data_end)
                port = bpf_ntohs(tcp->dest);
            break;
        }
        if (nh == IPPROTO_UDP) {
            struct udphdr *udp = cur;
            if ((void *)(udp + 1) <= data_end)
                port = bpf_ntohs(udp->dest);
            break;
        }
        if (!is_ipv6_ext_header(nh))
            break;
        __u8 *ext = cur;
        if ((void *)(ext + 2) > data_end)
            break;
        __u32 len;
        if (nh == IPPROTO_FRAGMENT)
            len = 8;
        else if (nh == IPPROTO_AH)
            len = ((__u32)ext[1] + 2) * 4;
        else
            len = ((__u32)ext[1] + 1) * 8;
        if (cur + len > data_end)
            break;
        nh = ext[0];
        cur += len;
    }

    if (should_emit_allow())
        emit_event_v6(ip6, port, nh, VG_ACTION_PASS, VG_REASON_SAMPLE);
    return XDP_PASS;
}

SEC("xdp")
int xdp_prog_func(struct xdp_md *ctx)
{
    void *data = (void *)(long)ctx->data;
    void *data_end = (void *)(long)ctx->data_end;

    struct ethhdr *eth = data;
    if ((void *)(eth + 1) > data_end)
        return XDP_PASS;

    if (eth->h_proto == bpf_htons(ETH_P_IP))
        return handle_ipv4(eth + 1, data_end);
    if (eth->h_proto == bpf_htons(ETH_P_IPV6))
        return handle_ipv6(eth + 1, data_end);
    return XDP_PASS;
}
