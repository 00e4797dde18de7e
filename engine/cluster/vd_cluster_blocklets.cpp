// The cluster blocklet table: packed records, counts and the serialised table area.
#include "engine/cluster/vd_cluster_blocklets.h"

#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_rope.h"

#include <immintrin.h>

#include <cmath>
#include <algorithm>
#include <cstring>

namespace {

// The table carries these at both ends of its struct: allocate sets them and
// vd_cluster_blocklets_check compares them on entry to the calls that use it, so a pointer to
// something else or an overwritten edge shows up there.
constexpr uint32_t HEAD = 0xC398691A;
constexpr uint32_t TAIL = 0x89B8BAA8;
constexpr uint32_t HEAD_DEAD = 0x3C6796E5;
constexpr uint32_t TAIL_DEAD = 0x76474557;

// Quotients whose capacity formula lands within 1e-6 of an integer: their capacity is fixed
// here, so that no libm rounding can change a pool's header size.
struct pinned_t {
    uint64_t q;
    // Returned as it stands, with nothing added, whereas the formula's result is cut to an integer
    // and raised by 1.
    uint32_t k;
};
constexpr pinned_t pinned[] = {{529722, 530455}, {1532310, 1533559}};

uint32_t read_field(const uint8_t *p, uint32_t width) {
    return vd_cluster_blocklets_read_field(p, width);
}

// Stores v low byte first in exactly width bytes: 0x012345 in 3 bytes becomes 45 23 01. The checks
// come before the loop because a value too large for its width would lose its top bytes without a
// trace. An unsupported width writes nothing.
void write_field(uint8_t *p, uint32_t width, uint32_t v) {
    switch (width) {
    case 1:
        ZR_ASSERT(v < 256, "Field is out of bounds.");
        break;
    case 2:
        ZR_ASSERT(v <= 0xFFFF, "Field is out of bounds.");
        break;
    case 3:
        ZR_ASSERT(v <= 0xFFFFFF, "Field is out of bounds.");
        break;
    case 4:
        break;
    default:
        ZR_ASSERT_FAIL("Unsupported field size.");
        return;
    }
    for (uint32_t i = 0; i < width; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The values index widths, where entry 0 is the 4-byte reference count kept outside the record.
// Field f therefore starts at field_offsets[f - 1]. The hash is copied as bytes from
// field_offsets[4] and does not go through get and put.
enum field_t { F_SERIALISED = 1, F_LENGTH = 2, F_SECOND = 3, F_FLAGS = 4, F_HASH = 5 };

uint8_t *record_at(const vd_cluster_blocklets_t *t, uint32_t slot) {
    // The slot is widened before the multiplication, so the byte offset is not cut to 32 bits in a
    // large table.
    return t->records + static_cast<size_t>(slot) * t->record_size;
}

uint32_t get(const vd_cluster_blocklets_t *t, uint32_t slot, field_t f) {
    return read_field(record_at(t, slot) + t->field_offsets[f - 1], t->widths[f]);
}

void put(vd_cluster_blocklets_t *t, uint32_t slot, field_t f, uint32_t v) {
    write_field(record_at(t, slot) + t->field_offsets[f - 1], t->widths[f], v);
}

// Counts are held in their serialised little-endian form, which lets loading and serialising copy
// them as one block. This reads the real count, whatever override is active.
uint32_t stored_count(const vd_cluster_blocklets_t *t, uint32_t i) {
    return vd_get_le32(t->references + 4 * static_cast<size_t>(i));
}

void store_count(vd_cluster_blocklets_t *t, uint32_t i, uint32_t v) {
    vd_put_le32(t->references + 4 * static_cast<size_t>(i), v);
}

uint32_t hash_width(const vd_settings_t *settings) {
    return vd_settings_get_hash_length(settings);
}

// Needs only t->settings, so it also works on a bare struct used to compare shapes. With a maximum
// length of 65535 the widths are 3, 2, 2 and 4, the fields start at 0, 3, 5 and 7, the hash at 11,
// and a 16-byte hash gives records of 27 bytes.
void setup_widths(vd_cluster_blocklets_t *t) {
    uint32_t maximum =
        static_cast<uint32_t>(vd_settings_get(t->settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH));
    t->widths[0] = 4;
    // A serialised length counts 4 bytes more than the payload, so it may need a wider field than
    // the plain lengths: 65535 fits 2 bytes, 65539 takes 3.
    t->widths[1] = vd_cluster_blocklets_field_width(maximum + 4);
    t->widths[2] = vd_cluster_blocklets_field_width(maximum);
    t->widths[3] = vd_cluster_blocklets_field_width(maximum);
    t->widths[4] = 4;
    t->widths[5] = hash_width(t->settings);
    t->field_offsets[0] = 0;
    for (uint32_t f = 1; f < 5; ++f)
        t->field_offsets[f] = t->field_offsets[f - 1] + t->widths[f];
    t->record_size = t->field_offsets[4] + t->widths[5];
}

// Count upkeep for a change of flags of a regular blocklet.
void flags_changed(vd_cluster_blocklets_t *t, uint32_t before, uint32_t after) {
    // A counter moves only when its bit differs between before and after, so setting the same
    // flags twice counts once. Callers must read the old flags before they overwrite the record; a
    // new record passes 0 as before.
    auto move = [&](uint32_t bit, uint32_t *counter) {
        if ((before & bit) == (after & bit))
            return;
        if (after & bit) {
            ++*counter;
        } else {
            ZR_ASSERT(*counter > 0, "Blocklet flag count is too low.");
            --*counter;
        }
    };
    move(VD_BLOCKLET_FLAG_CORRUPT, &t->corrupt_count);
    move(VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION, &t->skipped_compression_count);
    move(VD_BLOCKLET_FLAG_SKIPPED_DEDUPE, &t->skipped_dedupe_count);
    // Raised when the corrupt bit goes from clear to set and not lowered when it is cleared again:
    // it stays up until it is taken, set by hand, or the counts are zeroed.
    if ((after & VD_BLOCKLET_FLAG_CORRUPT) && !(before & VD_BLOCKLET_FLAG_CORRUPT))
        t->corrupt_changed = 1;
}

// A compacted record is marked corrupt as well, and loses the two compression bits. Its corrupt
// bit is not part of corrupt_count, which covers regular blocklets only.
uint32_t compacted_flags(uint32_t flags) {
    return (flags | VD_BLOCKLET_FLAG_COMPACTED | VD_BLOCKLET_FLAG_CORRUPT) &
           ~(VD_BLOCKLET_FLAG_COMPRESSED | VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION);
}

// Leaves reference_count and offset unset, since neither lies in the packed record; the callers
// fill them in.
void read_slot(const vd_cluster_blocklets_t *t, uint32_t slot, vd_cluster_blocklet_t *r) {
    r->serialised_length = get(t, slot, F_SERIALISED);
    r->length = get(t, slot, F_LENGTH);
    r->second_length = get(t, slot, F_SECOND);
    r->flags = get(t, slot, F_FLAGS);
    vd_blocklet_hash_initialise(&r->hash, record_at(t, slot) + t->field_offsets[4], t->widths[5]);
}

void write_slot(vd_cluster_blocklets_t *t, uint32_t slot, uint32_t serialised, uint32_t length,
                uint32_t second, uint32_t flags, const uint8_t *hash) {
    put(t, slot, F_SERIALISED, serialised);
    put(t, slot, F_LENGTH, length);
    put(t, slot, F_SECOND, second);
    put(t, slot, F_FLAGS, flags);
    memcpy(record_at(t, slot) + t->field_offsets[4], hash, t->widths[5]);
}

// Empties the table without touching its arrays: what lies in a slot means nothing until a count
// covers it. This also switches the reference count override off, so a caller that wants to keep
// it must save it first.
void zero_counts(vd_cluster_blocklets_t *t) {
    t->count = 0;
    t->compacted = 0;
    t->corrupt_count = 0;
    t->skipped_compression_count = 0;
    t->skipped_dedupe_count = 0;
    t->unreferenced_count = 0;
    t->unreferenced_length = 0;
    t->corrupt_changed = 0;
    t->digest_valid = 0;
    t->override_active = 0;
    t->override_value = 0xFFFFFFFF;
}

void main_digest(const uint8_t *area, uint32_t area_size, uint32_t n, uint8_t *out) {
    // The area holds n counts, their own 16-byte digest, the regular records, the compacted ones,
    // zeros, and this digest in the last 16 bytes. Hashing starts after the first digest, at 28
    // for n = 3, so a changed reference count alone leaves this digest correct.
    uint32_t start = 4 * n + 16;
    sf_md5_buffer(area + start, area_size - 16 - start, out);
}

// The zero test over whole 64-byte lines from a line-aligned p (n a multiple of 64), 256 bytes
// at a time: four vector ORs a line, looked at every 256 bytes (one pass over the bytes, where
// comparing each with the next reads them twice); with AVX-512, one register a line. Loads
// that never straddle two lines keep the pass at the cache's speed. The pass runs from the
// last line back to the first: right after a copy into p (a read), the last lines copied are
// the ones still in the nearest cache, and a pass in the copy's own order would push them out
// before it reached them.
bool zero_lines(const uint8_t *p, size_t n) {
    __m128i any = _mm_setzero_si128();
    for (size_t left = n, done = 0; left != 0; left -= 64, done += 64) {
        // left is the number of bytes still to test, so the line just below it is next and the
        // loop ends after the one at p.
        const uint8_t *line = p + left - 64;
        const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i *>(line));
        const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(line + 16));
        const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i *>(line + 32));
        const __m128i d = _mm_load_si128(reinterpret_cast<const __m128i *>(line + 48));
        any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
        // done is 192, 448, 704 and so on at every fourth line, the values with both the 64 and
        // the 128 bit set; only there is the gathered OR tested.
        if ((done & 192) == 192 &&
            _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF)
            return false;
    }
    // Up to three lines may have been gathered since the last test, so they are judged here. With
    // n = 0 nothing was gathered and the answer is true.
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
}

// The attribute allows AVX-512 instructions in this function alone, so it may be called only after
// the processor has been asked for them. The loads are aligned ones and fault unless p lies on a
// 64-byte boundary.
__attribute__((target("avx512f"))) bool zero_lines_wide(const uint8_t *p, size_t n) {
    size_t left = n;
    for (; left >= 256; left -= 256) {
        const uint8_t *q = p + left - 256;
        const __m512i a = _mm512_load_si512(q);
        const __m512i b = _mm512_load_si512(q + 64);
        const __m512i c = _mm512_load_si512(q + 128);
        const __m512i d = _mm512_load_si512(q + 192);
        // a | b | c in one instruction, then d.
        const __m512i any = _mm512_or_si512(_mm512_ternarylogic_epi64(a, b, c, 0xFE), d);
        if (_mm512_test_epi64_mask(any, any) != 0)
            return false;
    }
    // The one to three lines left at the low end, when n is not a multiple of 256, are gathered
    // and tested together.
    __m512i any = _mm512_setzero_si512();
    for (; left != 0; left -= 64)
        any = _mm512_or_si512(any, _mm512_load_si512(p + left - 64));
    return _mm512_test_epi64_mask(any, any) == 0;
}

// Whether the 64 bytes from p (any alignment) are zero.
bool zero_line_anywhere(const uint8_t *p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
    const __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
}

// S for K records of R bytes each beside their 4-byte counts: 200 bytes more (the 168 before
// the area and its two digests), rounded up.
uint32_t serialised_size_of(const vd_settings_t *settings, uint64_t k, uint64_t record) {
    uint64_t size = k * (4 + record) + 200;
    auto unit =
        static_cast<uint64_t>(vd_settings_get(settings, VD_SETTING_CLUSTER_HEADER_ROUND_UP_SIZE));
    // A unit of 0 or 1 means no rounding, which also keeps a 0 out of the division. With 100
    // records of 27 bytes the sum is 100 * 31 + 200 = 3300, and a unit of 4096 makes it 4096.
    if (unit > 1)
        size = (size + unit - 1) / unit * unit;
    // The sum is kept in 64 bits up to this point, so that one too large for 32 is noticed before
    // the cast.
    ZR_ASSERT(size <= UINT32_MAX, "Blocklets type overflow.");
    return static_cast<uint32_t>(size);
}

// The table area's size for the table's shape, the pool's.
uint32_t area_size_of(const vd_cluster_blocklets_t *t) {
    // Uses the capacity fixed when the table was made. It agrees with
    // vd_cluster_blocklets_serialised_size, which works the capacity out afresh, as long as
    // settings and states still give the same one.
    return serialised_size_of(t->settings, t->capacity, t->record_size) -
           VD_CLUSTER_BLOCKLETS_AREA_OFFSET;
}

} // namespace

// The fewest bytes that hold v: 255 takes 1, 256 takes 2 and 65536 takes 3. Record layout depends
// on these limits, so moving one would change the format of serialised tables.
uint32_t vd_cluster_blocklets_field_width(uint32_t v) {
    if (v < 256)
        return 1;
    if (v <= 0xFFFF)
        return 2;
    if (v <= 0xFFFFFF)
        return 3;
    return 4;
}

uint32_t vd_cluster_blocklets_capacity_of_quotient(uint64_t q) {
    // The same quotient again and again (every table of a pool): the last answer is kept.
    thread_local uint64_t last_q = UINT64_MAX;
    // Kept per thread together with last_q, so the pair needs no lock and cannot be seen half
    // updated by another thread.
    thread_local uint32_t last_k = 0;
    if (q == last_q)
        return last_k;
    // Looked up before the formula runs, since the point is to keep floating-point rounding out of
    // these two results.
    for (const pinned_t &p : pinned)
        if (p.q == q)
            return p.k;
    // The quotient plus a margin that grows roughly with its square root. For q = 100 the margin
    // is about 9.99, g is 109.99 and the capacity 110. For q = 0 the logarithm is minus infinity,
    // the power becomes 0 and the capacity is 1.
    double g = static_cast<double>(q) +
               2.33 * std::pow(10.0, 0.501 * std::log10(static_cast<double>(q)) - 0.37);
    // Below this bound the integer part of g plus 1 still fits in 32 bits.
    ZR_ASSERT(g < 4294967294.0, "Blocklets type overflow.");
    last_q = q;
    last_k = static_cast<uint32_t>(g) + 1;
    return last_k;
}

uint32_t vd_cluster_blocklets_compute_capacity(const vd_settings_t *settings, vd_states_t *states) {
    auto body = static_cast<uint64_t>(vd_settings_get(settings, VD_SETTING_CLUSTER_BODY_SIZE));
    auto mean = static_cast<uint64_t>(vd_settings_get(settings, VD_SETTING_MEAN_BLOCKLET_LENGTH));
    // A mean length of 0 would divide by zero, so the quotient is then taken as 1, which gives a
    // capacity of 2 before any doubling.
    uint64_t k = vd_cluster_blocklets_capacity_of_quotient(mean != 0 ? body / mean : 1);
    // An initial compression function doubles the capacity: a quotient of 100 gives 220 slots in
    // place of 110. The function is part of the table's shape, so a table made under one choice
    // may not suit the other.
    if (vd_states_get_initial_compression_function(states, settings) != 0)
        k *= 2;
    ZR_ASSERT(k < 0xFFFFFFFFULL, "Blocklets type overflow.");
    return static_cast<uint32_t>(k);
}

namespace {

// A table of capacity K; zeroed: its arrays are too, as a table that grows by adds needs.
vd_cluster_blocklets_t *allocate(const vd_settings_t *settings, vd_states_t *states, bool zeroed) {
    auto *t = static_cast<vd_cluster_blocklets_t *>(zr_mem_alloc(sizeof(vd_cluster_blocklets_t)));
    memset(t, 0, sizeof *t);
    t->head_guard = HEAD;
    t->tail_guard = TAIL;
    // Settings and states are kept as bare pointers and not released by destroy. They have to
    // outlive the table or be replaced, as vd_cluster_blocklets_shaped does.
    t->settings = settings;
    t->states = states;
    t->capacity = vd_cluster_blocklets_compute_capacity(settings, states);
    // Must come after settings are stored and before the records are allocated, because it works
    // out record_size from the settings.
    setup_widths(t);
    size_t k = t->capacity;
    t->references = static_cast<uint8_t *>(zr_mem_alloc(static_cast<uint32_t>(4 * k)));
    t->records = static_cast<uint8_t *>(zr_mem_alloc(static_cast<uint32_t>(k * t->record_size)));
    t->offsets = static_cast<uint32_t *>(zr_mem_alloc(static_cast<uint32_t>(4 * k)));
    // Without zeroing, the slots may hold anything. That suits a table about to be loaded, since
    // load_records writes the slots it counts.
    if (zeroed) {
        memset(t->references, 0, 4 * k);
        memset(t->records, 0, k * t->record_size);
        memset(t->offsets, 0, 4 * k);
    }
    zero_counts(t);
    return t;
}

// Whether n blocklet and m compacted records fit the table and an area of size bytes.
bool records_fit(const vd_cluster_blocklets_t *table, uint32_t n, uint32_t m, uint32_t size) {
    // Summed in 64 bits so that a huge n or m cannot wrap round and pass. The first 16 is the
    // digest after the counts; the 16 taken off size is the main digest, which the records must
    // not reach.
    uint64_t end =
        4 * static_cast<uint64_t>(n) + 16 + (static_cast<uint64_t>(n) + m) * table->record_size;
    return static_cast<uint64_t>(n) + m <= table->capacity && end <= size - 16;
}

// Loads the n blocklet and m compacted records of a serialised area of size bytes, which fit.
void load_records(vd_cluster_blocklets_t *table, const uint8_t *area, uint32_t n, uint32_t m,
                  uint32_t size) {
    // zero_counts switches the override off, but a load replaces the records and not the view
    // readers were given of their counts, so it is put back afterwards.
    bool override_active = table->override_active != 0;
    uint32_t override_value = table->override_value;
    zero_counts(table);
    table->override_active = override_active ? 1 : 0;
    table->override_value = override_value;
    table->count = n;
    table->compacted = m;
    memcpy(table->references, area, 4 * static_cast<size_t>(n));
    const uint8_t *p = area + 4 * static_cast<size_t>(n) + 16;
    memcpy(table->records, p, static_cast<size_t>(n) * table->record_size);
    p += static_cast<size_t>(n) * table->record_size;
    // Compacted records fill the array from its end downwards, so the block goes into the last m
    // slots with its order unchanged. With a capacity of 10 and m = 2 it lands in slots 8 and 9,
    // and slot 9 is compacted record 0.
    memcpy(record_at(table, table->capacity - m), p, static_cast<size_t>(m) * table->record_size);
    // Offsets are not in the area; they are rebuilt as the running sum of serialised lengths, in
    // record order. Lengths 100, 50 and 70 give offsets 0, 100 and 150. A record of length 0
    // shares its offset with the next one.
    uint32_t offset = 0;
    for (uint32_t i = 0; i < n; ++i) {
        table->offsets[i] = offset;
        uint32_t serialised = get(table, i, F_SERIALISED);
        offset += serialised;
        uint32_t flags = get(table, i, F_FLAGS);
        table->corrupt_count += (flags & VD_BLOCKLET_FLAG_CORRUPT) ? 1 : 0;
        table->skipped_compression_count += (flags & VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION) ? 1 : 0;
        table->skipped_dedupe_count += (flags & VD_BLOCKLET_FLAG_SKIPPED_DEDUPE) ? 1 : 0;
        // Asks for the stored count because an override may be active here, and the unreferenced
        // totals must follow the real counts.
        if (stored_count(table, i) == 0) {
            ++table->unreferenced_count;
            table->unreferenced_length += serialised;
        }
    }
    table->corrupt_changed = 0;
    // Only copied, not compared with the bytes. digest_valid is still 0 from zero_counts, so the
    // digest is not reused unless the caller decides that it may be.
    memcpy(table->digest, area + size - 16, 16);
}

} // namespace

vd_cluster_blocklets_t *vd_cluster_blocklets_create(const vd_settings_t *settings,
                                                    vd_states_t *states) {
    return allocate(settings, states, true);
}

vd_cluster_blocklets_t *vd_cluster_blocklets_shaped(vd_cluster_blocklets_t **table,
                                                    const vd_settings_t *settings,
                                                    vd_states_t *states) {
    vd_cluster_blocklets_t *t = *table;
    if (t != nullptr) {
        vd_cluster_blocklets_check(t);
        // A struct on the stack that owns no arrays, filled just far enough to hold the capacity
        // and widths the settings now ask for.
        vd_cluster_blocklets_t shape{};
        shape.settings = settings;
        shape.capacity = vd_cluster_blocklets_compute_capacity(settings, states);
        setup_widths(&shape);
        // Capacity and widths together fix the sizes of the arrays and the place of every field.
        // If either differs, the old arrays cannot be used and the table is made anew.
        if (shape.capacity != t->capacity ||
            memcmp(shape.widths, t->widths, sizeof shape.widths) != 0) {
            vd_cluster_blocklets_destroy(t);
            t = nullptr;
        } else {
            // A table that fits keeps its old records, counts and override, so the caller has to
            // load or reset it before reading. The pointers are renewed because later size
            // calculations read through settings.
            t->settings = settings;
            t->states = states;
        }
    }
    if (t == nullptr)
        t = allocate(settings, states, false);
    *table = t;
    return t;
}

bool vd_cluster_blocklets_load_to_examine(vd_cluster_blocklets_t *table, const uint8_t *area,
                                          uint32_t n, uint32_t m) {
    vd_cluster_blocklets_check(table);
    const uint32_t size = area_size_of(table);
    // Unlike vd_cluster_blocklets_deserialise, this reports records that do not fit by its result,
    // with no assert, and leaves the table as it was. After a load digest_valid stays 0, so a
    // later serialise computes the main digest again.
    if (!records_fit(table, n, m, size))
        return false;
    load_records(table, area, n, m, size);
    return true;
}

vd_cluster_blocklets_t *vd_cluster_blocklets_create_from_records(const vd_settings_t *settings,
                                                                 vd_states_t *states,
                                                                 const zr_array_t *records) {
    vd_cluster_blocklets_t *t = vd_cluster_blocklets_create(settings, states);
    uint32_t n = zr_array_count(records);
    ZR_ASSERT(n < t->capacity, "Too many blocklets in array.");
    for (uint32_t i = 0; i < n && i < t->capacity; ++i) {
        auto *r = static_cast<const vd_cluster_blocklet_t *>(zr_array_get(records, i));
        // Going through add builds the flag counts and unreferenced totals along with the records.
        // It also means that a record flagged as compacted trips the assert there.
        vd_cluster_blocklets_add(t, r->reference_count, r->length, r->second_length, r->offset,
                                 r->serialised_length, r->flags, r->hash.bytes);
    }
    return t;
}

vd_cluster_blocklets_t *vd_cluster_blocklets_duplicate(const vd_cluster_blocklets_t *table) {
    vd_cluster_blocklets_check(table);
    // The shape is worked out again from the source's settings and states, so the copy below
    // passes its shape check only while these still give the source's capacity.
    vd_cluster_blocklets_t *t = vd_cluster_blocklets_create(table->settings, table->states);
    vd_cluster_blocklets_copy(t, table);
    return t;
}

void vd_cluster_blocklets_copy(vd_cluster_blocklets_t *destination,
                               const vd_cluster_blocklets_t *source) {
    vd_cluster_blocklets_check(source);
    vd_cluster_blocklets_check(destination);
    ZR_ASSERT(destination->capacity == source->capacity &&
                  destination->record_size == source->record_size,
              "Blocklet tables of different shapes.");
    // The struct assignment below overwrites these pointers with the source's. Without saving and
    // restoring them both tables would own the same arrays, and destroying both would free them
    // twice.
    uint8_t *references = destination->references;
    uint8_t *records = destination->records;
    uint32_t *offsets = destination->offsets;
    *destination = *source;
    destination->references = references;
    destination->records = records;
    destination->offsets = offsets;
    // The whole capacity is copied, not just count slots, because the compacted records sit at the
    // far end.
    size_t k = source->capacity;
    memcpy(references, source->references, 4 * k);
    memcpy(records, source->records, k * source->record_size);
    memcpy(offsets, source->offsets, 4 * k);
}

void vd_cluster_blocklets_reset(vd_cluster_blocklets_t *table) {
    vd_cluster_blocklets_check(table);
    zero_counts(table);
}

void vd_cluster_blocklets_destroy(vd_cluster_blocklets_t *table) {
    vd_cluster_blocklets_check(table);
    zr_mem_free(table->references);
    zr_mem_free(table->records);
    zr_mem_free(table->offsets);
    // Other values replace the guards before the struct is freed, so a later call with the stale
    // pointer fails its check as long as the memory has not been used again.
    table->head_guard = HEAD_DEAD;
    table->tail_guard = TAIL_DEAD;
    zr_mem_free(table);
}

void vd_cluster_blocklets_check(const vd_cluster_blocklets_t *table) {
    ZR_ASSERT(table != nullptr, "Cluster_Blocklets is NULL.");
    // Keeps the reads below away from a null pointer should the assert let execution go on.
    if (table == nullptr)
        return;
    ZR_ASSERT(table->head_guard == HEAD, "Cluster_Blocklets MAG1.");
    ZR_ASSERT(table->tail_guard == TAIL, "Cluster_Blocklets MAG2.");
    // Regular records grow up from slot 0 and compacted ones down from the last slot. This sum
    // staying within the capacity is what keeps the two from overlapping, and 64 bits keep it from
    // wrapping.
    ZR_ASSERT(static_cast<uint64_t>(table->count) + table->compacted <= table->capacity,
              "Invalid blocklet count.");
    ZR_ASSERT(table->unreferenced_count <= table->count,
              "Unreferenced blocklet count exceeds blocklet count.");
}

void vd_cluster_blocklets_add(vd_cluster_blocklets_t *table, uint32_t reference_count,
                              uint32_t length, uint32_t second_length, uint32_t offset,
                              uint32_t serialised_length, uint32_t flags, const uint8_t *hash) {
    vd_cluster_blocklets_check(table);
    ZR_ASSERT(table->count < table->capacity, "Blocklet array is full.");
    ZR_ASSERT(!(flags & VD_BLOCKLET_FLAG_COMPACTED), "Must not set compacted flag.");
    if (table->count >= table->capacity)
        return;
    // With capacity 10, 8 regular and 2 compacted records, the new one needs slot 8, which holds
    // compacted record 1. Dropping the compacted count to 1 first leaves only slot 9 counted, so
    // the overwritten slot is not read as compacted.
    if (table->count + table->compacted >= table->capacity)
        --table->compacted; // the latest compacted record gives up its slot
    uint32_t i = table->count;
    store_count(table, i, reference_count);
    table->offsets[i] = offset;
    write_slot(table, i, serialised_length, length, second_length, flags, hash);
    ++table->count;
    if (reference_count == 0) {
        ++table->unreferenced_count;
        table->unreferenced_length += serialised_length;
    }
    // Passing 0 as the old flags counts each tracked bit of the new record, and a record added as
    // corrupt raises corrupt_changed.
    flags_changed(table, 0, flags);
    table->digest_valid = 0;
}

void vd_cluster_blocklets_add_compacted(vd_cluster_blocklets_t *table, uint32_t length,
                                        uint32_t second_length, uint32_t flags,
                                        const uint8_t *hash) {
    vd_cluster_blocklets_check(table);
    // Compacted records only use spare slots: when none is free the record is dropped without a
    // sign to the caller, whereas a regular add would push one out.
    if (table->count + table->compacted >= table->capacity)
        return;
    // With capacity 10 the first compacted record goes to slot 9 and the next to slot 8. The
    // latest is therefore the one next to the regular records, and the first to be given up.
    uint32_t slot = table->capacity - 1 - table->compacted;
    write_slot(table, slot, 0, length, second_length, compacted_flags(flags), hash);
    ++table->compacted;
    table->digest_valid = 0;
}

void vd_cluster_blocklets_get_record(const vd_cluster_blocklets_t *table, uint32_t i,
                                     vd_cluster_blocklet_t *record) {
    vd_cluster_blocklets_check(table);
    ZR_ASSERT(i < table->count, "Blocklet is out of bounds.");
    read_slot(table, i, record);
    // Goes through the getter, so an active override shows up in the record. Writing such a record
    // back with set_record would store the override value as the real count.
    record->reference_count = vd_cluster_blocklets_get_reference_count(table, i);
    record->offset = table->offsets[i];
}

void vd_cluster_blocklets_get_compacted_record(const vd_cluster_blocklets_t *table, uint32_t j,
                                               vd_cluster_blocklet_t *record) {
    vd_cluster_blocklets_check(table);
    ZR_ASSERT(j < table->compacted, "Blocklet is out of bounds.");
    // Index 0 is the compacted record added first, in the highest slot. A serialise and load keeps
    // these indices, since the block is copied in slot order.
    read_slot(table, table->capacity - 1 - j, record);
    record->reference_count = 0;
    record->offset = 0;
    // Set to 0 whatever the slot holds, as a loaded area might carry another value there.
    record->serialised_length = 0;
}

// Returns a pointer into the table's own records, good until the slot is rewritten or the table
// destroyed. The index is not checked here.
const uint8_t *vd_cluster_blocklets_get_hash(const vd_cluster_blocklets_t *table, uint32_t i) {
    return record_at(table, i) + table->field_offsets[4];
}

zr_rope_t *vd_cluster_blocklets_hash_text(const vd_cluster_blocklets_t *table, uint32_t i) {
    static const char digits[] = "0123456789abcdef";
    const uint8_t *hash = vd_cluster_blocklets_get_hash(table, i);
    uint32_t width = table->widths[5];
    zr_rope_t *rope = zr_rope_create_size(2 * width);
    char *text = zr_rope_text(rope);
    // Each byte gives two digits, the high half first, so 0x3F becomes "3f".
    for (uint32_t b = 0; b < width; ++b) {
        text[2 * b] = digits[hash[b] >> 4];
        text[2 * b + 1] = digits[hash[b] & 15];
    }
    return rope;
}

uint32_t vd_cluster_blocklets_get_hash_width(const vd_cluster_blocklets_t *table) {
    return table->widths[5];
}

uint32_t vd_cluster_blocklets_get_length(const vd_cluster_blocklets_t *table, uint32_t i) {
    return get(table, i, F_LENGTH);
}

uint32_t vd_cluster_blocklets_get_second_length(const vd_cluster_blocklets_t *table, uint32_t i) {
    return get(table, i, F_SECOND);
}

uint32_t vd_cluster_blocklets_get_offset(const vd_cluster_blocklets_t *table, uint32_t i) {
    return table->offsets[i];
}

uint32_t vd_cluster_blocklets_get_serialised_length(const vd_cluster_blocklets_t *table,
                                                    uint32_t i) {
    return get(table, i, F_SERIALISED);
}

uint32_t vd_cluster_blocklets_get_payload_length(const vd_cluster_blocklets_t *table, uint32_t i) {
    // Takes off the 4 bytes a serialised length counts beyond the payload. It is meant for records
    // with data: a serialised length of 0 would wrap round to 4294967292, so rule out placeholders
    // first.
    return get(table, i, F_SERIALISED) - 4;
}

uint32_t vd_cluster_blocklets_get_flags(const vd_cluster_blocklets_t *table, uint32_t i) {
    return get(table, i, F_FLAGS);
}

bool vd_cluster_blocklets_test_flags(const vd_cluster_blocklets_t *table, uint32_t i,
                                     uint32_t bits) {
    return (get(table, i, F_FLAGS) & bits) != 0;
}

uint64_t vd_cluster_blocklets_get_key(const vd_cluster_blocklets_t *table, uint32_t i) {
    const uint8_t *hash = vd_cluster_blocklets_get_hash(table, i);
    uint64_t key = 0;
    // At most the first 8 hash bytes form the key, lowest byte first: a hash starting 01 02 ends
    // the key in 0x0201. A shorter hash leaves the upper bytes 0. Different hashes can share a
    // key, so a match still needs the full hash compared.
    uint32_t width = table->widths[5] < 8 ? table->widths[5] : 8;
    for (uint32_t b = 0; b < width; ++b)
        key |= static_cast<uint64_t>(hash[b]) << (8 * b);
    return key;
}

uint32_t vd_cluster_blocklets_get_length_with_header(const vd_cluster_blocklets_t *table,
                                                     uint32_t i) {
    return get(table, i, F_LENGTH) + 4;
}

uint32_t vd_cluster_blocklets_get_reference_count(const vd_cluster_blocklets_t *table, uint32_t i) {
    // An active override answers for every index at once, while the stored counts and the
    // unreferenced totals stay as they are.
    return table->override_active ? table->override_value : stored_count(table, i);
}

uint32_t vd_cluster_blocklets_get_stored_reference_count(const vd_cluster_blocklets_t *table,
                                                         uint32_t i) {
    return stored_count(table, i);
}

bool vd_cluster_blocklets_is_placeholder(const vd_cluster_blocklets_t *table, uint32_t i) {
    // Both tests are needed: a corrupt blocklet may still have serialised data, and only one
    // without any is a placeholder.
    return get(table, i, F_SERIALISED) == 0 && (get(table, i, F_FLAGS) & VD_BLOCKLET_FLAG_CORRUPT);
}

uint32_t vd_cluster_blocklets_get_compressed_length(const vd_cluster_blocklets_t *table,
                                                    uint32_t i) {
    ZR_ASSERT(vd_cluster_blocklets_test_flags(table, i, VD_BLOCKLET_FLAG_COMPRESSED),
              "Blocklet is not compressed.");
    // This is the full serialised length, with the 4 bytes that the payload length leaves out.
    return get(table, i, F_SERIALISED);
}

uint32_t vd_cluster_blocklets_get_count(const vd_cluster_blocklets_t *table) {
    return table->count;
}
uint32_t vd_cluster_blocklets_get_capacity(const vd_cluster_blocklets_t *table) {
    return table->capacity;
}
uint32_t vd_cluster_blocklets_get_compacted_count(const vd_cluster_blocklets_t *table) {
    return table->compacted;
}
uint32_t vd_cluster_blocklets_get_corrupt_count(const vd_cluster_blocklets_t *table) {
    return table->corrupt_count;
}
uint32_t vd_cluster_blocklets_get_skipped_compression_count(const vd_cluster_blocklets_t *table) {
    return table->skipped_compression_count;
}
uint32_t vd_cluster_blocklets_get_skipped_dedupe_count(const vd_cluster_blocklets_t *table) {
    return table->skipped_dedupe_count;
}
uint32_t vd_cluster_blocklets_get_unreferenced_count(const vd_cluster_blocklets_t *table) {
    return table->unreferenced_count;
}
uint32_t vd_cluster_blocklets_get_unreferenced_length(const vd_cluster_blocklets_t *table) {
    return table->unreferenced_length;
}

bool vd_cluster_blocklets_take_corrupt_changed(vd_cluster_blocklets_t *table) {
    vd_cluster_blocklets_check(table);
    // Reads and lowers the sign in one call, so each rise is reported once. Two callers that both
    // need it cannot each take it.
    bool was = table->corrupt_changed != 0;
    table->corrupt_changed = 0;
    return was;
}

void vd_cluster_blocklets_set_corrupt_changed(vd_cluster_blocklets_t *table, bool value) {
    vd_cluster_blocklets_check(table);
    table->corrupt_changed = value ? 1 : 0;
}

bool vd_cluster_blocklets_has_room(const vd_cluster_blocklets_t *table, uint32_t k,
                                   bool unreferenced_free) {
    vd_cluster_blocklets_check(table);
    ZR_ASSERT(table->unreferenced_count <= table->count, "Too many unreferenced blocklets.");
    // Compacted records are left out, since add overwrites them when it needs their slots.
    uint64_t used = table->count;
    // With capacity 110, 108 records and 5 of them unreferenced, 4 more do not fit as 112, but do
    // as 107 once the unreferenced are taken off. Nothing is freed here: the caller must drop
    // those records before adding.
    if (unreferenced_free)
        used -= table->unreferenced_count;
    return table->capacity >= used + k;
}

uint64_t vd_cluster_blocklets_get_memory_size(const vd_cluster_blocklets_t *table) {
    // The 8 bytes beside each record are its 4-byte reference count and 4-byte offset.
    return static_cast<uint64_t>(table->capacity) * (table->record_size + 8) +
           sizeof(vd_cluster_blocklets_t);
}

void vd_cluster_blocklets_set_record(vd_cluster_blocklets_t *table, uint32_t i,
                                     const vd_cluster_blocklet_t *record) {
    vd_cluster_blocklets_check(table);
    ZR_ASSERT(i < table->count, "Blocklet is out of bounds.");
    if (i >= table->count)
        return;
    // The old flags, length and count are read first because the write at the end replaces them,
    // and the totals can only be corrected from what they used to include.
    uint32_t old_flags = get(table, i, F_FLAGS);
    uint32_t old_serialised = get(table, i, F_SERIALISED);
    // Unreferenced totals follow the stored counts; the override only changes what readers see.
    uint32_t old_count = stored_count(table, i);
    flags_changed(table, old_flags, record->flags);
    uint32_t new_count = record->reference_count;
    // The record leaves the unreferenced totals, so its old serialised length is taken off: that
    // is what was added when it entered them.
    if (old_count == 0 && new_count != 0) {
        ZR_ASSERT(table->unreferenced_count > 0,
                  "Unreferenced blocklet count is not large enough.");
        ZR_ASSERT(table->unreferenced_length >= old_serialised,
                  "Unreferenced serialised length is not large enough.");
        --table->unreferenced_count;
        table->unreferenced_length -= old_serialised;
    } else if (old_count != 0 && new_count == 0) {
        // Entering the totals adds the new serialised length, as this is the one stored from now
        // on and the one taken off later.
        ++table->unreferenced_count;
        table->unreferenced_length += record->serialised_length;
    } else if (old_count == 0 && new_count == 0) {
        ZR_ASSERT(table->unreferenced_length >= old_serialised,
                  "Unreferenced serialised length is not large enough.");
        // Still unreferenced, so the count stays and only the length is exchanged: going from 100
        // to 60 lowers the total by 40.
        table->unreferenced_length =
            table->unreferenced_length - old_serialised + record->serialised_length;
    }
    vd_cluster_blocklets_write_record(table, i, record);
}

// Stores the record as it is, with no upkeep of flag counts or unreferenced totals. A caller that
// uses it directly has to keep those right itself; set_record does so before it comes here.
void vd_cluster_blocklets_write_record(vd_cluster_blocklets_t *table, uint32_t i,
                                       const vd_cluster_blocklet_t *record) {
    vd_cluster_blocklets_check(table);
    ZR_ASSERT(i < table->count, "Blocklet is out of bounds.");
    if (i >= table->count)
        return;
    store_count(table, i, record->reference_count);
    table->offsets[i] = record->offset;
    write_slot(table, i, record->serialised_length, record->length, record->second_length,
               record->flags, record->hash.bytes);
    table->digest_valid = 0;
}

void vd_cluster_blocklets_set_flags(vd_cluster_blocklets_t *table, uint32_t i, uint32_t flags) {
    vd_cluster_blocklets_check(table);
    ZR_ASSERT(i < table->count, "Blocklet is out of bounds.");
    if (i >= table->count)
        return;
    // Has to run before the new flags are stored, since it compares them with the old ones still
    // in the slot.
    flags_changed(table, get(table, i, F_FLAGS), flags);
    put(table, i, F_FLAGS, flags);
    table->digest_valid = 0;
}

// Offsets are not serialised, so one set here lasts only in memory: a load builds them again from
// the serialised lengths.
void vd_cluster_blocklets_set_offset(vd_cluster_blocklets_t *table, uint32_t i, uint32_t offset) {
    vd_cluster_blocklets_check(table);
    table->offsets[i] = offset;
    table->digest_valid = 0;
}

void vd_cluster_blocklets_set_reference_count(vd_cluster_blocklets_t *table, uint32_t i,
                                              uint32_t count) {
    vd_cluster_blocklets_check(table);
    ZR_ASSERT(i < table->count, "Blocklet is out of bounds.");
    if (i >= table->count)
        return;
    // Uses the stored count, not the one readers see, so that an active override cannot upset the
    // totals.
    uint32_t old = stored_count(table, i);
    uint32_t serialised = get(table, i, F_SERIALISED);
    if (old == 0 && count != 0) {
        ZR_ASSERT(table->unreferenced_count > 0, "Unreferenced blocklet count is too low.");
        ZR_ASSERT(table->unreferenced_length >= serialised,
                  "Unreferenced blocklet length is too low.");
        --table->unreferenced_count;
        table->unreferenced_length -= serialised;
    } else if (old != 0 && count == 0) {
        // This blocklet was referenced until now, so the unreferenced ones must be fewer than all.
        ZR_ASSERT(table->unreferenced_count < table->count,
                  "Unreferenced blocklet count is too high.");
        ++table->unreferenced_count;
        table->unreferenced_length += serialised;
    }
    // digest_valid is left alone on purpose of the layout: counts lie outside the main digest and
    // have their own, computed at each serialise. A change of counts therefore does not cost a new
    // hash of the records.
    store_count(table, i, count);
}

void vd_cluster_blocklets_set_reference_count_override(vd_cluster_blocklets_t *table,
                                                       uint64_t value) {
    vd_cluster_blocklets_check(table);
    // Switching off brings the stored counts back into view at once, as they were not changed
    // meanwhile. The override is not written out either: serialise copies the stored counts.
    if (value == VD_CLUSTER_BLOCKLETS_OVERRIDE_OFF) {
        table->override_active = 0;
        table->override_value = 0xFFFFFFFF;
        return;
    }
    ZR_ASSERT(value <= UINT32_MAX, "Reference count override must be within the UINT32 range.");
    table->override_active = 1;
    table->override_value = static_cast<uint32_t>(value);
}

bool vd_cluster_blocklets_all_zero(const uint8_t *p, size_t n) {
    // The processor is asked once, on the first call, and the answer is kept for the rest of the
    // run.
    static const bool wide = __builtin_cpu_supports("avx512f") != 0;
    // The 64-byte reads at either end need at least 64 bytes, so shorter ranges are tested byte by
    // byte. An empty range counts as zero.
    if (n < 64) {
        uint8_t any = 0;
        for (size_t i = 0; i < n; ++i)
            any |= p[i];
        return any == 0;
    }
    // The first and last 64 bytes cover the parts of lines at either end; the whole lines
    // between them are read line-aligned.
    if (!zero_line_anywhere(p) || !zero_line_anywhere(p + n - 64))
        return false;
    const auto at = reinterpret_cast<uintptr_t>(p);
    // Bytes up to the next 64-byte boundary: an address 40 past one gives 24. The outer remainder
    // turns the 64 of an already aligned address into 0.
    const size_t head = (64 - at % 64) % 64;
    // For n = 300 and head = 24 this is 256, so bytes 24 to 279 are read here. The last 20 fall
    // within the final 64 bytes already tested.
    const size_t lines = (n - head) / 64 * 64;
    return wide ? zero_lines_wide(p + head, lines) : zero_lines(p + head, lines);
}

uint32_t vd_cluster_blocklets_record_size(const vd_settings_t *settings) {
    vd_cluster_blocklets_t shape{};
    shape.settings = settings;
    setup_widths(&shape);
    return shape.record_size;
}

bool vd_cluster_blocklets_gap_start(uint32_t size, uint32_t record_size, uint32_t n, uint32_t m,
                                    uint32_t *start) {
    // Where the records end and the zeros begin: for n = 3, m = 1 and records of 27 bytes it is 12
    // + 16 + 108 = 136.
    const uint64_t end =
        4 * static_cast<uint64_t>(n) + 16 + (static_cast<uint64_t>(n) + m) * record_size;
    // The size is tested against 16 first, since size - 16 would otherwise wrap to a huge number.
    // On failure *start is left untouched. The capacity is not looked at here.
    if (size < 16 || end > size - 16)
        return false;
    *start = static_cast<uint32_t>(end);
    return true;
}

uint32_t vd_cluster_blocklets_serialised_size(const vd_settings_t *settings, vd_states_t *states) {
    uint32_t k = vd_cluster_blocklets_compute_capacity(settings, states);
    uint32_t maximum =
        static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH));
    // The same sum as record_size from setup_widths, with the 4 for the flags. The two must change
    // together, or tables would be written with one size and checked with another.
    uint64_t record = vd_cluster_blocklets_field_width(maximum + 4) +
                      2 * static_cast<uint64_t>(vd_cluster_blocklets_field_width(maximum)) + 4 +
                      hash_width(settings);
    return serialised_size_of(settings, k, record);
}

void vd_cluster_blocklets_serialise(vd_cluster_blocklets_t *table, uint8_t *area) {
    vd_cluster_blocklets_check(table);
    uint32_t size = area_size_of(table);
    uint32_t n = table->count;
    uint32_t m = table->compacted;
    uint64_t end =
        4 * static_cast<uint64_t>(n) + 16 + static_cast<uint64_t>(n + m) * table->record_size;
    ZR_ASSERT(end <= size - 16, "Wrote too much data.");
    memcpy(area, table->references, 4 * static_cast<size_t>(n));
    // Computed on every call, unlike the main digest, because reference counts change without
    // clearing digest_valid.
    sf_md5_buffer(area, 4 * n, area + 4 * n);
    uint8_t *p = area + 4 * static_cast<size_t>(n) + 16;
    memcpy(p, table->records, static_cast<size_t>(n) * table->record_size);
    p += static_cast<size_t>(n) * table->record_size;
    // The compacted block follows the regular records directly, from its lowest slot up, so the
    // unused slots between the two groups are not written.
    memcpy(p, record_at(table, table->capacity - m), static_cast<size_t>(m) * table->record_size);
    p += static_cast<size_t>(m) * table->record_size;
    // The rest of the area is covered by the main digest, so it must hold the same bytes each time
    // for a kept digest to match. It also clears whatever the buffer held before.
    memset(p, 0, area + size - 16 - p);
    // Hashes the area just written, so it must follow the copies and the zeroing. Changes to
    // records clear digest_valid; when none came since the last digest, the kept one is written
    // and the hash is saved.
    if (!table->digest_valid) {
        main_digest(area, size, n, table->digest);
        table->digest_valid = 1;
    }
    memcpy(area + size - 16, table->digest, 16);
}

void vd_cluster_blocklets_deserialise(vd_cluster_blocklets_t *table, const uint8_t *area,
                                      uint32_t n, uint32_t m, vd_cluster_blocklets_gap_t gap) {
    vd_cluster_blocklets_check(table);
    uint32_t size = area_size_of(table);
    const bool fit = records_fit(table, n, m, size);
    ZR_ASSERT(fit, "Overrun!");
    // Records that do not fit leave the table as it was, in case the assert lets execution go on.
    if (!fit)
        return;
    load_records(table, area, n, m, size);
    uint64_t end =
        4 * static_cast<uint64_t>(n) + 16 + (static_cast<uint64_t>(n) + m) * table->record_size;
    // The stored digest also covers the bytes after the records, which a write zeroes: it may
    // be reused only when they are zero already, or an unchanged table would be written back
    // under a digest that no longer matches it.
    bool zero = gap == VD_CLUSTER_BLOCKLETS_GAP_KNOWN_ZERO;
    // Only an unknown gap costs a pass over the bytes. Any other value except known zero leaves
    // the digest unusable, and the next serialise computes it.
    if (gap == VD_CLUSTER_BLOCKLETS_GAP_UNKNOWN)
        zero = vd_cluster_blocklets_all_zero(area + end, size - 16 - end);
    // The digest was taken from the area without a comparison;
    // vd_cluster_blocklets_verify_serialised is the call that compares it with the bytes.
    table->digest_valid = zero ? 1 : 0;
}

int vd_cluster_blocklets_verify_serialised(const uint8_t *area, uint32_t n,
                                           const vd_settings_t *settings, vd_states_t *states,
                                           const char **name) {
    // The size comes from the settings and not from the caller, so the area must have been written
    // under settings and states that give the same capacity and record size.
    uint32_t size =
        vd_cluster_blocklets_serialised_size(settings, states) - VD_CLUSTER_BLOCKLETS_AREA_OFFSET;
    uint8_t digest[16];
    // Comes before any hashing, so a wrong n cannot send the reads past the area; it also keeps 4
    // * n below within 32 bits. The failure is reported under the name of the counts' digest.
    if (4 * static_cast<uint64_t>(n) + 16 > size - 16) {
        *name = "blocklet reference";
        return 0;
    }
    sf_md5_buffer(area, 4 * n, digest);
    if (memcmp(digest, area + 4 * static_cast<size_t>(n), 16) != 0) {
        *name = "blocklet reference";
        return 0;
    }
    // The number of compacted records is not needed, since this digest runs over both groups of
    // records and the zeros as one stretch. On success *name is not set.
    main_digest(area, size, n, digest);
    if (memcmp(digest, area + size - 16, 16) != 0) {
        *name = "blocklet main";
        return 0;
    }
    return 1;
}
