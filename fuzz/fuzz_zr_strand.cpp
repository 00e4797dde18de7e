// A strand system over arbitrary index and data files: the open, a quick and a full
// verification, and every strand found by iteration opened and read to its end. Whatever the
// bytes, every outcome is an error stack: no assertion (the default handler aborts), no
// over-read, no hang along chains of linked data lists.
//
// Input: two 4-byte little-endian lengths a and b, then a bytes of the index's block file, b bytes
// of its journal, and the data heap.
#include "fuzz/file_fuzz.h"
#include "utility/core/zr_log.h"
#include "utility/storage/zr_strand.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

using namespace file_fuzz;

namespace {

uint32_t le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8)
        return 0;
    size_t a = le32(data), b = le32(data + 4);
    data += 8;
    size -= 8;
    a = a > size ? size : a;
    b = b > size - a ? size - a : b;
    static const std::string dir = [] {
        std::string d = scratch("fuzz_zr_strand");
        if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
            abort();
        return d;
    }();
    write_all(dir + "/s_index.dat", data, a);
    write_all(dir + "/s_index_journal.dat", data + a, b);
    write_all(dir + "/s_data.dat", data + a + b, size - a - b);

    static zr_log_t *log = zr_log_create(nullptr, "fuzz", nullptr);
    zr_disk_heap1_config_t config{16, 2, 0, 0, 0};
    zr_strand_system_t *s = nullptr;
    zr_errstack_t *error =
        zr_strand_system_open(&s, dir.c_str(), "s", 0, 3, 5, "fuzz", &config, nullptr, log);
    if (error != nullptr) {
        if (s != nullptr)
            abort();
        drop(error);
        return 0;
    }
    drop(zr_strand_system_verify(s, false, true, log));
    drop(zr_strand_system_verify(s, false, false, log));
    zr_strand_iterator_t *it = nullptr;
    error = zr_strand_iterator_create(s, BPLUSTREE_ITERATE_ALL, 0, nullptr, log, &it);
    for (int strands = 0; error == nullptr && !zr_strand_iterator_at_end(it); ++strands) {
        if (strands > 100000)
            abort();
        zr_strand_t *strand = nullptr;
        error = zr_strand_iterator_open(it, &strand);
        uint64_t offset = 0;
        for (int segments = 0; error == nullptr; ++segments) {
            if (segments > 100000)
                abort();
            uint64_t known = 0;
            bool whole = false;
            zr_strand_get_known_length(strand, &known, &whole);
            if (whole && offset >= known)
                break;
            zr_block_t *segment = nullptr;
            uint64_t at = offset;
            error = zr_strand_read(strand, log, &at, &segment);
            if (segment != nullptr) {
                offset = at + zr_block_get_length(segment);
                if (zr_block_get_length(segment) == 0)
                    ++offset; // an empty segment: look past it
                zr_block_destroy(segment);
            }
        }
        drop(error);
        error = nullptr;
        if (strand != nullptr)
            zr_strand_close(strand);
        error = zr_strand_iterator_next(it, log);
    }
    drop(error);
    if (it != nullptr)
        zr_strand_iterator_destroy(it);
    drop(zr_strand_system_close(s, log, nullptr));
    return 0;
}
