// CommVault stream headers: 96-byte "TAGHD01" records with a payload length; the payload of most
// record types is meta-data too.
#include "filters/stream/vfst_filter.h"

#include <cstring>

namespace {

// Judges one record header at a time from its own bytes, keeping no state between calls, and
// reports how much of the record is meta-data and where the next header is due. A record that
// fails a format check gets the no-header verdict and a log note.
constexpr uint32_t header = 96;

uint32_t process_header(void *, zr_log_t *log, vd_filter_context_t *c, uint32_t *, int64_t pos,
                        const uint8_t *bytes, uint32_t count) {
    if (c == nullptr || bytes == nullptr)
        return VD_FILTER_ERROR;
    if (vfst_filter_partial(c, count, header))
        return 0;
    vfst_filter_verdict(c, VD_FILTER_NO_HEADER);
    // Eight bytes are compared, so the string's terminating zero must match too.
    if (memcmp(bytes, "TAGHD01", 8) != 0 || bytes[65] != 0 || bytes[66] != 0 || bytes[67] != 0) {
        vfst_filter_note(log, "Encountered unexpected CommVault header format. No data loss "
                              "occurred. Dedupe performance may be impacted.");
        return 0;
    }
    uint32_t payload = vfst_filter_be32(bytes + 40);
    // A zero length at 40 falls back to the one at 36; if both are zero the record is a bare
    // header.
    if (payload == 0)
        payload = vfst_filter_be32(bytes + 36);
    if (payload > 0x10000) {
        vfst_filter_note(log, "Filter encountered unexpected CommVault header format. No data "
                              "loss occurred. Dedupe performance may be impacted.");
        return 0;
    }
    const uint32_t type = vfst_filter_be32(bytes + 32), g = vfst_filter_be32(bytes + 56);
    const int64_t next = pos + header + payload;
    // A type 2 payload is not counted as meta-data: with 512 payload bytes type 2 reports 96 and
    // other types 608, while the next header is due at pos + 608 either way.
    vfst_filter_header(c, header + (payload != 0 && type != 2 ? payload : 0), next);
    if (type == 128 || (type == 2 && g > 0))
        vfst_filter_boundary(c, next);
    return 0;
}

int64_t magic_offset(void *, zr_log_t *, uint32_t *, uint64_t, const uint8_t *bytes, uint32_t) {
    return bytes != nullptr ? 0 : -1;
}

} // namespace

void vfst_filter_commvault_describe(vd_filter_registration_t *r) {
    vfst_filter_describe(r, "commvault", 11, "v6.1.0", 1, "TAGHD01", 8, header);
    r->create = vfst_filter_stateless_create;
    r->process_header = process_header;
    r->advance_offsets = vfst_filter_stateless_advance;
    r->get_magic_offset = magic_offset;
    r->destroy = vfst_filter_stateless_destroy;
}
