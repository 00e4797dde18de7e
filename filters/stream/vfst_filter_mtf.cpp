// Microsoft Tape Format: from a standard data stream header the filter walks descriptor blocks
// and stream headers, each checked by its XOR word, and reports them as meta-data around the
// file data they describe.
#include "filters/stream/vfst_filter.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Walks several chained items in one call and merges them into one answer: leading meta-data, then
// at most one range of data or filler, then meta-data behind the data. item checks the item at the
// cursor, moves the cursor past it and records its findings in walk_t. process_header repeats this
// until an item is not accepted or filler turns up, and then derives the header length, next
// offset, boundary and markers. Walk offsets count from the start of the bytes passed in, and
// nothing is kept between calls.
struct identifier_t {
    char id[5];
    bool descriptor_block;
};

// Sorted, for the binary search.
constexpr identifier_t identifiers[] = {
    {"ADAT", false}, {"CFIL", true},  {"CPAD", false}, {"CRPT", false}, {"CSUM", false},
    {"DIRB", true},  {"EOTM", true},  {"ESET", true},  {"ESPB", true},  {"FDD2", false},
    {"FILE", true},  {"FNAM", false}, {"MAP2", false}, {"MFID", false}, {"NACL", false},
    {"NTEA", false}, {"NTED", false}, {"NTOI", false}, {"NTPR", false}, {"NTQP", false},
    {"NTQU", false}, {"NTRP", false}, {"OTCP", false}, {"PNAM", false}, {"SFMB", true},
    {"SMP2", false}, {"SPAD", false}, {"SPAR", false}, {"SSET", true},  {"STAN", false},
    {"TAPE", true},  {"TFDD", false}, {"TSMP", false}, {"VOLB", true},
};
static_assert(std::size(identifiers) == 34);

// data_found and filler_found are never set together: filler ends the walk, and an item that could
// bring filler behind data is passed over to the next call. boundary_wanted has an effect only
// with data_found.
constexpr uint32_t data_found = 1, items_parsed = 2, filler_found = 4, boundary_wanted = 8;
constexpr uint32_t block_header = 52, stream_header = 22;

const identifier_t *find(const uint8_t *p) {
    const auto *end = std::end(identifiers);
    const auto *it = std::lower_bound(
        std::begin(identifiers), end, p,
        [](const identifier_t &e, const uint8_t *key) { return memcmp(e.id, key, 4) < 0; });
    // lower_bound may stop at the next larger identifier, so equality still has to be tested.
    return it != end && memcmp(it->id, p, 4) == 0 ? it : nullptr;
}

bool is(const identifier_t *id, const char *name) {
    return memcmp(id->id, name, 4) == 0;
}

// Callers leave out the stored check word itself: 25 words end at offset 50 and 10 words at offset
// 20, where it lies.
uint16_t xor_words(const uint8_t *p, uint32_t words) {
    uint16_t x = 0;
    for (uint32_t i = 0; i < words; ++i)
        x ^= vfst_filter_le16(p + 2 * i);
    return x;
}

struct walk_t {
    uint64_t c = 0; // the cursor inside the header bytes
    uint32_t bits = 0;
    uint64_t a = 0, b = 0; // meta-data end; data end or filler length
};

// One item at the cursor.
uint32_t item(walk_t &w, int64_t pos, const uint8_t *bytes, uint32_t count) {
    // The cursor may lie far beyond the bytes: compare without forming c + 7.
    if (w.c > count || count - w.c < 7)
        return VD_FILTER_PARTIAL_HEADER;
    // Up to three zero bytes of padding are skipped and a fourth is refused. Three zeros and a
    // four-byte identifier make up the 7 bytes checked above.
    uint64_t p = w.c;
    for (int zeros = 0; bytes[p] == 0; ++p)
        if (++zeros == 4)
            return VD_FILTER_NO_HEADER;
    const identifier_t *id = find(bytes + p);
    if (id == nullptr)
        return VD_FILTER_NO_HEADER;
    // One call can describe only one data range. An item that may open another, or bring filler,
    // ends the walk with the cursor still on it, so the next header is due right there.
    if ((w.bits & data_found) != 0 &&
        (is(id, "ESPB") || is(id, "SPAD") || is(id, "STAN") || is(id, "SPAR") || is(id, "SMP2") ||
         is(id, "MAP2") || is(id, "TSMP")))
        return VD_FILTER_PASS;
    if (id->descriptor_block) {
        if (count - p < block_header)
            return VD_FILTER_PARTIAL_HEADER;
        // The distance from the block's start to the item behind it. Only ESPB may have exactly
        // 52, a block with nothing behind its header.
        const uint32_t first_event = vfst_filter_le16(bytes + p + 8);
        const bool espb = is(id, "ESPB");
        if (xor_words(bytes + p, 25) != vfst_filter_le16(bytes + p + 50) || bytes[p + 48] >= 3 ||
            first_event < block_header || (!espb && first_event == block_header))
            return VD_FILTER_NO_HEADER;
        // Behind data, a descriptor block turns the cut at the data's end back on, even where STAN
        // had cleared it.
        w.bits |= items_parsed | boundary_wanted;
        // What follows an ESPB header is filler: a distance of 1024 gives 972 bytes.
        if (espb && first_event > block_header) {
            w.bits |= filler_found;
            w.a = p + block_header;
            w.b = first_event - block_header;
        }
        w.c = p + first_event;
        return VD_FILTER_HEADER;
    }
    if (count - p < stream_header)
        return VD_FILTER_PARTIAL_HEADER;
    const uint64_t n = vfst_filter_le64(bytes + p + 8);
    const uint32_t fs = vfst_filter_le16(bytes + p + 4), media = vfst_filter_le16(bytes + p + 6);
    const bool sparse = (fs & 8) != 0;
    if (xor_words(bytes + p, 10) != vfst_filter_le16(bytes + p + 20) || n >= INT64_MAX || fs >= 16)
        return VD_FILTER_NO_HEADER;
    // A sparse stream must be an empty STAN or a non-empty SPAR; among the others only SPAD may be
    // empty.
    if (sparse ? (n == 0 ? !is(id, "STAN") : !is(id, "SPAR")) : (n == 0 && !is(id, "SPAD")))
        return VD_FILTER_NO_HEADER;
    if ((media & 0xFF80) != 0 || ((media & 4) != 0 && (media & 2) == 0))
        return VD_FILTER_NO_HEADER;
    // The stream's end as a signed 64-bit position in the piece.
    const uint64_t start = p + stream_header;
    // Keeps start + n, and then pos plus that end, within the signed 64-bit range that the offsets
    // use.
    if (n > static_cast<uint64_t>(INT64_MAX) - start ||
        (pos > 0 && start + n > static_cast<uint64_t>(INT64_MAX - pos)))
        return VD_FILTER_NO_HEADER;
    const uint64_t end = start + n;
    if (is(id, "STAN")) {
        if (n == 0) {
            w.bits |= items_parsed;
        } else {
            w.a = start;
            w.b = end;
            w.bits |= data_found;
            // A variable-length stream that is not its last part wants no cut.
            if ((media & 2) != 0 && (media & 4) == 0)
                w.bits &= ~boundary_wanted;
            else
                w.bits |= boundary_wanted;
        }
    } else if (is(id, "SPAD")) {
        // The marker takes a 32-bit length.
        if (n > UINT32_MAX)
            return VD_FILTER_NO_HEADER;
        if (n == 0) {
            w.bits |= items_parsed;
        } else {
            w.bits |= filler_found;
            w.a = start;
            w.b = n;
        }
    } else if (is(id, "MAP2") || is(id, "SMP2") || is(id, "SPAR") || is(id, "TSMP")) {
        // SPAR and TSMP open with 8 bytes that still count as meta-data: n = 4104 leaves 4096
        // bytes of data.
        const uint64_t k = is(id, "SPAR") || is(id, "TSMP") ? 8 : 0;
        if (n < k)
            return VD_FILTER_NO_HEADER;
        if (n > k) {
            w.a = start + k;
            w.b = end;
            w.bits |= data_found | boundary_wanted;
        } else {
            w.bits |= items_parsed;
        }
    } else {
        // Such a stream is meta-data throughout. Before any data it becomes part of the header,
        // and behind data part of a marker that starts at the data's end; either length must fit
        // 32 bits.
        const uint64_t after = (w.bits & data_found) != 0 ? w.b : 0;
        if (end < after || end - after > UINT32_MAX)
            return VD_FILTER_NO_HEADER;
        w.bits |= items_parsed;
    }
    // This may lie far past the bytes at hand; the next call then answers with a partial header,
    // which ends the walk.
    w.c = end;
    return VD_FILTER_HEADER;
}

uint32_t process_header(void *, zr_log_t *, vd_filter_context_t *c, uint32_t *, int64_t pos,
                        const uint8_t *bytes, uint32_t count) {
    if (c == nullptr || bytes == nullptr)
        return VD_FILTER_ERROR;
    walk_t w;
    uint32_t first = 0;
    for (bool at_first = true;; at_first = false) {
        const uint32_t verdict = item(w, pos, bytes, count);
        // The first verdict matters only if nothing was accepted. A later failure just ends the
        // walk and keeps what was parsed.
        if (at_first)
            first = verdict;
        if (verdict != VD_FILTER_HEADER || (w.bits & filler_found) != 0)
            break;
    }
    // A STAN of 10000 bytes at cursor 0 gives a = 22 and b = 10022. If nothing more can be read,
    // 22 bytes are meta-data and the next header is due at pos + 10022.
    const int64_t next = pos + static_cast<int64_t>(w.c);
    if ((w.bits & (data_found | filler_found)) != 0) {
        // The meta-data before the data or the filler lies inside the bytes.
        vfst_filter_header(c, static_cast<uint32_t>(w.a), next);
        if ((w.bits & data_found) != 0) {
            if ((w.bits & boundary_wanted) != 0)
                vfst_filter_boundary(c, pos + static_cast<int64_t>(w.b));
            // Items walked behind the data are reported here: b = 10022 and a cursor of 10122 give
            // a marker of 100 bytes.
            if (w.c > w.b && w.c - w.b <= UINT32_MAX)
                vfst_filter_marker(c, VD_FILTER_MARKER_META_DATA, pos + static_cast<int64_t>(w.b),
                                   static_cast<uint32_t>(w.c - w.b));
        } else {
            vfst_filter_marker(c, VD_FILTER_MARKER_FILLER, pos + static_cast<int64_t>(w.a),
                               static_cast<uint32_t>(w.b));
        }
    } else if ((w.bits & items_parsed) != 0 && w.c <= UINT32_MAX) {
        vfst_filter_header(c, static_cast<uint32_t>(w.c), next);
    } else {
        // Accepted items get here only if their length does not fit 32 bits.
        vfst_filter_verdict(c, (w.bits & items_parsed) != 0 ? VD_FILTER_NO_HEADER : first);
    }
    return 0;
}

int64_t magic_offset(void *, zr_log_t *, uint32_t *, uint64_t, const uint8_t *bytes, uint32_t) {
    return bytes != nullptr ? 0 : -1;
}

} // namespace

void vfst_filter_mtf_describe(vd_filter_registration_t *r) {
    vfst_filter_describe(r, "mtf", 22, "1.x", 1, "STAN", 4, 55);
    r->create = vfst_filter_stateless_create;
    r->process_header = process_header;
    r->advance_offsets = vfst_filter_stateless_advance;
    r->get_magic_offset = magic_offset;
    r->destroy = vfst_filter_stateless_destroy;
}
