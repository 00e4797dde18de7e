// Verified blocklet reads.
#include "engine/cluster/vd_cluster_read.h"

#include "engine/cluster/vd_cluster_context.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "filters/compress/compress_header.h"
#include "filters/signature/signature.h"
#include "utility/core/md5/md5_many.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_block.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t LOG_WARNING = 6;
constexpr const char *CORRUPT_DATA = "BLOB or blocklet data is missing or corrupt.";

void flag_corrupt(vd_cluster_header_t *header, uint32_t i) {
    vd_cluster_header_change_blocklet_flags(header, i, VD_BLOCKLET_FLAG_CORRUPT, true);
}

// A blocklet whose lengths in the header cannot describe its element: the header came from
// disk, so this is damage, not misuse.
zr_errstack_t *too_short(vd_cluster_header_t *header, uint32_t i) {
    flag_corrupt(header, i);
    zr_errstack_t *error = zr_errstack_create(6, "Serialised blocklet length is too small.");
    zr_errstack_add(error, CORRUPT_DATA);
    return error;
}

// The verdict on a digest taken of a blocklet's data: a match clears its corrupt flag, a
// mismatch sets it (or, when fatal, asserts).
zr_errstack_t *check_digest(vd_cluster_header_t *header, zr_log_t *log, uint32_t index,
                            const uint8_t *answer, const uint8_t *stored_hash, uint32_t width,
                            bool decompressed, bool fatal) {
    if (memcmp(answer, stored_hash, width) == 0) {
        vd_cluster_header_change_blocklet_flags(header, index, VD_BLOCKLET_FLAG_CORRUPT, false);
        return nullptr;
    }
    const char *reference = decompressed ? "A6934712" : "9B044AE3";
    zr_errstack_t *error = zr_errstack_create(6, " Internal reference #%s.", reference);
    zr_errstack_add(error, CORRUPT_DATA);
    if (fatal) {
        zr_errstack_print(error);
        ZR_ASSERT_FAIL("Blocklet hash check has failed.");
    }
    flag_corrupt(header, index);
    uint32_t number = vd_cluster_header_get_number(header);
    if (vd_cluster_blocklets_get_reference_count(vd_cluster_header_get_blocklets(header), index) !=
        0)
        VD_LOG(log, LOG_WARNING, "Cluster %u contains a corrupt blocklet. Internal reference #%s.",
               number, reference);
    else
        VD_LOG(log, LOG_WARNING,
               "Cluster %u contains an invalid, but unreferenced blocklet. Internal reference #%s.",
               number, reference);
    return error;
}

// Whether request k is the first of its blocklet's run: a blocklet asked for twice in a row is
// checked once.
bool first_of_run(const vd_cluster_blocklet_read_t *requests, uint32_t k) {
    return k == 0 || requests[k].index != requests[k - 1].index;
}

// The MD5 digests of the plain blocklets among the requests that read_one will check, taken side
// by side; digests[k] is left out (null in `at`) for every other request, which read_one then
// checks on its own. Only blocklets that lie whole inside the segment are taken, so that a
// damaged header meets read_one's own checks first.
void md5_plain_blocklets(const vd_cluster_header_t *header, const uint8_t *segment,
                         uint32_t segment_offset, uint32_t segment_length,
                         const vd_cluster_blocklet_read_t *requests, uint32_t count,
                         std::vector<uint8_t> &digests, std::vector<const uint8_t *> &at) {
    const vd_cluster_blocklets_t *t = vd_cluster_header_get_blocklets(header);
    const uint32_t blocklets = vd_cluster_blocklets_get_count(t);
    std::vector<const uint8_t *> data;
    std::vector<size_t> length;
    std::vector<uint32_t> of;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t i = requests[k].index;
        if (!first_of_run(requests, k) || i >= blocklets)
            continue;
        const uint32_t flags = vd_cluster_blocklets_get_flags(t, i);
        if (flags & (VD_BLOCKLET_FLAG_CORRUPT | VD_BLOCKLET_FLAG_COMPRESSED))
            continue;
        const uint32_t offset = vd_cluster_blocklets_get_offset(t, i);
        const uint32_t serialised = vd_cluster_blocklets_get_serialised_length(t, i);
        const uint32_t n = vd_cluster_blocklets_get_length(t, i);
        if (serialised < 4 || serialised - 4 < n || offset < segment_offset ||
            uint64_t(offset) + serialised > uint64_t(segment_offset) + segment_length)
            continue;
        data.push_back(segment + (offset - segment_offset) + 4);
        length.push_back(n);
        of.push_back(k);
    }
    at.assign(count, nullptr);
    if (of.size() < 2)
        return;
    digests.resize(of.size() * 16);
    auto *out = reinterpret_cast<uint8_t(*)[16]>(digests.data());
    korvane_md5_many(data.data(), length.data(), out, of.size());
    for (size_t j = 0; j < of.size(); ++j)
        at[of[j]] = out[j];
}

// How many compressed blocklets are decompressed ahead of their checks, so that their MD5
// digests are taken side by side.
constexpr uint32_t DECODE_BATCH = 8;

// Compressed blocklets decompressed ahead of read_one, each with the digest of its data: for
// request k, data[k] (null where read_one decompresses and checks on its own) holds length[k]
// plain bytes and digest[k] their MD5.
struct decoded_t {
    std::vector<const uint8_t *> data;
    std::vector<uint32_t> length;
    std::vector<const uint8_t *> digest;
    uint8_t digests[DECODE_BATCH][16];
    uint32_t next = 0; // the first request not yet looked at
};

// Decompresses up to DECODE_BATCH of the compressed blocklets from request k on that read_one
// would decompress and check, and takes their digests side by side. A blocklet that does not
// decompress whole is left to read_one, which then finds and reports the damage.
void decode_ahead(const vd_cluster_header_t *header, vd_cluster_context_t *context, zr_log_t *log,
                  const uint8_t *segment, uint32_t segment_offset, uint32_t segment_length,
                  const vd_cluster_blocklet_read_t *requests, uint32_t count, uint64_t methods,
                  uint32_t k, decoded_t &d) {
    const vd_cluster_blocklets_t *t = vd_cluster_header_get_blocklets(header);
    const uint32_t blocklets = vd_cluster_blocklets_get_count(t);
    const uint32_t size = vd_cluster_context_get_buffer_size(context);
    if (d.data.empty()) {
        d.data.assign(count, nullptr);
        d.length.assign(count, 0);
        d.digest.assign(count, nullptr);
    }
    const uint8_t *data[DECODE_BATCH];
    size_t length[DECODE_BATCH];
    uint32_t of[DECODE_BATCH];
    uint32_t n = 0;
    for (; k < count && n < DECODE_BATCH; ++k) {
        const uint32_t i = requests[k].index;
        if (!first_of_run(requests, k) || i >= blocklets)
            continue;
        const uint32_t flags = vd_cluster_blocklets_get_flags(t, i);
        if ((flags & (VD_BLOCKLET_FLAG_CORRUPT | VD_BLOCKLET_FLAG_COMPRESSED)) !=
            VD_BLOCKLET_FLAG_COMPRESSED)
            continue;
        const uint32_t offset = vd_cluster_blocklets_get_offset(t, i);
        const uint32_t serialised = vd_cluster_blocklets_get_serialised_length(t, i);
        const uint32_t plain = vd_cluster_blocklets_get_length(t, i);
        if (serialised <= 4 || offset < segment_offset ||
            uint64_t(offset) + serialised > uint64_t(segment_offset) + segment_length ||
            !vd_cluster_header_must_decompress(header, segment, segment_offset, &requests[k],
                                               methods))
            continue;
        // The thread's own buffers: a batch is read out before the next is decompressed.
        static thread_local std::vector<uint8_t> scratch;
        if (scratch.size() < size_t(size) * DECODE_BATCH)
            scratch.resize(size_t(size) * DECODE_BATCH);
        uint8_t *out = scratch.data() + size_t(size) * n;
        uint32_t got = 0;
        zr_errstack_t *error = vd_wrapper_decompress_buffer(
            log, vd_cluster_context_get_compressor(context),
            segment + (offset - segment_offset) + 4, serialised - 4, out, size, &got);
        if (error != nullptr) {
            zr_errstack_destroy(error);
            continue;
        }
        if (uint64_t(got) < uint64_t(plain) + 4)
            continue;
        data[n] = out + 4;
        length[n] = plain;
        of[n++] = k;
    }
    d.next = k;
    if (n < 2)
        return; // read_one does a single one as well
    korvane_md5_many(data, length, d.digests, n);
    for (uint32_t j = 0; j < n; ++j) {
        d.data[of[j]] = data[j];
        d.length[of[j]] = uint32_t(length[j]);
        d.digest[of[j]] = d.digests[j];
    }
}

// Reads the requests in the order given, stopping at the first failure.
zr_errstack_t *read_in_order(vd_cluster_header_t *header, zr_log_t *log, uint64_t methods,
                             vd_cluster_context_t *context, const uint8_t *segment,
                             uint32_t segment_offset, uint32_t segment_length,
                             vd_cluster_blocklet_read_t *requests, uint32_t count);

// digest: the MD5 of a plain blocklet's data, taken beforehand (or null); plain, with its
// digest: a compressed blocklet's data, decompressed beforehand (or null).
// The request answered with the blocklet's plain bytes, and its flags as they stand after the
// checks.
void deliver_plain(vd_cluster_blocklet_read_t *r, vd_cluster_blocklets_t *t, uint32_t i,
                   const uint8_t *data, uint32_t length) {
    memcpy(r->buffer, data, length);
    r->compressed = 0;
    r->flags = vd_cluster_blocklets_get_flags(t, i);
    r->length = length;
}

zr_errstack_t *read_one(vd_cluster_header_t *header, zr_log_t *log, uint64_t methods,
                        vd_cluster_context_t *context, const uint8_t *segment,
                        uint32_t segment_offset, uint32_t segment_length,
                        vd_cluster_blocklet_read_t *r, bool first, bool fatal,
                        const uint8_t *digest, const uint8_t *plain = nullptr) {
    vd_cluster_blocklets_t *t = vd_cluster_header_get_blocklets(header);
    uint32_t i = r->index;
    ZR_ASSERT(i < vd_cluster_blocklets_get_count(t), "Blocklet index out of range.");
    uint32_t flags = vd_cluster_blocklets_get_flags(t, i);
    if (flags & VD_BLOCKLET_FLAG_CORRUPT)
        return vd_cluster_corrupt("#0x45AC5412");
    uint32_t offset = vd_cluster_blocklets_get_offset(t, i);
    uint32_t serialised = vd_cluster_blocklets_get_serialised_length(t, i);
    uint32_t length = vd_cluster_blocklets_get_length(t, i);
    ZR_ASSERT(offset >= segment_offset, "Blocklet not in segment [1].");
    ZR_ASSERT(static_cast<uint64_t>(offset) + serialised <=
                  static_cast<uint64_t>(segment_offset) + segment_length,
              "Blocklet not in segment [2].");
    const uint8_t *element = segment + (offset - segment_offset);
    const uint8_t *stored = vd_cluster_blocklets_get_hash(t, i);
    sgf_t *signature = vd_cluster_context_get_signature(context);
    if (!(flags & VD_BLOCKLET_FLAG_COMPRESSED)) {
        // The data is the length bytes after the element's own four. A length the element
        // cannot hold is damage on disk, reported as such before the caller's buffer, sized for
        // what a body can hold, is measured against it.
        if (serialised < 4 || serialised - 4 < length)
            return too_short(header, i);
        ZR_ASSERT(r->buffer_size >= length, "Buffer too small.");
        if (first) {
            zr_errstack_t *error =
                digest != nullptr
                    ? check_digest(header, log, i, digest, stored, 16, false, fatal)
                    : vd_cluster_header_check_blocklet_hash(header, log, signature, i, element + 4,
                                                            length, stored, false, fatal);
            if (error != nullptr)
                return error;
        }
        deliver_plain(r, t, i, element + 4, length);
        return nullptr;
    }
    if (plain != nullptr) {
        ZR_ASSERT(r->buffer_size >= length, "Buffer too small.");
        if (zr_errstack_t *error = check_digest(header, log, i, digest, stored, 16, true, fatal))
            return error;
        deliver_plain(r, t, i, plain, length);
        return nullptr;
    }
    if (vd_cluster_header_must_decompress(header, segment, segment_offset, r, methods)) {
        // The length is measured against what the stream holds first: a length no stream of
        // a sound body reaches is damage, whatever the caller's buffer.
        uint32_t decompressed = 0;
        zr_errstack_t *error = vd_cluster_header_decompress_element(header, log, context, element,
                                                                    serialised, &decompressed);
        if (error != nullptr) {
            // A stream that does not decompress is as damaged as one that hashes wrong.
            flag_corrupt(header, i);
            return error;
        }
        if ((error = vd_cluster_header_check_decompressed_length(header, log, i, length,
                                                                 decompressed)) != nullptr)
            return error;
        ZR_ASSERT(r->buffer_size >= length, "Buffer too small.");
        const uint8_t *data = vd_cluster_context_get_buffer(context) + 4;
        if ((error = vd_cluster_header_check_blocklet_hash(header, log, signature, i, data, length,
                                                           stored, true, fatal)) != nullptr)
            return error;
        deliver_plain(r, t, i, data, length);
        return nullptr;
    }
    if (serialised < 4)
        return too_short(header, i);
    uint32_t stream = serialised - 4;
    ZR_ASSERT(r->buffer_size >= stream, "Buffer too small.");
    if (first) {
        zr_block_t block;
        zr_block_set(&block, const_cast<uint8_t *>(element + 4), stream);
        if (zr_errstack_t *check = vd_wrapper_decompress(log, &block, stream, length + 4)) {
            zr_errstack_destroy(check);
            zr_errstack_t *error = vd_cluster_corrupt("#0x88A854F4");
            if (fatal) {
                zr_errstack_print(error);
                ZR_ASSERT_FAIL("Blocklet CRC check has failed.");
            }
            // The reader's finding is kept, as a failed hash check's is.
            flag_corrupt(header, i);
            VD_LOG(log, LOG_WARNING,
                   "Cluster %u contains a corrupt blocklet. Internal reference #%s.",
                   vd_cluster_header_get_number(header), "0x88A854F4");
            return error;
        }
    }
    memcpy(r->buffer, element + 4, stream);
    r->compressed = 1;
    r->flags = vd_cluster_blocklets_get_flags(t, i);
    r->length = stream;
    return nullptr;
}

} // namespace

zr_errstack_t *vd_cluster_read_blocklet(vd_cluster_t *cluster, zr_log_t *log,
                                        vd_cluster_context_t *context, uint32_t index, void *buffer,
                                        uint32_t buffer_size) {
    vd_cluster_blocklet_read_t request{buffer, buffer_size, index, 0, 0, 0};
    return vd_cluster_read_blocklets(cluster, log, VD_CLUSTER_DECOMPRESS_ALL, context, &request, 1);
}

zr_errstack_t *vd_cluster_read_blocklets(vd_cluster_t *cluster, zr_log_t *log, uint64_t methods,
                                         vd_cluster_context_t *context,
                                         vd_cluster_blocklet_read_t *requests, uint32_t count) {
    ZR_ASSERT(vd_cluster_is_complete(cluster), "Cluster is not complete.");
    vd_cluster_body_t *body = vd_cluster_get_body(cluster);
    return vd_cluster_header_read_blocklets(vd_cluster_get_header(cluster), log, methods, context,
                                            vd_cluster_body_get_buffer(body), 0,
                                            vd_cluster_body_get_size(body), requests, count);
}

zr_errstack_t *vd_cluster_header_read_blocklets(vd_cluster_header_t *header, zr_log_t *log,
                                                uint64_t methods, vd_cluster_context_t *context,
                                                const uint8_t *segment, uint32_t segment_offset,
                                                uint32_t segment_length,
                                                vd_cluster_blocklet_read_t *requests,
                                                uint32_t count) {
    std::sort(requests, requests + count,
              [](const vd_cluster_blocklet_read_t &a, const vd_cluster_blocklet_read_t &b) {
                  return a.index < b.index;
              });
    return read_in_order(header, log, methods, context, segment, segment_offset, segment_length,
                         requests, count);
}

zr_errstack_t *vd_cluster_header_read_blocklets_in_order(
    vd_cluster_header_t *header, zr_log_t *log, uint64_t methods, vd_cluster_context_t *context,
    const uint8_t *segment, uint32_t segment_offset, uint32_t segment_length,
    vd_cluster_blocklet_read_t *requests, uint32_t count) {
    return read_in_order(header, log, methods, context, segment, segment_offset, segment_length,
                         requests, count);
}

namespace {

zr_errstack_t *read_in_order(vd_cluster_header_t *header, zr_log_t *log, uint64_t methods,
                             vd_cluster_context_t *context, const uint8_t *segment,
                             uint32_t segment_offset, uint32_t segment_length,
                             vd_cluster_blocklet_read_t *requests, uint32_t count) {
    bool fatal = vd_settings_get(header->settings, VD_SETTING_VERIFY_BLOCKLETS_ON_READ) == 1;
    vd_cluster_context_t *own = nullptr;
    if (context == nullptr)
        context = own = vd_cluster_context_create(header->settings, header->states);
    std::vector<uint8_t> digests;
    std::vector<const uint8_t *> at;
    const sgf_t *signature = vd_cluster_context_get_signature(context);
    const bool md5 = signature != nullptr && signature->id == SGF_MD5;
    if (md5 && count > 1)
        md5_plain_blocklets(header, segment, segment_offset, segment_length, requests, count,
                            digests, at);
    decoded_t decoded;
    zr_errstack_t *error = nullptr;
    for (uint32_t k = 0; k < count && error == nullptr; ++k) {
        if (md5 && count > 1 && k >= decoded.next)
            decode_ahead(header, context, log, segment, segment_offset, segment_length, requests,
                         count, methods, k, decoded);
        const bool ahead = !decoded.data.empty() && decoded.data[k] != nullptr;
        error = read_one(header, log, methods, context, segment, segment_offset, segment_length,
                         &requests[k], first_of_run(requests, k), fatal,
                         ahead ? decoded.digest[k] : at.empty() ? nullptr : at[k],
                         ahead ? decoded.data[k] : nullptr);
    }
    if (own != nullptr)
        vd_cluster_context_destroy(own);
    return error;
}

} // namespace

zr_errstack_t *vd_cluster_header_decompress(const vd_cluster_header_t *header, zr_log_t *log,
                                            vd_cluster_context_t *context, const uint8_t *stream,
                                            uint32_t stream_length, uint32_t *decompressed_length) {
    *decompressed_length = 0;
    uint8_t *buffer = vd_cluster_context_get_buffer(context);
    uint32_t size = vd_cluster_context_get_buffer_size(context);
    zr_errstack_t *error =
        vd_wrapper_decompress_buffer(log, vd_cluster_context_get_compressor(context), stream,
                                     stream_length, buffer, size, decompressed_length);
    if (error == nullptr)
        return nullptr;
    uint32_t code = zr_errstack_get_code(error);
    // 3, an element longer than the largest blocklet, is damage like the others: the buffer
    // holds every element a sound body has.
    if (code >= 1 && code <= 4) {
        zr_errstack_add(error, "Compressed blocklet in cluster %u is corrupt.",
                        vd_cluster_header_get_number(header));
        zr_errstack_add(error, CORRUPT_DATA);
        zr_errstack_set_code(error, 6);
        memset(buffer, 0, size);
        *decompressed_length = 0;
    }
    return error;
}

zr_errstack_t *vd_cluster_header_decompress_element(const vd_cluster_header_t *header,
                                                    zr_log_t *log, vd_cluster_context_t *context,
                                                    const uint8_t *element,
                                                    uint32_t serialised_length,
                                                    uint32_t *decompressed_length) {
    *decompressed_length = 0;
    if (serialised_length <= 3)
        return zr_errstack_create(6, "Compressed blocklet in cluster %u is corrupt.",
                                  vd_cluster_header_get_number(header));
    return vd_cluster_header_decompress(header, log, context, element + 4, serialised_length - 4,
                                        decompressed_length);
}

zr_errstack_t *vd_cluster_header_check_decompressed_length(vd_cluster_header_t *header,
                                                           zr_log_t *log, uint32_t index,
                                                           uint32_t length,
                                                           uint32_t decompressed_length) {
    if (static_cast<uint64_t>(decompressed_length) >= static_cast<uint64_t>(length) + 4)
        return nullptr;
    flag_corrupt(header, index);
    VD_LOG(log, LOG_WARNING, "Cluster %u contains a corrupt blocklet. Internal reference #%s.",
           vd_cluster_header_get_number(header), "F42968B5");
    return vd_cluster_corrupt("#F42968B5");
}

zr_errstack_t *vd_cluster_header_check_blocklet_hash(vd_cluster_header_t *header, zr_log_t *log,
                                                     sgf_t *signature, uint32_t index,
                                                     const void *data, uint32_t length,
                                                     const uint8_t *stored_hash, bool decompressed,
                                                     bool fatal) {
    sgf_reset(signature);
    sgf_add(signature, data, length);
    return check_digest(header, log, index, sgf_answer(signature), stored_hash,
                        sgf_width(signature), decompressed, fatal);
}

bool vd_cluster_header_must_decompress(const vd_cluster_header_t *header, const uint8_t *segment,
                                       uint32_t segment_offset,
                                       const vd_cluster_blocklet_read_t *request,
                                       uint64_t methods) {
    const vd_cluster_blocklets_t *t = vd_cluster_header_get_blocklets(header);
    uint32_t offset = vd_cluster_blocklets_get_offset(t, request->index);
    uint32_t serialised = vd_cluster_blocklets_get_serialised_length(t, request->index);
    if (serialised < 4)
        return true;
    uint32_t method =
        compress_header_block_method(segment + (offset - segment_offset) + 4, serialised - 4);
    return method == 0 || method > 10 || ((methods >> (method - 1)) & 1) != 0;
}
