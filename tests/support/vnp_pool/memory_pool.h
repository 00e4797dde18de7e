// A pool in memory behind the VNP protocols' table of pool calls, for their tests, fuzzers and
// benchmarks: blocklets kept by hash and length, BLOBs by tag, with knobs that make it lose a
// blocklet between its presence and its store by hash, fail a chosen store, or answer a look-up
// as incomplete. Never part of the product.
//
//     korvane_test::memory_pool pool;
//     vd_session_handle_t *session = pool.session();   // what the table's calls take
//     korvane_test::memory_store *store = pool.open_store();
//     ... the receiver stores into pool.store_handle(store) through pool.table() ...
//     pool.finish_store(store, tag);                   // files the BLOB under its tag
#pragma once

#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp_pool.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace korvane_test {

// A blocklet as the pool holds it: its record (data pointer into bytes) and its bytes as stored.
struct memory_blocklet {
    vd_parsed_blocklet_t record{};
    std::vector<uint8_t> bytes;
    uint32_t cluster = 0;       // the cluster it lies in, from 1
    uint32_t cluster_flags = 0; // 0x1: not to be matched by VNP4; 0x2: a corrupt copy
};

struct memory_blob {
    std::vector<vd_parsed_blocklet_t> blocklets; // data pointers not kept
    uint64_t length = 0;
    uint64_t references = 1;
    uint32_t flags = 0;
};

struct memory_job {
    uint8_t *memory;
    uint64_t size;
    zr_array_t *records;
    uint64_t compress_parameters;
};

struct memory_store {
    struct memory_pool *pool;
    memory_blob blob;
    bool ended = false;
    vd_vnp_store_options_t options{}; // as a receiving server opened it
};

struct memory_pool {
    memory_pool();
    ~memory_pool();
    memory_pool(const memory_pool &) = delete;
    memory_pool &operator=(const memory_pool &) = delete;

    const vd_vnp_pool_t *table() const { return &calls; }
    vd_session_handle_t *session() { return reinterpret_cast<vd_session_handle_t *>(this); }

    memory_store *open_store();
    vd_handle_store_parsed_t *store_handle(memory_store *store) {
        return reinterpret_cast<vd_handle_store_parsed_t *>(store);
    }
    // Files the store's BLOB under the tag and frees the store.
    void finish_store(memory_store *store, const std::string &tag);
    void close_store(memory_store *store);

    // A BLOB filed directly: its blocklets' data kept by hash and length.
    void put_blob(const std::string &tag, const std::vector<memory_blocklet> &blocklets,
                  uint32_t flags = 0, uint64_t references = 1);
    // The BLOB's bytes as its blocklets hold them (compressed ones as stored).
    bool blob_bytes(const std::string &tag, std::vector<uint8_t> *bytes) const;

    static std::string key(const vd_parsed_blocklet_t *b);

    // The pool's settings (the defaults: MD5 hashes, Hash tags) and statistics.
    vd_settings_t *settings;
    vd_statistics_t *statistics;

    // Knobs.
    std::set<std::string> lose_before_by_hash; // keys answered present, then not stored by hash
    uint32_t fail_store_at = 0;                // the n-th store with data fails (from 1)
    bool incomplete_lookup = false;
    zr_errstack_t *(*fail_store_open)() = nullptr; // the error a server's store open meets
    uint32_t log_blob_operations = 1;
    zr_errstack_t *(*fail_increment)() = nullptr; // the error a reference increment meets

    uint32_t fail_job_at = 0; // the n-th retrieve job fails to start (from 1)
    uint32_t count_extra = 0; // a parsed retrieve counts this many blocklets more than it lists

    // A store a receiving server opened is filed under the tag its finish is given.

    // What happened.
    uint32_t stores = 0;
    uint32_t stores_by_hash = 0;
    uint32_t presence_queries = 0;
    uint32_t sequence_tags = 0;
    std::vector<uint32_t> array_sizes; // of each array stored with data
    uint32_t operations_open = 0;
    uint32_t blobs_open = 0;
    uint32_t retrieves_open = 0;
    uint32_t replacements = 0;
    uint32_t stores_open = 0;                   // opened through the table, not yet freed
    std::vector<vd_vnp_store_options_t> opened; // the options of each
    std::vector<uint32_t> increments;           // the count of each reference increment
    uint32_t jobs_started = 0;
    std::vector<uint32_t> job_sizes;     // the records of each retrieve job
    std::map<uint64_t, memory_job> jobs; // started, not yet waited for

    // Clusters: blocklets kept fill them in order, blocklets_per_cluster each. The clusters a
    // check-out has touched are those "in the cache", which the view look-up searches.
    uint32_t blocklets_per_cluster = 64;
    std::map<uint32_t, std::vector<std::string>> clusters; // keys by cluster number
    std::set<uint32_t> cached;
    uint32_t index_lookups = 0;
    uint32_t view_lookups = 0;
    uint32_t clusters_out = 0; // checked out and not yet in again
    uint32_t cycles_locked = 0;

    std::map<std::string, memory_blocklet> blocklets; // by key()
    std::map<std::string, memory_blob> blobs;         // by tag bytes
    vd_vnp_pool_t calls;
};

} // namespace korvane_test
