/* Plain record layouts shared by the XDP program and the node's user-space code. These are
 * a fixed kernel-user contract: sizes and offsets must not change (user space checks them
 * with static_assert). Integers are host byte order unless a comment says otherwise. */
#ifndef VG_FILTER_TYPES_H
#define VG_FILTER_TYPES_H

#include <linux/types.h>

#define VG_MAX_SCAN_PORTS 32
#define VG_DEFAULT_SAMPLE_N 16
#define VG_BAN_ENTRIES 65536
#define VG_ALLOW_ENTRIES 16384
#define VG_SCAN_ENTRIES 65536
#define VG_RINGBUF_BYTES (16 * 1024 * 1024)
/* A record in the ring: the 8-byte ring header plus the 56-byte event. */
#define VG_RINGBUF_RECORD_BYTES 64
/* Pending bytes at which the program wakes the reader (2048 records, 1/128 of the ring). */
#define VG_RINGBUF_WAKE_BYTES (2048 * VG_RINGBUF_RECORD_BYTES)
/* The reader's collection timer, bounding how long a record waits without a wake-up. */
#define VG_RINGBUF_COLLECT_MS 50

#define VG_ACTION_PASS 0
#define VG_ACTION_DROP 1
#define VG_REASON_SAMPLE 0
#define VG_REASON_BANNED 1

/* Key of the IPv4 allowlist trie. */
struct lpm_key {
    __u32 prefixlen; /* 0..32 */
    __u32 ip;        /* network byte order */
};

/* Key of the IPv6 allowlist trie. */
struct lpm_key6 {
    __u32 prefixlen; /* 0..128 */
    __u8 ip[16];
};

/* Key of the IPv6 ban map: the raw address. */
struct ip6_addr_key {
    __u8 addr[16];
};

/* Destination ports seen from one IPv4 source; only the program reads and writes it. */
struct scan_state {
    __u16 ports[VG_MAX_SCAN_PORTS];
    __u8 count;
    __u8 pad;
};

/* One record in event_ringbuf: a drop of a banned source or a sampled pass. */
struct event_t {
    __u64 ts;         /* bpf_ktime_get_ns */
    __u32 src_ip;     /* network byte order; 0 for IPv6 */
    __u32 dst_ip;     /* network byte order; 0 for IPv6 */
    __u8 src_ip6[16]; /* zero for IPv4 */
    __u8 dst_ip6[16]; /* zero for IPv4 */
    __u16 src_port;   /* always 0 */
    __u16 dst_port;   /* 0 in drop records and when no full TCP/UDP header was found */
    __u8 proto;
    __u8 action;
    __u8 reason;
    __u8 pad;
};

#endif
