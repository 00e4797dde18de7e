// The per-cluster summary flags that the cluster table keeps as bitmaps: values, names and the
// test and change rules for a flag byte.
#pragma once

#include <cstdint>

inline constexpr uint32_t VD_CLUSTER_FLAG_NORMAL = 0;
inline constexpr uint32_t VD_CLUSTER_FLAG_SKIP_REUSE = 1;
inline constexpr uint32_t VD_CLUSTER_FLAG_SKIPPED_COMPACTION = 2;
inline constexpr uint32_t VD_CLUSTER_FLAG_SKIPPED_COMPRESSION = 4;
inline constexpr uint32_t VD_CLUSTER_FLAG_SKIPPED_DEDUPE = 8;
inline constexpr uint32_t VD_CLUSTER_FLAG_CORRUPT = 16;
inline constexpr uint32_t VD_CLUSTER_FLAG_VERIFIED = 32;

// Asserts "Unknown cluster flags." for a low byte of 64 or more.
void vd_cluster_flags_check(uint32_t flags);
// The name of one flag value; "Unknown" for anything else, combinations included.
const char *vd_cluster_flags_name(uint32_t flag);
// all: every bit of the mask set; otherwise none of them set (in the low byte).
bool vd_cluster_flags_test(uint32_t flags, uint32_t mask, bool all);
// The low byte with the mask's bits set or cleared.
uint32_t vd_cluster_flags_change(uint32_t flags, uint32_t mask, bool set);
