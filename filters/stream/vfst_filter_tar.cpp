// POSIX ustar archives: 512-byte headers, each before one member's data, padded to 512 bytes.
// The data of extended headers ('x' and 'g') is meta-data too.
#include "filters/stream/vfst_filter.h"

#include <cstring>

namespace {

constexpr uint32_t block = 512;
constexpr uint32_t magic_at = 257;

// The octal field of n characters: leading spaces, then digits 0 to 7 only (spaces only read 0).
bool read_octal(const uint8_t *field, uint32_t n, uint64_t *value) {
    uint32_t i = 0;
    while (i < n && field[i] == ' ')
        ++i;
    uint64_t v = 0;
    for (; i < n; ++i) {
        if (field[i] < '0' || field[i] > '7')
            return false;
        v = v * 8 + (field[i] - '0');
    }
    *value = v;
    return true;
}

uint32_t process_header(void *, zr_log_t *, vd_filter_context_t *c, uint32_t *, int64_t pos,
                        const uint8_t *bytes, uint32_t count) {
    if (c == nullptr || bytes == nullptr)
        return VD_FILTER_ERROR;
    if (vfst_filter_partial(c, count, block))
        return 0;
    vfst_filter_verdict(c, VD_FILTER_NO_HEADER);
    if (memcmp(bytes + magic_at, "ustar", 5) != 0)
        return 0;
    // The checksum counts its own eight bytes as spaces.
    uint64_t sum = 8 * ' ';
    for (uint32_t i = 0; i < block; ++i)
        if (i < 148 || i >= 156)
            sum += bytes[i];
    uint64_t checksum = 0, size = 0;
    if (!read_octal(bytes + 148, bytes[154] == 0 ? 6 : 7, &checksum) || checksum == 0 ||
        checksum != sum)
        return 0;
    if (!read_octal(bytes + 124, 11, &size))
        return 0;
    const uint64_t filler = (block - size % block) % block;
    const int64_t end = pos + block + static_cast<int64_t>(size); // size < 2^33
    const uint8_t kind = bytes[156];
    uint64_t length = block;
    if (kind == 'x' || kind == 'g') {
        length += size;
        // Meta-data that does not fit the verdict's 32-bit length is no header.
        if (length > UINT32_MAX)
            return 0;
    }
    vfst_filter_header(c, static_cast<uint32_t>(length), end + static_cast<int64_t>(filler));
    vfst_filter_boundary(c, end);
    if (filler != 0)
        vfst_filter_marker(c, VD_FILTER_MARKER_FILLER, end, static_cast<uint32_t>(filler));
    return 0;
}

int64_t magic_offset(void *, zr_log_t *, uint32_t *, uint64_t, const uint8_t *bytes, uint32_t) {
    return bytes != nullptr ? int64_t{magic_at} : -1;
}

} // namespace

void vfst_filter_tar_describe(vd_filter_registration_t *r) {
    vfst_filter_describe(r, "tar", 10, "POSIX 1003.1-1990", 1, "ustar", 5, block);
    r->create = vfst_filter_stateless_create;
    r->process_header = process_header;
    r->advance_offsets = vfst_filter_stateless_advance;
    r->get_magic_offset = magic_offset;
    r->destroy = vfst_filter_stateless_destroy;
}
