// A meta-data record: bytes of another application's stream headers that the stream filters cut
// out of a stored stream, with the place in the BLOB where they belong, and its serial form (a
// 19-byte little-endian header, then the bytes) in which records fill meta-data blocklets.
#pragma once

#include <cstdint>

inline constexpr uint32_t VD_META_DATA_MAGIC = 0x91391AE9;
inline constexpr uint32_t VD_META_DATA_HEADER_SIZE = 19;

// A plain record; it does not own its bytes.
struct vd_meta_data_t {
    uint32_t repeated; // the offset does not lie beyond the previous record's: reported again
    uint8_t kind;      // the filter type of the filter that found it
    uint8_t sub_kind;  // the filter's flag byte
    uint64_t offset;   // where in the BLOB the bytes belong
    uint32_t length;
    uint8_t *data;
};

void vd_meta_data_initialise(vd_meta_data_t *record, uint8_t kind, uint8_t sub_kind,
                             uint32_t repeated, uint64_t offset, uint8_t *data, uint32_t length);
void vd_meta_data_finalise(vd_meta_data_t *record);
uint32_t vd_meta_data_get_repeated(const vd_meta_data_t *record);
uint8_t vd_meta_data_get_kind(const vd_meta_data_t *record);
uint8_t vd_meta_data_get_sub_kind(const vd_meta_data_t *record);
uint64_t vd_meta_data_get_offset(const vd_meta_data_t *record);
uint32_t vd_meta_data_get_length(const vd_meta_data_t *record);
// The offset just past the record's bytes.
uint64_t vd_meta_data_get_end(const vd_meta_data_t *record);
uint8_t *vd_meta_data_get_data(const vd_meta_data_t *record);
void vd_meta_data_set_data(vd_meta_data_t *record, uint8_t *data);
void vd_meta_data_set_offset(vd_meta_data_t *record, uint64_t offset);
void vd_meta_data_set_length(vd_meta_data_t *record, uint32_t length);

// Writes the header and the bytes; the space must hold 19 + the length.
void vd_meta_data_serialise(const vd_meta_data_t *record, uint8_t *output, uint64_t space);
// Reads one record from outside input: 1 with the record's data pointing into the input (nothing
// is copied), or 0 when the input is shorter than a header, the magic differs, the stated length
// runs past the input, or the record would end past the largest offset.
int vd_meta_data_deserialise(vd_meta_data_t *record, const uint8_t *input, uint64_t length);
