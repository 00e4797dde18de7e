// Cluster body verification.
#include "engine/cluster/vd_cluster_verify.h"

#include "engine/cluster/vd_cluster_context.h"
#include "engine/cluster/vd_cluster_read.h"
#include "engine/cluster/vd_cluster_reconstruct.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_block.h"
#include "utility/core/zr_check.h"

namespace {

// Walks the blocklets of a complete cluster, checks their elements in the body, and rebuilds the
// header from the body when corruption is found. An element opens with a little-endian word, the
// data length when plain or 0xFFFFFFFF when compressed, and its payload follows. The element
// checks read the body directly, so vd_cluster_verify_body must first prove that offset plus
// serialised length stays inside it. Error code 6 means corrupt data: it triggers the rebuild and
// still lets the cluster be marked checked, while other codes go back to the caller unchanged.
constexpr uint32_t LOG_WARNING = 6;
constexpr const char *CORRUPT_DATA = "BLOB or blocklet data is missing or corrupt.";

// Code 6 matters more than the text, because vd_cluster_verify_and_reconstruct compares against it
// to decide on a rebuild.
zr_errstack_t *bad_element_header() {
    return zr_errstack_create(6, "Corrupt cluster body element header.");
}

// The first error found is the answer; later ones are dropped.
zr_errstack_t *first_of(zr_errstack_t *first, zr_errstack_t *next) {
    if (first == nullptr)
        return next;
    // Both stacks belong to this function once passed in, so the dropped one has to be destroyed
    // here or it would leak.
    if (next != nullptr)
        zr_errstack_destroy(next);
    return first;
}

// Called for impossible lengths and for streams that do not decompress. A wrong leading word alone
// yields an error without this call.
void flag_corrupt(vd_cluster_t *c, uint32_t i) {
    vd_cluster_header_change_blocklet_flags(vd_cluster_get_header(c), i, VD_BLOCKLET_FLAG_CORRUPT,
                                            true);
}

// With full, the element is decompressed into the context's buffer and its data is compared with
// the stored hash. Without it, the stream is only decompressed through the wrapper, and no hash is
// looked at.
zr_errstack_t *check_compressed(vd_cluster_t *c, zr_log_t *log, vd_cluster_context_t *context,
                                uint32_t i, const uint8_t *element, bool full) {
    vd_cluster_header_t *header = vd_cluster_get_header(c);
    const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(c);
    uint32_t serialised = vd_cluster_blocklets_get_serialised_length(t, i);
    uint32_t length = vd_cluster_blocklets_get_length(t, i);
    // The lengths come from a stored header: too short to frame a stream is damage.
    if (serialised < 4) {
        flag_corrupt(c, i);
        return bad_element_header();
    }
    // A wrong marker is remembered but does not end the check, so a stream that is damaged as well
    // still gets its blocklet flagged below.
    zr_errstack_t *error = vd_get_le32(element) != 0xFFFFFFFF ? bad_element_header() : nullptr;
    if (full) {
        uint32_t decompressed = 0;
        zr_errstack_t *failed = vd_cluster_header_decompress_element(header, log, context, element,
                                                                     serialised, &decompressed);
        if (failed != nullptr) {
            flag_corrupt(c, i);
            return first_of(error, failed);
        }
        // The decompressed content repeats the plain layout: a length word, then the data at
        // content + 4.
        const uint8_t *content = vd_cluster_context_get_buffer(context);
        if (vd_get_le32(content) != length)
            error = first_of(error, bad_element_header());
        // The hash covers length bytes of the buffer, so it is computed only after the
        // decompressed size has been accepted for that length.
        failed = vd_cluster_header_check_decompressed_length(header, log, i, length, decompressed);
        if (failed == nullptr)
            failed = vd_cluster_header_check_blocklet_hash(
                header, nullptr, vd_cluster_context_get_signature(context), i, content + 4, length,
                vd_cluster_blocklets_get_hash(t, i), true, false);
        return first_of(error, failed);
    }
    zr_block_t block;
    // The block points into the cluster body and skips the marker. With serialised 60 and length
    // 100, 56 bytes go in and 104 is passed as the size, four of them for the length word.
    zr_block_set(&block, const_cast<uint8_t *>(element + 4), serialised - 4);
    if (zr_errstack_t *failed = vd_wrapper_decompress(log, &block, serialised - 4, length + 4)) {
        zr_errstack_add(failed, "Compressed blocklet in cluster %u is corrupt.",
                        vd_cluster_get_number(c));
        zr_errstack_add(failed, CORRUPT_DATA);
        // Whatever code the decompression gave, the result must read as corruption, or no rebuild
        // would follow.
        zr_errstack_set_code(failed, 6);
        flag_corrupt(c, i);
        error = first_of(error, failed);
    }
    return error;
}

zr_errstack_t *check_plain(vd_cluster_t *c, zr_log_t *log, vd_cluster_context_t *context,
                           uint32_t i, const uint8_t *element) {
    const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(c);
    uint32_t serialised = vd_cluster_blocklets_get_serialised_length(t, i);
    uint32_t length = vd_cluster_blocklets_get_length(t, i);
    // The first test protects the subtraction: serialised 2 would wrap to 4294967294 and pass the
    // second one. Spare bytes are accepted, so serialised 20 fits any length up to 16.
    if (serialised < 4 || serialised - 4 < length) {
        flag_corrupt(c, i);
        return bad_element_header();
    }
    zr_errstack_t *error = vd_get_le32(element) != length ? bad_element_header() : nullptr;
    return first_of(error,
                    vd_cluster_header_check_blocklet_hash(
                        vd_cluster_get_header(c), log, vd_cluster_context_get_signature(context), i,
                        element + 4, length, vd_cluster_blocklets_get_hash(t, i), false, false));
}

} // namespace

zr_errstack_t *vd_cluster_verify_body(vd_cluster_t *cluster, zr_log_t *log,
                                      vd_cluster_context_t *context, bool full) {
    ZR_ASSERT(vd_cluster_is_complete(cluster), "Cluster is not complete.");
    // Holds a context only when it was created here, so that the caller's own context is not
    // destroyed at the end.
    vd_cluster_context_t *own = nullptr;
    if (context == nullptr)
        context = own = vd_cluster_context_create(cluster->settings, cluster->states);
    const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(cluster);
    const uint8_t *body = vd_cluster_body_get_buffer(vd_cluster_get_body(cluster));
    uint64_t body_length = vd_cluster_get_body_length(cluster);
    zr_errstack_t *error = nullptr;
    for (uint32_t i = 0; i < vd_cluster_blocklets_get_count(t) && error == nullptr; ++i) {
        uint32_t flags = vd_cluster_blocklets_get_flags(t, i);
        uint32_t offset = vd_cluster_blocklets_get_offset(t, i);
        // The tests run from cheapest to deepest. A blocklet already flagged corrupt is reported
        // without reading its bytes, and the bounds test adds in 64 bits because a 32-bit sum of
        // offset and length could wrap to a small number.
        if (flags & VD_BLOCKLET_FLAG_CORRUPT)
            error = vd_cluster_corrupt("#CE231AFE");
        else if (offset + static_cast<uint64_t>(vd_cluster_blocklets_get_serialised_length(t, i)) >
                 body_length)
            error = vd_cluster_corrupt("#80A0DF2C");
        else if (flags & VD_BLOCKLET_FLAG_COMPRESSED)
            error = check_compressed(cluster, log, context, i, body + offset, full);
        else
            error = check_plain(cluster, log, context, i, body + offset);
    }
    if (error != nullptr && zr_errstack_get_code(error) == 6)
        VD_LOG(log, LOG_WARNING, "Cluster %u contains corrupt data.",
               vd_cluster_get_number(cluster));
    if (own != nullptr)
        vd_cluster_context_destroy(own);
    return error;
}

zr_errstack_t *vd_cluster_verify_and_reconstruct(vd_cluster_t *cluster, zr_log_t *log,
                                                 vd_statistics_t *statistics,
                                                 vd_cluster_context_t *context,
                                                 vd_cluster_reconstruct_counts_t *counts, bool full,
                                                 bool reconstruct) {
    vd_cluster_reconstruct_counts_t unused{};
    if (counts == nullptr)
        counts = &unused;
    *counts = {};
    vd_cluster_context_t *own = nullptr;
    // Created before verification so that the check and a following rebuild share one context.
    if (context == nullptr)
        context = own = vd_cluster_context_create(cluster->settings, cluster->states);
    zr_errstack_t *error = nullptr;
    // If either condition fails the body is not touched and error stays null, which marks the
    // cluster checked below.
    if (vd_cluster_is_complete(cluster) && !vd_cluster_context_get_pool_type_flag(context)) {
        if (!reconstruct)
            error = vd_cluster_verify_body(cluster, log, context, full);
        // The corruption error has done its work once it leads here. It is destroyed and the
        // rebuild's result takes its place, so a successful rebuild returns no error.
        if (reconstruct || (error != nullptr && zr_errstack_get_code(error) == 6)) {
            if (error != nullptr)
                zr_errstack_destroy(error);
            error = vd_cluster_reconstruct_from_body(cluster, log, statistics, context, counts);
        }
    }
    if (error == nullptr || zr_errstack_get_code(error) == 6)
        vd_cluster_set_checked(cluster, true);
    if (own != nullptr)
        vd_cluster_context_destroy(own);
    return error;
}

zr_errstack_t *vd_cluster_verify(vd_cluster_t *cluster, zr_log_t *log,
                                 vd_cluster_context_t *context, bool full) {
    if (!vd_cluster_is_complete(cluster))
        return nullptr;
    zr_errstack_t *error =
        vd_cluster_verify_and_reconstruct(cluster, log, nullptr, context, nullptr, full, false);
    // Runs whatever the outcome above, since a rebuild may just have replaced the header.
    vd_cluster_check(cluster, ZR_CHECK_FULL);
    return error;
}
