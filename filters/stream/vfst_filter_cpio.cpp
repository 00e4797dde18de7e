// SVR4 cpio archives in the new ASCII form: a 110-byte header of hexadecimal fields and the
// member's name, padded to 4 bytes, before the member's data, itself padded to 4 bytes.
#include "filters/stream/vfst_filter.h"

#include <cstring>

namespace {

// Parses one archive member per call, without state, and lays out what follows its header: the
// data, a cut at the data's end and the padding before the next header. Sizes are decoded from
// text and checked before an offset is built from them. A failed check leaves the no-header
// verdict that is set ahead of the parsing.
constexpr uint32_t fixed = 110;
// 110 + 1938 = 2048, the header size given in the description, so an accepted header never exceeds
// it, padding included.
constexpr uint32_t longest_name = 1938;

// Takes both letter cases and leaves *value untouched on a bad digit.
bool read_hex8(const uint8_t *field, uint32_t *value) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        const uint8_t ch = field[i];
        uint32_t digit;
        if (ch >= '0' && ch <= '9')
            digit = ch - '0';
        else if (ch >= 'A' && ch <= 'F')
            digit = ch - 'A' + 10;
        else if (ch >= 'a' && ch <= 'f')
            digit = ch - 'a' + 10;
        else
            return false;
        v = v << 4 | digit;
    }
    *value = v;
    return true;
}

// The outer modulo turns 4 into 0 for aligned sizes: 5 gives 3, 8 gives 0.
uint64_t pad4(uint64_t n) {
    return (4 - n % 4) % 4;
}

uint32_t process_header(void *, zr_log_t *, vd_filter_context_t *c, uint32_t *, int64_t pos,
                        const uint8_t *bytes, uint32_t count) {
    if (c == nullptr || bytes == nullptr)
        return VD_FILTER_ERROR;
    if (vfst_filter_partial(c, count, fixed))
        return 0;
    vfst_filter_verdict(c, VD_FILTER_NO_HEADER);
    uint32_t check = 0, file_size = 0, name_size = 0;
    if (memcmp(bytes, "070701", 6) != 0 || !read_hex8(bytes + 102, &check) || check != 0 ||
        !read_hex8(bytes + 54, &file_size) || !read_hex8(bytes + 94, &name_size) ||
        name_size > longest_name)
        return 0;
    // The name's length is known only now, so a second check is needed before memchr may read the
    // name.
    if (vfst_filter_partial(c, count, fixed + name_size))
        return 0;
    // The name ends with its first zero byte, the last of its name-size bytes.
    if (name_size == 0 || memchr(bytes + fixed, 0, name_size) != bytes + fixed + name_size - 1)
        return 0;
    // A name size of 11 gives 121 + 3 = 124 header bytes; 5 data bytes then end at pos + 129, 3
    // filler bytes follow and the next header is due at pos + 132.
    const uint64_t header = fixed + name_size + pad4(fixed + name_size);
    const int64_t end = pos + static_cast<int64_t>(header) + file_size;
    const uint64_t filler = pad4(file_size);
    vfst_filter_header(c, static_cast<uint32_t>(header), end + static_cast<int64_t>(filler));
    if (file_size != 0)
        vfst_filter_boundary(c, end);
    if (filler != 0)
        vfst_filter_marker(c, VD_FILTER_MARKER_FILLER, end, static_cast<uint32_t>(filler));
    return 0;
}

int64_t magic_offset(void *, zr_log_t *, uint32_t *, uint64_t, const uint8_t *bytes, uint32_t) {
    return bytes != nullptr ? 0 : -1;
}

} // namespace

void vfst_filter_cpio_newc_describe(vd_filter_registration_t *r) {
    vfst_filter_describe(r, "cpio_newc", 20, "SVR4", 1, "070701", 6, 2048);
    r->create = vfst_filter_stateless_create;
    r->process_header = process_header;
    r->advance_offsets = vfst_filter_stateless_advance;
    r->get_magic_offset = magic_offset;
    r->destroy = vfst_filter_stateless_destroy;
}
