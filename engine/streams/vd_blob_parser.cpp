// BLOB parser: creation, the cycle and the blocklets it hands out.
#include "engine/streams/vd_blob_parser.h"

#include "engine/index/vd_pattern_blocklet_matcher.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_blob_parser_int.h"
#include "filters/signature/signature.h"
#include "filters/stream/vd_filter.h"
#include "filters/stream/vd_master_filter.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"

#include <cinttypes>
#include <cstring>
#include <new>

namespace {

// Runs a stream through the BLOB parser in cycles. Adding data passes the buffer through the
// filter pass when filtering is on, then starts the background cut and hash of what remains. The
// caller then takes the results one by one, and the unfiltered length of each data blocklet is
// added to the consumed count. That count tells the caller which bytes to carry over, and the next
// filter pass shifts its kept locations by it. A cycle must therefore be drained until no blocklet
// is left before more data is added.
constexpr uint32_t MINIMUM_LOCATION_CAPACITY = 512;
constexpr uint32_t HASH_BLOCK_COUNT = 64;
constexpr uint32_t CODE_INVALID_SETTINGS = 9;
constexpr uint32_t CODE_RESOURCES = 10009;

// Signature functions whose digests agree by chance or by choice: a pattern found by its hash
// must be shown by its bytes.
bool weak_hash(int32_t function) {
    return function == SGF_COLLISION || function == SGF_PARTIAL_COLLISION ||
           function == SGF_PLAYBACK_MD5 || function == SGF_RANDOM;
}

// The format must take exactly one 64-bit signed argument, the refused value.
zr_errstack_t *refuse_settings(const char *format, int64_t value) {
    zr_errstack_t *error =
        zr_errstack_create(CODE_INVALID_SETTINGS, "Internal reference #6B1E03A2.");
    zr_errstack_add(error, format, value);
    zr_errstack_add(error, "The BLOB parser cannot be created with these settings.");
    return error;
}

void free_parts(vd_blob_parser_t *p) {
    // The blocklets object goes first because its background work may still read the filter output
    // and the boundaries, which are freed below.
    if (p->blocklets != nullptr)
        blocklets_destroy(p->blocklets);
    if (p->filtering == 0)
        return;
    zr_mem_free(p->filter_output);
    if (p->signature != nullptr)
        sgf_destroy(p->signature);
    if (p->boundaries != nullptr)
        zr_array_destroy(p->boundaries);
    if (p->locations != nullptr)
        zr_array_destroy(p->locations);
    if (p->meta_data_blocklets != nullptr) {
        // The array holds only the records. Their byte buffers are separate allocations and would
        // leak if the array went first.
        vd_blob_parser_free_meta_data_blocklets(p);
        zr_array_destroy(p->meta_data_blocklets);
    }
    if (p->master_filter != nullptr)
        vd_master_filter_destroy(p->master_filter);
}

// The record of a blocklet of no bytes that stands for u unfiltered bytes of meta-data.
void empty_pattern_blocklet(vd_blob_parser_t *p, uint32_t u, vd_parsed_blocklet_t *b) {
    // No bytes are added between reset and answer, so the hash is the signature function's digest
    // of empty input.
    sgf_reset(p->signature);
    vd_parsed_blocklet_initialise_valid(b, p->data + p->data_offset, 0, 0, 0, u,
                                        VD_PARSED_BLOCKLET_PATTERN, 0, 0, sgf_answer(p->signature),
                                        p->hash_width);
}

} // namespace

zr_errstack_t *vd_blob_parser_create(const vd_settings_t *settings, blocklet_parser_t *parser,
                                     vd_pattern_blocklet_matcher_t *pattern_matcher,
                                     uint32_t verify_patterns, zr_log_t *log, uint8_t filter_type,
                                     const zr_rope_t *filter_options, vd_blob_parser_t **out) {
    *out = nullptr;
    const int64_t maximum = vd_settings_get(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH);
    // A record is a header of 19 bytes plus at least one byte of meta-data, hence 20. The upper
    // bound keeps the cast to the 32-bit field below exact.
    if (maximum < VD_META_DATA_HEADER_SIZE + 1 || maximum > UINT32_MAX)
        return refuse_settings("MaximumBlockletLength %" PRId64
                               " is outside 20 to 4294967295 bytes: no meta-data record fits.",
                               maximum);
    const uint32_t function = vd_settings_get_signature_function(settings);
    if (function >= static_cast<uint32_t>(SGF_COUNT))
        return refuse_settings("HashFunction %" PRId64 " selects no signature function.",
                               vd_settings_get(settings, VD_SETTING_HASH_FUNCTION));
    const auto hash_function = static_cast<int32_t>(function);
    blocklets_t *blocklets = nullptr;
    zr_errstack_t *error = blocklets_create(log, parser, hash_function, BLOCKLETS_TYPE_BACKGROUND,
                                            HASH_BLOCK_COUNT, 1, &blocklets);
    if (error != nullptr) {
        zr_errstack_set_code(error, CODE_RESOURCES);
        return error;
    }
    auto *p = static_cast<vd_blob_parser_t *>(zr_mem_alloc(sizeof(vd_blob_parser_t)));
    // Value initialisation zeroes every field. Without filtering the filter members stay null, and
    // vd_blob_parser_next tells the unfiltered case by the null master filter.
    new (p) vd_blob_parser_t{};
    p->log = log;
    p->blocklets = blocklets;
    p->pattern_matcher = pattern_matcher;
    p->filtering = filter_type != VD_BLOB_PARSER_UNFILTERED ? 1 : 0;
    p->maximum_blocklet_length = static_cast<uint32_t>(maximum);
    const int64_t gap = vd_settings_get(settings, VD_SETTING_MINIMUM_FILTER_BLOCKLET_LENGTH);
    // A negative setting counts as zero, and with a gap of zero the filter pass records no
    // boundaries at all.
    p->minimum_boundary_gap = gap > 0 ? static_cast<uint64_t>(gap) : 0;
    p->hash_function = hash_function;
    p->hash_width = sgf_width_of(hash_function);
    if (p->filtering != 0) {
        p->master_filter = vd_master_filter_create(settings, filter_type, filter_options, log);
        p->meta_data_blocklets = zr_array_create(sizeof(vd_parsed_blocklet_t));
        p->locations = zr_array_create(sizeof(vd_filter_location_t));
        zr_array_set_minimum(p->locations, MINIMUM_LOCATION_CAPACITY);
        p->boundaries = zr_array_create(sizeof(uint64_t));
        p->signature = sgf_create(hash_function);
        p->verify_patterns = verify_patterns != 0 ? 1 : 0;
    }
    // This overrides a caller that asked for no verification, with or without filtering.
    if (weak_hash(hash_function))
        p->verify_patterns = 1;
    p->stream_filter_type = VD_BLOB_PARSER_UNFILTERED;
    p->mag1 = VD_BLOB_PARSER_MAG1;
    p->mag2 = VD_BLOB_PARSER_MAG2;
    vd_blob_parser_check(p, ZR_CHECK_NORMAL);
    *out = p;
    return nullptr;
}

// Blocklets already handed out must not be used after this: with filtering, their bytes can lie in
// buffers that are freed here.
void vd_blob_parser_destroy(vd_blob_parser_t *p) {
    vd_blob_parser_check(p, ZR_CHECK_NORMAL);
    free_parts(p);
    p->mag1 = VD_BLOB_PARSER_DEAD1;
    p->mag2 = VD_BLOB_PARSER_DEAD2;
    zr_mem_free(p);
}

// The strength argument has no effect: the same null and mark tests run at every level.
void vd_blob_parser_check(const vd_blob_parser_t *p, uint32_t) {
    if (p == nullptr) {
        ZR_ASSERT_FAIL("NULL.");
        return;
    }
    if (p->mag1 != VD_BLOB_PARSER_MAG1)
        ZR_ASSERT_FAIL("Mag1.");
    if (p->mag2 != VD_BLOB_PARSER_MAG2)
        ZR_ASSERT_FAIL("Mag2.");
}

zr_errstack_t *vd_blob_parser_add_data(vd_blob_parser_t *p, uint8_t *buffer, uint32_t carried,
                                       uint32_t new_bytes, uint32_t final) {
    vd_blob_parser_check(p, ZR_CHECK_NORMAL);
    // Only a false answer from vd_blob_parser_next clears this flag. Both refusals in this
    // function return before any state has changed.
    if (p->cycle_in_progress != 0) {
        ZR_ASSERT_FAIL("Not all previous parsed blocklets returned.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "Not all previous parsed blocklets returned.");
    }
    // The sum is made in 64 bits so that it cannot wrap: 4294967295 carried bytes plus 1 new byte
    // would otherwise pass the limit as 0.
    const uint64_t raw_end = uint64_t{carried} + new_bytes;
    // Filter locations are signed 32-bit offsets into the buffer.
    const uint64_t largest = p->filtering != 0 ? VD_FILTER_MAXIMUM_PIECE : UINT32_MAX;
    if (raw_end > largest)
        return zr_errstack_create(8,
                                  "A BLOB parser cycle of %" PRIu64
                                  " bytes is larger than the largest of %" PRIu64 ".",
                                  raw_end, largest);
    blocklets_reset(p->blocklets);
    // This is set before the filter pass, which reads it to decide whether bytes at the buffer's
    // end may wait for the next cycle.
    p->final = final != 0 ? 1 : 0;
    p->meta_data_handed_out = 0;
    p->data_handed_out = 0;
    p->cycle_in_progress = 1;
    p->next_blocklet = 0;
    p->data = buffer;
    p->data_offset = 0;
    p->data_length = static_cast<uint32_t>(raw_end);
    p->raw_end = static_cast<uint32_t>(raw_end);
    if (p->filtering != 0) {
        // The pass still needs the previous cycle's consumed count to shift the kept locations, so
        // the count is cleared only afterwards. On failure the stream offset does not advance and
        // the cycle stays open until vd_blob_parser_next answers false.
        if (zr_errstack_t *error = vd_blob_parser_filter_pass(p, buffer, carried, new_bytes)) {
            p->consumed = 0;
            return error;
        }
    }
    p->consumed = 0;
    // The data may now be the filter output, and may end before the raw end when a header or
    // meta-data record is still incomplete.
    blocklets_parse(p->blocklets, p->data, p->data_length,
                    p->filtering != 0 ? p->boundaries : nullptr, p->minimum_boundary_gap);
    // The filter pass takes the buffer's stream position as this offset less the carried bytes, so
    // the offset moves only after it. At offset 1000 with 200 carried bytes, the buffer starts at
    // 800.
    p->stream_offset += new_bytes;
    if (p->stream_offset > p->length)
        p->length = p->stream_offset;
    return nullptr;
}

bool vd_blob_parser_next(vd_blob_parser_t *p, vd_parsed_blocklet_t *b) {
    vd_blob_parser_check(p, ZR_CHECK_NORMAL);
    if (p->filtering != 0 && p->meta_data_handed_out < zr_array_count(p->meta_data_blocklets)) {
        *b = *static_cast<vd_parsed_blocklet_t *>(
            zr_array_get(p->meta_data_blocklets, p->meta_data_handed_out));
        // The copied record points at bytes the parser still owns. They are freed by the next
        // filter pass or on destruction.
        p->meta_data_handed_out += 1;
        return true;
    }
    if (p->cycle_in_progress != 0 && blocklets_has_blocklet(p->blocklets, p->next_blocklet)) {
        // The index moves on at once, so the test for a held back blocklet below asks whether
        // another one follows this one.
        const uint32_t n = p->next_blocklet++;
        uint8_t hash[VD_BLOCKLET_HASH_MAX_WIDTH] = {};
        uint32_t length = 0;
        blocklets_get_blocklet(p->blocklets, n, &length, hash);
        const uint32_t flags = p->master_filter == nullptr ? VD_PARSED_BLOCKLET_SKIPPED_FILTER : 0;
        uint8_t *data = p->data + p->data_offset;
        // This call moves the location cursor and measures from the consumed count, so it runs
        // once per blocklet, in order, before that count grows. With nothing consumed, 100 data
        // bytes and 30 bytes of meta-data at offset 40 give 130; meta-data starting right at 130
        // would be counted too.
        const uint32_t unfiltered = vd_blob_parser_unfiltered_length(p, length);
        if (unfiltered == 0)
            ZR_ASSERT_FAIL("Attempted to create zero unfiltered length blocklet.");
        p->data_offset += length;
        // A last blocklet spanning more than this goes out even though it was cut short, which
        // bounds the bytes that holding back can carry into the next cycle.
        const uint64_t hold_limit =
            uint64_t{p->maximum_blocklet_length} + vd_blob_parser_piece_size(p);
        // The last blocklet of a cycle that more bytes follow was cut short by the buffer's end:
        // it is cut again with them in the next cycle.
        const bool held_back = p->final == 0 && unfiltered <= hold_limit &&
                               !blocklets_has_blocklet(p->blocklets, p->next_blocklet);
        if (!held_back) {
            // The match runs before the answer, so that the blocklet carries its pattern.
            uint32_t pattern = 0;
            uint32_t pattern_flag = 0;
            if (p->pattern_matcher != nullptr &&
                vd_pattern_blocklet_matcher_match(p->pattern_matcher, hash, p->hash_width, data,
                                                  length, p->verify_patterns != 0, &pattern))
                pattern_flag = VD_PARSED_BLOCKLET_PATTERN;
            vd_parsed_blocklet_initialise_valid(b, data, length, 0, length, unfiltered,
                                                flags | pattern_flag, 0, pattern, hash,
                                                p->hash_width);
            // A held back blocklet never gets here, so its bytes stay unconsumed and the caller
            // carries them over.
            p->consumed += unfiltered;
            p->data_handed_out += 1;
            return true;
        }
    }
    if (p->cycle_in_progress != 0 && p->filtering != 0 && p->data_handed_out == 0 &&
        zr_array_count(p->meta_data_blocklets) > 0) {
        // Adjoining meta-data is summed from the consumed position: records at 0 to 300 and 300 to
        // 500 give 500. Without this blocklet the caller would carry those bytes again. After a
        // held back blocklet the cursor has already passed its locations, so the answer is 0 and
        // no empty blocklet is made.
        const uint32_t unfiltered = vd_blob_parser_unfiltered_length(p, 0);
        if (unfiltered != 0) {
            empty_pattern_blocklet(p, unfiltered, b);
            p->consumed += unfiltered;
            p->data_handed_out += 1;
            return true;
        }
    }
    memset(static_cast<void *>(b), 0, sizeof *b);
    p->cycle_in_progress = 0;
    return false;
}

uint32_t vd_blob_parser_get_consumed(vd_blob_parser_t *p) {
    vd_blob_parser_check(p, ZR_CHECK_NORMAL);
    // The caller moves the buffer's bytes next, so the background work must have finished reading
    // them.
    blocklets_wait(p->blocklets);
    if (p->consumed > p->raw_end) {
        ZR_ASSERT_FAIL("Parsed too much data.");
        return p->raw_end;
    }
    return p->consumed;
}

uint64_t vd_blob_parser_get_length(vd_blob_parser_t *p) {
    vd_blob_parser_check(p, ZR_CHECK_NORMAL);
    blocklets_wait(p->blocklets);
    return p->length;
}

// The offset includes carried bytes that no blocklet has covered yet, so it can be ahead of what
// was handed out.
uint64_t vd_blob_parser_tell(const vd_blob_parser_t *p) {
    vd_blob_parser_check(p, ZR_CHECK_NORMAL);
    return p->stream_offset;
}

void vd_blob_parser_seek(vd_blob_parser_t *p, uint64_t offset) {
    vd_blob_parser_check(p, ZR_CHECK_NORMAL);
    // Seeking to the current position keeps the stream filters' state, so a header begun in the
    // last piece can still be completed.
    if (offset == p->stream_offset)
        return;
    if (p->filtering != 0)
        vd_master_filter_reset(p->master_filter);
    p->stream_offset = offset;
    // Records that start below this offset are marked as repeats and add nothing to a blocklet's
    // input count. The filter pass only raises it, so a seek backwards has to lower it here.
    p->next_meta_data_offset = offset;
}

uint8_t vd_blob_parser_get_filter_type(const vd_blob_parser_t *p) {
    vd_blob_parser_check(p, ZR_CHECK_NORMAL);
    return p->stream_filter_type;
}

void vd_blob_parser_wait(vd_blob_parser_t *p) {
    vd_blob_parser_check(p, ZR_CHECK_NORMAL);
    blocklets_wait(p->blocklets);
}

uint64_t vd_blob_parser_buffer_size(const vd_settings_t *settings) {
    const int64_t m = vd_settings_get(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH);
    return vd_blob_parser_buffer_size_for(m > 0 ? static_cast<uint64_t>(m) : 0);
}

uint64_t vd_blob_parser_buffer_size_for(uint64_t m) {
    // For a maximum of 100 this gives 100 + 2 × 81 = 262. Below 20 the maximum is returned as it
    // is, which also keeps the unsigned subtraction from wrapping.
    return m < VD_META_DATA_HEADER_SIZE + 1 ? m : m + 2 * (m - VD_META_DATA_HEADER_SIZE);
}

uint32_t vd_int_power(uint32_t a, uint32_t n) {
    uint32_t result = 1;
    // One multiplication per step, with overflow reduced modulo 2 to the 32: 3 to the 4 gives 81,
    // while 2 to the 32 gives 0.
    while (n-- > 0)
        result *= a;
    return result;
}
