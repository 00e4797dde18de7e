// What the built-in stream filters share.
#include "filters/stream/vfst_filter.h"

#include "utility/core/zr_log.h"

#include <cstdlib>
#include <cstring>

// Needs 4 readable bytes but no alignment: 12 34 56 78 gives 0x12345678. Each byte is widened
// before its shift, since a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t vfst_filter_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint64_t vfst_filter_be64(const uint8_t *p) {
    return uint64_t{vfst_filter_be32(p)} << 32 | vfst_filter_be32(p + 4);
}

// The shifted byte is at most 0xFF00, which fits an int, so no widening is needed: 34 12 gives
// 0x1234.
uint16_t vfst_filter_le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t vfst_filter_le32(const uint8_t *p) {
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// The low half comes first in memory, so the high half is read from p + 4.
uint64_t vfst_filter_le64(const uint8_t *p) {
    return uint64_t{vfst_filter_le32(p + 4)} << 32 | vfst_filter_le32(p);
}

void vfst_filter_describe(vd_filter_registration_t *r, const char *name, uint8_t type,
                          const char *version, uint8_t flag, const void *magic,
                          uint8_t magic_length, uint32_t header_size) {
    *r = vd_filter_registration_t{};
    // Copies at most 255 characters; the cleared record supplies the terminator, so a longer name
    // is cut short.
    strncpy(r->name, name, sizeof r->name - 1);
    strncpy(r->version, version, sizeof r->version - 1);
    r->type = type;
    r->flag = flag;
    memcpy(r->magic, magic, magic_length);
    r->magic_length = magic_length;
    r->header_size = header_size;
    // The other five operations stay NULL here. The describe function has to set them, or
    // vd_filter_registration_check asserts.
    r->additional_information = vfst_filter_no_markers;
}

uint32_t vfst_filter_stateless_create(zr_log_t *, const vd_filter_option_text_t *, uint32_t *,
                                      void **state) {
    *state = nullptr;
    return 0;
}

void vfst_filter_stateless_destroy(void *, zr_log_t *, uint32_t *) {}

uint32_t vfst_filter_stateless_advance(void *, zr_log_t *, uint32_t *, uint32_t) {
    return 0;
}

uint32_t vfst_filter_state_advance(void *state, zr_log_t *, uint32_t *, uint32_t) {
    return state != nullptr ? 0 : VD_FILTER_ERROR;
}

uint32_t vfst_filter_no_markers(void *, zr_log_t *, uint32_t *, uint32_t, uint32_t,
                                vd_filter_marker_t *) {
    // The error code stands for "no marker"; the marker itself is left unwritten.
    return VD_FILTER_ERROR;
}

uint32_t vfst_filter_state_create(uint32_t size, void **state) {
    *state = calloc(1, size);
    return *state != nullptr ? 0 : VD_FILTER_ERROR;
}

void vfst_filter_state_destroy(void *state, zr_log_t *, uint32_t *) {
    // The block must come from vfst_filter_state_create; NULL is allowed, as free ignores it.
    free(state);
}

void vfst_filter_note(zr_log_t *log, const char *text) {
    // The text is passed as an argument and not as the format, so a percent sign in it is written
    // as it stands.
    if (log != nullptr)
        zr_log_write(log, ZR_LOG_DEBUG, __FILE__, "", __LINE__, "%s", text);
}

void vfst_filter_verdict(vd_filter_context_t *c, uint32_t code) {
    c->code = code;
}

bool vfst_filter_partial(vd_filter_context_t *c, uint64_t count, uint64_t n) {
    // Exactly n bytes are enough, and the context is then left untouched. With 3 of 4 bytes the
    // verdict becomes partial.
    if (count >= n)
        return false;
    c->code = VD_FILTER_PARTIAL_HEADER;
    return true;
}

void vfst_filter_header(vd_filter_context_t *c, uint32_t length, int64_t next) {
    c->code = VD_FILTER_HEADER;
    c->length = length;
    c->next_offset = next;
}

// Leaves the code alone, so a boundary can accompany any verdict. A context holds one boundary and
// one marker; a second call replaces the first.
void vfst_filter_boundary(vd_filter_context_t *c, int64_t offset) {
    c->boundary_flag = 1;
    c->boundary_offset = offset;
}

void vfst_filter_marker(vd_filter_context_t *c, uint32_t type, int64_t offset, uint32_t length) {
    c->marker = {type, offset, length};
}
