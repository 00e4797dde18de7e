// The BLOB parser: turns a stream that arrives in pieces into the blocklets under which it is
// stored. Headers of other backup applications that the stream filters find are cut out and
// packed as meta-data records into meta-data blocklets; what remains is cut into data blocklets by
// the blocklet parser and hashed, in the background, while the caller takes them.
//
// A cycle, as every caller runs it:
//   1. put the new bytes after the bytes carried from the previous cycle in one buffer;
//   2. vd_blob_parser_add_data(parser, buffer, carried, new, final);
//   3. vd_blob_parser_next until it answers false: meta-data blocklets first, then the data
//      blocklets in stream order (at most one empty pattern blocklet stands for a cycle of
//      meta-data only);
//   4. vd_blob_parser_get_consumed, and move the buffer's bytes from there to its start: they
//      are the next cycle's carried bytes.
// A buffer of vd_blob_parser_buffer_size bytes always holds a cycle. The caller must not touch
// the buffer from add data until get consumed (or vd_blob_parser_wait) has returned; the bytes
// the blocklets point at stay valid until the next add data.
#pragma once

#include "engine/blob/vd_meta_data_array.h"
#include "engine/streams/blocklets.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"

#include <cstdint>

struct blocklet_parser_t;
struct sgf_t;
struct vd_master_filter_t;
struct vd_pattern_blocklet_matcher_t;
struct vd_settings_t;
struct zr_log_t;
struct zr_rope_t;

inline constexpr uint32_t VD_BLOB_PARSER_MAG1 = 0xE4761C9A;
inline constexpr uint32_t VD_BLOB_PARSER_MAG2 = 0x88D534BA;
inline constexpr uint32_t VD_BLOB_PARSER_DEAD1 = 0x1B89E365;
inline constexpr uint32_t VD_BLOB_PARSER_DEAD2 = 0x772ACB45;
// The filter type of a store that is not filtered.
inline constexpr uint8_t VD_BLOB_PARSER_UNFILTERED = 1;

struct vd_blob_parser_t {
    uint32_t mag1;
    zr_log_t *log;
    uint32_t maximum_blocklet_length; // m
    uint64_t minimum_boundary_gap;
    uint32_t hash_width;
    int32_t hash_function;
    blocklets_t *blocklets;
    vd_pattern_blocklet_matcher_t *pattern_matcher; // not owned; may be NULL
    uint32_t next_blocklet;
    uint64_t stream_offset; // of the first byte the next cycle brings
    uint64_t length;        // the highest stream offset reached
    uint32_t filtering;
    // With filtering only, up to the signature object.
    vd_master_filter_t *master_filter;
    uint8_t *filter_output;
    uint32_t filter_output_size;
    zr_array_t *meta_data_blocklets; // vd_parsed_blocklet_t of this cycle, their bytes owned
    uint64_t next_meta_data_offset;  // just past the start of the last record made
    uint32_t meta_data_handed_out;
    zr_array_t *locations; // vd_filter_location_t, relative to the buffer, kept across cycles
    uint32_t location_cursor;
    zr_array_t *boundaries; // u64 offsets in the data being cut
    sgf_t *signature;
    uint32_t data_handed_out;
    uint32_t cycle_in_progress;
    uint8_t *data; // the caller's buffer or the filter output
    uint32_t data_offset;
    uint32_t data_length;
    uint32_t raw_end; // carried + new
    uint32_t final;
    uint32_t consumed;
    uint8_t stream_filter_type;
    uint32_t verify_patterns;
    uint32_t mag2;
};

// The blocklet parser (not owned) cuts the data; settings 4 (MaximumBlockletLength), 6
// (HashFunction) and 89 (MinimumFilterBlockletLength) are read now. A MaximumBlockletLength below
// 20 or above 4 GiB - 1, or a HashFunction that selects no signature function, is refused with
// code 9. Filter type 1 stores the stream unfiltered; any other has the stream filters search it
// (the option text goes to them). With a test hash function (collision, partial collision,
// random, Playback_MD5) patterns are always verified byte for byte.
zr_errstack_t *vd_blob_parser_create(const vd_settings_t *settings, blocklet_parser_t *parser,
                                     vd_pattern_blocklet_matcher_t *pattern_matcher,
                                     uint32_t verify_patterns, zr_log_t *log, uint8_t filter_type,
                                     const zr_rope_t *filter_options, vd_blob_parser_t **out);
// Waits for the background cut and frees everything.
void vd_blob_parser_destroy(vd_blob_parser_t *parser);
void vd_blob_parser_check(const vd_blob_parser_t *parser, uint32_t strength);
// Starts a cycle over buffer[0, carried + new): the first carried bytes are what the previous
// cycle did not consume; final says no more bytes follow in this stretch of the stream. A failure
// ends the cycle at the first vd_blob_parser_next.
zr_errstack_t *vd_blob_parser_add_data(vd_blob_parser_t *parser, uint8_t *buffer, uint32_t carried,
                                       uint32_t new_bytes, uint32_t final);
// True and the next blocklet of the cycle (waiting for its cut and hash); false, the record
// zeroed, when the cycle has no more.
bool vd_blob_parser_next(vd_blob_parser_t *parser, vd_parsed_blocklet_t *blocklet);
// Bytes of the caller's buffer used up by the blocklets handed out in this cycle.
uint32_t vd_blob_parser_get_consumed(vd_blob_parser_t *parser);
uint64_t vd_blob_parser_get_length(vd_blob_parser_t *parser);
uint64_t vd_blob_parser_tell(const vd_blob_parser_t *parser);
// Moves the stream offset; the stream filters start afresh there. The caller ends the stretch
// (a final cycle) first.
void vd_blob_parser_seek(vd_blob_parser_t *parser, uint64_t offset);
// 1 (unfiltered) until the first meta-data record of the stream, then that record's filter type.
uint8_t vd_blob_parser_get_filter_type(const vd_blob_parser_t *parser);
// Until the background cut of this cycle is finished and hashed.
void vd_blob_parser_wait(vd_blob_parser_t *parser);

// The buffer a cycle needs: m + 2 × (m − 19), or m when m is below 20.
uint64_t vd_blob_parser_buffer_size(const vd_settings_t *settings);
uint64_t vd_blob_parser_buffer_size_for(uint64_t maximum_blocklet_length);
// a to the power n in wrapping 32-bit arithmetic; 1 for n = 0.
uint32_t vd_int_power(uint32_t a, uint32_t n);
