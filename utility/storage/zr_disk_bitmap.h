// Disk bitmaps: bitmap files written in runs, each run followed by its MD5. This build holds the
// run geometry; the files themselves come with the storage structures.
#pragma once

#include <cstdint>

// The bits a run of the given size in bytes can use: 8 x size - 128 (the run's digest) for
// sizes above 15 bytes, else 0.
uint32_t zr_disk_bitmap_bits_per_run(uint32_t size);
