// An ordered run of meta-data records with one buffer that holds all their bytes back to back,
// and the range operations of the store and retrieve paths: cutting the records' stretches out
// of a range of a stream, putting them back, counting, finding and dropping records.
#pragma once

#include "engine/blob/vd_meta_data.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"

#include <cstdint>

inline constexpr uint32_t VD_META_DATA_ARRAY_MAG1 = 0xEAA10873;
inline constexpr uint32_t VD_META_DATA_ARRAY_MAG2 = 0xD05ECD47;
inline constexpr uint32_t VD_META_DATA_ARRAY_DEAD1 = 0x155EF78C;
inline constexpr uint32_t VD_META_DATA_ARRAY_DEAD2 = 0x2FA132B8;
inline constexpr uint32_t VD_META_DATA_ARRAY_INITIAL_BUFFER = 10240;

// Records lie in the order they were added, with non-decreasing offsets and without overlap;
// their bytes lie in the buffer in the same order, the last ending at used.
struct vd_meta_data_array_t {
    uint32_t mag1;
    uint8_t *buffer;
    uint32_t capacity;
    uint32_t used;
    zr_array_t *records; // of vd_meta_data_t, data pointing into the buffer
    uint32_t mag2;
};

vd_meta_data_array_t *vd_meta_data_array_create();
void vd_meta_data_array_destroy(vd_meta_data_array_t *array);
void vd_meta_data_array_check(const vd_meta_data_array_t *array, uint32_t strength);
// Room for at least that many records and bytes.
void vd_meta_data_array_reserve(vd_meta_data_array_t *array, uint32_t count, uint32_t bytes);
// A buffer of at least the bytes; the records follow a moved buffer.
void vd_meta_data_array_grow_buffer(vd_meta_data_array_t *array, uint32_t bytes);
// Copies the record's bytes to the end of the buffer and appends the record, pointing at the
// copy.
void vd_meta_data_array_add(vd_meta_data_array_t *array, const vd_meta_data_t *record);
void vd_meta_data_array_append(vd_meta_data_array_t *array, const vd_meta_data_t *record);
vd_meta_data_t *vd_meta_data_array_get(const vd_meta_data_array_t *array, uint32_t i);
uint32_t vd_meta_data_array_get_count(const vd_meta_data_array_t *array);
void vd_meta_data_array_clear(vd_meta_data_array_t *array);
// Removes records from the end while the last one starts at or after the offset.
void vd_meta_data_array_truncate(vd_meta_data_array_t *array, uint64_t offset);
// Removes the leading records that end at or before the offset.
void vd_meta_data_array_drop_before(vd_meta_data_array_t *array, uint64_t offset);

// Whether the bytes are a whole run of serialised records that an array can take: each record
// parses, starts at or after the one before, and either starts at the same offset (it replaces
// that one) or at or after its end. An empty run is refused.
bool vd_meta_data_array_check_serialised(const uint8_t *bytes, uint64_t length);
// Appends the records of a serialised run; a record at or below the previous one's offset (and
// the run's first) first truncates the array at its offset, so that reported-again meta-data
// replaces what the array held from there. A run that the check refuses, or whose first record
// would begin inside a record the array keeps, is code 6 with the array unchanged.
zr_errstack_t *vd_meta_data_array_deserialise(vd_meta_data_array_t *array, const uint8_t *bytes,
                                              uint64_t length);

// From the first index on, the records that overlap [offset, offset + length): the index of the
// first (0 when none), their count and the bytes of theirs inside the range.
void vd_meta_data_array_find_range(const vd_meta_data_array_t *array, uint32_t first_index,
                                   uint64_t offset, uint32_t length, uint32_t *first,
                                   uint32_t *count, uint32_t *overlap);
// The bytes of the records that fall into [offset, offset + length).
uint64_t vd_meta_data_array_count_overlap(const vd_meta_data_array_t *array, uint64_t offset,
                                          uint32_t length);
// Copies the source (whose first byte lies at the stream offset) without the stretches of the
// array's records, which must all lie inside it; the destination holds at least the source.
void vd_meta_data_array_filter(const vd_meta_data_array_t *array, const uint8_t *source,
                               uint64_t source_offset, uint32_t source_length, uint8_t *destination,
                               uint32_t destination_space, uint32_t *filtered_length);
// The buffer holds at its start the filtered bytes of the range [offset, offset + length) and
// has room for length bytes: the records' bytes are put back in place, the filtered bytes moved
// apart around them.
void vd_meta_data_array_insert(const vd_meta_data_array_t *array, uint32_t first_index,
                               uint8_t *buffer, uint64_t offset, uint32_t length);
