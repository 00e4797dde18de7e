// A small local pool made by create and opened by open, with a local session, for the store
// stream tests: BLOBs stored through the store stream in writes of chosen sizes and read back
// through the local retrieve stream.
#pragma once

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/session/vd_access.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_handle.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_retrieve_stream.h"
#include "engine/streams/vd_store_stream.h"
#include "filters/signature/sgf_hooks.h"
#include "utility/core/zr_service_hooks.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/rig.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace korvane_test {

// Bytes with repeats, so that a store finds duplicates: runs copied from earlier in the stream.
inline std::vector<uint8_t> stream_bytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> out;
    out.reserve(n);
    while (out.size() < n) {
        const size_t run = 500 + g() % 6000;
        if (out.size() > 20000 && g() % 3 == 0) {
            const size_t from = g() % (out.size() - run / 2);
            for (size_t i = 0; i < run && out.size() < n; ++i)
                out.push_back(out[from + i % (out.size() - from)]);
        } else {
            for (size_t i = 0; i < run && out.size() < n; ++i)
                out.push_back(static_cast<uint8_t>(g()));
        }
    }
    return out;
}

class store_stream_pool {
public:
    // Settings over the small pool's: blocklets of 256 to 4096 bytes, then the given pairs.
    explicit store_stream_pool(std::initializer_list<std::pair<uint32_t, int64_t>> settings = {}) {
        EXPECT_ZR_OK(vd_library_initialise());
        // The Hash tag hashes on a hash thread, which reaches the signature functions as the
        // hosts register them.
        signatures_before_ = zr_hooks_signature();
        sgf_register_library_hooks();
        root_ = dir_.path() + "/";
        vd_settings_t *s = vd_settings_create();
        set_small_pool_settings(s);
        vd_settings_set(s, VD_SETTING_MINIMUM_BLOCKLET_LENGTH, 256);
        vd_settings_set(s, VD_SETTING_MEAN_BLOCKLET_LENGTH, 1024);
        vd_settings_set(s, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 4096);
        vd_settings_set(s, VD_SETTING_MINIMUM_FILTER_BLOCKLET_LENGTH, 1024);
        for (const auto &[id, value] : settings)
            vd_settings_set(s, id, value);
        EXPECT_ZR_OK(vd_vollerand_create_pool(root_.c_str(), s, log.log()));
        vd_settings_destroy(s);
        open();
    }
    ~store_stream_pool() {
        close();
        vd_library_finalise();
        zr_hooks_set_signature(signatures_before_);
    }
    // Closed, what the pool left on disk changed by the caller, and opened again.
    void reopen(const std::function<void()> &while_closed) {
        close();
        while_closed();
        open();
    }
    store_stream_pool(const store_stream_pool &) = delete;
    store_stream_pool &operator=(const store_stream_pool &) = delete;

    vd_session_handle_t *session() { return &session_; }
    uint32_t tag_width() const { return vd_vollerand_get_blob_tag_length(pool); }
    int64_t setting(uint32_t id) const { return vd_vollerand_get_setting(pool, id); }

    zr_errstack_t *create(vd_store_stream_t **out, uint16_t shift = 0, uint32_t check_data = 0) {
        const vd_store_format_t format{1, shift};
        const vd_store_options_t options{check_data, 0, 0, 0, 1, 1, 1};
        return vd_store_stream_create(&session_, log.log(), &format, &options, nullptr, out);
    }

    // The bytes in buffered writes of the sizes given (all at once without), finished.
    zr_errstack_t *store(const std::vector<uint8_t> &bytes, std::vector<uint8_t> *tag,
                         const std::function<size_t()> &sizes = nullptr) {
        vd_store_stream_t *s = nullptr;
        if (zr_errstack_t *e = create(&s))
            return e;
        zr_errstack_t *e = nullptr;
        for (size_t at = 0; e == nullptr && at < bytes.size();) {
            const size_t n = sizes ? std::min(sizes(), bytes.size() - at) : bytes.size() - at;
            e = vd_store_stream_write(s, log.log(), bytes.data() + at, uint32_t(n), 0);
            at += n;
        }
        return end(s, e, tag);
    }

    // Finishes the stream (cancels it after an error) and destroys it.
    zr_errstack_t *end(vd_store_stream_t *s, zr_errstack_t *e, std::vector<uint8_t> *tag) {
        tag->assign(tag_width(), 0);
        if (e == nullptr)
            e = vd_store_stream_finish(s, log.log(), tag->data());
        if (e != nullptr && !vd_store_stream_has_ended(s))
            e = zr_errstack_keep_first(e, vd_store_stream_cancel(s, log.log()));
        return zr_errstack_keep_first(e, vd_store_stream_destroy(s, log.log()));
    }

    zr_errstack_t *read(const std::vector<uint8_t> &tag, std::vector<uint8_t> *bytes) {
        bytes->clear();
        vd_retrieve_stream_t *r = nullptr;
        zr_errstack_t *e = vd_retrieve_stream_open(&session_, log.log(), tag.data(),
                                                   uint32_t(tag.size()), 0, nullptr, &r);
        if (e != nullptr)
            return e;
        std::vector<uint8_t> piece(65536);
        uint32_t got = 0;
        do {
            e = vd_retrieve_stream_read(r, log.log(), piece.data(), uint32_t(piece.size()), &got);
            bytes->insert(bytes->end(), piece.begin(), piece.begin() + got);
        } while (e == nullptr && got != 0);
        return zr_errstack_keep_first(e, vd_retrieve_stream_destroy(r));
    }

    // A BLOB of these elements filed by hand, whether or not the clusters hold what they name;
    // the pool's full blocklet hashes kept.
    zr_errstack_t *file_blob(const std::vector<uint8_t> &tag,
                             const std::vector<component_pool_entry> &entries) {
        zr_errstack_t *e =
            vd_transaction_start_operation(transaction_, log.log(), log.log(),
                                           VD_ACCESS_SHARED_WRITE, VD_OPERATION_ORDINARY, false);
        if (e != nullptr)
            return e;
        e = file_blob_entries(pool, vd_transaction_get_cluster_view(transaction_), tag, entries,
                              vd_vollerand_get_blocklet_hash_length(pool), 1, 0, log.log());
        vd_transaction_finish_operation(transaction_);
        return zr_errstack_keep_first(e, vd_transaction_flush(transaction_, log.log()));
    }

    // A BLOB of one pattern blocklet: the parser makes only single-byte patterns, a stored BLOB
    // may hold any four-byte word.
    zr_errstack_t *store_pattern(const std::vector<uint8_t> &tag, uint32_t word, uint32_t length,
                                 const std::vector<uint8_t> &hash) {
        return file_blob(tag, {{0, word, hash, length, length, VD_BLOB_BLOCKLET_PATTERN}});
    }

    vd_transaction_t *transaction() { return transaction_; }

    // Every reference the clusters hold, summed.
    uint64_t cluster_references() {
        vd_cluster_view_t *view = vd_transaction_get_cluster_view(transaction_);
        uint64_t sum = 0;
        const uint32_t highest = vd_cluster_view_get_highest_cluster_number(view, log.log());
        for (uint32_t n = 1; n <= highest; ++n)
            for (const vd_cluster_blocklet_t &r : cluster_records(view, n, log.log()))
                sum += r.reference_count;
        return sum;
    }

    vd_test::log_capture log;
    vd_vollerand_t *pool = nullptr;

    vd_cluster_view_t *view() { return vd_transaction_get_cluster_view(transaction_); }

private:
    void open() {
        pool = vd_vollerand_create(root_.c_str());
        EXPECT_ZR_OK(vd_vollerand_open(pool, log.log()));
        handle_ = vd_handle_create(VD_HANDLE_LOCAL, nullptr, "store");
        handle_->pool = pool;
        EXPECT_ZR_OK(vd_transaction_create(pool, log.log(), &transaction_));
        session_ = {VD_SESSION_HANDLE_HEAD,
                    handle_,
                    VD_SESSION_HANDLE_TYPE_LOCAL,
                    transaction_,
                    nullptr,
                    0,
                    0,
                    VD_SESSION_HANDLE_TAIL};
    }
    void close() {
        EXPECT_ZR_OK(vd_transaction_destroy(transaction_, log.log()));
        handle_->pool = nullptr;
        vd_handle_destroy(handle_);
        EXPECT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
        vd_vollerand_destroy(pool);
        pool = nullptr;
    }

    TempDir dir_;
    std::string root_;
    vd_handle_t *handle_ = nullptr;
    vd_transaction_t *transaction_ = nullptr;
    vd_session_handle_t session_{};
    const zr_signature_hooks_t *signatures_before_ = nullptr;
};

} // namespace korvane_test
