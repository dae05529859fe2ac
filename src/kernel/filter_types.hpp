// The kernel-user record layouts in C++ form, checked against the fixed sizes and offsets that
// the XDP program writes. A mismatch here is a build error, not a garbled event at run time.
#pragma once

#include <cstddef>

#include "vg_filter_types.h"

namespace vg {

using LpmKey = ::lpm_key;
using LpmKey6 = ::lpm_key6;
using ScanState = ::scan_state;
using FilterEvent = ::event_t;

inline constexpr size_t kFilterEventSize = 56;
// Entries of each ban map (ban_map, ban_map_v6).
inline constexpr size_t kBanMapEntries = VG_BAN_ENTRIES;

static_assert(sizeof(LpmKey) == 8);
static_assert(sizeof(LpmKey6) == 20);
static_assert(sizeof(ScanState) == 66 && offsetof(ScanState, count) == 64);
static_assert(sizeof(FilterEvent) == kFilterEventSize);
static_assert(offsetof(FilterEvent, ts) == 0 && offsetof(FilterEvent, src_ip) == 8 &&
              offsetof(FilterEvent, dst_ip) == 12 && offsetof(FilterEvent, src_ip6) == 16 &&
              offsetof(FilterEvent, dst_ip6) == 32 && offsetof(FilterEvent, src_port) == 48 &&
              offsetof(FilterEvent, dst_port) == 50 && offsetof(FilterEvent, proto) == 52 &&
              offsetof(FilterEvent, action) == 53 && offsetof(FilterEvent, reason) == 54);

}  // namespace vg
