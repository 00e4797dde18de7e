// BLOB headers: fields and counting, flags, and the three versions of the stored body.
#include "engine/blob/vd_blob_header.h"

#include "engine/settings/vd_bytes.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Builds, counts, stores and reloads the record that describes one BLOB. A header starts in
// new_header(), gathers figures through the setters and vd_blob_header_add_blocklet(), and is
// written by vd_blob_header_serialise() as body, tag and MD5. On the way back,
// vd_blob_header_deserialise() finds the version by checksum, splits body from tag and hands both
// to vd_blob_header_deserialise_body(), which picks the reader for that version. The readers check
// their input before they allocate, so a refused record leaves nothing to free. Two marks,
// modified and references_modified, gather changes until vd_blob_header_clear_modified() resets
// them.
constexpr uint64_t CURRENT_VERSION = 3;
// The fields end at byte 41: two 4-byte words, two 8-byte counts, a 4-byte count, one flag byte
// and three 4-byte cluster figures (8 + 16 + 4 + 1 + 12).
constexpr uint32_t BODY_V1 = 41;
// The 41 bytes of version 1, an 8-byte sequence number and 32 zero bytes.
constexpr uint32_t BODY_V2 = 81;
// 80 bytes of fields and 24 zero bytes. This is also the size of the short header, so it must stay
// the largest of the three body lengths.
constexpr uint32_t BODY_V3 = 104;
constexpr uint32_t LIST_PREFIX_WIDTH = 8;

// Indexed by bit number, so the order must follow the flag bits: flag 16 is bit 4 and gives "Full
// hash".
const char *const FLAG_NAMES[VD_BLOB_FLAG_COUNT] = {
    "Possibly Corrupt", "Cancelled",           "Partial",
    "Filtered",         "Full hash",           "Skipped filter",
    "Budget limited",   "Support non-linear",  "Non-linear",
    "New stats",        "References required",
};

// The null test comes first because the guard tests read through the pointer. The false result
// matters as well as the assertion: callers use it to return before they touch the fields.
bool valid(const vd_blob_header_t *header) {
    if (header == nullptr) {
        ZR_ASSERT_FAIL("BLOB header is NULL.");
        return false;
    }
    if (header->head_guard != VD_BLOB_HEADER_HEAD) {
        ZR_ASSERT_FAIL("BLOB header mag1.");
        return false;
    }
    if (header->tail_guard != VD_BLOB_HEADER_TAIL) {
        ZR_ASSERT_FAIL("BLOB header mag2.");
        return false;
    }
    return true;
}

bool known_version(uint64_t version) {
    return version >= 1 && version <= CURRENT_VERSION;
}

// True for exactly one bit below 1 << 11 = 2048. 1024 passes; 0 and 2048 fail, and so does 6,
// because 6 & 5 leaves 4.
bool flag_is_known(uint32_t flag) {
    return flag != 0 && (flag & (flag - 1)) == 0 && flag < (1u << VD_BLOB_FLAG_COUNT);
}

// Shared by creation, duplication and the readers, so a field that is not set here or later by the
// caller is zero. That includes previous_end, which makes a first blocklet at offset 0 count as
// linear. The caller owns the result and releases it with vd_blob_header_destroy().
vd_blob_header_t *new_header(uint32_t tag_width) {
    auto *header = static_cast<vd_blob_header_t *>(zr_mem_alloc(sizeof(vd_blob_header_t)));
    *header = {};
    header->head_guard = VD_BLOB_HEADER_HEAD;
    header->version = CURRENT_VERSION;
    header->blob_references = 1;
    header->blocklet_references = 1;
    header->tag_width = tag_width;
    // At least one byte is requested, so a tag width of 0 still gets a buffer of its own to free
    // later.
    header->tag = static_cast<uint8_t *>(zr_mem_alloc(std::max<uint32_t>(tag_width, 1)));
    memset(header->tag, 0, tag_width);
    header->tail_guard = VD_BLOB_HEADER_TAIL;
    return header;
}

bool has_magic(const uint8_t *bytes) {
    return vd_get_be32(bytes) == VD_BLOB_HEADER_MAGIC;
}

// Eight zero bytes where magic and version would stand. The version 1 and 2 readers accept such a
// head, and the version then has to come from the checksum or the length.
bool is_zero_head(const uint8_t *bytes) {
    return zr_block_memory_is_filled(bytes, 8, 0);
}

// The body of a version, written at the start of out (the body length of that version).
void write_body(const vd_blob_header_t *header, uint64_t version, uint8_t *out) {
    vd_put_be32(out, VD_BLOB_HEADER_MAGIC);
    // Versions 1 and 2 are also written with an explicit version word, although their readers
    // accept a zero head too.
    vd_put_be32(out + 4, static_cast<uint32_t>(version));
    vd_put_be64(out + 8, header->length);
    vd_put_be64(out + 16, header->blocklet_count);
    vd_put_be32(out + 24, header->blob_references);
    // Version 3 moves the cluster figures to byte 28 and widens the flags to 32 bits, so the older
    // offsets below do not apply to it. The out bytes must be zeroed beforehand, because the
    // padding is not written here.
    if (version == 3) {
        vd_put_be32(out + 28, header->unique_cluster_count);
        vd_put_be32(out + 32, header->lowest_cluster);
        vd_put_be32(out + 36, header->highest_cluster);
        vd_put_be64(out + 40, header->sequence_number);
        vd_put_be32(out + 48, header->blocklet_references);
        vd_put_be64(out + 52, header->meta_data_blocklet_count);
        vd_put_be64(out + 60, header->filtered_bytes);
        vd_put_be32(out + 68, header->flags);
        vd_put_be64(out + 72, header->non_linear_steps);
        return; // 80 to 103 stay zero
    }
    // One byte holds just the low eight flags: 0x108 is stored as 0x08, so Non-linear and the
    // flags above it do not survive versions 1 and 2. Neither do the blocklet references, the
    // meta-data count, the filtered bytes and the non-linear steps, which have no place in these
    // layouts.
    out[28] = static_cast<uint8_t>(header->flags);
    vd_put_be32(out + 29, header->unique_cluster_count);
    vd_put_be32(out + 33, header->lowest_cluster);
    vd_put_be32(out + 37, header->highest_cluster);
    if (version == 2)
        vd_put_be64(out + 41, header->sequence_number); // 49 to 80 stay zero
}

// Stored data refused: code 6 with the reason.
zr_errstack_t *damaged(const char *format, uint64_t value) {
    return zr_errstack_create(6, format, static_cast<unsigned long long>(value));
}

// The checks every reader makes of its arguments and of the bytes it needs.
zr_errstack_t *check_input(const vd_settings_t *settings, const zr_block_t *body,
                           const zr_block_t *tag, uint32_t needed) {
    if (body == nullptr || zr_block_get_address(body) == nullptr) {
        ZR_ASSERT_FAIL("Null data passed.");
        return zr_errstack_create(6, "Null data passed.");
    }
    if (tag == nullptr) {
        ZR_ASSERT_FAIL("No tag passed.");
        return zr_errstack_create(6, "No tag passed.");
    }
    if (zr_block_get_length(body) < needed)
        return damaged("BLOB header body of %llu bytes is too short for its version.",
                       zr_block_get_length(body));
    // The pool's setting decides the tag width, since the body does not record it.
    uint32_t width = vd_settings_get_blob_tag_length(settings);
    if (zr_block_get_length(tag) < width)
        return damaged("BLOB header tag of %llu bytes is shorter than the pool's tags.",
                       zr_block_get_length(tag));
    return nullptr;
}

// Fields the version-1 layout holds (version 2 shares them).
void read_v1_fields(vd_blob_header_t *header, const uint8_t *in) {
    header->length = vd_get_be64(in + 8);
    header->blocklet_count = vd_get_be64(in + 16);
    header->blob_references = vd_get_be32(in + 24);
    // There is no blocklet reference field in this layout, so the BLOB count stands in: 3 stored
    // references give 3 and 3. This also keeps the rule that a header with BLOB references has
    // blocklet references.
    header->blocklet_references = header->blob_references;
    header->flags = in[28];
    header->unique_cluster_count = vd_get_be32(in + 29);
    header->lowest_cluster = vd_get_be32(in + 33);
    header->highest_cluster = vd_get_be32(in + 37);
}

// Last step of the readers, after the body's fields are filled in. The store id comes from the
// caller because the body does not hold it, and the cleared marks say that the header matches what
// is stored.
void finish_read(vd_blob_header_t *header, const zr_block_t *tag, uint32_t store_id) {
    // With a width of 0 the tag block may have a null address, as vd_blob_header_deserialise()
    // passes it, so the copy is skipped.
    if (header->tag_width != 0)
        memcpy(header->tag, zr_block_get_address(tag), header->tag_width);
    header->store_id = store_id;
    header->references_modified = 0;
    header->modified = 0;
}

// Reads version 1 or 2, named by implied because a zero head cannot tell which it is. On failure
// *out stays null and the caller gets the error.
zr_errstack_t *read_old(const vd_settings_t *settings, const zr_block_t *body,
                        const zr_block_t *tag, uint32_t store_id, uint64_t implied,
                        vd_blob_header_t **out) {
    *out = nullptr;
    uint32_t needed = implied == 1 ? BODY_V1 : BODY_V2;
    if (zr_errstack_t *error = check_input(settings, body, tag, needed))
        return error;
    const uint8_t *in = zr_block_get_address(body);
    bool magic = has_magic(in);
    // Either the magic with exactly the implied version, or a zero head. A version 2 body with its
    // magic is therefore refused by the version 1 reader.
    if (!(magic && vd_get_be32(in + 4) == implied) && !is_zero_head(in))
        return zr_errstack_create(6, "BLOB header magic number mismatch.");
    vd_blob_header_t *header = new_header(vd_settings_get_blob_tag_length(settings));
    read_v1_fields(header, in);
    if (implied == 2)
        header->sequence_number = vd_get_be64(in + 41);
    // Replaces the current version set by new_header(), so that the header's own stored length and
    // a serialise with keep_version follow the layout it was read from.
    header->version = implied;
    finish_read(header, tag, store_id);
    *out = header;
    return nullptr;
}

void log_warning(zr_log_t *log, const char *format, unsigned long long value) {
    if (log != nullptr)
        zr_log_write(log, ZR_LOG_WARNING, __FILE__, "", __LINE__, format, value);
}

} // namespace

void vd_blob_header_check(const vd_blob_header_t *header) {
    valid(header);
}

vd_blob_header_t *vd_blob_header_create(const vd_settings_t *settings) {
    return new_header(vd_settings_get_blob_tag_length(settings));
}

// The copy gets a tag buffer of the source's width, so the whole tag is carried over. It also
// inherits the modified marks and previous_end.
vd_blob_header_t *vd_blob_header_duplicate(const vd_blob_header_t *header) {
    if (!valid(header))
        return nullptr;
    vd_blob_header_t *copy = new_header(header->tag_width);
    vd_blob_header_copy(copy, header);
    return copy;
}

void vd_blob_header_copy(vd_blob_header_t *destination, const vd_blob_header_t *source) {
    if (!valid(destination) || !valid(source) || destination == source)
        return;
    // The struct assignment below overwrites the pointer and the width. Saving and restoring them
    // keeps the two headers from sharing one buffer, which would leak the destination's and free
    // the source's twice.
    uint8_t *tag = destination->tag;
    uint32_t width = destination->tag_width;
    *destination = *source;
    destination->tag = tag;
    destination->tag_width = width;
    // The smaller width bounds the copy on both sides. With a narrower source, the rest of the
    // destination's tag keeps its old bytes.
    memcpy(tag, source->tag, std::min(width, source->tag_width));
}

// The strict form of vd_blob_header_copy(): different tag widths are asserted and leave the
// destination unchanged, where the copy would shorten the tag.
void vd_blob_header_assign(vd_blob_header_t *destination, const vd_blob_header_t *source) {
    if (!valid(destination) || !valid(source))
        return;
    if (destination->tag_width != source->tag_width) {
        ZR_ASSERT_FAIL("Incompatible tag widths. ");
        return;
    }
    vd_blob_header_copy(destination, source);
}

// Frees the tag before the struct that points to it. A null header is asserted, not quietly
// ignored.
void vd_blob_header_destroy(vd_blob_header_t *header) {
    if (!valid(header))
        return;
    zr_mem_free(header->tag);
    // The live guard values are replaced before the memory is given back, since valid() accepts a
    // header by those values.
    header->head_guard = VD_BLOB_HEADER_HEAD_DEAD;
    header->tail_guard = VD_BLOB_HEADER_TAIL_DEAD;
    zr_mem_free(header);
}

uint32_t vd_blob_header_get_blob_references(const vd_blob_header_t *header) {
    return valid(header) ? header->blob_references : 0;
}

uint32_t vd_blob_header_get_blocklet_references(const vd_blob_header_t *header) {
    return valid(header) ? header->blocklet_references : 0;
}

void vd_blob_header_set_references(vd_blob_header_t *header, uint32_t blob_references,
                                   uint32_t blocklet_references) {
    if (!valid(header))
        return;
    // BLOB references need at least one blocklet reference, a rule the version 3 reader enforces
    // as well. The reverse, 0 and 1, is allowed, and so is 0 and 0. A refused call changes
    // nothing.
    if (blob_references > 0 && blocklet_references == 0) {
        ZR_ASSERT_FAIL("Cannot have a BLOB with BLOB references > 0, blocklet references 0.");
        return;
    }
    // Compared before the fields are overwritten. Going from 1 and 1 to 2 and 1 sets
    // references_modified alone, so vd_blob_header_only_references_modified() answers true; a
    // changed blocklet count sets modified and makes it false. Equal values leave both marks as
    // they were.
    if (header->blob_references != blob_references)
        header->references_modified = 1;
    if (header->blocklet_references != blocklet_references)
        header->modified = 1;
    header->blob_references = blob_references;
    header->blocklet_references = blocklet_references;
}

uint64_t vd_blob_header_get_blocklet_count(const vd_blob_header_t *header) {
    return valid(header) ? header->blocklet_count : 0;
}

uint64_t vd_blob_header_get_meta_data_blocklet_count(const vd_blob_header_t *header) {
    return valid(header) ? header->meta_data_blocklet_count : 0;
}

uint64_t vd_blob_header_get_length(const vd_blob_header_t *header) {
    return valid(header) ? header->length : 0;
}

void vd_blob_header_set_length(vd_blob_header_t *header, uint64_t length) {
    if (!valid(header))
        return;
    // Replaces the length outright, so it can shrink here, whereas vd_blob_header_add_blocklet()
    // can only raise it.
    header->length = length;
    header->modified = 1;
}

uint64_t vd_blob_header_get_filtered_bytes(const vd_blob_header_t *header) {
    return valid(header) ? header->filtered_bytes : 0;
}

uint32_t vd_blob_header_get_flags(const vd_blob_header_t *header) {
    return valid(header) ? header->flags : 0;
}

const uint8_t *vd_blob_header_get_tag_data(const vd_blob_header_t *header) {
    return valid(header) ? header->tag : nullptr;
}

void vd_blob_header_set_tag(vd_blob_header_t *header, const void *tag) {
    if (!valid(header))
        return;
    // Reads exactly tag_width bytes from the caller, who must supply that many. The move allows a
    // source that overlaps the header's own buffer.
    memmove(header->tag, tag, header->tag_width);
    header->modified = 1;
}

uint32_t vd_blob_header_get_tag_width(const vd_blob_header_t *header) {
    return valid(header) ? header->tag_width : 0;
}

uint32_t vd_blob_header_get_store_id(const vd_blob_header_t *header) {
    return valid(header) ? header->store_id : 0;
}

void vd_blob_header_set_store_id(vd_blob_header_t *header, uint32_t store_id) {
    if (!valid(header))
        return;
    header->store_id = store_id;
    header->modified = 1;
}

uint32_t vd_blob_header_get_unique_cluster_count(const vd_blob_header_t *header) {
    return valid(header) ? header->unique_cluster_count : 0;
}

uint32_t vd_blob_header_get_lowest_cluster(const vd_blob_header_t *header) {
    return valid(header) ? header->lowest_cluster : 0;
}

uint32_t vd_blob_header_get_highest_cluster(const vd_blob_header_t *header) {
    return valid(header) ? header->highest_cluster : 0;
}

void vd_blob_header_set_cluster_statistics(vd_blob_header_t *header, uint32_t unique,
                                           uint32_t lowest, uint32_t highest) {
    if (!valid(header))
        return;
    // The limit itself, 0x40000 = 262144, is accepted. A larger count leaves the three figures and
    // the modified mark untouched; lowest and highest are stored without a check.
    if (unique > VD_BLOB_HEADER_MAX_CLUSTERS) {
        ZR_ASSERT_FAIL("Unique cluster count is too large.");
        return;
    }
    header->unique_cluster_count = unique;
    header->lowest_cluster = lowest;
    header->highest_cluster = highest;
    header->modified = 1;
}

uint64_t vd_blob_header_get_sequence_number(const vd_blob_header_t *header) {
    return valid(header) ? header->sequence_number : 0;
}

void vd_blob_header_set_sequence_number(vd_blob_header_t *header, uint64_t sequence_number) {
    if (!valid(header))
        return;
    header->sequence_number = sequence_number;
    header->modified = 1;
}

uint64_t vd_blob_header_get_non_linear_count(const vd_blob_header_t *header) {
    return valid(header) ? header->non_linear_steps : 0;
}

uint64_t vd_blob_header_get_version(const vd_blob_header_t *header) {
    return header->version;
}

void vd_blob_header_check_flag(uint32_t flag) {
    if (!flag_is_known(flag))
        ZR_ASSERT_FAIL("Unknown BLOB flag.");
}

const char *vd_blob_header_flag_name(uint32_t flag) {
    if (!flag_is_known(flag))
        return nullptr;
    // The count of trailing zeros is the bit number: flag 256 gives index 8, "Non-linear". It is
    // undefined for 0, which the test above has already turned away.
    return FLAG_NAMES[__builtin_ctz(flag)];
}

bool vd_blob_header_test_flag(const vd_blob_header_t *header, uint32_t flag) {
    if (!valid(header))
        return false;
    vd_blob_header_check_flag(flag);
    return (header->flags & flag) != 0;
}

// Unlike vd_blob_header_test_flag(), which asserts an unknown flag and still tests it, this
// returns without a change. A known flag marks the header modified even when it already had the
// requested state.
void vd_blob_header_set_flag(vd_blob_header_t *header, zr_log_t *log, uint32_t flag, bool on) {
    if (!valid(header))
        return;
    if (!flag_is_known(flag)) {
        ZR_ASSERT_FAIL("Unknown BLOB flag.");
        return;
    }
    // Must come before the bit is cleared below, because the message is due only when the flag was
    // really set.
    if (flag == VD_BLOB_FLAG_POSSIBLY_CORRUPT && !on && (header->flags & flag) != 0 &&
        log != nullptr) {
        // Two characters for each tag byte and one for the terminator: a 16-byte tag needs 33.
        std::string text(2 * header->tag_width + 1, '\0');
        vd_blob_tag_data_to_ascii(header->tag, header->tag_width, text.data());
        zr_log_write(log, ZR_LOG_INFORMATION, __FILE__, "", __LINE__, "BLOB %s has been repaired.",
                     text.c_str());
    }
    if (on) {
        header->flags |= flag;
        // The tag's bytes are lost for good: switching the flag off later does not restore them,
        // so a tag must be set again with vd_blob_header_set_tag().
        if (flag == VD_BLOB_FLAG_CANCELLED || flag == VD_BLOB_FLAG_PARTIAL)
            memset(header->tag, 0, header->tag_width);
    } else {
        header->flags &= ~flag;
    }
    header->modified = 1;
}

// Call in the order the blocklets are written, since linearity is judged against the previous
// call. Offset 0, span 100, stored 60 gives length 100 and 40 filtered bytes. A next blocklet at
// 100 is linear; one at 300 instead sets Non-linear and counts one step.
void vd_blob_header_add_blocklet(vd_blob_header_t *header, uint64_t offset, uint32_t blocklet_flags,
                                 uint32_t stored_length, uint32_t span) {
    if (!valid(header))
        return;
    ++header->blocklet_count;
    header->modified = 1;
    // Tested before previous_end moves on. A gap and a step backwards both count, for meta-data
    // blocklets too.
    if (offset != header->previous_end) {
        header->flags |= VD_BLOB_FLAG_NON_LINEAR;
        ++header->non_linear_steps;
    }
    if ((blocklet_flags & VD_BLOB_BLOCKLET_FLAG_META_DATA) != 0) {
        // Meta-data takes no span, so a data blocklet that follows at the same offset is still
        // linear. Returning here keeps it out of the length and the filtered bytes.
        header->previous_end = offset;
        ++header->meta_data_blocklet_count;
        return;
    }
    // A blocklet stored longer than its span filters nothing (no wrap to nearly 4 GiB).
    if (span > stored_length)
        header->filtered_bytes += static_cast<uint64_t>(span - stored_length);
    header->previous_end = offset + span;
    // The maximum keeps a blocklet written at a lower offset from shrinking the BLOB: with length
    // 400, one that ends at 150 leaves it at 400.
    header->length = std::max(header->length, header->previous_end);
}

uint32_t vd_blob_header_get_list_hash_width(const vd_blob_header_t *header,
                                            const vd_settings_t *settings) {
    if (!valid(header))
        return LIST_PREFIX_WIDTH;
    if ((header->flags & VD_BLOB_FLAG_FULL_HASH) != 0)
        return vd_settings_get_hash_length(settings);
    return LIST_PREFIX_WIDTH;
}

bool vd_blob_header_is_equal(const vd_blob_header_t *a, const vd_blob_header_t *b) {
    if (!valid(a) || !valid(b))
        return false;
    // A cluster figure of 0 counts as unknown and agrees with anything: 0 matches 5 and 7, but 5
    // does not match 7. Equality is therefore not transitive.
    auto agree = [](uint32_t x, uint32_t y) { return x == 0 || y == 0 || x == y; };
    // The tag is compared over a's width, and the width test comes first so that memcmp stays
    // inside b's buffer. A wider b can match, so swapping the arguments may change the answer.
    // References, flags, length and sequence number are not compared.
    return a->tag_width <= b->tag_width && memcmp(a->tag, b->tag, a->tag_width) == 0 &&
           a->blocklet_count == b->blocklet_count && agree(a->lowest_cluster, b->lowest_cluster) &&
           agree(a->highest_cluster, b->highest_cluster) &&
           agree(a->unique_cluster_count, b->unique_cluster_count);
}

bool vd_blob_header_is_modified(const vd_blob_header_t *header) {
    return valid(header) && (header->modified != 0 || header->references_modified != 0);
}

bool vd_blob_header_only_references_modified(const vd_blob_header_t *header) {
    return valid(header) && header->references_modified != 0 && header->modified == 0;
}

void vd_blob_header_clear_modified(vd_blob_header_t *header) {
    if (!valid(header))
        return;
    header->modified = 0;
    header->references_modified = 0;
}

uint64_t vd_blob_header_get_current_version() {
    return CURRENT_VERSION;
}

uint32_t vd_blob_header_get_current_body_length() {
    return BODY_V3;
}

uint32_t vd_blob_header_get_body_length(uint64_t version) {
    switch (version) {
    case 1:
        return BODY_V1;
    case 2:
        return BODY_V2;
    case 3:
        return BODY_V3;
    default:
        ZR_ASSERT_FAIL("Invalid BLOB header version.");
        return 0;
    }
}

// The zero bytes at the end of the body, already included in its length: version 2 has 81 - 32 =
// 49 bytes of fields, version 3 has 104 - 24 = 80.
uint32_t vd_blob_header_get_padding_length(uint64_t version) {
    switch (version) {
    case 1:
        return 0;
    case 2:
        return 32;
    case 3:
        return 24;
    default:
        ZR_ASSERT_FAIL("Unknown BLOB header version.");
        return 0;
    }
}

uint32_t vd_blob_header_get_tagged_length(uint64_t version, uint32_t tag_width) {
    return vd_blob_header_get_body_length(version) + tag_width;
}

// With a 16-byte tag, version 3 takes 104 + 16 + 16 = 136 bytes and version 1 takes 41 + 16 + 16 =
// 73.
uint32_t vd_blob_header_get_stored_length(uint64_t version, uint32_t tag_width) {
    return vd_blob_header_get_tagged_length(version, tag_width) + VD_BLOB_HEADER_MD5_LENGTH;
}

uint32_t vd_blob_header_get_own_stored_length(const vd_blob_header_t *header) {
    if (!valid(header))
        return 0;
    return vd_blob_header_get_stored_length(header->version, header->tag_width);
}

void vd_blob_header_serialise(vd_blob_header_t *header, bool keep_version, zr_block_t **stored,
                              zr_block_t **short_header) {
    *stored = nullptr;
    *short_header = nullptr;
    if (!valid(header))
        return;
    // The upgrade changes the header itself, not just the output, so its own stored length follows
    // the new layout from then on.
    if (!keep_version)
        header->version = CURRENT_VERSION;
    uint64_t version = header->version;
    if (!known_version(version)) {
        ZR_ASSERT_FAIL("Unknown version.");
        return;
    }
    uint32_t body = vd_blob_header_get_body_length(version);
    uint32_t tagged = body + header->tag_width;
    // The block must start zeroed, because write_body() leaves the padding unwritten and the MD5
    // covers it.
    zr_block_t *out = zr_block_create_zeroed(tagged + VD_BLOB_HEADER_MD5_LENGTH);
    uint8_t *p = zr_block_get_address(out);
    write_body(header, version, p);
    memcpy(p + body, header->tag, header->tag_width);
    // The sum covers body and tag and is placed right after them, so it has to be computed once
    // both are in place.
    sf_md5_buffer(p, tagged, p + tagged);
    // Sized for the largest body whatever the version: a version 1 body fills 41 bytes and leaves
    // 63 zero. The explicit version word still identifies it at that length.
    zr_block_t *brief = zr_block_create_zeroed(BODY_V3);
    memcpy(zr_block_get_address(brief), p, body);
    *stored = out;
    *short_header = brief;
}

bool vd_blob_header_verify_checksum(uint64_t version, const uint8_t *bytes, uint32_t length,
                                    uint32_t tag_width, zr_log_t *) {
    // Tested first because the version may be a word taken from stored bytes, and the body length
    // lookup asserts on an unknown one.
    if (!known_version(version))
        return false;
    // 64 bits keep a huge tag width from wrapping the sum and slipping past the length test. Once
    // that test passes, the sum is known to fit in 32 bits again.
    uint64_t tagged = static_cast<uint64_t>(vd_blob_header_get_body_length(version)) + tag_width;
    if (length < tagged + VD_BLOB_HEADER_MD5_LENGTH)
        return false;
    return vd_wrapper_md5_equals(bytes, static_cast<uint32_t>(tagged), bytes + tagged);
}

uint64_t vd_blob_header_detect_version(const uint8_t *bytes, uint32_t length, uint32_t mode,
                                       uint32_t tag_width, zr_log_t *log) {
    // The magic, the version word and the zero-head test together read eight bytes.
    if (length < 8)
        return 0;
    bool magic = has_magic(bytes);
    bool zero = is_zero_head(bytes);
    uint64_t word = vd_get_be32(bytes + 4);
    if (mode == VD_BLOB_HEADER_DETECT_STORED) {
        // The word is believed only if the checksum at that version's length agrees. An unknown
        // word fails the check and gives 0.
        if (magic)
            return vd_blob_header_verify_checksum(word, bytes, length, tag_width, log) ? word : 0;
        if (zero) {
            // A zero head names no version, so each length is tried against the MD5: with a
            // 16-byte tag, the sum covers 97 bytes for version 2 and 57 for version 1.
            for (uint64_t version : {2, 1})
                if (vd_blob_header_verify_checksum(version, bytes, length, tag_width, log))
                    return version;
        }
        return 0;
    }
    if (mode != VD_BLOB_HEADER_DETECT_BODY) {
        ZR_ASSERT_FAIL("Unknown BLOB header detection mode.");
        return 0;
    }
    // The word is returned as found, without a checksum or a range test, so a caller may get 7 and
    // must handle versions it does not know.
    if (magic)
        return word;
    // With no version word, the length decides: exactly 41 bytes is version 1, any other length
    // version 2. The body must therefore be passed at its true length.
    if (zero)
        return length == BODY_V1 ? 1 : 2;
    return 0;
}

zr_errstack_t *vd_blob_header_read_v1(const vd_settings_t *settings, const zr_block_t *body,
                                      const zr_block_t *tag, uint32_t store_id,
                                      vd_blob_header_t **out) {
    return read_old(settings, body, tag, store_id, 1, out);
}

zr_errstack_t *vd_blob_header_read_v2(const vd_settings_t *settings, const zr_block_t *body,
                                      const zr_block_t *tag, uint32_t store_id,
                                      vd_blob_header_t **out) {
    return read_old(settings, body, tag, store_id, 2, out);
}

zr_errstack_t *vd_blob_header_read_v3(const vd_settings_t *settings, const zr_block_t *body,
                                      const zr_block_t *tag, uint32_t store_id,
                                      vd_blob_header_t **out) {
    *out = nullptr;
    if (zr_errstack_t *error = check_input(settings, body, tag, BODY_V3))
        return error;
    const uint8_t *in = zr_block_get_address(body);
    // No zero head is accepted here, unlike in the older layouts.
    if (!has_magic(in))
        return zr_errstack_create(6, "BLOB header magic number mismatch.");
    uint64_t word = vd_get_be32(in + 4);
    if (word != 3) {
        ZR_ASSERT_FAIL("Not a V3 header.");
        return damaged("BLOB header version %llu is not version 3.", word);
    }
    uint32_t blob_references = vd_get_be32(in + 24);
    uint32_t blocklet_references = vd_get_be32(in + 48);
    // The rule kept by vd_blob_header_set_references(), applied to stored data. It is checked
    // before new_header(), so this return has nothing to free.
    if (blob_references > 0 && blocklet_references == 0)
        return damaged("BLOB header holds %llu BLOB references and no blocklet references.",
                       blob_references);
    vd_blob_header_t *header = new_header(vd_settings_get_blob_tag_length(settings));
    header->length = vd_get_be64(in + 8);
    header->blocklet_count = vd_get_be64(in + 16);
    header->blob_references = blob_references;
    header->unique_cluster_count = vd_get_be32(in + 28);
    header->lowest_cluster = vd_get_be32(in + 32);
    header->highest_cluster = vd_get_be32(in + 36);
    header->sequence_number = vd_get_be64(in + 40);
    header->blocklet_references = blocklet_references;
    header->meta_data_blocklet_count = vd_get_be64(in + 52);
    header->filtered_bytes = vd_get_be64(in + 60);
    header->flags = vd_get_be32(in + 68);
    header->non_linear_steps = vd_get_be64(in + 72);
    header->version = 3;
    finish_read(header, tag, store_id);
    *out = header;
    return nullptr;
}

zr_errstack_t *vd_blob_header_deserialise_body(const vd_settings_t *settings,
                                               const zr_block_t *body, const zr_block_t *tag,
                                               uint32_t store_id, zr_log_t *log,
                                               vd_blob_header_t **out) {
    *out = nullptr;
    // Detection reads the bytes directly, before a reader has had a chance to check them, so a
    // null block has to be caught here.
    if (body == nullptr || zr_block_get_address(body) == nullptr) {
        ZR_ASSERT_FAIL("Null data passed.");
        return zr_errstack_create(6, "Null data passed.");
    }
    const uint8_t *bytes = zr_block_get_address(body);
    uint32_t length = zr_block_get_length(body);
    uint64_t version = vd_blob_header_detect_version(
        bytes, length, VD_BLOB_HEADER_DETECT_BODY, vd_settings_get_blob_tag_length(settings), log);
    switch (version) {
    case 1:
        return vd_blob_header_read_v1(settings, body, tag, store_id, out);
    case 2:
        return vd_blob_header_read_v2(settings, body, tag, store_id, out);
    case 3:
        return vd_blob_header_read_v3(settings, body, tag, store_id, out);
    default:
        break;
    }
    // Stored data of no version this program reads: refused, never asserted.
    if (length >= 8 && has_magic(bytes))
        return damaged("Unsupported BLOB header version %llu.", version);
    return zr_errstack_create(6, "BLOB header magic number mismatch.");
}

zr_errstack_t *vd_blob_header_deserialise(const vd_settings_t *settings, zr_log_t *log,
                                          const uint8_t **cursor, uint32_t available,
                                          uint32_t store_id, vd_blob_header_t **out) {
    *out = nullptr;
    uint32_t width = vd_settings_get_blob_tag_length(settings);
    uint64_t version =
        vd_blob_header_detect_version(*cursor, available, VD_BLOB_HEADER_DETECT_STORED, width, log);
    // The cursor has not moved at this point, so after a checksum failure it still points at the
    // start of the record.
    if (version == 0)
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "BLOB header checksum failed.");
    uint32_t body_length = vd_blob_header_get_body_length(version);
    zr_block_t body, tag;
    // The block gets the exact body length, because body detection tells a zero-headed version 1
    // from version 2 by it.
    zr_block_set(&body, const_cast<uint8_t *>(*cursor), body_length);
    zr_block_set(&tag, width == 0 ? nullptr : const_cast<uint8_t *>(*cursor) + body_length, width);
    *cursor += vd_blob_header_get_stored_length(version, width);
    zr_errstack_t *error =
        vd_blob_header_deserialise_body(settings, &body, &tag, store_id, log, out);
    // The two detection modes work differently, one by checksum and one by version word or length,
    // and are expected to agree. *out is read only on success, as it is null after an error.
    if (error == nullptr && (*out)->version != version)
        ZR_ASSERT_FAIL("Detected version mismatch.");
    return error;
}

uint8_t vd_blob_header_reserialise(const zr_block_t *old_header, zr_block_t *new_header,
                                   zr_log_t *log) {
    uint32_t old_length = zr_block_get_length(old_header);
    uint32_t new_length = zr_block_get_length(new_header);
    // Refused before a write, so the new block keeps its contents.
    if (new_length < old_length) {
        ZR_ASSERT_FAIL("Cannot reserialise into smaller block.");
        return 0;
    }
    const uint8_t *old_bytes = zr_block_get_address(old_header);
    uint8_t *new_bytes = zr_block_get_address(new_header);
    // Detected before the bytes are moved, while the old length is still meaningful. The tag width
    // of 0 has no effect, since body detection does not use it.
    uint64_t version = old_length == 0
                           ? 0
                           : vd_blob_header_detect_version(old_bytes, old_length,
                                                           VD_BLOB_HEADER_DETECT_BODY, 0, log);
    if (old_length != 0)
        memmove(new_bytes, old_bytes, old_length);
    if (new_length > old_length)
        memset(new_bytes + old_length, 0, new_length - old_length);
    // The index is being widened: a block of no known version is kept as it is, so that its
    // record is refused when read and the widening goes on.
    if (!known_version(version) || new_length < 8) {
        log_warning(log, "BLOB header of unknown version %llu copied unchanged.", version);
        return 0;
    }
    // Once widened, the length no longer identifies a zero-headed body: a 41-byte version 1 block
    // grown to 104 bytes would be detected as version 2. Writing the magic and version keeps the
    // answer right.
    vd_put_be32(new_bytes, VD_BLOB_HEADER_MAGIC);
    vd_put_be32(new_bytes + 4, static_cast<uint32_t>(version));
    return static_cast<uint8_t>(version);
}
