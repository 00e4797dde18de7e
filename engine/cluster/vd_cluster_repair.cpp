// Blocklet repair.
#include "engine/cluster/vd_cluster_repair.h"

#include "engine/cluster/vd_cluster_context.h"
#include "engine/cluster/vd_cluster_read.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_log.h"
#include "filters/compress/compress.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"

#include <cstring>
#include <vector>

namespace {

// Puts good data back into a cluster's blocklet. vd_cluster_repair_blocklet does the work; the
// other two entry points lead to it, one after decompressing an element, the other after looking
// up a hash. Plain blocklets are written straight into the body, placeholders first getting room
// at its end, while compressed ones go through a rebuild into a second cluster. On success the
// corrupt flag is cleared and the cluster is marked modified. The index may change on the way, so
// callers go on with the one handed back.
constexpr uint32_t LOG_WARNING = 6;

zr_errstack_t *reference_error(const char *reference) {
    return zr_errstack_create(1, "Internal reference #%s.", reference);
}

// A new cluster with every blocklet entered again in index order, the repaired one compressed
// anew; on success it replaces the cluster's contents.
zr_errstack_t *rebuild(vd_cluster_t *c, zr_log_t *log, compress_t *compressor, uint32_t index,
                       const void *data, uint32_t length) {
    // Everything is collected in a second cluster, so c keeps its contents if any blocklet cannot
    // be entered.
    vd_cluster_t *fresh = vd_cluster_create(vd_cluster_get_number(c), true, c->settings, c->states);
    // vd_cluster_repair_blocklet asks for the stored length after the rebuild, to decide whether
    // the body may go over the stored one.
    fresh->stored_body_length = c->stored_body_length;
    // The tags go with the header: a header written later must not look older than before.
    vd_cluster_set_integrity_tag(fresh, vd_cluster_get_integrity_tag(c));
    vd_cluster_header_set_modified_tag(vd_cluster_get_header(fresh),
                                       vd_cluster_get_modified_tag(c));
    const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(c);
    const uint8_t *body = vd_cluster_body_get_buffer(vd_cluster_get_body(c));
    zr_errstack_t *error = nullptr;
    for (uint32_t i = 0; i < vd_cluster_blocklets_get_count(t) && error == nullptr; ++i) {
        vd_cluster_blocklet_t r;
        vd_cluster_blocklets_get_record(t, i, &r);
        // The stored count replaces the one in the record, so the new table carries on with the
        // same stored value.
        r.reference_count = vd_cluster_blocklets_get_stored_reference_count(t, i);
        // The repaired data comes in plain, so the compressed flag is taken off before it is
        // added. The other elements are copied as they lie in the body, without being
        // decompressed. Keeping the order matters because the caller clears the corrupt flag by
        // index afterwards.
        if (i == index) {
            if (vd_cluster_add_blocklet(fresh, nullptr, compressor, data, length, r.second_length,
                                        r.hash.bytes, r.flags & ~VD_BLOCKLET_FLAG_COMPRESSED,
                                        r.reference_count, log) != 1)
                error = reference_error("44869596");
        } else if (vd_cluster_add_existing_element(fresh, body + r.offset, r.length,
                                                   r.second_length, r.serialised_length,
                                                   r.hash.bytes, r.flags, r.reference_count) != 1) {
            error = reference_error("9435737A");
        }
    }
    // The records of blocklets compacted away stay with the table.
    for (uint32_t j = 0; j < vd_cluster_blocklets_get_compacted_count(t) && error == nullptr; ++j) {
        vd_cluster_blocklet_t r;
        vd_cluster_blocklets_get_compacted_record(t, j, &r);
        vd_cluster_blocklets_add_compacted(vd_cluster_get_blocklets(fresh), r.length,
                                           r.second_length, r.flags, r.hash.bytes);
    }
    if (error == nullptr)
        error = vd_cluster_copy(c, log, fresh);
    // The second cluster is only a workspace and is destroyed on success and on failure alike.
    vd_cluster_destroy(fresh);
    return error;
}

zr_errstack_t *repair(vd_cluster_t *c, zr_log_t *log, compress_t *compressor, uint32_t *index,
                      const void *data, uint32_t length, bool *rebuilt) {
    vd_cluster_header_t *header = vd_cluster_get_header(c);
    const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(c);
    // Read before a placeholder is moved, since the move changes *index.
    bool compressed = vd_cluster_blocklets_test_flags(t, *index, VD_BLOCKLET_FLAG_COMPRESSED);
    if (vd_cluster_blocklets_is_placeholder(t, *index)) {
        if (!compressed) {
            uint32_t end = vd_cluster_get_data_end(c);
            // The element needs its data plus four length bytes, so 100 bytes of data need 104
            // free. The test comes before the move, so a refusal here leaves the table untouched.
            if (static_cast<uint64_t>(vd_cluster_get_maximum_body_length(c)) - end <
                static_cast<uint64_t>(length) + 4)
                return zr_errstack_create(
                    10009, "Cluster body %u does not have space to repair placeholder blocklet.",
                    vd_cluster_get_number(c));
            // The new element goes to the end of the body, so its entry goes to the end of the
            // table. The record's offset is not set here: the write below uses the one the move
            // leaves.
            vd_cluster_header_move_placeholder_to_end(header, index);
            vd_cluster_blocklet_t r;
            vd_cluster_blocklets_get_record(t, *index, &r);
            r.reference_count = vd_cluster_blocklets_get_stored_reference_count(t, *index);
            // Gives the placeholder a real extent, which also lets it pass the length test before
            // the write.
            r.serialised_length = length + 4;
            vd_cluster_blocklets_set_record(vd_cluster_get_blocklets(c), *index, &r);
            // The header's body length and the body's own size must grow together, and before the
            // element is written beyond the old end.
            vd_cluster_set_body_length(c, end + length + 4);
            vd_cluster_body_set_size(vd_cluster_get_body(c), end + length + 4);
        } else {
            // No space is reserved, because the element's size is known only once the rebuild has
            // compressed it.
            vd_cluster_header_move_placeholder_to_end(header, index);
        }
    }
    if (compressed) {
        *rebuilt = true;
        return rebuild(c, log, compressor, *index, data, length);
    }
    // The element's lengths come from a stored header: one that cannot hold the data is damage.
    if (vd_cluster_blocklets_get_serialised_length(t, *index) != length + 4)
        return zr_errstack_create(6, "Unexpected serialised length.");
    uint8_t *element = vd_cluster_body_get_buffer(vd_cluster_get_body(c)) +
                       vd_cluster_blocklets_get_offset(t, *index);
    vd_put_le32(element, length);
    memcpy(element + 4, data, length);
    return nullptr;
}

} // namespace

// The cluster must be complete, and length must equal the length its table has for the blocklet;
// both are asserted. The data is not hashed here, so the caller has to know that it belongs to the
// blocklet.
int vd_cluster_repair_blocklet(vd_cluster_t *cluster, zr_log_t *log, uint32_t *index,
                               const void *data, uint32_t length) {
    vd_cluster_check(cluster, ZR_CHECK_NORMAL);
    ZR_ASSERT(vd_cluster_is_complete(cluster), "Cluster is not complete.");
    ZR_ASSERT(length == vd_cluster_blocklets_get_length(vd_cluster_get_blocklets(cluster), *index),
              "Length is different!");
    // A cluster without a compression function passes a null compressor down; plain repairs do not
    // use it.
    compress_t *compressor = cluster->compression_function != 0
                                 ? compress_create(cluster->compression_function, 2)
                                 : nullptr;
    bool rebuilt = false;
    zr_errstack_t *error = repair(cluster, log, compressor, index, data, length, &rebuilt);
    if (compressor != nullptr)
        compress_destroy(compressor);
    uint32_t number = vd_cluster_get_number(cluster);
    // The error ends here as a log line, and the blocklet keeps its corrupt flag, so a later copy
    // can still be tried.
    if (error != nullptr) {
        VD_LOG(log, LOG_WARNING, "Failed to repair blocklet in cluster %u. %s", number,
               zr_errstack_get_text(error, 3));
        zr_errstack_destroy(error);
        return 0;
    }
    // *index may be new by now, because a placeholder has moved to the end of the table.
    vd_cluster_set_blocklet_flags(cluster, *index, VD_BLOCKLET_FLAG_CORRUPT, false);
    // A rebuilt body shifts committed elements: it may not be written over the stored one.
    bool below = rebuilt && vd_cluster_get_stored_body_length(cluster) != 0;
    vd_cluster_set_modified(
        cluster, static_cast<uint8_t>(VD_CLUSTER_MODIFIED_HEADER | VD_CLUSTER_MODIFIED_BODY |
                                      (below ? VD_CLUSTER_MODIFIED_BELOW_STORED : 0)));
    VD_LOG(log, LOG_WARNING, "Repaired blocklet in cluster %u.", number);
    // Asked after the flag is cleared, so the repair of the last corrupt blocklet logs this line
    // too.
    if (!vd_cluster_has_corrupt_blocklets(cluster))
        VD_LOG(log, LOG_WARNING, "Repaired all referenced blocklets in cluster %u.", number);
    return 1;
}

int vd_cluster_decompress_blocklet_data(vd_cluster_t *cluster, zr_log_t *log, uint32_t *index,
                                        const void *stream, uint32_t stream_length,
                                        uint32_t length) {
    vd_cluster_context_t *context = vd_cluster_context_create(cluster->settings, cluster->states);
    uint32_t decompressed = 0;
    // A failed decompression is dropped without a log line and gives 0.
    zr_errstack_t *error = vd_cluster_header_decompress(
        vd_cluster_get_header(cluster), log, context, static_cast<const uint8_t *>(stream),
        stream_length, &decompressed);
    int done = 0;
    if (error != nullptr)
        zr_errstack_destroy(error);
    else if (static_cast<uint64_t>(decompressed) == static_cast<uint64_t>(length) + 4)
        done = vd_cluster_repair_blocklet(cluster, log, index,
                                          vd_cluster_context_get_buffer(context) + 4, length);
    // The data handed to the repair lies in the context's buffer, past the four length bytes, so
    // the context has to outlive that call. For a length of 100, exactly 104 decompressed bytes
    // are accepted.
    vd_cluster_context_destroy(context);
    return done;
}

void vd_cluster_find_and_repair_blocklet(vd_cluster_t *cluster, zr_log_t *log, int64_t *index,
                                         const uint8_t *hash, const void *data, uint32_t length,
                                         int *done) {
    *index = vd_cluster_find_blocklet(cluster, hash);
    *done = 0;
    if (*index < 0)
        return;
    // The repair takes an unsigned index and may change it, so it works on a copy that goes back
    // to the caller only on success.
    uint32_t i = static_cast<uint32_t>(*index);
    if (vd_cluster_blocklets_test_flags(vd_cluster_get_blocklets(cluster), i,
                                        VD_BLOCKLET_FLAG_CORRUPT))
        *done = vd_cluster_repair_blocklet(cluster, log, &i, data, length);
    else
        *done = 1;
    if (*done)
        *index = i;
}
