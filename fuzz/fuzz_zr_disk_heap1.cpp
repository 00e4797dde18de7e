// The disk heap over arbitrary file bytes: data-list reads of a file no heap has open, at the
// first blocks and at the addresses the bytes name; then an open (header and head free list),
// the verification of the whole heap and the reads again through it. Whatever the bytes, every
// outcome is an error stack: no assertion (the default handler aborts), no over-read, no
// allocation sized by an unchecked field (libFuzzer's malloc limit), no hang.
#include "utility/core/zr_mem.h"
#include "utility/storage/zr_disk_heap1.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string scratch() {
    const char *tmp = getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_zr_disk_heap1." +
           std::to_string(getpid()) + ".dat";
}

void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

uint64_t be64(const uint8_t *at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | at[i];
    return v;
}

// Addresses worth a read: the first blocks, and the header's own fields.
std::vector<uint64_t> addresses(const uint8_t *data, size_t size, uint32_t block_size) {
    std::vector<uint64_t> out;
    for (uint64_t k = 0; k < 4; ++k)
        out.push_back(ZR_DISK_HEAP1_HEADER_SIZE + k * block_size);
    if (size >= 40) {
        out.push_back(be64(data + 24)); // first data list
        out.push_back(be64(data + 32)); // free-list head
    }
    return out;
}

void read_each(zr_disk_heap1_t *heap, zr_file_parallel_t *file, zr_counter_set_t *counters,
               uint64_t length, uint32_t block_size, const std::vector<uint64_t> &at) {
    for (uint64_t address : at) {
        uint8_t *bytes = nullptr;
        uint32_t n = 0;
        uint64_t linked = 0;
        zr_errstack_t *error =
            heap != nullptr ? zr_disk_heap1_read(heap, nullptr, address, &bytes, &n, &linked)
                            : zr_disk_heap1_read_file(file, counters, length, block_size, nullptr,
                                                      nullptr, address, &bytes, &n, &linked);
        if ((error != nullptr) && bytes != nullptr)
            abort();
        drop(error);
        zr_mem_free(bytes);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = scratch();
    FILE *out = fopen(path.c_str(), "wb");
    if (out == nullptr)
        return 0;
    fwrite(data, 1, size, out);
    fclose(out);

    // A file no heap has open, read with the smallest block size and with the header's.
    uint32_t header_block = size >= 12 ? (uint32_t(data[8]) << 24 | uint32_t(data[9]) << 16 |
                                          uint32_t(data[10]) << 8 | data[11])
                                       : 0;
    zr_file_parallel_t *file = nullptr;
    if (zr_errstack_t *e =
            zr_file_parallel_open(nullptr, &file, path.c_str(), FILE_READ_WRITE | FILE_BINARY)) {
        drop(e);
        return 0;
    }
    zr_counter_set_t *counters = zr_counter_set_create();
    for (uint32_t b : {ZR_DISK_HEAP1_MIN_BLOCK_SIZE, header_block})
        read_each(nullptr, file, counters, size, b, addresses(data, size, b));
    drop(zr_file_parallel_close(file));
    zr_counter_set_destroy(counters);

    // The same bytes as a heap: its header and free list on open, then everything.
    zr_disk_heap1_t *heap = nullptr;
    zr_errstack_t *error =
        zr_disk_heap1_open(&heap, nullptr, nullptr, nullptr, path.c_str(), nullptr);
    if (error == nullptr) {
        drop(zr_disk_heap1_verify(heap, false, false, nullptr));
        read_each(heap, nullptr, nullptr, 0, 0, addresses(data, size, heap->block_size));
        drop(zr_disk_heap1_close(heap, nullptr));
    }
    drop(error);
    return 0;
}
