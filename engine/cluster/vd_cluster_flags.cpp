// Cluster flags.
#include "engine/cluster/vd_cluster_flags.h"

#include "utility/core/zr_assert.h"

// The six flag bits add up to 63, so a low byte below 64 has no unknown bit. Higher bits are
// ignored.
void vd_cluster_flags_check(uint32_t flags) {
    ZR_ASSERT((flags & 0xFF) < 64, "Unknown cluster flags.");
}

const char *vd_cluster_flags_name(uint32_t flag) {
    switch (flag) {
    case VD_CLUSTER_FLAG_NORMAL:
        return "Normal";
    case VD_CLUSTER_FLAG_SKIP_REUSE:
        return "Skip Reuse";
    case VD_CLUSTER_FLAG_SKIPPED_COMPACTION:
        return "Skipped compaction";
    case VD_CLUSTER_FLAG_SKIPPED_COMPRESSION:
        return "Skipped compression";
    case VD_CLUSTER_FLAG_SKIPPED_DEDUPE:
        return "Skipped dedupe";
    case VD_CLUSTER_FLAG_CORRUPT:
        return "Corrupt";
    case VD_CLUSTER_FLAG_VERIFIED:
        return "Verified";
    default:
        return "Unknown";
    }
}

// The two modes are not opposites: for flags 16 and mask 48 both answer false, since one of the
// two bits is set. A mask with an empty low byte passes both.
bool vd_cluster_flags_test(uint32_t flags, uint32_t mask, bool all) {
    uint32_t low = flags & mask & 0xFF;
    return all ? low == (mask & 0xFF) : low == 0;
}

uint32_t vd_cluster_flags_change(uint32_t flags, uint32_t mask, bool set) {
    uint32_t low = flags & 0xFF;
    return (set ? low | mask : low & ~mask) & 0xFF;
}
