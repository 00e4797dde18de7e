// Disk bitmap run geometry.
#include "utility/storage/zr_disk_bitmap.h"

uint32_t zr_disk_bitmap_bits_per_run(uint32_t size) {
    if (size <= 15)
        return 0;
    uint64_t bits = 8ull * size - 128;
    return bits > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bits);
}
