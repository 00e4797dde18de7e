// Meta-data arrays: records in order, their bytes in one buffer, and the range operations.
#include "engine/blob/vd_meta_data_array.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cstring>

namespace {

vd_meta_data_t *record_at(const vd_meta_data_array_t *array, uint32_t i) {
    // The pointer leads to the record inside the array, not to a copy, so a write through it, such
    // as the one in rebase, changes the stored record.
    return static_cast<vd_meta_data_t *>(zr_array_get(array->records, i));
}

uint32_t record_count(const vd_meta_data_array_t *array) {
    return zr_array_count(array->records);
}

// The records' bytes lie back to back in their order, so their places follow from the lengths.
void rebase(vd_meta_data_array_t *array) {
    // Lengths 5, 0 and 7 put the data at buffer + 0, + 5 and + 5, and the sum of 12 must equal
    // used. A caller that removes records therefore has to bring both the record list and used up
    // to date before it calls this.
    uint64_t at = 0;
    for (uint32_t i = 0; i < record_count(array); ++i) {
        vd_meta_data_t *r = record_at(array, i);
        r->data = array->buffer + at;
        at += r->length;
    }
    if (at != array->used)
        ZR_ASSERT_FAIL("Pointer error.");
}

// The record parsed at p, and the serial bytes it takes.
bool parse_at(const uint8_t *p, uint64_t left, vd_meta_data_t *record, uint64_t *size) {
    // A record whose stated length runs past the bytes left is refused here, so a size that comes
    // back is at most left and a caller stepping by it cannot pass the end. The sum is 64-bit
    // because 19 plus a length near the 32-bit limit would wrap.
    if (vd_meta_data_deserialise(record, p, left) == 0)
        return false;
    *size = uint64_t{VD_META_DATA_HEADER_SIZE} + record->length;
    return true;
}

// Builds the code 6 error for a serialised run that cannot be taken, adding the particular reason
// before the general line.
zr_errstack_t *refusal(const char *reason) {
    zr_errstack_t *error = zr_errstack_create(6, "Internal reference #4D3A0C61.");
    zr_errstack_add(error, "%s", reason);
    zr_errstack_add(error, "Deserialisation error.");
    return error;
}

} // namespace

vd_meta_data_array_t *vd_meta_data_array_create() {
    auto *array = static_cast<vd_meta_data_array_t *>(zr_mem_alloc(sizeof(vd_meta_data_array_t)));
    array->mag1 = VD_META_DATA_ARRAY_MAG1;
    array->buffer = static_cast<uint8_t *>(zr_mem_alloc(VD_META_DATA_ARRAY_INITIAL_BUFFER));
    array->capacity = VD_META_DATA_ARRAY_INITIAL_BUFFER;
    array->used = 0;
    array->records = zr_array_create(sizeof(vd_meta_data_t));
    array->mag2 = VD_META_DATA_ARRAY_MAG2;
    vd_meta_data_array_check(array, ZR_CHECK_NORMAL);
    return array;
}

// The dead marks are the bitwise complements of the live ones. They are written before the struct
// is freed, so a stale pointer fails the check for as long as the memory has not been reused.
void vd_meta_data_array_destroy(vd_meta_data_array_t *array) {
    vd_meta_data_array_check(array, ZR_CHECK_NORMAL);
    zr_array_destroy(array->records);
    zr_mem_free(array->buffer);
    array->mag1 = VD_META_DATA_ARRAY_DEAD1;
    array->mag2 = VD_META_DATA_ARRAY_DEAD2;
    zr_mem_free(array);
}

// Null and the two marks are checked at every strength, the buffer bound only from ZR_CHECK_NORMAL
// up. The return after the null case keeps the fields from being read should the assertion come
// back.
void vd_meta_data_array_check(const vd_meta_data_array_t *array, uint32_t strength) {
    if (array == nullptr) {
        ZR_ASSERT_FAIL("Meta data array is NULL.");
        return;
    }
    if (array->mag1 != VD_META_DATA_ARRAY_MAG1)
        ZR_ASSERT_FAIL("Meta data array mag1.");
    if (array->mag2 != VD_META_DATA_ARRAY_MAG2)
        ZR_ASSERT_FAIL("Meta data array mag2.");
    if (strength >= ZR_CHECK_NORMAL && array->used > array->capacity)
        ZR_ASSERT_FAIL("Buffer length too small.");
}

// Only raises the two limits: a count or size below what the array already has changes nothing.
void vd_meta_data_array_reserve(vd_meta_data_array_t *array, uint32_t count, uint32_t bytes) {
    vd_meta_data_array_check(array, ZR_CHECK_NORMAL);
    if (zr_array_get_minimum(array->records) < count)
        zr_array_set_minimum(array->records, count);
    vd_meta_data_array_grow_buffer(array, bytes);
}

// Grows to exactly the bytes asked for, with no headroom, so a caller about to add many records
// does better to grow once beforehand, as vd_meta_data_array_deserialise does. The reallocation
// may move the buffer, which leaves each record's data pointer stale until rebase has run.
void vd_meta_data_array_grow_buffer(vd_meta_data_array_t *array, uint32_t bytes) {
    vd_meta_data_array_check(array, ZR_CHECK_NORMAL);
    if (array->capacity >= bytes)
        return;
    void *buffer = array->buffer;
    zr_mem_realloc(&buffer, bytes);
    array->buffer = static_cast<uint8_t *>(buffer);
    array->capacity = bytes;
    rebase(array);
}

// The offset is not compared with the last record's, so keeping the order and avoiding overlap is
// up to the caller. A caller's own copy of a record whose data points into this buffer must not be
// passed, because the growth may move the buffer before the bytes are read.
void vd_meta_data_array_add(vd_meta_data_array_t *array, const vd_meta_data_t *record) {
    vd_meta_data_array_check(array, ZR_CHECK_NORMAL);
    // Summed in 64 bits because used and capacity are 32-bit: a total past UINT32_MAX is caught
    // here instead of wrapping to a small size.
    uint64_t need = uint64_t{array->used} + record->length;
    if (need > UINT32_MAX) {
        ZR_ASSERT_FAIL("Meta data array is full.");
        return;
    }
    vd_meta_data_array_grow_buffer(array, static_cast<uint32_t>(need));
    vd_meta_data_t copy = *record;
    copy.data = array->buffer + array->used;
    // A record of length 0 may carry a null data pointer, which memmove must not be given.
    if (record->length != 0)
        memmove(copy.data, record->data, record->length);
    array->used += record->length;
    zr_array_append(array->records, &copy);
}

void vd_meta_data_array_append(vd_meta_data_array_t *array, const vd_meta_data_t *record) {
    vd_meta_data_array_add(array, record);
}

vd_meta_data_t *vd_meta_data_array_get(const vd_meta_data_array_t *array, uint32_t i) {
    vd_meta_data_array_check(array, ZR_CHECK_NORMAL);
    return record_at(array, i);
}

uint32_t vd_meta_data_array_get_count(const vd_meta_data_array_t *array) {
    vd_meta_data_array_check(array, ZR_CHECK_NORMAL);
    return record_count(array);
}

// The buffer and its capacity stay, so a refilled array need not allocate again until it outgrows
// them.
void vd_meta_data_array_clear(vd_meta_data_array_t *array) {
    vd_meta_data_array_check(array, ZR_CHECK_NORMAL);
    zr_array_clear(array->records);
    array->used = 0;
}

// The bytes of the last records are also the last in the buffer, so lowering used is enough and no
// pointer changes. With 10-byte records at 0, 100 and 200, truncating at 100 leaves the first and
// takes used from 30 to 10. A record that starts before the offset but reaches past it stays
// whole.
void vd_meta_data_array_truncate(vd_meta_data_array_t *array, uint64_t offset) {
    vd_meta_data_array_check(array, ZR_CHECK_NORMAL);
    uint32_t n = record_count(array);
    while (n > 0 && record_at(array, n - 1)->offset >= offset) {
        array->used -= record_at(array, n - 1)->length;
        --n;
    }
    zr_array_set_count(array->records, n);
}

// With records 0..10 and 20..30, dropping before 25 removes the first and keeps the second whole,
// since it ends past 25. It stops at the first record that stays.
void vd_meta_data_array_drop_before(vd_meta_data_array_t *array, uint64_t offset) {
    vd_meta_data_array_check(array, ZR_CHECK_NORMAL);
    uint32_t n = 0;
    uint32_t bytes = 0;
    while (n < record_count(array) && vd_meta_data_get_end(record_at(array, n)) <= offset) {
        bytes += record_at(array, n)->length;
        ++n;
    }
    if (n == 0)
        return;
    // The kept bytes slide to the front of the buffer, possibly over their own old place, hence
    // memmove. Both used and the record list are reduced before rebase compares them.
    memmove(array->buffer, array->buffer + bytes, array->used - bytes);
    array->used -= bytes;
    zr_array_remove_range(array->records, 0, n);
    rebase(array);
}

// After a record 100..110, one at 100 or at 110 passes, while one at 105 or 90 is refused. A
// replacing record becomes the one to compare with: after 100..110 and then 100..150, a record at
// 120 is refused.
bool vd_meta_data_array_check_serialised(const uint8_t *bytes, uint64_t length) {
    if (bytes == nullptr || length == 0)
        return false;
    uint64_t at = 0;
    bool first = true;
    vd_meta_data_t previous{};
    while (at < length) {
        vd_meta_data_t record;
        uint64_t size = 0;
        if (!parse_at(bytes + at, length - at, &record, &size))
            return false;
        if (!first && record.offset < previous.offset)
            return false;
        // A record may replace the one before (same offset) but not begin inside it.
        if (!first && record.offset != previous.offset &&
            record.offset < vd_meta_data_get_end(&previous))
            return false;
        previous = record;
        first = false;
        at += size;
    }
    return at == length;
}

zr_errstack_t *vd_meta_data_array_deserialise(vd_meta_data_array_t *array, const uint8_t *bytes,
                                              uint64_t length) {
    // The whole run is checked before the array is touched, which is why the later parse_at calls
    // can ignore their results and why a refusal leaves the array as it was.
    vd_meta_data_array_check(array, ZR_CHECK_NORMAL);
    if (!vd_meta_data_array_check_serialised(bytes, length))
        return refusal("The meta-data records are damaged.");
    vd_meta_data_t record;
    uint64_t size = 0;
    parse_at(bytes, length, &record, &size);
    // The first record truncates the array at its offset; the record it then follows must end
    // before it begins.
    for (uint32_t n = record_count(array); n > 0; --n) {
        // Records at or after the new offset are passed over, since the truncation will remove
        // them. With 0..10 and 50..60 held, a run starting at 50 is taken after 0..10, while one
        // starting at 5 or 55 is refused.
        const vd_meta_data_t *kept = record_at(array, n - 1);
        if (kept->offset < record.offset) {
            if (vd_meta_data_get_end(kept) > record.offset)
                return refusal("A meta-data record begins inside the record before it.");
            break;
        }
    }
    // The length still includes 19 header bytes for each record, so this is an upper bound on the
    // bytes to store. Once it fits, no add in the loop below can find the array full or need to
    // grow the buffer again.
    if (uint64_t{array->used} + length > UINT32_MAX)
        return refusal("The meta-data records do not fit one array.");
    vd_meta_data_array_grow_buffer(array, static_cast<uint32_t>(array->used + length));
    uint64_t at = 0;
    bool first = true;
    uint64_t previous = 0;
    while (at < length) {
        parse_at(bytes + at, length - at, &record, &size);
        // Past the first record, the check leaves only an equal offset to meet this test. A run
        // with offsets 100, 100 and 120 ends up as the second 100 and the 120.
        if (first || record.offset <= previous)
            vd_meta_data_array_truncate(array, record.offset);
        vd_meta_data_array_append(array, &record);
        previous = record.offset;
        first = false;
        at += size;
    }
    return nullptr;
}

// With records 0..10, 20..30 and 40..50 and the range [25, 45), the first is passed over, the
// second gives 5 bytes and the third 5: first is 1, count 2 and overlap 10.
void vd_meta_data_array_find_range(const vd_meta_data_array_t *array, uint32_t first_index,
                                   uint64_t offset, uint32_t length, uint32_t *first,
                                   uint32_t *count, uint32_t *overlap) {
    vd_meta_data_array_check(array, ZR_CHECK_NORMAL);
    uint32_t n = record_count(array);
    if (first_index > n) {
        ZR_ASSERT_FAIL("Meta-data mismatch.");
        first_index = n;
    }
    uint64_t end = offset + length;
    uint32_t at = first_index;
    uint32_t found = 0;
    uint64_t bytes = 0;
    for (uint32_t i = first_index; i < n; ++i) {
        const vd_meta_data_t *r = record_at(array, i);
        uint64_t record_end = vd_meta_data_get_end(r);
        if (record_end <= offset && found == 0) {
            at = i + 1;
            continue;
        }
        // Offsets do not decrease, so no later record can reach into the range either.
        if (r->offset >= end)
            break;
        ++found;
        // A record of length 0 inside the range is counted but adds no bytes. As records do not
        // overlap, the sum is at most length and fits the 32-bit result.
        bytes += std::min(record_end, end) - std::max(r->offset, offset);
    }
    *first = found == 0 ? 0 : at;
    *count = found;
    *overlap = static_cast<uint32_t>(bytes);
}

uint64_t vd_meta_data_array_count_overlap(const vd_meta_data_array_t *array, uint64_t offset,
                                          uint32_t length) {
    vd_meta_data_array_check(array, ZR_CHECK_NORMAL);
    uint64_t a = offset;
    uint64_t b = offset + length;
    uint64_t total = 0;
    for (uint32_t i = 0; i < record_count(array); ++i) {
        const vd_meta_data_t *r = record_at(array, i);
        // The three cases are a record that covers the whole range, one that reaches in from
        // before it, and one that starts inside it. For the range [100, 150), 90..200 counts 50,
        // 90..110 counts 10 and 140..200 counts 10; 90..100 only touches the start and adds 0.
        uint64_t o = r->offset;
        uint64_t e = vd_meta_data_get_end(r);
        if (o < a && e >= b)
            total += length;
        else if (o < a && e >= a)
            total += e - a;
        else if (a <= o && o < b)
            total += std::min(e, b) - o;
    }
    return total;
}

// For 100 source bytes at stream offset 1000 and records 1010..1015 and 1050..1060, it copies
// source bytes 0..10, 15..50 and 60..100, which makes 85. On each failure the filtered length
// stays 0, though some bytes may already have been written.
void vd_meta_data_array_filter(const vd_meta_data_array_t *array, const uint8_t *source,
                               uint64_t source_offset, uint32_t source_length, uint8_t *destination,
                               uint32_t destination_space, uint32_t *filtered_length) {
    vd_meta_data_array_check(array, ZR_CHECK_NORMAL);
    *filtered_length = 0;
    if (destination_space < source_length) {
        ZR_ASSERT_FAIL("Filter buffer too small.");
        return;
    }
    // Source bytes passed, whether copied or cut, and bytes written. The second never exceeds the
    // first, so a stretch is never written over source bytes still to be read, even when source
    // and destination are the same buffer.
    uint64_t consumed = 0;
    uint32_t out = 0;
    for (uint32_t i = 0; i < record_count(array); ++i) {
        const vd_meta_data_t *r = record_at(array, i);
        // The first test keeps the subtraction from wrapping below zero; the second refuses a
        // record that starts inside or before the one just cut.
        if (r->offset < source_offset || r->offset - source_offset < consumed) {
            ZR_ASSERT_FAIL("Unexpected meta-data offset.");
            return;
        }
        uint64_t at = r->offset - source_offset;
        if (at + r->length > source_length) {
            ZR_ASSERT_FAIL("Miscalculation.");
            return;
        }
        uint32_t stretch = static_cast<uint32_t>(at - consumed);
        memmove(destination + out, source + consumed, stretch);
        out += stretch;
        consumed = at + r->length;
    }
    uint32_t tail = static_cast<uint32_t>(source_length - consumed);
    memmove(destination + out, source + consumed, tail);
    out += tail;
    if (out > source_length) {
        ZR_ASSERT_FAIL("Filtering increased length!");
        return;
    }
    *filtered_length = out;
}

// For the range [0, 100) and records 10..15 and 50..60, the buffer starts with 85 filtered bytes.
// Bytes 45..85 move to 60..100 and the second record goes to 50; then 10..45 move to 15..50 and
// the first goes to 10. Bytes 0..10 are already in place.
void vd_meta_data_array_insert(const vd_meta_data_array_t *array, uint32_t first_index,
                               uint8_t *buffer, uint64_t offset, uint32_t length) {
    uint32_t first = 0;
    uint32_t count = 0;
    uint32_t overlap = 0;
    vd_meta_data_array_find_range(array, first_index, offset, length, &first, &count, &overlap);
    if (count == 0)
        return;
    if (uint64_t{first} + count > record_count(array)) {
        ZR_ASSERT_FAIL("Meta data count too high.");
        return;
    }
    const uint64_t n = length;
    const uint64_t range_end = offset + n;
    // Here end is where the finished part of the buffer begins, and remaining is the record bytes
    // not yet put back, which is how far the next stretch has to move.
    uint64_t end = n;
    uint64_t remaining = overlap;
    // Runs from the last record to the first because stretches move towards the end: going
    // forwards would overwrite filtered bytes not yet moved.
    for (uint32_t i = first + count; i-- > first;) {
        const vd_meta_data_t *r = record_at(array, i);
        uint64_t o = r->offset;
        uint64_t record_end = vd_meta_data_get_end(r);
        // A record cut by the start of the range gives only its later bytes. For the range [25,
        // 45) and a record 20..30, skip is 5, place is 5 and the bytes go to buffer offset 0.
        uint64_t skip = o < offset ? offset - o : 0;
        uint64_t place = std::min(record_end, range_end) - std::max(o, offset);
        // A record that runs past the range has no filtered bytes after it, so nothing moves and
        // only its own bytes are placed.
        if (record_end <= range_end) {
            uint64_t q = record_end - offset;
            if (q > end) {
                ZR_ASSERT_FAIL("End before start.");
                return;
            }
            if (q < remaining) {
                ZR_ASSERT_FAIL("Insert length.");
                return;
            }
            if (end > n) {
                ZR_ASSERT_FAIL("Overwrite [1].");
                return;
            }
            memmove(buffer + q, buffer + q - remaining, end - q);
        }
        uint64_t to = o + skip - offset;
        if (to + place > n) {
            ZR_ASSERT_FAIL("Overwrite [2].");
            return;
        }
        if (place != 0)
            memcpy(buffer + to, r->data + skip, place);
        remaining -= place;
        end = to;
    }
}
