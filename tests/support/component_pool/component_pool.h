// A pool of real components on one directory, for the tests and benchmarks of what runs over a
// whole pool (matching, repair, verification): states, master journal, integrity tracking,
// index, cluster cache and BLOB tree, with one transaction whose cluster view the callers use.
// Its store files BLOBs the way a store does, each blocklet matched through the index or added
// to a fill cluster with its index entry and reference count. Never part of the product.
//
//     korvane_test::component_pool pool(dir.path());
//     ASSERT_ZR_OK(pool.open());
//     ASSERT_ZR_OK(pool.store(tag, blocklets));
//     ASSERT_ZR_OK(pool.read(tag, &bytes));
//     ASSERT_ZR_OK(pool.close());
#pragma once

#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_transaction.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

struct compress_t;
struct vd_cluster_context_t;
struct vd_cluster_view_t;

namespace korvane_test {

// Store option: every blocklet is also copied into a second cluster, flagged a copy and indexed.
inline constexpr uint32_t COMPONENT_POOL_COPY = 0x10;

// What one store did with each blocklet.
struct component_pool_stored {
    std::vector<uint32_t> clusters; // the cluster the BLOB names, per blocklet
    std::vector<uint32_t> copies;   // the copy's cluster, 0 without one
    uint32_t matched = 0;           // blocklets found stored already
    uint32_t added = 0;
};

// Every blocklet record of the cluster, in header order, read through the view of any open pool;
// none for a cluster the view does not have or cannot lend.
std::vector<vd_cluster_blocklet_t> cluster_records(vd_cluster_view_t *view, uint32_t number,
                                                   zr_log_t *log = nullptr);

// The BLOB's bytes as its entries name them, read through the view of any open pool (the
// component pool's or one opened from disk); code 5 without the BLOB, 6 when a blocklet cannot
// be found.
zr_errstack_t *read_blob_through_view(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                      vd_cluster_context_t *context,
                                      const std::vector<uint8_t> &tag, zr_log_t *log,
                                      std::vector<uint8_t> *bytes);

// One BLOB of these blocklets (MD5 hashes) filed by the parsed store of the transaction with
// plain options: finished under the tag, or cancelled after a failed data call.
zr_errstack_t *store_parsed_blob(vd_transaction_t *transaction, const std::vector<uint8_t> &tag,
                                 const std::vector<std::vector<uint8_t>> &blocklets, zr_log_t *log);

// The path of the cluster's body file in any open pool.
std::string cluster_body_path(vd_vollerand_t *pool, uint32_t number);

// One element of a BLOB filed by hand: what the BLOB's list records for it.
struct component_pool_entry {
    uint32_t cluster;          // 0 for a pattern
    uint32_t pattern;          // the pattern's value; 0 for stored data
    std::vector<uint8_t> hash; // the blocklet's hash; its first bytes are kept
    uint32_t length;           // stored bytes
    uint32_t span;             // stream bytes it covers (0 for meta data)
    uint32_t flags;            // the entry's flags
};

// A BLOB of these elements filed in any open pool inside a running write operation, as
// component_pool::file_blob files one (without its commit).
zr_errstack_t *file_blob_entries(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                 const std::vector<uint8_t> &tag,
                                 const std::vector<component_pool_entry> &entries,
                                 uint32_t hash_width, uint32_t references, uint32_t blob_flags,
                                 zr_log_t *log);

struct component_pool {
    // root: an existing, empty directory. settings: (id, value) pairs over the small defaults
    // (64 KiB cluster bodies, no compression, cycles of 8 buckets, Hybrid index).
    explicit component_pool(const std::string &root,
                            std::initializer_list<std::pair<uint32_t, int64_t>> settings = {});
    ~component_pool();
    component_pool(const component_pool &) = delete;
    component_pool &operator=(const component_pool &) = delete;

    // Makes the pool's files when they do not exist yet, then opens every component and the
    // transaction.
    zr_errstack_t *open();
    // Ends the transaction (its commit) and closes the components in the pool's order, writing
    // states and statistics. Nothing when not open.
    zr_errstack_t *close();
    // Commits what the transaction wrote so far.
    zr_errstack_t *commit();

    // One BLOB of these blocklets under the tag (the pool's tag width).
    zr_errstack_t *store(const std::vector<uint8_t> &tag,
                         const std::vector<std::vector<uint8_t>> &blocklets, uint32_t options = 0,
                         component_pool_stored *stored = nullptr);
    // A BLOB of these elements, filed and committed the way a store files one, whether or not
    // the clusters hold what the elements name: hash_width bytes of each hash kept, the
    // references given, and each bit of blob_flags set once Partial is cleared.
    zr_errstack_t *file_blob(const std::vector<uint8_t> &tag,
                             const std::vector<component_pool_entry> &entries,
                             uint32_t hash_width = 8, uint32_t references = 1,
                             uint32_t blob_flags = 0);
    // The BLOB's bytes as its blocklets read back; code 6 when one cannot be found.
    zr_errstack_t *read(const std::vector<uint8_t> &tag, std::vector<uint8_t> *bytes);

    // The blocklet hash of the pool (MD5, 16 bytes).
    std::vector<uint8_t> hash_of(const std::vector<uint8_t> &bytes) const;
    uint32_t tag_width() const;
    int64_t statistic(uint32_t id) const;

    vd_vollerand_t *pool = nullptr;
    vd_transaction_t *transaction = nullptr;
    vd_cluster_context_t *context = nullptr;
    compress_t *compressor = nullptr; // a compressing pool's, for the store
    zr_log_t *log = nullptr;          // where the components log; none by default
    uint32_t headers_cached = 8;      // cluster headers the cluster cache holds, read at open
    vd_cluster_view_t *view() const;

private:
    zr_errstack_t *store_blocklet(const std::vector<uint8_t> &bytes, uint32_t options,
                                  uint32_t *cluster, uint32_t *copy, bool *matched);
    zr_errstack_t *make_files();
    // file_blob's work inside a running write operation, without the commit.
    zr_errstack_t *file_entries(const std::vector<uint8_t> &tag,
                                const std::vector<component_pool_entry> &entries,
                                uint32_t hash_width, uint32_t references, uint32_t blob_flags);
    compress_t *compressor_for_store() const;
    std::string root_;
};

} // namespace korvane_test
