// Header reconstruction: parsing body elements and the passes that resynchronise over damage.
#include "engine/blob/vd_meta_data.h"
#include "engine/blob/vd_meta_data_array.h"
#include "engine/cluster/vd_cluster_context.h"
#include "engine/cluster/vd_cluster_read.h"
#include "engine/cluster/vd_cluster_reconstruct_int.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_log.h"
#include "filters/compress/compress.h"
#include "filters/compress/compress_header.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_range_list.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Finds the blocklets in a damaged cluster body and adds each to the new header held by the shared
// state. vd_cluster_reconstruct_scan_body drives the work: it parses forward from offset 0,
// restarts at later compressed marks and keeps the stretches between as gaps, which the meta-data,
// old-offset and backward passes then search in that order. These passes all go through
// vd_cluster_reconstruct_parse_element, which checks an element, hashes its data and enters it. An
// error does not stop the later passes, so an error returned can go together with many blocklets
// found.
constexpr uint32_t LOG_WARNING = 6;
// Stands in the four bytes where a plain element keeps its length, and says that a compressed
// stream follows.
constexpr uint32_t COMPRESSED_MARK = 0xFFFFFFFF;
constexpr uint8_t META_DATA_MAGIC[4] = {0xE9, 0x1A, 0x39, 0x91};

using gap_t = std::pair<uint32_t, uint32_t>; // [first, end)

// The bytes of the records that are not reported again: what a meta-data blocklet adds to the
// stream it belongs to.
uint32_t meta_data_length(const uint8_t *data, uint32_t length) {
    // Both are 64 bits wide so that neither the sum nor the step past a record can wrap; the sum
    // is capped on return. Two records of 100 and 50 bytes, the second one repeated, give 100.
    uint64_t total = 0;
    uint64_t at = 0;
    while (at < length) {
        vd_meta_data_t record;
        // A record that does not deserialise ends the walk, and what was summed up to there is the
        // answer.
        if (vd_meta_data_deserialise(&record, data + at, length - at) != 1)
            break;
        if (vd_meta_data_get_repeated(&record) == 0)
            total += vd_meta_data_get_length(&record);
        // Repeated records add nothing to the sum, but their bytes still have to be stepped over.
        at += VD_META_DATA_HEADER_SIZE + uint64_t{vd_meta_data_get_length(&record)};
    }
    return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

// A plain element, in the body or decompressed into the context, whose blocklet lies at body
// offset p and takes serialised bytes there.
zr_errstack_t *parse_plain(vd_cluster_reconstruction_t *s, const uint8_t *element, uint32_t p,
                           uint32_t r, uint32_t serialised, uint32_t flags) {
    // Callers guarantee four readable bytes here. For a compressed element r counts the
    // decompressed bytes, not those left in the body, while p stays the body offset.
    uint32_t length = vd_get_le32(element);
    if (length > s->maximum_blocklet_length)
        return vd_cluster_corrupt("#44B4397D");
    if (r < 5)
        return vd_cluster_corrupt("#400BFE3A");
    // r is at least 5 by now, so r - 4 cannot wrap. With r = 10 a length of 6 fits and 7 is
    // refused; zero is refused too.
    if (length == 0 || r - 4 < length)
        return vd_cluster_corrupt("#7011AE5A");
    const uint8_t *data = element + 4;
    uint32_t second = length;
    if (vd_meta_data_array_check_serialised(data, length)) {
        flags |= VD_BLOCKLET_FLAG_META_DATA;
        second = meta_data_length(data, length);
    }
    // The context's signature object is shared by all elements, so it is reset before each hash.
    sgf_t *signature = vd_cluster_context_get_signature(s->context);
    sgf_reset(signature);
    sgf_add(signature, data, length);
    const uint8_t *hash = sgf_answer(signature);
    vd_cluster_t *c = s->cluster;
    // Room is asked for first, since the header may only be added to when it has some. A key that
    // is already present is refused as well, with the same error but without the log line.
    bool room = vd_cluster_has_room(c, 1, 0, false);
    if (room && vd_cluster_find_blocklet_by_key(
                    c, vd_cluster_header_key_of(
                           hash, vd_cluster_header_get_hash_width(vd_cluster_get_header(c)))) < 0) {
        // A serialised length of 0 marks a plain element, which takes its data plus the four
        // length bytes: 100 bytes of data take 104.
        vd_cluster_header_add_blocklet(vd_cluster_get_header(c), length, second, p,
                                       serialised == 0 ? length + 4 : serialised, hash,
                                       flags | VD_BLOCKLET_FLAG_RECONSTRUCTED, s->tenure_threshold);
        return nullptr;
    }
    if (!room) {
        char text[2 * VD_BLOCKLET_HASH_MAX_WIDTH + 1];
        vd_cluster_hash_text(c, hash, text);
        VD_LOG(s->log, LOG_WARNING, "Cluster %u is too full to add blocklet with hash %s.",
               vd_cluster_get_number(c), text);
    }
    return vd_cluster_corrupt("#39A2FFCA");
}

// A compressed element: its stream must frame itself inside the bytes left and expand to a
// plain element the context's buffer holds, before anything is decompressed.
zr_errstack_t *parse_compressed(vd_cluster_reconstruction_t *s, uint32_t p, uint32_t r,
                                uint32_t *element_length) {
    // The caller has checked that r is at least 4, so the mark can be skipped and left cannot
    // wrap.
    const uint8_t *stream = s->body + p + 4;
    uint32_t left = r - 4;
    vd_cluster_context_t *context = s->context;
    uint32_t uncompressed = 0;
    uint32_t block = 0;
    zr_errstack_t *error =
        compress_check_header(vd_cluster_context_get_compressor(context), stream, left);
    if (error == nullptr)
        error = compress_header_get_block_lengths(stream, left, &uncompressed, &block);
    // An uncompressed length below 5 could not hold the length field and one byte of data. The
    // bound on block also keeps block + 4 within r.
    if (error == nullptr && (block > left || uncompressed < 5 ||
                             uncompressed > vd_cluster_context_get_buffer_size(context)))
        error = zr_errstack_create(6, "Compressed element does not fit.");
    uint32_t decompressed = 0;
    if (error == nullptr)
        error = vd_cluster_header_decompress(vd_cluster_get_header(s->cluster), s->log, context,
                                             stream, block, &decompressed);
    if (error == nullptr && decompressed != uncompressed)
        error = zr_errstack_create(6, "Compressed element changed its length.");
    if (error == nullptr)
        error = parse_plain(s, vd_cluster_context_get_buffer(context), p, uncompressed, block + 4,
                            VD_BLOCKLET_FLAG_COMPRESSED);
    // Whatever went wrong, the caller sees one corruption error, and *element_length stays 0 as
    // vd_cluster_reconstruct_parse_element set it.
    if (error != nullptr) {
        zr_errstack_destroy(error);
        return vd_cluster_corrupt("#447ACE23");
    }
    *element_length = block + 4;
    return nullptr;
}

// Where the four pattern bytes first lie at or after from, or the end when they do not.
uint32_t find_pattern(const vd_cluster_reconstruction_t *s, uint32_t from, uint32_t end,
                      const uint8_t *pattern) {
    // Testing end < 4 first keeps end - 4 from wrapping. A match has to lie wholly before end.
    if (end < 4 || from > end - 4)
        return end;
    const uint8_t *begin = s->body + from;
    const uint8_t *last = s->body + end;
    const uint8_t *at = std::search(begin, last, pattern, pattern + 4);
    return at == last ? end : static_cast<uint32_t>(at - s->body);
}

// Copies the list's inclusive ranges into half-open pairs. The passes walk this copy, so they may
// remove stretches from the list meanwhile.
std::vector<gap_t> gaps_of(zr_range_list_t *list) {
    std::vector<gap_t> out;
    low_rbtree_node_t *node = nullptr;
    zr_range_list_iterator_start(list, 0, &node);
    uint32_t first = 0;
    uint32_t last = 0;
    while (zr_range_list_iterator_next(list, &node, &first, &last) == 1)
        out.emplace_back(first, last + 1);
    return out;
}

// The list takes inclusive ends, so an empty stretch must be left out: end - 1 would lie before
// first, or wrap at 0.
void remove_stretch(zr_range_list_t *list, uint32_t first, uint32_t end) {
    if (end > first)
        zr_range_list_remove(list, first, end - 1);
}

// Only a stretch that reaches the end of the scanned bytes can contain the trailing filler; inner
// gaps have none.
uint32_t filler_for(const vd_cluster_reconstruction_t *s, uint32_t end) {
    return end == s->size ? s->filler : 0;
}

// Meta-data blocklets behind damage: each record magic in a gap marks a possible element whose
// header lies the four bytes before it.
zr_errstack_t *meta_data_pass(vd_cluster_reconstruction_t *s, const std::vector<gap_t> &gaps,
                              zr_range_list_t *left) {
    zr_errstack_t *error = nullptr;
    for (auto [first, end] : gaps) {
        uint32_t from = first;
        for (;;) {
            uint32_t magic = find_pattern(s, from, end, META_DATA_MAGIC);
            if (magic >= end)
                break;
            // The element would begin before the gap, in bytes already explained or tried. In a
            // gap from 100, a magic at 102 would mean a start at 98, so the search goes on from
            // 103.
            if (magic < first + 4) {
                from = magic + 1;
                continue;
            }
            uint32_t start = magic - 4;
            uint32_t stop = start;
            error = zr_errstack_keep_first(error, vd_cluster_reconstruct_parse_forward(
                                                      s, start, end, filler_for(s, end), &stop));
            remove_stretch(left, start, stop);
            // Goes past the magic even when nothing was parsed and stop is still start, otherwise
            // the same match would be found forever.
            from = std::max(stop, magic) + 1;
        }
    }
    return error;
}

// The old header says where its elements began: resume at each of them inside a gap.
zr_errstack_t *old_offsets_pass(vd_cluster_reconstruction_t *s, const std::vector<gap_t> &gaps,
                                zr_range_list_t *left) {
    const vd_cluster_blocklets_t *old = vd_cluster_header_get_blocklets(s->old_header);
    uint32_t n = vd_cluster_blocklets_get_count(old);
    // The cursor is shared by all gaps and never goes back, which relies on the gaps and the old
    // offsets both ascending. An offset at or beyond end is kept for the next gap.
    uint32_t cursor = 0;
    zr_errstack_t *error = nullptr;
    for (auto [first, end] : gaps) {
        uint64_t from = first;
        while (cursor < n) {
            uint32_t offset = vd_cluster_blocklets_get_offset(old, cursor);
            uint32_t serialised = vd_cluster_blocklets_get_serialised_length(old, cursor);
            if (offset >= end)
                break;
            ++cursor;
            // Skips elements already covered by the last parse, entries without bytes in the body,
            // and those that would run out of the gap. The sum is 64 bits wide because old header
            // values may be damaged.
            if (offset < from || serialised == 0 || uint64_t{offset} + serialised > end)
                continue;
            uint32_t stop = offset;
            error = zr_errstack_keep_first(error, vd_cluster_reconstruct_parse_forward(
                                                      s, offset, end, filler_for(s, end), &stop));
            remove_stretch(left, offset, stop);
            from = uint64_t{stop} + 1;
        }
    }
    return error;
}

// Plain elements that end where a gap ends, found from the back by the length they would need.
zr_errstack_t *backward_pass(vd_cluster_reconstruction_t *s, const std::vector<gap_t> &gaps) {
    zr_errstack_t *error = nullptr;
    for (auto [first, end] : gaps) {
        // Signed 64-bit positions may fall below zero when the gap is short, which simply ends the
        // loop.
        int64_t limit = end;
        if (end == s->size)
            limit -= s->filler;
        int64_t position = limit - 5;
        uint64_t i = 1;
        bool failed = false;
        while (position >= first && i <= s->maximum_blocklet_length) {
            // position is always limit - 4 - i, so a match means an element of length i ending
            // exactly at limit. With limit 1000 and 10 bytes of data, the match comes at 986 when
            // i is 10.
            if (vd_get_le32(s->body + position) != i) {
                --position;
                ++i;
                continue;
            }
            uint32_t length = 0;
            if (zr_errstack_t *e = vd_cluster_reconstruct_parse_element(
                    s, static_cast<uint32_t>(position), static_cast<uint32_t>(limit - position),
                    &length)) {
                error = zr_errstack_keep_first(error, e);
                failed = true;
                break;
            }
            s->counts.found += 1;
            s->body_modified = true;
            // The element found becomes the new end, and the search starts over for the one before
            // it.
            limit = position;
            position = limit - 5;
            i = 1;
        }
        // i above 1 means bytes were searched without a match. A rest too short for any element
        // leaves i at 1 and is no error.
        if (!failed && i > 1)
            error = zr_errstack_keep_first(error, vd_cluster_corrupt("#F27EAD1A"));
    }
    return error;
}

} // namespace

zr_errstack_t *vd_cluster_reconstruct_parse_element(vd_cluster_reconstruction_t *s, uint32_t p,
                                                    uint32_t r, uint32_t *element_length) {
    *element_length = 0;
    // Both the length and the compressed mark need four bytes, so nothing is read before this
    // test.
    if (r < 4)
        return vd_cluster_corrupt("#66EFE7A1");
    const uint8_t *element = s->body + p;
    if (vd_get_le32(element) == COMPRESSED_MARK)
        return parse_compressed(s, p, r, element_length);
    if (zr_errstack_t *error = parse_plain(s, element, p, r, 0, 0))
        return error;
    *element_length = vd_get_le32(element) + 4;
    return nullptr;
}

zr_errstack_t *vd_cluster_reconstruct_parse_forward(vd_cluster_reconstruction_t *s, uint32_t a,
                                                    uint32_t b, uint32_t filler, uint32_t *stop) {
    zr_errstack_t *error = nullptr;
    // An element must start before the filler but may reach into it, as its own data can end in
    // the same bytes. With b = 1000 and filler 20, it may start at 979 but not at 980. On an error
    // a stays at the start of the element that failed.
    while (error == nullptr && uint64_t{a} + filler < b && b - a >= 4) {
        uint32_t length = 0;
        error = vd_cluster_reconstruct_parse_element(s, a, b - a, &length);
        if (error == nullptr) {
            s->counts.found += 1;
            a += length;
        }
    }
    *stop = a;
    return error;
}

zr_errstack_t *vd_cluster_reconstruct_scan_body(vd_cluster_reconstruction_t *s) {
    uint32_t size = s->size;
    uint32_t stop = 0;
    zr_errstack_t *error = vd_cluster_reconstruct_parse_forward(s, 0, size, s->filler, &stop);
    // Compressed elements announce themselves: resume at each FF FF FF FF after a stop and
    // remember what lay between as a gap.
    zr_range_list_t *gaps = zr_range_list_create(16);
    // When no mark is left, at is size: the rest becomes the last gap, the parse does nothing and
    // the loop ends. The one byte skipped after next keeps the loop moving, and an element
    // starting there has already been tried.
    while (uint64_t{stop} + s->filler < size) {
        static constexpr uint8_t mark[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        uint32_t at = find_pattern(s, stop, size, mark);
        if (at > stop)
            zr_range_list_add(gaps, stop, at - 1);
        uint32_t next = at;
        error = zr_errstack_keep_first(
            error, vd_cluster_reconstruct_parse_forward(s, at, size, s->filler, &next));
        stop = next + 1;
    }
    // Passes take what they explain out of this copy, so each later pass searches only what is
    // still unexplained. Blocklets are therefore not added in body order.
    zr_range_list_t *left = zr_range_list_copy(gaps);
    error = zr_errstack_keep_first(error, meta_data_pass(s, gaps_of(gaps), left));
    error = zr_errstack_keep_first(error, old_offsets_pass(s, gaps_of(left), left));
    error = zr_errstack_keep_first(error, backward_pass(s, gaps_of(left)));
    zr_range_list_destroy(left);
    zr_range_list_destroy(gaps);
    return error;
}
