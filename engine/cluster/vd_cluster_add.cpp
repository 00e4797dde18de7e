// Cluster objects: adding blocklets, compressing them into the body, and the body's life.
#include "engine/cluster/vd_cluster.h"

#include "engine/cluster/vd_cluster_verify.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "filters/compress/compress.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_rope.h"

#include <algorithm>
#include <cstring>

namespace {

// Each blocklet is laid out as an element: a four-byte prefix, then its plain or compressed bytes.
// The add functions share one path: enter checks for a duplicate key and for room, writes the
// header record at the data end and moves body_length, and then the element is written at the
// offset enter returned. When the pool compresses, the plain element is first built in work_buffer
// and compress_last turns it into the body element. vd_cluster_complete attaches a body and work
// buffer and vd_cluster_release_body takes them away, so adding blocklets with data is possible
// only between the two.
constexpr uint32_t LOG_WARNING = 6;
// Stands in an element's prefix where a plain element has its length, so the prefix alone tells
// the two forms apart.
constexpr uint32_t COMPRESSED_MARK = 0xFFFFFFFF;
// Written over body bytes that no data covers, when a body is padded or grown.
constexpr uint8_t FILLER = 0xFE;

uint8_t *body_bytes(const vd_cluster_t *c) {
    return vd_cluster_body_get_buffer(c->body);
}

// Packs the first eight hash bytes into an integer, the first byte lowest: a hash that starts 01
// 02 and continues with zeros gives 0x0201. A hash narrower than eight bytes leaves the upper
// bytes zero. Hashes that agree in their first eight bytes have the same key, so the add functions
// treat them as the same blocklet.
uint64_t key_of(const vd_cluster_t *c, const uint8_t *hash) {
    uint32_t width = vd_cluster_blocklets_get_hash_width(vd_cluster_get_blocklets(c));
    uint64_t key = 0;
    for (uint32_t b = 0; b < 8 && b < width; ++b)
        key |= static_cast<uint64_t>(hash[b]) << (8 * b);
    return key;
}

// Step 2 of adding: the record at the data end with that serialised length; false (nothing
// changed) when the key is present or the blocklet does not fit.
bool enter(vd_cluster_t *c, uint32_t length, uint32_t second, uint32_t serialised,
           const uint8_t *hash, uint32_t flags, uint32_t count, uint32_t *offset) {
    // Tested as well as asserted: work_buffer has maximum_blocklet_length + 4 bytes, and a longer
    // blocklet would run past its end in vd_cluster_add_blocklet.
    ZR_ASSERT(length <= c->maximum_blocklet_length,
              "Blocklet is bigger than maximum blocklet length.");
    if (length > c->maximum_blocklet_length)
        return false;
    // Both tests come before any change, so a refused blocklet leaves the header and body_length
    // as they were.
    if (vd_cluster_find_blocklet_by_key(c, key_of(c, hash)) >= 0 ||
        !vd_cluster_has_room(c, 1, serialised, false))
        return false;
    *offset = vd_cluster_get_data_end(c);
    vd_cluster_header_add_blocklet(c->header, length, second, *offset, serialised, hash, flags,
                                   count);
    // The new element becomes the end of the body. With the data end at 1000 and 500 plain bytes,
    // serialised is 504 and body_length becomes 1504; compress_last lowers it again if the element
    // shrinks.
    c->body_length = *offset + serialised;
    vd_cluster_set_modified(c, VD_CLUSTER_MODIFIED_HEADER);
    return true;
}

// Called only for elements that are stored compressed. Both byte counts include the four-byte
// prefix, and statistics are optional.
void count_compression(vd_statistics_t *stats, zr_log_t *log, uint32_t in, uint32_t out) {
    if (stats == nullptr)
        return;
    vd_statistics_add6(stats, log, VD_STAT_COMPRESS_INPUT_BYTES, in,
                       VD_STAT_COMPRESS_TOTAL_INPUT_BYTES, in, VD_STAT_COMPRESS_OUTPUT_BYTES, out,
                       VD_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, out, VD_STAT_COMPRESS_BLOCKLETS, 1,
                       VD_STAT_COMPRESS_TOTAL_BLOCKLETS, 1);
}

// Compresses the last blocklet, whose plain element is in the work buffer, into the body.
uint32_t compress_last(vd_cluster_t *c, vd_statistics_t *stats, compress_t *compressor,
                       zr_log_t *log) {
    ZR_ASSERT(c->complete, "Cluster is not complete.");
    ZR_ASSERT(compress_is_compressor(compressor) == 1, "Not passed a compression context.");
    ZR_ASSERT(c->compression_function != 0, "Compression disabled.");
    vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(c);
    // Works on the last record, so it must run straight after enter, before another blocklet is
    // added.
    uint32_t i = vd_cluster_blocklets_get_count(t) - 1;
    vd_cluster_blocklet_t record;
    vd_cluster_blocklets_get_record(t, i, &record);
    // The whole record is written back below, so it has to carry the stored reference count and
    // not the one that get_record filled in.
    record.reference_count = vd_cluster_blocklets_get_stored_reference_count(t, i);
    ZR_ASSERT(!(record.flags & VD_BLOCKLET_FLAG_COMPRESSED),
              "Blocklet is already marked as compressed.");
    uint32_t length = record.length;
    uint8_t *element = body_bytes(c) + record.offset;
    uint32_t c_length = 0;
    // The input is the whole plain element, prefix included, so length + 4 bytes go in. The output
    // starts after the body element's prefix and is limited to length bytes, which keeps it inside
    // the space enter allotted.
    zr_errstack_t *error = compress_run(compressor, 2, c->work_buffer, length + 4, element + 4,
                                        length, &c_length, 0, log);
    // A failed run or one that gains nothing is not an error for the caller: the plain element is
    // copied from work_buffer over whatever the attempt left in the body. The record and
    // body_length already describe the plain size, so only the incompressible flag has to be
    // recorded.
    if (error != nullptr || c_length > length) {
        zr_errstack_destroy(error);
        memcpy(element, c->work_buffer, length + 4);
        if (!(record.flags & VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION)) {
            record.flags |= VD_BLOCKLET_FLAG_INCOMPRESSIBLE;
            vd_cluster_blocklets_set_record(t, i, &record);
        }
        return length + 4;
    }
    // From here the record must match the shorter element. With length 1000 and c_length 400,
    // serialised_length becomes 404 and body_length becomes offset + 404, so the next blocklet
    // starts right behind it. The record's length stays 1000.
    record.flags |= VD_BLOCKLET_FLAG_COMPRESSED;
    record.serialised_length = c_length + 4;
    vd_cluster_blocklets_set_record(t, i, &record);
    vd_put_le32(element, COMPRESSED_MARK);
    c->body_length = record.offset + c_length + 4;
    count_compression(stats, log, length + 4, c_length + 4);
    return c_length + 4;
}

// Counts one added blocklet, where post is the size its element really takes in the body. The
// cluster's own added_pre and added_post grow even when no statistics are passed.
void count_added(vd_cluster_t *c, vd_statistics_t *stats, zr_log_t *log, uint32_t length,
                 uint32_t second, uint32_t post, uint32_t count) {
    if (stats != nullptr) {
        uint32_t threshold = static_cast<uint32_t>(
            vd_settings_get(c->settings, VD_SETTING_BLOCKLET_TENURE_THRESHOLD));
        // A blocklet that arrives with at least the threshold number of references counts as
        // tenured at once.
        if (count >= threshold)
            vd_statistics_add2(stats, log, VD_STAT_TENURE_BLOCKLETS, 1, VD_STAT_TENURE_BYTES,
                               second);
        vd_statistics_add4(stats, log, VD_STAT_SERIALISED_PRE_DATA_BYTES, length + 4,
                           VD_STAT_SERIALISED_POST_DATA_BYTES, post, VD_STAT_DATA_BLOCKLETS, 1,
                           VD_STAT_DATA_BYTES, second);
        // A blocklet added with no references takes up space but counts as deleted from the start.
        if (count == 0)
            vd_statistics_add2(stats, log, VD_STAT_DELETED_BLOCKLETS, 1, VD_STAT_DELETED_BYTES,
                               post);
    }
    c->added_pre += length + 4;
    c->added_post += post;
}

// Rounds up to a multiple of transfer_size: with a unit of 4096, 5000 becomes 8192 and 8192 stays
// as it is. A unit of zero means no rounding. The sum is made in 64 bits, and a result that does
// not fit 32 bits gives back the length unrounded.
uint32_t rounded(const vd_cluster_t *c, uint32_t length) {
    uint32_t unit = c->transfer_size;
    if (unit == 0)
        return length;
    uint64_t up = (static_cast<uint64_t>(length) + unit - 1) / unit * unit;
    return up > UINT32_MAX ? length : static_cast<uint32_t>(up);
}

} // namespace

// Takes plain data and decides here whether it is compressed. A return of 0 means nothing was
// added; a failed compression still returns 1, with the element stored plain.
int vd_cluster_add_blocklet(vd_cluster_t *cluster, vd_statistics_t *statistics,
                            compress_t *compressor, const void *data, uint32_t length,
                            uint32_t second_length, const uint8_t *hash, uint32_t flags,
                            uint32_t reference_count, zr_log_t *log) {
    vd_cluster_check(cluster, ZR_CHECK_NORMAL);
    ZR_ASSERT(cluster->complete, "Cluster is incomplete.");
    ZR_ASSERT(!(flags & VD_BLOCKLET_FLAG_COMPRESSED), "Must not set compressed flag.");
    ZR_ASSERT(!(flags & VD_BLOCKLET_FLAG_COMPACTED), "Must not set compacted flag.");
    ZR_ASSERT(!((flags & VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION) &&
                (flags & VD_BLOCKLET_FLAG_INCOMPRESSIBLE)),
              "Should not specify skip compression on incompressible blocklet.");
    if (!cluster->complete)
        return 0;
    uint32_t offset = 0;
    if (!enter(cluster, length, second_length, length + 4, hash, flags, reference_count, &offset))
        return 0;
    // The size is set for the plain element, the largest form this blocklet can take. If
    // compression shortens it, only body_length follows; vd_cluster_finalise_body brings the
    // body's size into line later.
    vd_cluster_body_set_size(cluster->body, cluster->body_length);
    vd_cluster_set_modified(cluster, VD_CLUSTER_MODIFIED_HEADER | VD_CLUSTER_MODIFIED_BODY);
    uint32_t post;
    // Either flag on the incoming blocklet keeps it plain even in a compressing pool, so the
    // compressor is not run on data already known not to shrink.
    bool plain = cluster->compression_function == 0 ||
                 (flags & (VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION | VD_BLOCKLET_FLAG_INCOMPRESSIBLE));
    if (plain) {
        uint8_t *element = body_bytes(cluster) + offset;
        vd_put_le32(element, length);
        // The data pointer may be null for an empty blocklet, and memcpy must not be given a null
        // pointer even for zero bytes. The element is then just its prefix.
        if (length != 0)
            memcpy(element + 4, data, length);
        post = length + 4;
    } else {
        vd_put_le32(cluster->work_buffer, length);
        if (length != 0)
            memcpy(cluster->work_buffer + 4, data, length);
        // A caller without a compressor gets one for this blocklet alone, destroyed right after
        // use. Passing one in avoids that cost for every blocklet of a batch.
        compress_t *own = nullptr;
        if (compressor == nullptr)
            compressor = own = compress_create(cluster->compression_function, 2);
        post = compress_last(cluster, statistics, compressor, log);
        if (own != nullptr)
            compress_destroy(own);
    }
    count_added(cluster, statistics, log, length, second_length, post, reference_count);
    return 1;
}

// Takes a stream that is already compressed, without the prefix: the mark is written here. The
// compressed flag must be set by the caller, because enter stores the flags as given and a reader
// needs them to match the element.
int vd_cluster_add_compressed_blocklet(vd_cluster_t *cluster, vd_statistics_t *statistics,
                                       const void *stream, uint32_t length, uint32_t second_length,
                                       uint32_t compressed_length, const uint8_t *hash,
                                       uint32_t flags, uint32_t reference_count, zr_log_t *log) {
    vd_cluster_check(cluster, ZR_CHECK_NORMAL);
    ZR_ASSERT(cluster->complete, "Cluster is incomplete.");
    ZR_ASSERT(flags & VD_BLOCKLET_FLAG_COMPRESSED, "Compressed flag must be set.");
    ZR_ASSERT(!(flags & VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION),
              "Skipped compression flag must not be set.");
    ZR_ASSERT(compressed_length <= length, "Compressed length is bigger than uncompressed length!");
    // A stream longer than the plain data is refused before the header is touched, the same limit
    // that compress_last applies to its own output.
    if (!cluster->complete || compressed_length > length)
        return 0;
    uint32_t offset = 0;
    if (!enter(cluster, length, second_length, compressed_length + 4, hash, flags, reference_count,
               &offset))
        return 0;
    vd_cluster_body_set_size(cluster->body, cluster->body_length);
    vd_cluster_set_modified(cluster, VD_CLUSTER_MODIFIED_HEADER | VD_CLUSTER_MODIFIED_BODY);
    uint8_t *element = body_bytes(cluster) + offset;
    vd_put_le32(element, COMPRESSED_MARK);
    memcpy(element + 4, stream, compressed_length);
    count_compression(statistics, log, length + 4, compressed_length + 4);
    if (statistics != nullptr)
        vd_statistics_add4(statistics, log, VD_STAT_SERIALISED_PRE_DATA_BYTES, length + 4,
                           VD_STAT_SERIALISED_POST_DATA_BYTES, compressed_length + 4,
                           VD_STAT_DATA_BLOCKLETS, 1, VD_STAT_DATA_BYTES, second_length);
    cluster->added_pre += length + 4;
    cluster->added_post += compressed_length + 4;
    return 1;
}

// Takes an element complete with its prefix, so serialised_length already includes those four
// bytes and nothing is encoded here. The flags must describe the form the element is in. Neither
// statistics nor the added byte counts change.
int vd_cluster_add_existing_element(vd_cluster_t *cluster, const void *element, uint32_t length,
                                    uint32_t second_length, uint32_t serialised_length,
                                    const uint8_t *hash, uint32_t flags, uint32_t reference_count) {
    vd_cluster_check(cluster, ZR_CHECK_NORMAL);
    ZR_ASSERT(cluster->complete, "Cluster is incomplete.");
    uint32_t offset = 0;
    if (!cluster->complete || !enter(cluster, length, second_length, serialised_length, hash, flags,
                                     reference_count, &offset))
        return 0;
    vd_cluster_set_modified(cluster, VD_CLUSTER_MODIFIED_HEADER | VD_CLUSTER_MODIFIED_BODY);
    vd_cluster_body_set_size(cluster->body, cluster->body_length);
    // memmove, unlike memcpy, allows the source to overlap the destination, as it could if the
    // element came from this same body.
    memmove(body_bytes(cluster) + offset, element, serialised_length);
    return 1;
}

void vd_cluster_hash_text(const vd_cluster_t *cluster, const uint8_t *hash, char *text) {
    uint32_t width = vd_cluster_blocklets_get_hash_width(vd_cluster_get_blocklets(cluster));
    static const char digits[] = "0123456789abcdef";
    // Two digits a byte, the high half first: 0x3F becomes "3f". The terminator goes at 2 * width,
    // so the text needs one byte more than its digits.
    for (uint32_t b = 0; b < width; ++b) {
        text[2 * b] = digits[hash[b] >> 4];
        text[2 * b + 1] = digits[hash[b] & 15];
    }
    text[2 * width] = 0;
}

bool vd_cluster_add_placeholder_record(vd_cluster_t *cluster, zr_log_t *log,
                                       const vd_cluster_blocklet_t *record) {
    const uint8_t *hash = record->hash.bytes;
    // A placeholder has no bytes in the body, so room is asked for one record and zero bytes. It
    // is given the current data end as its offset, and body_length does not move. The cluster need
    // not be complete.
    if (vd_cluster_find_blocklet_by_key(cluster, key_of(cluster, hash)) < 0 &&
        vd_cluster_has_room(cluster, 1, 0, false)) {
        vd_cluster_set_modified(cluster, VD_CLUSTER_MODIFIED_HEADER);
        vd_cluster_header_add_placeholder(cluster->header, record->length, record->second_length,
                                          vd_cluster_get_data_end(cluster), hash, record->flags,
                                          record->reference_count);
        return true;
    }
    char text[2 * VD_BLOCKLET_HASH_MAX_WIDTH + 1];
    vd_cluster_hash_text(cluster, hash, text);
    VD_LOG(log, LOG_WARNING, "Cluster %u is too full to add placeholder blocklet with hash %s.",
           vd_cluster_get_number(cluster), text);
    return false;
}

bool vd_cluster_add_placeholder_blocklet(vd_cluster_t *cluster, zr_log_t *log, uint32_t length,
                                         const uint8_t *hash, bool meta_data,
                                         uint32_t reference_count) {
    // Fields not set below stay zero.
    vd_cluster_blocklet_t record{};
    record.length = length;
    record.second_length = 0;
    record.flags = meta_data ? VD_BLOCKLET_FLAG_META_DATA : 0;
    record.reference_count = reference_count;
    vd_blocklet_hash_initialise(
        &record.hash, hash, vd_cluster_blocklets_get_hash_width(vd_cluster_get_blocklets(cluster)));
    return vd_cluster_add_placeholder_record(cluster, log, &record);
}

// On success the cluster owns the body. On an error the body stays with the caller, who must
// dispose of it, and the cluster is incomplete.
zr_errstack_t *vd_cluster_complete(vd_cluster_t *cluster, zr_log_t *log,
                                   vd_statistics_t *statistics, vd_cluster_body_t *body,
                                   bool repair, vd_cluster_reconstruct_counts_t *counts) {
    ZR_ASSERT(!cluster->complete, "Cluster is already complete.");
    ZR_ASSERT(cluster->body == nullptr && cluster->work_buffer == nullptr,
              "Blocklet buffer is already allocated.");
    if (cluster->complete || cluster->body != nullptr)
        return vd_cluster_corrupt("#43DFEB2A");
    if (counts != nullptr)
        *counts = {};
    // The body, the complete flag and the work buffer are all in place before the size is judged,
    // because both the reconstruction and vd_cluster_release_body work on a cluster that has them.
    cluster->body = body;
    cluster->complete = 1;
    cluster->work_buffer =
        static_cast<uint8_t *>(zr_mem_alloc(cluster->maximum_blocklet_length + 4));
    memset(cluster->work_buffer, 0, cluster->maximum_blocklet_length + 4);
    uint32_t size = vd_cluster_body_get_size(body);
    // Two sizes are right: the exact body_length and that length padded to the transfer size. For
    // a body_length of 5000 and a unit of 4096 these are 5000 and 8192.
    if (size == cluster->body_length || size == rounded(cluster, cluster->body_length))
        return nullptr;
    zr_errstack_t *error = nullptr;
    if (!repair) {
        error = vd_cluster_corrupt("#43DFEB2A");
    } else {
        // The header does not describe this body: rebuild it from what the body holds.
        uint32_t length = std::max(size, cluster->body_length);
        // The body is made long enough for both what was read and what the header describes. If
        // 4096 bytes were read and the header says 5000, it grows to 5000 and bytes 4096 to 4999
        // become filler, so they have a defined value.
        error = vd_cluster_body_resize(body, log, "07BD98C7", length);
        if (error == nullptr) {
            if (length > size)
                memset(body_bytes(cluster) + size, FILLER, length - size);
            VD_LOG(log, LOG_WARNING, "Cluster %u contains corrupt data.",
                   vd_cluster_get_number(cluster));
            error = vd_cluster_verify_and_reconstruct(cluster, log, statistics, nullptr, counts,
                                                      false, true);
            // Code 6 reports damaged data, which is what a repair expects to meet, so it is
            // dropped. Any other code means the repair itself failed and goes to the caller.
            if (error != nullptr && zr_errstack_get_code(error) == 6) {
                zr_errstack_destroy(error);
                error = nullptr;
            }
        }
        // The reconstruction can change body_length, so the body is fitted to it again before the
        // cluster is accepted.
        if (error == nullptr)
            error = vd_cluster_fit_body(cluster, log);
        if (error == nullptr) {
            vd_cluster_set_modified(cluster, VD_CLUSTER_MODIFIED_HEADER | VD_CLUSTER_MODIFIED_BODY |
                                                 VD_CLUSTER_MODIFIED_BELOW_STORED);
            vd_cluster_set_checked(cluster, true);
            return nullptr;
        }
    }
    // The cluster gives the body back and stays incomplete; what the header holds is written as
    // a header alone.
    vd_cluster_release_body(cluster);
    cluster->stored_body_length = 0;
    cluster->added_pre = 0;
    cluster->added_post = 0;
    return error;
}

// Hands over the body without freeing it; the work buffer is freed, as it is used only while a
// body is attached. body_length and the header's records stay.
vd_cluster_body_t *vd_cluster_release_body(vd_cluster_t *cluster) {
    ZR_ASSERT(cluster->work_buffer != nullptr, "Blocklet buffer has not been allocated.");
    vd_cluster_body_t *body = cluster->body;
    cluster->body = nullptr;
    cluster->complete = 0;
    if (cluster->work_buffer != nullptr)
        zr_mem_free(cluster->work_buffer);
    cluster->work_buffer = nullptr;
    uint8_t type = vd_cluster_header_get_modified_type(cluster->header);
    // A pending body change cannot be written once the body is gone, so it is turned into a header
    // change. The type is replaced and not added to, since bits have to be cleared.
    if (type & VD_CLUSTER_MODIFIED_BODY)
        vd_cluster_header_set_modified_type(
            cluster->header, static_cast<uint8_t>((type & ~(VD_CLUSTER_MODIFIED_BODY |
                                                            VD_CLUSTER_MODIFIED_BELOW_STORED |
                                                            VD_CLUSTER_MODIFIED_CLEAN)) |
                                                  VD_CLUSTER_MODIFIED_HEADER));
    return body;
}

// Pads the body to whole transfer units: with a unit of 4096, a body_length of 5000 becomes 8192
// and the last 3192 bytes are filler. body_length itself then includes the padding.
void vd_cluster_finalise_body(vd_cluster_t *cluster) {
    uint32_t old = cluster->body_length;
    cluster->body_length = rounded(cluster, old);
    vd_cluster_body_set_size(cluster->body, cluster->body_length);
    if (cluster->body_length > old)
        memset(body_bytes(cluster) + old, FILLER, cluster->body_length - old);
    ZR_ASSERT(cluster->transfer_size == 0 ||
                  vd_cluster_body_get_size(cluster->body) % cluster->transfer_size == 0,
              "Cluster body is improperly sized.");
}

// Leaves a body alone if its size is exact or padded; otherwise resizes it to exactly body_length,
// without padding. Bytes gained by growing become filler.
zr_errstack_t *vd_cluster_fit_body(vd_cluster_t *cluster, zr_log_t *log) {
    uint32_t size = vd_cluster_body_get_size(cluster->body);
    if (size == cluster->body_length || size == rounded(cluster, cluster->body_length))
        return nullptr;
    if (zr_errstack_t *error =
            vd_cluster_body_resize(cluster->body, log, "8FFB2F01", cluster->body_length))
        return error;
    if (cluster->body_length > size)
        memset(body_bytes(cluster) + size, FILLER, cluster->body_length - size);
    return nullptr;
}

// The caller owns the returned error. Its code 6 is the one vd_cluster_complete tests for during a
// repair.
zr_errstack_t *vd_cluster_corrupt(const char *reference) {
    zr_errstack_t *error = zr_errstack_create(6, "Internal reference %s.", reference);
    zr_errstack_add(error, "BLOB or blocklet data is missing or corrupt.");
    return error;
}
