// The BLOB parser's filter pass: the stream filters' locations kept, checked and split, the
// meta-data records and blocklets of a cycle, the data with the meta-data cut out, and the
// boundaries the cut must honour.
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_wrapper.h"
#include "engine/streams/vd_blob_parser_int.h"
#include "filters/signature/signature.h"
#include "filters/stream/vd_filter.h"
#include "filters/stream/vd_filter_registrar.h"
#include "filters/stream/vd_master_filter.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <algorithm>

namespace {

vd_filter_location_t *location(const vd_blob_parser_t *p, uint32_t i) {
    return static_cast<vd_filter_location_t *>(zr_array_get(p->locations, i));
}

uint32_t location_count(const vd_blob_parser_t *p) {
    return zr_array_count(p->locations);
}

int64_t end_of(const vd_filter_location_t *l) {
    return int64_t{l->offset} + l->length;
}

bool is_meta_data(const vd_filter_location_t *l) {
    return l->kind == VD_FILTER_LOCATION_META_DATA;
}

// Offsets by the start of the caller's buffer: what the previous cycle consumed is gone from
// its front, and a location that now lies before the buffer has been handed out.
void rebase_kept(vd_blob_parser_t *p, uint32_t previous_consumed) {
    for (uint32_t i = location_count(p); i-- > 0;) {
        vd_filter_location_t *l = location(p, i);
        const int64_t offset = int64_t{l->offset} - previous_consumed;
        if (offset < 0) {
            zr_array_remove_range(p->locations, 0, i + 1);
            return;
        }
        l->offset = static_cast<int32_t>(offset);
    }
}

const char *bad_reason(const vd_filter_location_t *l, const vd_filter_location_t *previous,
                       uint32_t raw_end) {
    if (l->offset > static_cast<int64_t>(raw_end))
        return "Metadata offset is out of bounds.";
    if (is_meta_data(l) && l->length == 0)
        return "Zero length metadata block found.";
    if (l->offset < 0)
        return "Metadata offset is negative.";
    if (previous != nullptr && l->offset < previous->offset)
        return "Metadata is out of order.";
    if (previous != nullptr && l->offset < end_of(previous))
        return "Metadata overlaps.";
    if (l->kind != VD_FILTER_LOCATION_BOUNDARY && l->kind != VD_FILTER_LOCATION_META_DATA &&
        l->kind != VD_FILTER_LOCATION_PARTIAL)
        return "Unknown metadata kind.";
    return nullptr;
}

void validate(vd_blob_parser_t *p) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < location_count(p); ++i) {
        vd_filter_location_t l = *location(p, i);
        const char *reason = bad_reason(&l, kept > 0 ? location(p, kept - 1) : nullptr, p->raw_end);
        if (reason != nullptr) {
            VD_LOG(p->log, ZR_LOG_DEBUG,
                   "The %s filter returned bad metadata. No data loss occurred. %s",
                   vd_filter_type_name(l.type), reason);
            continue;
        }
        *location(p, kept++) = l;
    }
    zr_array_set_count(p->locations, kept);
}

// Meta-data longer than the piece size becomes pieces of that size, so that each record fits a
// meta-data blocklet. Only the pieces that end within the buffer are split off: the rest stays
// one location that begins within the buffer and is split on the same grid in the cycles that
// reach it, so that a location claiming gigabytes costs only what the buffer holds.
void split(vd_blob_parser_t *p) {
    const uint32_t piece = vd_blob_parser_piece_size(p);
    bool any = false;
    for (uint32_t i = 0; i < location_count(p) && !any; ++i)
        any = is_meta_data(location(p, i)) && location(p, i)->length > piece;
    if (!any)
        return;
    zr_array_t *pieces = zr_array_create(sizeof(vd_filter_location_t));
    zr_array_set_minimum(pieces, zr_array_get_minimum(p->locations));
    for (uint32_t i = 0; i < location_count(p); ++i) {
        vd_filter_location_t l = *location(p, i);
        while (is_meta_data(&l) && l.length > piece &&
               int64_t{l.offset} + piece <= int64_t{p->raw_end}) {
            vd_filter_location_t first = l;
            first.length = piece;
            zr_array_append(pieces, &first);
            l.offset += static_cast<int32_t>(piece);
            l.length -= piece;
        }
        zr_array_append(pieces, &l);
    }
    zr_array_destroy(p->locations);
    p->locations = pieces;
}

// Where the bytes that cannot be judged in this cycle begin: a header the next piece completes,
// or meta-data that runs past the buffer.
uint32_t safe_end(const vd_blob_parser_t *p) {
    if (p->final != 0)
        return p->raw_end;
    const uint32_t piece = vd_blob_parser_piece_size(p);
    for (uint32_t i = 0; i < location_count(p); ++i) {
        const vd_filter_location_t *l = location(p, i);
        if (l->kind == VD_FILTER_LOCATION_PARTIAL && int64_t{p->raw_end} - l->offset <= piece)
            return static_cast<uint32_t>(l->offset);
        if (is_meta_data(l) && end_of(l) > static_cast<int64_t>(p->raw_end))
            return static_cast<uint32_t>(l->offset);
    }
    return p->raw_end;
}

// One record per meta-data location that ends by the safe end; each copies its bytes.
vd_meta_data_array_t *make_records(vd_blob_parser_t *p, const uint8_t *buffer, uint32_t safe,
                                   uint64_t base) {
    uint32_t count = 0;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < location_count(p); ++i) {
        const vd_filter_location_t *l = location(p, i);
        if (is_meta_data(l) && end_of(l) <= safe) {
            count += 1;
            bytes += l->length;
        }
    }
    vd_meta_data_array_t *records = vd_meta_data_array_create();
    vd_meta_data_array_reserve(records, count, static_cast<uint32_t>(bytes));
    for (uint32_t i = 0; i < location_count(p); ++i) {
        const vd_filter_location_t *l = location(p, i);
        if (!is_meta_data(l) || end_of(l) > safe)
            continue;
        if (l->offset < 0) {
            ZR_ASSERT_FAIL("Offset is negative.");
            continue;
        }
        const uint64_t at = base + static_cast<uint64_t>(l->offset);
        vd_meta_data_t r;
        vd_meta_data_initialise(&r, l->type, l->flag, at < p->next_meta_data_offset ? 1 : 0, at,
                                const_cast<uint8_t *>(buffer) + l->offset, l->length);
        vd_meta_data_array_add(records, &r);
        // Never lowered: records made again from the front of a cycle's buffer must all count
        // as repeats, not only the first of them.
        if (at + 1 > p->next_meta_data_offset)
            p->next_meta_data_offset = at + 1;
    }
    return records;
}

void close_meta_data_blocklet(vd_blob_parser_t *p, uint8_t *bytes, uint32_t used, uint32_t input) {
    sgf_reset(p->signature);
    sgf_add(p->signature, bytes, used);
    vd_parsed_blocklet_t b;
    vd_parsed_blocklet_initialise_valid(&b, bytes, used, 0, input, 0, VD_PARSED_BLOCKLET_META_DATA,
                                        0, 0, sgf_answer(p->signature), p->hash_width);
    zr_array_append(p->meta_data_blocklets, &b);
}

// The records serialised back to back into blocklets of at most the maximum blocklet length.
void make_meta_data_blocklets(vd_blob_parser_t *p, const vd_meta_data_array_t *records) {
    const uint32_t m = p->maximum_blocklet_length;
    uint8_t *current = nullptr;
    uint32_t used = 0;
    uint32_t input = 0;
    for (uint32_t i = 0; i < vd_meta_data_array_get_count(records); ++i) {
        const vd_meta_data_t *r = vd_meta_data_array_get(records, i);
        const uint64_t size = uint64_t{VD_META_DATA_HEADER_SIZE} + r->length;
        if (p->stream_filter_type == VD_BLOB_PARSER_UNFILTERED)
            p->stream_filter_type = r->kind;
        if (current != nullptr && used + size > m) {
            close_meta_data_blocklet(p, current, used, input);
            current = nullptr;
        }
        if (current == nullptr) {
            current = static_cast<uint8_t *>(zr_mem_alloc(m));
            used = 0;
            input = 0;
        }
        vd_meta_data_serialise(r, current + used, m - used);
        used += static_cast<uint32_t>(size);
        if (r->repeated == 0)
            input += r->length;
    }
    if (current != nullptr)
        close_meta_data_blocklet(p, current, used, input);
}

// Cut positions in the data that remains once the meta-data is taken out.
void make_boundaries(vd_blob_parser_t *p) {
    if (p->minimum_boundary_gap == 0)
        return;
    uint64_t meta_data = 0;
    bool any = false;
    uint64_t last = 0;
    for (uint32_t i = 0; i < location_count(p); ++i) {
        const vd_filter_location_t *l = location(p, i);
        if (is_meta_data(l)) {
            meta_data += l->length;
            continue;
        }
        if (l->kind != VD_FILTER_LOCATION_BOUNDARY)
            continue;
        const uint64_t at = static_cast<uint64_t>(l->offset) - meta_data;
        if (at != 0 && (!any || at != last)) {
            zr_array_append(p->boundaries, &at);
            last = at;
            any = true;
        }
    }
}

} // namespace

void vd_blob_parser_free_meta_data_blocklets(vd_blob_parser_t *p) {
    for (uint32_t i = 0; i < zr_array_count(p->meta_data_blocklets); ++i)
        zr_mem_free(
            static_cast<vd_parsed_blocklet_t *>(zr_array_get(p->meta_data_blocklets, i))->data);
    zr_array_clear(p->meta_data_blocklets);
}

zr_errstack_t *vd_blob_parser_filter_pass(vd_blob_parser_t *p, uint8_t *buffer, uint32_t carried,
                                          uint32_t new_bytes) {
    const uint64_t base = p->stream_offset - carried;
    p->location_cursor = 0;
    vd_blob_parser_free_meta_data_blocklets(p);
    zr_array_clear(p->boundaries);

    // A header reported as partial is reported again once it is complete.
    while (location_count(p) > 0 &&
           location(p, location_count(p) - 1)->kind == VD_FILTER_LOCATION_PARTIAL)
        zr_array_remove(p->locations, location_count(p) - 1);
    rebase_kept(p, p->consumed);
    const uint32_t kept = location_count(p);
    vd_master_filter_find_next(p->master_filter, buffer + carried, new_bytes, p->locations);
    for (uint32_t i = kept; i < location_count(p); ++i)
        location(p, i)->offset = static_cast<int32_t>(int64_t{location(p, i)->offset} + carried);

    validate(p);
    split(p);
    if (p->final != 0) {
        const int64_t end = p->raw_end;
        while (location_count(p) > 0 && end_of(location(p, location_count(p) - 1)) > end)
            zr_array_remove(p->locations, location_count(p) - 1);
    }
    if (location_count(p) == 0)
        return nullptr;

    const uint32_t safe = safe_end(p);
    vd_meta_data_array_t *records = make_records(p, buffer, safe, base);
    if (p->filter_output_size < p->raw_end) {
        zr_mem_free(p->filter_output);
        p->filter_output = nullptr;
        p->filter_output_size = 0;
        void *output = nullptr;
        if (zr_errstack_t *error = vd_wrapper_malloc("352048DF", p->raw_end, &output)) {
            vd_meta_data_array_destroy(records);
            return error;
        }
        p->filter_output = static_cast<uint8_t *>(output);
        p->filter_output_size = p->raw_end;
    }
    make_meta_data_blocklets(p, records);
    if (vd_meta_data_array_get_count(records) > 0) {
        uint32_t filtered = 0;
        vd_meta_data_array_filter(records, buffer, base, safe, p->filter_output,
                                  p->filter_output_size, &filtered);
        p->data = p->filter_output;
        p->data_length = filtered;
    } else {
        p->data = buffer;
        p->data_length = safe;
    }
    make_boundaries(p);
    vd_meta_data_array_destroy(records);
    return nullptr;
}

uint32_t vd_blob_parser_unfiltered_length(vd_blob_parser_t *p, uint32_t length) {
    if (p->filtering == 0)
        return length;
    uint64_t span = length;
    uint32_t i = p->location_cursor;
    for (; i < location_count(p); ++i) {
        const vd_filter_location_t *l = location(p, i);
        if (!is_meta_data(l) || end_of(l) > static_cast<int64_t>(p->raw_end))
            continue;
        if (l->offset > static_cast<int64_t>(p->consumed + span))
            break;
        span += l->length;
    }
    p->location_cursor = i;
    return static_cast<uint32_t>(span);
}
