// The two pools the VNP protocol tests run their cases on, behind one face: the in-memory pool,
// and a small local pool on disk reached through the pool's own calls, with one local session
// on one transaction. The face gives the table and the session the protocols take, counts the
// blocklets stored with data, can make a store by hash find nothing once for a chosen blocklet,
// reads a stored BLOB back and, on the local pool, verifies it. Never part of the product.
//
//     auto pool = korvane_test::make_vnp_test_pool(korvane_test::vnp_pool_kind::local, tweak);
//     ... vd_vnp4_server_run_with(pool->table(), pool->session(), ...) ...
//     pool->commit();                          // as a TransactionFinish would
//     pool->blob_bytes(tag, &bytes);
#pragma once

#include "engine/blob/vd_blob_lock.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_verify_blob.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_handle.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_handle_store_parsed.h"
#include "engine/streams/vd_handle_stream.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp_pool.h"
#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/testsupport.h"
#include "tests/support/vnp_pool/memory_pool.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_log.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace korvane_test {

// Lets one protocol test run unchanged on two backends, hiding behind one base class whether
// blocklets live in a memory_pool or in a pool made in a temporary directory. The memory version
// hands its calls to the memory_pool's fields and methods. The local version copies the pool's own
// call table and lays wrappers over five of its store entries. Those wrappers are static functions
// without an object, so they find theirs through a registry keyed by session handle. One
// transaction spans the local object's life, and commit flushes it between steps. On a local pool,
// error() must be null before the other calls are used.
enum class vnp_pool_kind { memory, local };

inline const char *vnp_pool_kind_name(vnp_pool_kind k) {
    return k == vnp_pool_kind::memory ? "InMemory" : "LocalPool";
}

class vnp_test_pool {
public:
    // Virtual because make_vnp_test_pool hands out a base pointer; deleting through it has to
    // reach the local pool's teardown.
    virtual ~vnp_test_pool() = default;
    virtual const vd_vnp_pool_t *table() const = 0;
    virtual vd_session_handle_t *session() = 0;
    virtual vd_settings_t *settings() const = 0;
    virtual vd_statistics_t *statistics() const = 0;
    // A log for the calls that want one (the local pool's components do): it only records.
    virtual zr_log_t *log() const = 0;
    // The texts logged at a level, oldest first.
    std::vector<std::string> logged(uint32_t level) const { return lines_.at(level); }
    // Blocklets stored with their data (replacements not counted).
    virtual uint32_t data_stores() const = 0;
    // Blocklets stored with their data in place of a corrupt copy.
    virtual uint32_t replacements() const = 0;
    // The next store by hash of this blocklet finds nothing, although the pool holds it.
    virtual void lose_once(const vd_parsed_blocklet_t &blocklet) = 0;
    // False when the BLOB could not be read; the bytes are then not to be relied on.
    virtual bool blob_bytes(const std::string &tag, std::vector<uint8_t> *bytes) = 0;
    // BLOBs the pool holds.
    virtual uint64_t blob_count() = 0;
    // The pool's copy of the blocklet flagged corrupt; whether it is so flagged.
    virtual void set_corrupt(const vd_parsed_blocklet_t &blocklet) = 0;
    virtual bool is_corrupt(const vd_parsed_blocklet_t &blocklet) = 0;
    // What a finished transaction makes lasting.
    virtual zr_errstack_t *commit() = 0;
    // Every blocklet of the tag's BLOB found sound where it names it (the in-memory pool keeps
    // what it is given: nothing to check).
    virtual zr_errstack_t *verify(const std::string &tag) = 0;

    // The BLOB's reference count through the table; 0 without the BLOB.
    uint64_t references(const std::string &tag) {
        // Goes through the table and not the pool's internals, so the same lines serve both pools.
        // A successful start has to be matched by the finish at the end; a failed start returns at
        // once, with nothing to finish.
        const vd_vnp_pool_t *t = table();
        uint64_t n = 0;
        if (zr_errstack_t *e = t->session_handle_start_operation(session(), log())) {
            zr_errstack_destroy(e);
            return 0;
        }
        vd_blob_tag_t *bt = vd_blob_tag_create(tag.data(), uint32_t(tag.size()));
        vd_blob_t *blob = nullptr;
        vd_vollerand_t *pool = nullptr;
        bool incomplete = false;
        // The result has two parts: an error, or no error with a null blob when the tag is not
        // there. Both leave n at 0, so a caller cannot tell a failed lookup from a missing BLOB.
        zr_errstack_t *e = t->session_handle_find_blob(session(), bt, VD_BLOB_LOCK_READ, log(),
                                                       &blob, &pool, &incomplete);
        if (e == nullptr && blob != nullptr)
            n = t->blob_get_blob_references(blob);
        // Released whenever it was handed out, whatever the error says, and before the operation
        // is finished.
        if (blob != nullptr)
            t->blob_destroy(blob);
        if (e != nullptr)
            zr_errstack_destroy(e);
        vd_blob_tag_destroy(bt);
        t->session_handle_finish_operation(session());
        return n;
    }

protected:
    // Holds the captured log for both pools. As a base member it is built before any member of a
    // derived class, which the local pool relies on when it takes the log pointer during its own
    // construction.
    zr_test::log_capture lines_;
};

// An in-memory pool of its own, or one the test holds.
class vnp_memory_test_pool : public vnp_test_pool {
    // Null when the test supplied its own pool. Declared ahead of the reference below, since
    // members are initialised in declaration order and the reference is bound to what this points
    // at.
    std::unique_ptr<memory_pool> owned_;

public:
    vnp_memory_test_pool() : owned_(std::make_unique<memory_pool>()), pool(*owned_) {}
    // Only borrows the pool, which must outlive this object; counters and contents already in it
    // show through here.
    explicit vnp_memory_test_pool(memory_pool &outside) : pool(outside) {}
    const vd_vnp_pool_t *table() const override { return pool.table(); }
    vd_session_handle_t *session() override { return pool.session(); }
    vd_settings_t *settings() const override { return pool.settings; }
    vd_statistics_t *statistics() const override { return pool.statistics; }
    zr_log_t *log() const override { return lines_.log(); }
    uint32_t data_stores() const override { return pool.stores; }
    uint32_t replacements() const override { return pool.replacements; }
    void lose_once(const vd_parsed_blocklet_t &b) override {
        // Only notes the key; the memory pool's own store by hash acts on it.
        pool.lose_before_by_hash.insert(memory_pool::key(&b));
    }
    bool blob_bytes(const std::string &tag, std::vector<uint8_t> *bytes) override {
        return pool.blob_bytes(tag, bytes);
    }
    uint64_t blob_count() override { return pool.blobs.size(); }
    void set_corrupt(const vd_parsed_blocklet_t &b) override {
        // Or-ing leaves the blocklet's other flags as they were; is_corrupt tests the same bit.
        pool.blocklets[memory_pool::key(&b)].cluster_flags |= 0x2;
    }
    bool is_corrupt(const vd_parsed_blocklet_t &b) override {
        return (pool.blocklets[memory_pool::key(&b)].cluster_flags & 0x2) != 0;
    }
    // There is no transaction to flush, so a commit cannot fail here.
    zr_errstack_t *commit() override { return nullptr; }
    zr_errstack_t *verify(const std::string &) override { return nullptr; }
    memory_pool &pool;
};

// The engine library for as long as a local pool needs it, unless someone else started it.
class vnp_library_guard {
public:
    // Starts the library only if it is not yet running and remembers whether this guard did so.
    // With two guards alive, only the first has mine_ set and ends the library when it goes, so
    // the pool made first should be destroyed last.
    vnp_library_guard() {
        if (!vd_library_is_initialised()) {
            zr_errstack_t *e = vd_library_initialise();
            mine_ = e == nullptr;
            if (e != nullptr)
                zr_errstack_destroy(e);
        }
    }
    ~vnp_library_guard() {
        if (mine_)
            vd_library_finalise();
    }
    // A copy would carry mine_ along and finalise the library a second time.
    vnp_library_guard(const vnp_library_guard &) = delete;
    vnp_library_guard &operator=(const vnp_library_guard &) = delete;

private:
    bool mine_ = false;
};

// A real pool on disk with one transaction and one local session built by hand. The session's
// address is the registry key for the store wrappers, so the object must stay where it was built.
class vnp_local_test_pool : public vnp_test_pool {
public:
    // tweak: settings over the small pool's, before the pool is made.
    explicit vnp_local_test_pool(const std::function<void(vd_settings_t *)> &tweak = {})
        : dir_("vnp_pool") {
        const std::string root = dir_.path() + "/";
        vd_settings_t *s = vd_settings_create();
        set_small_pool_settings(s);
        if (tweak)
            tweak(s);
        // Creating the pool on disk and opening it are separate steps, and opening is tried only
        // after creation succeeded. If creation fails, pool_ stays null; if opening fails, pool_
        // is set and the destructor still closes and destroys it.
        if ((error_ = vd_vollerand_create_pool(root.c_str(), s, log_.log)) == nullptr) {
            pool_ = vd_vollerand_create(root.c_str());
            error_ = vd_vollerand_open(pool_, log_.log);
        }
        // The settings object belongs to this constructor and is freed on success and failure
        // alike; later reads of the settings go to the pool's own.
        vd_settings_destroy(s);
        if (error_ == nullptr)
            error_ = vd_transaction_create(pool_, log_.log, &transaction_);
        // Leaves a half-built object whose error() says why. The table is not filled in and the
        // session is not registered, and the destructor tests each pointer before it releases it.
        if (error_ != nullptr)
            return;
        handle_ = vd_handle_create(VD_HANDLE_LOCAL, nullptr, "vnp");
        // The handle borrows the pool; the destructor takes the pointer out again before it
        // destroys the handle.
        handle_->pool = pool_;
        session_ = {VD_SESSION_HANDLE_HEAD,
                    handle_,
                    VD_SESSION_HANDLE_TYPE_LOCAL,
                    transaction_,
                    nullptr,
                    0,
                    0,
                    VD_SESSION_HANDLE_TAIL};
        // A copy by value, so that replacing entries changes this object's table alone and the
        // shared local table keeps its own functions, which the wrappers call.
        calls_ = *vd_vnp_pool_local();
        calls_.store_parsed_data = store_data;
        calls_.store_parsed_store_replacement = store_replacement;
        calls_.store_parsed_data_array = store_array;
        calls_.store_parsed_data_cached_array = store_cached_array;
        calls_.store_parsed_hash = store_hash;
        std::lock_guard<std::mutex> hold(registry_mutex());
        // Done last, once everything the wrappers could reach is in place.
        registry()[&session_] = this;
    }
    ~vnp_local_test_pool() override {
        {
            // Unregistered before anything is torn down, so that a wrapper can no longer find this
            // object. The inner scope lets the lock go before the longer work below. Erasing is
            // harmless if the constructor stopped before registering.
            std::lock_guard<std::mutex> hold(registry_mutex());
            registry().erase(&session_);
        }
        // Teardown runs against the order of construction: the transaction, which works on the
        // pool, then the handle, then the pool. Errors met here are freed and not reported. The
        // temporary directory and the library guard are members, so they go only after this body,
        // when the pool is closed.
        if (transaction_ != nullptr) {
            drop(vd_cluster_view_release_allocated(vd_transaction_get_cluster_view(transaction_),
                                                   log_.log));
            drop(vd_transaction_destroy(transaction_, log_.log));
        }
        if (handle_ != nullptr) {
            // Detached first, because the pool is closed and destroyed separately just below.
            handle_->pool = nullptr;
            vd_handle_destroy(handle_);
        }
        if (pool_ != nullptr) {
            drop(vd_vollerand_close(pool_, true, log_.log));
            vd_vollerand_destroy(pool_);
        }
        drop(error_);
    }
    vnp_local_test_pool(const vnp_local_test_pool &) = delete;
    vnp_local_test_pool &operator=(const vnp_local_test_pool &) = delete;

    // NULL when the pool opened.
    const zr_errstack_t *error() const { return error_; }
    vd_vollerand_t *vollerand() const { return pool_; }

    const vd_vnp_pool_t *table() const override { return &calls_; }
    vd_session_handle_t *session() override { return &session_; }
    vd_settings_t *settings() const override { return vd_vollerand_get_settings(pool_); }
    vd_statistics_t *statistics() const override { return vd_vollerand_get_statistics(pool_); }
    zr_log_t *log() const override { return log_.log; }
    uint32_t data_stores() const override {
        std::lock_guard<std::mutex> hold(mutex_);
        return stores_;
    }
    uint32_t replacements() const override {
        std::lock_guard<std::mutex> hold(mutex_);
        return replacements_;
    }
    void lose_once(const vd_parsed_blocklet_t &b) override {
        std::lock_guard<std::mutex> hold(mutex_);
        // Kept in a set, so asking twice before the next store by hash still loses the blocklet
        // only once.
        lost_.insert(hash_key(&b));
    }
    bool blob_bytes(const std::string &tag, std::vector<uint8_t> *bytes) override {
        bytes->clear();
        vd_handle_retrieve_stream_t *s = nullptr;
        zr_errstack_t *e = vd_handle_retrieve_stream_create(
            &session_, log_.log, reinterpret_cast<const uint8_t *>(tag.data()),
            uint32_t(tag.size()), false, false, nullptr, &s);
        std::vector<uint8_t> buffer(1 << 16);
        // Appends one buffer at a time. If each read fills the 65536-byte buffer, a BLOB of 150000
        // bytes arrives as 65536, 65536 and 18928.
        while (e == nullptr && !vd_handle_retrieve_stream_at_end(s)) {
            uint32_t count = 0;
            e = vd_handle_retrieve_stream_read(s, log_.log, buffer.data(), uint32_t(buffer.size()),
                                               &count);
            // A read that gives nothing without an error would otherwise loop for ever if the
            // stream did not report its end.
            if (e == nullptr && count == 0)
                break;
            bytes->insert(bytes->end(), buffer.begin(), buffer.begin() + count);
        }
        // The stream is destroyed after a failed read too, and an error from that also makes the
        // result false.
        if (s != nullptr)
            e = zr_errstack_keep_first(e, vd_handle_retrieve_stream_destroy(s, log_.log));
        // Taken before the error is freed on the next line.
        const bool read = e == nullptr;
        drop(e);
        return read;
    }
    uint64_t blob_count() override {
        return vd_blob_tree_count_blobs(vd_vollerand_get_blob_tree(pool_));
    }
    void set_corrupt(const vd_parsed_blocklet_t &b) override {
        with_blocklet(b, VD_CLUSTER_CACHE_COMPLETE, [](vd_cluster_t *c, uint32_t at) {
            vd_cluster_set_blocklet_flags(c, at, VD_BLOCKLET_FLAG_CORRUPT, true);
        });
        // Flushes the whole transaction, so other work pending in it is made lasting along with
        // the flag. It runs even if no cluster held the blocklet.
        drop(commit());
    }
    bool is_corrupt(const vd_parsed_blocklet_t &b) override {
        // Stays false if no cluster holds the blocklet, so false does not prove that the pool has
        // a sound copy.
        bool corrupt = false;
        with_blocklet(b, 0, [&](vd_cluster_t *c, uint32_t at) {
            corrupt = vd_cluster_blocklets_test_flags(vd_cluster_get_blocklets(c), at,
                                                      VD_BLOCKLET_FLAG_CORRUPT);
        });
        return corrupt;
    }
    zr_errstack_t *commit() override { return vd_transaction_flush(transaction_, log_.log); }
    zr_errstack_t *verify(const std::string &tag) override {
        std::vector<uint8_t> t(tag.begin(), tag.end());
        // Reads through the transaction's own cluster view, the one the stores of this session
        // use.
        return vd_verify_blob_tag(pool_, log_.log, vd_transaction_get_cluster_view(transaction_),
                                  t.data(), VD_BLOB_LOCK_WRITE, nullptr, false, true);
    }

private:
    // The blocklet of the hash in the first cluster that holds it, checked out with the flags.
    void with_blocklet(const vd_parsed_blocklet_t &b, uint32_t flags,
                       const std::function<void(vd_cluster_t *, uint32_t)> &what) {
        vd_cluster_view_t *view = vd_transaction_get_cluster_view(transaction_);
        const uint32_t highest = vd_cluster_view_get_highest_cluster_number(view, log_.log);
        bool done = false;
        // Cluster numbers are tried from 1 up to and including the highest. With a highest of 3
        // and the hash in cluster 2, cluster 1 is checked out and in again, cluster 2 gets the
        // callback, and cluster 3 is not touched.
        for (uint32_t n = 1; n <= highest && !done; n++) {
            vd_cluster_t *c = nullptr;
            // A cluster that cannot be checked out is passed over, so one bad cluster does not end
            // the search; the caller is not told.
            if (zr_errstack_t *e = vd_cluster_view_checkout(view, log_.log, n, flags, &c)) {
                drop(e);
                continue;
            }
            if (c == nullptr)
                continue;
            const int64_t at = vd_cluster_find_blocklet(c, vd_blocklet_hash_get_bytes(&b.hash));
            // A negative position means the hash is not in this cluster; position 0 is a valid
            // find.
            if (at >= 0) {
                what(c, uint32_t(at));
                done = true;
            }
            // Each cluster checked out is checked in again, whether or not it held the blocklet,
            // and only after the callback is done with it.
            drop(vd_cluster_view_checkin(view, c));
        }
    }
    static void drop(zr_errstack_t *e) {
        if (e != nullptr)
            zr_errstack_destroy(e);
    }
    static std::string hash_key(const vd_parsed_blocklet_t *b) {
        // Built with an explicit width, so zero bytes inside the hash do not cut the key short.
        return std::string(reinterpret_cast<const char *>(vd_blocklet_hash_get_bytes(&b->hash)),
                           vd_blocklet_hash_get_width(&b->hash));
    }
    static std::mutex &registry_mutex() {
        static std::mutex m;
        return m;
    }
    // A static inside an inline function is one object for the whole program, even though this
    // header may be included by several test sources. Read and change it only under
    // registry_mutex.
    static std::map<vd_session_handle_t *, vnp_local_test_pool *> &registry() {
        static std::map<vd_session_handle_t *, vnp_local_test_pool *> r;
        return r;
    }
    // Goes from the store to its session handle and from there to the test pool; null if that
    // session is not registered, and the wrappers then just forward. The registry lock is released
    // on return, so it is not held together with the pool's own mutex.
    static vnp_local_test_pool *of(vd_handle_store_parsed_t *store) {
        std::lock_guard<std::mutex> hold(registry_mutex());
        auto it = registry().find(vd_handle_store_parsed_get_session_handle(store));
        return it != registry().end() ? it->second : nullptr;
    }
    // Two separate tallies: an array of three blocklets followed by one replacement gives stores_
    // 3 and replacements_ 1.
    void count(uint32_t n, uint32_t replaced = 0) {
        std::lock_guard<std::mutex> hold(mutex_);
        stores_ += n;
        replacements_ += replaced;
    }
    static zr_errstack_t *store_data(vd_handle_store_parsed_t *store, zr_log_t *log,
                                     const vd_parsed_blocklet_t *b) {
        if (vnp_local_test_pool *p = of(store))
            p->count(1);
        // Forwards to the shared table; going through calls_ would come straight back to this
        // wrapper. The count is taken before the call, so it stands whatever the store returns.
        return vd_vnp_pool_local()->store_parsed_data(store, log, b);
    }
    static zr_errstack_t *store_replacement(vd_handle_store_parsed_t *store, zr_log_t *log,
                                            const vd_parsed_blocklet_t *b) {
        if (vnp_local_test_pool *p = of(store))
            p->count(0, 1);
        return vd_vnp_pool_local()->store_parsed_store_replacement(store, log, b);
    }
    static zr_errstack_t *store_array(vd_handle_store_parsed_t *store, zr_log_t *log,
                                      const zr_array_t *a) {
        if (vnp_local_test_pool *p = of(store))
            p->count(zr_array_count(a));
        // Each element of the array counts as one store, so the total does not depend on how the
        // blocklets were grouped.
        return vd_vnp_pool_local()->store_parsed_data_array(store, log, a);
    }
    static zr_errstack_t *store_cached_array(vd_handle_store_parsed_t *store, zr_log_t *log,
                                             const zr_array_t *a) {
        if (vnp_local_test_pool *p = of(store))
            p->count(zr_array_count(a));
        return vd_vnp_pool_local()->store_parsed_data_cached_array(store, log, a);
    }
    static zr_errstack_t *store_hash(vd_handle_store_parsed_t *store, zr_log_t *log,
                                     const vd_parsed_blocklet_t *b, uint32_t hint, bool *stored) {
        if (vnp_local_test_pool *p = of(store)) {
            std::lock_guard<std::mutex> hold(p->mutex_);
            // Erasing both tests for the mark and uses it up: the first store by hash of a marked
            // blocklet reports nothing found, and the next one reaches the real pool.
            if (p->lost_.erase(hash_key(b)) != 0) {
                *stored = false;
                // Not finding the hash is an answer and not an error, so the caller sees success
                // with stored set to false.
                return nullptr;
            }
        }
        // Reached after the lock's scope has closed, so the pool's work is not done under this
        // object's mutex.
        return vd_vnp_pool_local()->store_parsed_hash(store, log, b, hint, stored);
    }

    // First member, so the library is started before the others are built and ended after they are
    // gone.
    vnp_library_guard library_;
    struct {
        zr_log_t *log;
    } log_{lines_.log()};
    TempDir dir_;
    zr_errstack_t *error_ = nullptr;
    vd_vollerand_t *pool_ = nullptr;
    vd_transaction_t *transaction_ = nullptr;
    vd_handle_t *handle_ = nullptr;
    vd_session_handle_t session_{};
    vd_vnp_pool_t calls_{};
    // Guards the two counters and the lost set, which a server on the peer thread changes while
    // the test's thread may read them. Mutable so that the const counters can lock it.
    mutable std::mutex mutex_;
    uint32_t stores_ = 0;
    uint32_t replacements_ = 0;
    std::set<std::string> lost_;
};

// tweak: settings applied to either pool's settings (the local pool's before it is made).
inline std::unique_ptr<vnp_test_pool>
make_vnp_test_pool(vnp_pool_kind kind, const std::function<void(vd_settings_t *)> &tweak = {}) {
    if (kind == vnp_pool_kind::local)
        return std::make_unique<vnp_local_test_pool>(tweak);
    auto p = std::make_unique<vnp_memory_test_pool>();
    // The memory pool already exists here, so the change is made directly on its live settings,
    // the same object that settings() returns.
    if (tweak)
        tweak(p->pool.settings);
    return p;
}

} // namespace korvane_test
