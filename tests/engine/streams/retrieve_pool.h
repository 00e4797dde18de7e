// A small pool for the retrieve tests: the component pool with its retrieve queue and a local
// session on it, and BLOB lists written by hand (full hashes, patterns, meta data) over
// blocklets stored through the pool.
#pragma once

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_connect_info.h"
#include "engine/session/vd_handle.h"
#include "engine/session/vd_transaction.h"
#include "engine/session/vd_session_handle.h"
#include "engine/streams/vd_retrieve_queue.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/rig.h"
#include "utility/core/zr_log.h"

#include <cstdint>
#include <initializer_list>
#include <random>
#include <utility>
#include <vector>

namespace korvane_test {

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(g());
    return out;
}

// One blocklet of a hand-written list: stored bytes, or a pattern of a length.
struct listed_blocklet {
    std::vector<uint8_t> bytes;
    uint32_t pattern = 0; // with pattern_length: a pattern blocklet
    uint32_t pattern_length = 0;
    bool meta = false;     // a meta-data blocklet: no span in the stream
    bool unstored = false; // listed in the cluster of the blocklet before it, never stored there
    uint32_t span = 0;     // stream bytes of a data blocklet when not its length (filtered)
};

class retrieve_pool {
public:
    explicit retrieve_pool(std::initializer_list<std::pair<uint32_t, int64_t>> settings = {});
    ~retrieve_pool();
    retrieve_pool(const retrieve_pool &) = delete;
    retrieve_pool &operator=(const retrieve_pool &) = delete;

    zr_errstack_t *open();
    zr_errstack_t *close();
    vd_session_handle_t *session() { return &session_; }
    vd_retrieve_queue_t *queue() const;
    std::vector<uint8_t> tag(uint32_t n) const;
    // Stored through the pool's store (8-byte hash prefixes, no full hashes).
    zr_errstack_t *store(const std::vector<uint8_t> &tag,
                         const std::vector<std::vector<uint8_t>> &blocklets, uint32_t options = 0,
                         component_pool_stored *stored = nullptr);
    // The blocklets' bytes are stored first (under a scratch tag); then a BLOB of this list,
    // with full hashes when asked and the BLOB flags given.
    zr_errstack_t *store_list(const std::vector<uint8_t> &tag,
                              const std::vector<listed_blocklet> &list, bool full_hash,
                              uint32_t blob_flags = 0);

    // The pool's components want a log; this one has no sinks.
    struct owned_log {
        zr_log_t *log = zr_log_create(nullptr, nullptr, nullptr);
        ~owned_log() { zr_log_destroy(log); }
    } quiet;
    TempDir dir;
    component_pool pool;

private:
    vd_handle_t *handle_ = nullptr;
    vd_session_handle_t session_{};
    uint32_t scratch_ = 0x7F000000;
};

inline retrieve_pool::retrieve_pool(std::initializer_list<std::pair<uint32_t, int64_t>> settings)
    : dir("retrieve"), pool(dir.path(), settings) {
    pool.log = quiet.log;
}

inline retrieve_pool::~retrieve_pool() {
    if (zr_errstack_t *e = close())
        zr_errstack_destroy(e);
}

inline zr_errstack_t *retrieve_pool::open() {
    zr_errstack_t *e = pool.open();
    if (e == nullptr)
        e = vd_retrieve_queue_create(pool.pool->settings, pool.pool->states, pool.log,
                                     &pool.pool->retrieve_queue);
    if (e != nullptr)
        return e;
    handle_ = vd_handle_create(VD_HANDLE_LOCAL, nullptr, "retrieve");
    handle_->pool = pool.pool;
    session_ = {VD_SESSION_HANDLE_HEAD,
                handle_,
                VD_SESSION_HANDLE_TYPE_LOCAL,
                pool.transaction,
                nullptr,
                0,
                0,
                VD_SESSION_HANDLE_TAIL};
    return nullptr;
}

inline zr_errstack_t *retrieve_pool::close() {
    if (handle_ != nullptr) {
        handle_->pool = nullptr;
        vd_handle_destroy(handle_);
        handle_ = nullptr;
    }
    return pool.close();
}

inline vd_retrieve_queue_t *retrieve_pool::queue() const {
    return pool.pool->retrieve_queue;
}

inline std::vector<uint8_t> retrieve_pool::tag(uint32_t n) const {
    std::vector<uint8_t> t(pool.tag_width(), 0x5A);
    for (uint32_t i = 0; i < 4 && i < t.size(); ++i)
        t[i] = static_cast<uint8_t>(n >> (8 * i));
    return t;
}

inline zr_errstack_t *retrieve_pool::store(const std::vector<uint8_t> &tag,
                                           const std::vector<std::vector<uint8_t>> &blocklets,
                                           uint32_t options, component_pool_stored *stored) {
    return pool.store(tag, blocklets, options, stored);
}

inline zr_errstack_t *retrieve_pool::store_list(const std::vector<uint8_t> &tag,
                                                const std::vector<listed_blocklet> &list,
                                                bool full_hash, uint32_t blob_flags) {
    std::vector<std::vector<uint8_t>> data;
    for (const listed_blocklet &b : list)
        if (b.pattern_length == 0 && !b.unstored)
            data.push_back(b.bytes);
    component_pool_stored where;
    if (zr_errstack_t *e = pool.store(this->tag(++scratch_), data, 0, &where))
        return e;
    std::vector<component_pool_entry> entries;
    size_t k = 0;
    for (const listed_blocklet &b : list) {
        if (b.pattern_length != 0) {
            std::vector<uint8_t> bytes(b.pattern_length);
            for (uint32_t j = 0; j < b.pattern_length; ++j)
                bytes[j] = static_cast<uint8_t>(b.pattern >> (8 * (j & 3)));
            entries.push_back({0, b.pattern, pool.hash_of(bytes), b.pattern_length,
                               b.pattern_length, VD_BLOB_BLOCKLET_PATTERN});
            continue;
        }
        const uint32_t n = static_cast<uint32_t>(b.bytes.size());
        const uint32_t span = b.meta ? 0 : b.span != 0 ? b.span : n;
        const uint32_t cluster = b.unstored ? where.clusters[k - 1] : where.clusters[k++];
        entries.push_back({cluster, 0, pool.hash_of(b.bytes), n, span,
                           b.meta ? uint32_t(VD_BLOB_BLOCKLET_META_DATA) : 0u});
    }
    return pool.file_blob(tag, entries, full_hash ? 16 : 8, 1,
                          blob_flags | (full_hash ? VD_BLOB_FLAG_FULL_HASH : 0));
}

} // namespace korvane_test
