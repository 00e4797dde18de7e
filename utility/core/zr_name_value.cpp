// The name/value line reader.
#include "utility/core/zr_name_value.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_parse.h"

#include <cstring>

// Turns lines of an input stream into name and value pairs and maps each name to an id through the
// caller's function. A reader is created over a stream it does not own, may be given a separator
// other than a blank, and then yields one pair per call; the caller moves the stream past the
// newline between calls. Known ids go into a hash table with their line, which serves both to
// refuse repeats and to answer later look-ups.
void zr_name_value_check(const zr_name_value_t *reader) {
    if (reader == nullptr) {
        ZR_ASSERT_FAIL("NULL parse name value object.");
        return;
    }
    ZR_ASSERT(reader->head_guard == ZR_NAME_VALUE_HEAD, "Parse name value object magic1 failed.");
    ZR_ASSERT(reader->tail_guard == ZR_NAME_VALUE_TAIL, "Parse name value object magic2 failed.");
}

zr_name_value_t *zr_name_value_create(zr_i_stream_t *stream, zr_name_to_id_t name_to_id,
                                      uint32_t expected_fields) {
    auto *reader = static_cast<zr_name_value_t *>(zr_mem_alloc(sizeof(zr_name_value_t)));
    reader->head_guard = ZR_NAME_VALUE_HEAD;
    reader->stream = stream;
    reader->name_to_id = name_to_id;
    // Keys and values are 4 bytes each: the id as a uint32_t and its line number.
    reader->seen = zr_hash_table_create(expected_fields, 4, 4);
    reader->tuple_separator = ' ';
    reader->tail_guard = ZR_NAME_VALUE_TAIL;
    return reader;
}

// Frees the table and the record but leaves the stream to its owner. The guards get their dead
// values before the free, so that a stale pointer can fail the check.
void zr_name_value_destroy(zr_name_value_t *reader) {
    zr_name_value_check(reader);
    zr_hash_table_destroy(reader->seen);
    reader->head_guard = ZR_NAME_VALUE_HEAD_DEAD;
    reader->tail_guard = ZR_NAME_VALUE_TAIL_DEAD;
    zr_mem_free(reader);
}

zr_i_stream_t *zr_name_value_stream(zr_name_value_t *reader) {
    zr_name_value_check(reader);
    return reader->stream;
}

void zr_name_value_set_separator(zr_name_value_t *reader, uint8_t separator) {
    zr_name_value_check(reader);
    reader->tuple_separator = separator;
}

zr_errstack_t *zr_name_value_next(zr_name_value_t *reader, zr_rope_t *name, zr_rope_t *value,
                                  int32_t *id) {
    zr_name_value_check(reader);
    zr_i_stream_t *stream = reader->stream;
    *id = -1;
    zr_rope_clear(name);
    zr_rope_clear(value);
    if (zr_i_stream_at_separator(stream))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Expecting a name and a value on line %u.",
                                  zr_i_stream_line(stream));
    // With '=' as the separator, "size=10" gives the name "size" here; the '=' is then consumed
    // below and "10" becomes the value.
    while (!zr_i_stream_at_separator(stream) && zr_i_stream_peek(stream) != reader->tuple_separator)
        zr_rope_append_char(name, static_cast<char>(zr_i_stream_read(stream)));
    zr_parse_skip_spaces(stream);
    if (reader->tuple_separator != ' ') {
        if (zr_i_stream_at_end(stream) || zr_i_stream_peek(stream) != reader->tuple_separator)
            return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Tuple separator not found on line %u.",
                                      zr_i_stream_line(stream));
        zr_i_stream_advance(stream);
        zr_parse_skip_spaces(stream);
    }
    if (zr_i_stream_at_separator(stream))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "Expecting a value after the name on line %u.",
                                  zr_i_stream_line(stream));
    zr_parse_rest_of_line(stream, value);

    int32_t found = reader->name_to_id(zr_rope_text(name));
    // An unknown name is not an error: it is returned with id -1 and stays out of the table, so it
    // may repeat.
    if (found != -1) {
        const uint32_t key = static_cast<uint32_t>(found);
        const uint32_t line = zr_i_stream_line(stream);
        // The insert answers 1 for a key that is already present. On this return *id is still -1,
        // although name and value are filled.
        if (zr_hash_table_insert(reader->seen, &key, &line) == 1)
            return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                      "Field %s on line %u has been specified twice.",
                                      zr_rope_text(name), line);
    }
    *id = found;
    return nullptr;
}

uint32_t zr_name_value_find(const zr_name_value_t *reader, int32_t id) {
    zr_name_value_check(reader);
    const uint32_t key = static_cast<uint32_t>(id);
    const void *line = zr_hash_table_find(reader->seen, &key);
    if (line == nullptr)
        return 0;
    uint32_t value;
    memcpy(&value, line, sizeof value);
    return value;
}
