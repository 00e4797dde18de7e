// The name/value line reader: "name value" lines from an input stream, names mapped to ids by
// the caller, and a check that no id is given twice.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_i_stream.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t ZR_NAME_VALUE_HEAD = 0xE2C5AD1F;
inline constexpr uint32_t ZR_NAME_VALUE_TAIL = 0xD18B6783;
inline constexpr uint32_t ZR_NAME_VALUE_HEAD_DEAD = 0x1D3A52E0;
inline constexpr uint32_t ZR_NAME_VALUE_TAIL_DEAD = 0x2E74987C;

// The id of a name, -1 for a name the caller does not know.
using zr_name_to_id_t = int32_t (*)(const char *name);

struct zr_name_value_t {
    uint32_t head_guard;
    zr_i_stream_t *stream; // not owned
    zr_name_to_id_t name_to_id;
    zr_hash_table_t *seen; // id -> the line it was read on
    uint8_t tuple_separator;
    uint32_t tail_guard;
};

zr_name_value_t *zr_name_value_create(zr_i_stream_t *stream, zr_name_to_id_t name_to_id,
                                      uint32_t expected_fields);
void zr_name_value_destroy(zr_name_value_t *reader);
zr_i_stream_t *zr_name_value_stream(zr_name_value_t *reader);
void zr_name_value_check(const zr_name_value_t *reader);
// The byte between a name and its value; a blank by default.
void zr_name_value_set_separator(zr_name_value_t *reader, uint8_t separator);
// Leaves the stream after the value (its newline not consumed).
zr_errstack_t *zr_name_value_next(zr_name_value_t *reader, zr_rope_t *name, zr_rope_t *value,
                                  int32_t *id);
// The line on which the id was read, 0 when it was not.
uint32_t zr_name_value_find(const zr_name_value_t *reader, int32_t id);
