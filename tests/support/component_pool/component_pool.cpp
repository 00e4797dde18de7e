// The component pool: its files, its components opened in dependency order, its store and read.
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/component_pool/small_cluster_settings.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_blocklet.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_cache_index.h"
#include "engine/cluster/vd_cluster_context.h"
#include "filters/compress/compress.h"
#include "engine/cluster/vd_cluster_header_log.h"
#include "engine/cluster/vd_cluster_read.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_cycle.h"
#include "engine/index/vd_cycle_cache.h"
#include "engine/index/vd_cycle_lock.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_integrity.h"
#include "engine/maintenance/vd_master_journal.h"
#include "engine/maintenance/vd_states.h"
#include "engine/maintenance/vd_work_queue.h"
#include "engine/session/vd_access.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/streams/vd_store_parsed.h"
#include "utility/core/zr_quarantine.h"
#include "utility/core/zr_rope.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

namespace korvane_test {

namespace {

// Runs a small storage pool in a test folder. The constructor shrinks the settings, open() makes
// missing files and opens the components in dependency order, and close() takes them down again.
// store() finds or adds each blocklet in a cluster, files the resulting entries as a BLOB and
// commits; reading follows the BLOB's entries back to the clusters. Work on the pool goes through
// the transaction's cluster view, so open() must come first. Errors travel as zr_errstack_t
// pointers, with null for success.
constexpr uint32_t BODIES_CACHED = 4;
// The length of an MD5 digest in bytes. EVP_Digest() writes into vectors of this size, so it must
// not go below 16.
constexpr uint32_t HASH_WIDTH = 16;
constexpr uint32_t BLOB_HASH_WIDTH = 8; // the prefix a BLOB keeps of each blocklet's hash
// make_files() creates this many; the constructor's default maximum is 3, so it has to stay within
// that.
constexpr uint32_t SUB_TREES = 2;
constexpr uint8_t BLOB_ENTRY_STORED = 0x02;

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

zr_errstack_t *make_directory(const std::string &path) {
    // A folder that exists already counts as made, so a repeated call succeeds.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return zr_errstack_create_os(errno, "Cannot create %s.", path.c_str());
    return nullptr;
}

// The index asks whether a candidate cluster really holds the blocklet; the first that does
// takes one more reference.
struct candidate_match {
    component_pool *pool;
    // Set up by store_blocklet() before the lookup and finished after it.
    vd_blocklet_match_state_t state;
    uint32_t length;
    // Stays set once any candidate reports a collision, and then becomes a flag on the newly added
    // blocklet.
    uint32_t collided = 0;
};

// Callback that store_blocklet() hands to the index lookup. It checks the candidate cluster out,
// searches it for the hash and lets the matcher decide. A match takes its reference while the
// cluster is still checked out. A cluster that cannot be had without an error, a null one, is
// reported as no match.
zr_errstack_t *match_candidate(void *data, zr_log_t *log, const uint8_t *hash, uint32_t number,
                               int *matched) {
    auto *m = static_cast<candidate_match *>(data);
    *matched = 0;
    vd_cluster_t *c = nullptr;
    zr_errstack_t *error = vd_cluster_view_checkout(m->pool->view(), log, number, 0, &c);
    if (error != nullptr || c == nullptr)
        return error;
    const int64_t i = vd_cluster_find_blocklet(c, hash);
    if (i < 0) {
        // The index named this cluster but the hash is not in it, so the matcher's state is told
        // and *matched stays 0.
        vd_blocklet_matcher_note_stale(&m->state, log, c, hash);
    } else {
        uint32_t collided = 0;
        // A result of 1 is the one that counts as a match; any other leaves *matched at 0.
        if (vd_blocklet_matcher_match_in_cluster(
                log, m->pool->pool->statistics, c, static_cast<uint32_t>(i), hash, m->length,
                HASH_WIDTH, VD_BLOCKLET_MATCH_NON_COPIES, 0, &collided) == 1) {
            vd_cluster_increment_blocklet_reference_count(m->pool->pool->statistics, log, c,
                                                          static_cast<uint32_t>(i), 1);
            *matched = 1;
        }
        m->collided |= collided;
    }
    // Reached whether or not the blocklet matched, since the cluster was checked out in both
    // cases. A failed check-in becomes the callback's error.
    return vd_cluster_view_checkin(m->pool->view(), c);
}

} // namespace

// Settings are laid down in layers: the small cluster sizes, the table below, the caller's own
// values, and last the two sizes derived from the result. The root must not be empty, because
// back() reads its last character. It is stored with a trailing slash so that names can be
// appended directly.
component_pool::component_pool(const std::string &root,
                               std::initializer_list<std::pair<uint32_t, int64_t>> settings)
    : root_(root.back() == '/' ? root : root + "/") {
    pool = vd_vollerand_create(root_.c_str());
    pool->blocklet_hash_length = HASH_WIDTH;
    vd_settings_t *s = pool->settings;
    korvane_test::set_small_cluster_settings(s, BODIES_CACHED);
    const std::pair<uint32_t, int64_t> small[] = {
        {VD_SETTING_INDEX_CYCLE_SIZE, 8 * 512 + 512},
        {VD_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE, 12 * 9},
        {VD_SETTING_INDEX_SWEEP_DELAY, 0},
        {VD_SETTING_INDEX_SWEEP_COUNT, 2},
        {VD_SETTING_INDEX_CACHE_MODE, VD_CACHE_MODE_HYBRID},
        {VD_SETTING_BLOB_INDEX_DATA_MIN_ALLOC, 64 * 1024},
        {VD_SETTING_BLOB_INDEX_DATA_GROWTH_BLOCKS, 64},
        {VD_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE, 2048},
        {VD_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES, 3},
        {VD_SETTING_BLOCKLET_BUFFER_SIZE, 10 * 32},
        {VD_SETTING_REFERENCE_COUNTING, 1},
    };
    for (auto [id, value] : small)
        vd_settings_set(s, id, value);
    // Applied after the table, so a caller's value replaces the default for the same id.
    for (auto [id, value] : settings)
        vd_settings_set(s, id, value);
    // Computed after the caller's settings, because the cycle size depends on them. This also
    // means that values passed in for these two ids are overwritten.
    vd_settings_set(s, VD_SETTING_INDEX_MIN_SIZE, vd_cycle_size(s));
    // Widened to 64 bits before the multiplication, so the product is not cut to the width of the
    // cycle size. A cycle size of 5000 would give 20000.
    vd_settings_set(s, VD_SETTING_INDEX_LOAD_BUFFER_SIZE, 4 * int64_t{vd_cycle_size(s)});
}

// A destructor cannot return the error from close(), so it is dropped. The pool object goes last
// because close() still works on it.
component_pool::~component_pool() {
    if (zr_errstack_t *error = close())
        zr_errstack_destroy(error);
    vd_vollerand_destroy(pool);
}

// Null while no transaction exists, that is before open() and after close().
vd_cluster_view_t *component_pool::view() const {
    return transaction != nullptr ? vd_transaction_get_cluster_view(transaction) : nullptr;
}

// Needs the BLOB tree, so the pool must be open; store() tests the transaction before it calls
// this.
uint32_t component_pool::tag_width() const {
    return vd_blob_tree_get_tag_width(pool->blob_tree);
}

int64_t component_pool::statistic(uint32_t id) const {
    return vd_statistics_get(pool->statistics, id);
}

// MD5 over the plain bytes, before any compression, so equal content gives an equal key whatever
// the compression setting.
std::vector<uint8_t> component_pool::hash_of(const std::vector<uint8_t> &bytes) const {
    std::vector<uint8_t> digest(HASH_WIDTH);
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
    return digest;
}

// Lays out a new root. It uses the statistics and states objects, so open() calls it after
// creating them, and it stops at the first step that fails.
zr_errstack_t *component_pool::make_files() {
    // The "admin" folder is also the mark by which open() tells an existing root from a fresh one.
    for (const char *d : {"admin", "quarantine", "index"})
        if (zr_errstack_t *error = make_directory(root_ + d))
            return error;
    zr_errstack_t *error = vd_cluster_header_log_create_files(
        pool->statistics, pool->settings, pool->states, log, pool->root_directory);
    if (error == nullptr)
        error = vd_cluster_body_tree_create_directory(pool->statistics, log, pool->root_directory);
    if (error == nullptr)
        error = vd_master_journal_create_directory(pool->statistics, log, root_.c_str());
    if (error == nullptr)
        error = vd_blob_tree_create_sub_trees(root_.c_str(), SUB_TREES, pool->settings,
                                              pool->states, log, pool->statistics);
    return error;
}

// Each step runs only while error is null, so the first failure skips the rest and falls through
// to the clean-up at the end. The order follows the arguments: a component is opened after those
// it is given.
zr_errstack_t *component_pool::open() {
    // The transaction is created near the end of open() and cleared by close(), so it doubles as
    // the sign that the pool is open.
    if (transaction != nullptr)
        return zr_errstack_create(10010, "The component pool is open already.");
    // Read before make_files() can create the folder. The answer is needed twice: an old root
    // loads its saved states, a fresh one gets its files made.
    const bool fresh = !exists(root_ + "admin");
    zr_errstack_t *error = vd_statistics_create(&pool->statistics);
    if (error == nullptr)
        error = vd_states_create(log, &pool->states);
    if (error == nullptr && !fresh)
        error = vd_states_load(pool->states, log, pool->statistics, zr_rope_text(pool->states_file),
                               false);
    if (error == nullptr) {
        vd_states_get_initial_compression_function(pool->states, pool->settings);
        // Memory for one cached cluster header together with its share of the cache index. The
        // setting is that amount times headers_cached, with at least one header: 3000 bytes each
        // and a count of 8 give 24000, and a count of 0 gives 3000.
        const uint64_t per = vd_cluster_memory_size(pool->settings, pool->states) +
                             vd_cluster_cache_index_predict_memory(pool->settings, pool->states);
        vd_settings_set(pool->settings, VD_SETTING_CLUSTER_HEADER_CACHE_SIZE,
                        int64_t(per * std::max<uint32_t>(headers_cached, 1)));
        pool->compression_function =
            static_cast<uint32_t>(vd_settings_get(pool->settings, VD_SETTING_COMPRESSION_FUNCTION));
    }
    if (error == nullptr && fresh)
        error = make_files();
    if (error == nullptr)
        error = zr_quarantine_create((root_ + "quarantine").c_str(), 1 << 24, &pool->quarantine);
    if (error == nullptr)
        error = vd_access_create(&pool->access, pool);
    if (error == nullptr)
        error = vd_master_journal_open(log, root_.c_str(), pool->settings, pool->statistics,
                                       pool->states, zr_rope_text(pool->states_file),
                                       pool->quarantine, &pool->master_journal);
    // Built on the journal opened just above, and itself passed to the cluster cache further down.
    if (error == nullptr)
        error = vd_integrity_create(pool->master_journal, log, pool->statistics, pool->states,
                                    false, &pool->integrity);
    if (error == nullptr)
        error = vd_index_open(
            log, pool->statistics, pool->states, zr_rope_text(pool->index_directory),
            pool->settings,
            static_cast<uint32_t>(vd_settings_get(pool->settings, VD_SETTING_INDEX_CACHE_MODE)),
            &pool->index);
    if (error == nullptr) {
        uint32_t recreated = 0;
        // Opening the index and loading it are separate steps. The count of recreated parts is
        // required by the call but not used.
        error =
            vd_index_load(pool->index, log, vd_cycle_size(pool->settings), 1, nullptr, &recreated);
    }
    if (error == nullptr)
        error = vd_cluster_cache_create(log, pool->statistics, pool->states, pool->root_directory,
                                        pool->settings, pool->integrity, pool->quarantine, true,
                                        &pool->cluster_cache);
    // The queue is created before the BLOB tree because the tree takes it as an argument.
    if (error == nullptr)
        error = vd_work_queue_create(pool->settings, pool->statistics, log, &pool->work_queue);
    if (error == nullptr)
        error =
            vd_blob_tree_open(&pool->blob_tree, pool->work_queue, 0, log, pool->signature_function,
                              root_.c_str(), pool->settings, pool->statistics, pool->states, 16);
    if (error == nullptr)
        error = vd_blob_tree_open_sub_trees(pool->blob_tree);
    // Created after the components it works on. From here on view() returns a view and the pool
    // counts as open.
    if (error == nullptr)
        error = vd_transaction_create(pool, log, &transaction);
    if (error == nullptr)
        context = vd_cluster_context_create(pool->settings, pool->states);
    // The context only decompresses; a compressing pool's store needs its own compressor.
    if (error == nullptr && vd_vollerand_get_compression_function(pool) != 0)
        compressor = compress_create(vd_vollerand_get_compression_function(pool), 2);
    // A failure part way leaves the earlier components open, so close() takes down whatever
    // exists. Its own error is dropped so that the caller sees the cause and not a consequence.
    if (error != nullptr) {
        if (zr_errstack_t *closed = close())
            zr_errstack_destroy(closed);
        zr_errstack_add(error, "Error opening the component pool.");
    }
    return error;
}

// open() makes a separate compressor only for a nonzero compression function; otherwise the
// context's own one serves. The result stays owned by the pool or its context, so callers must not
// destroy it.
compress_t *component_pool::compressor_for_store() const {
    return compressor != nullptr ? compressor : vd_cluster_context_get_compressor(context);
}

// With no transaction there is nothing to flush, which counts as success.
zr_errstack_t *component_pool::commit() {
    if (transaction == nullptr)
        return nullptr;
    return vd_transaction_flush(transaction, log);
}

// Takes down what open() built, and also copes with a pool that was opened only in part, since
// each piece is tested for null first. An error does not stop it: the later steps still run, and
// the errors are merged into one result.
zr_errstack_t *component_pool::close() {
    zr_errstack_t *error = nullptr;
    if (compressor != nullptr) {
        compress_destroy(compressor);
        compressor = nullptr;
    }
    if (context != nullptr) {
        vd_cluster_context_destroy(context);
        context = nullptr;
    }
    if (transaction != nullptr) {
        // Done while the transaction exists, because the view comes from it.
        if (zr_errstack_t *e = vd_cluster_view_release_allocated(view(), log))
            error = zr_errstack_keep_first(error, e);
        error = zr_errstack_keep_first(error, vd_transaction_destroy(transaction, log));
        transaction = nullptr;
    }
    // The queue's jobs may reach the BLOB tree: the pool's close ends the queue first.
    if (pool->root_directory != nullptr &&
        (pool->statistics != nullptr || pool->states != nullptr || pool->access != nullptr))
        error = zr_errstack_keep_first(error, vd_vollerand_close(pool, true, log));
    return error;
}

// Looks the hash up in the index and takes a reference if a cluster holds the blocklet; otherwise
// adds it to a fill cluster and to the index. With COMPONENT_POOL_COPY a newly added blocklet is
// stored a second time in another cluster. A matched one gets no copy, so *copy stays 0.
zr_errstack_t *component_pool::store_blocklet(const std::vector<uint8_t> &bytes, uint32_t options,
                                              uint32_t *cluster, uint32_t *copy, bool *matched) {
    *cluster = 0;
    *copy = 0;
    *matched = false;
    const std::vector<uint8_t> hash = hash_of(bytes);
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    vd_cycle_lock_t lock{};
    // One lock on the hash's cycle covers the lookup and the inserts, so the answer of the lookup
    // still holds when the new entry is written.
    vd_index_lock_cycle(pool->index, log, hash.data(), &lock);

    candidate_match m{this, {}, length};
    vd_blocklet_match_state_init(&m.state, pool->statistics, view(), nullptr, &lock, nullptr,
                                 hash.data(), HASH_WIDTH, length);
    uint32_t found = 0;
    zr_errstack_t *error = vd_index_lookup(pool->index, log, nullptr, &lock, hash.data(),
                                           match_candidate, &m, &found, cluster);
    // Pairs with the init above and runs even when the lookup failed.
    vd_blocklet_match_state_finish(&m.state, log);
    if (error == nullptr && found != 0)
        *matched = true;

    vd_cluster_t *c = nullptr;
    // The lookup was given cluster as an output, so it is reset here and set again only once a
    // fill cluster is in hand.
    if (error == nullptr && found == 0) {
        *cluster = 0;
        bool hit = false;
        // Asks for a cluster to fill but accepts one that already holds the hash, which hit
        // reports. That covers a blocklet the index lookup did not find.
        error = vd_cluster_view_get_fill_cluster(view(), log, hash.data(), true, &c, &hit);
        if (error == nullptr && c == nullptr)
            error = zr_errstack_create(6, "No fill cluster for a new blocklet.");
        if (error == nullptr) {
            *cluster = vd_cluster_get_number(c);
            // Without a hit the result is -1, which leads straight to the branch that adds the
            // blocklet.
            const int64_t i = hit ? vd_cluster_find_blocklet(c, hash.data()) : -1;
            if (i >= 0) {
                vd_cluster_increment_blocklet_reference_count(pool->statistics, log, c,
                                                              static_cast<uint32_t>(i), 1);
                *matched = true;
            } else {
                // A collision seen on any candidate during the lookup is recorded on the new
                // blocklet.
                const uint32_t flags = m.collided != 0 ? VD_BLOCKLET_FLAG_COLLIDED : 0;
                // Anything but 1 means the cluster did not take the blocklet. The index entry is
                // written only after the cluster has it, so a refusal leaves no entry pointing at
                // a missing blocklet.
                if (vd_cluster_add_blocklet(c, pool->statistics, compressor_for_store(),
                                            bytes.data(), length, length, hash.data(), flags, 1,
                                            log) != 1)
                    error = zr_errstack_create(6, "Cluster %u refused a blocklet it has room for.",
                                               *cluster);
                else
                    error = vd_index_insert_after_lookup(pool->index, log, &lock, *cluster,
                                                         hash.data());
            }
        }
        // Runs after a failed add as well, because a cluster that was checked out has to go back.
        if (c != nullptr)
            error = zr_errstack_keep_first(error, vd_cluster_view_checkin(view(), c));
    }

    // The copy goes into a cluster that lacks the key: a fill search without the match wanted
    // passes over every cluster that holds it.
    if (error == nullptr && !*matched && (options & COMPONENT_POOL_COPY) != 0) {
        // Cleared because c still points at the cluster checked in above. If the search failed
        // without setting it, the check-in below would return that cluster a second time.
        c = nullptr;
        bool hit = false;
        error = vd_cluster_view_get_fill_cluster(view(), log, hash.data(), false, &c, &hit);
        // A hit is an error here, unlike in the first search: a copy beside the original would not
        // be a second place.
        if (error == nullptr && (c == nullptr || hit))
            error = zr_errstack_create(6, "No cluster for the copy of a blocklet.");
        if (error == nullptr) {
            *copy = vd_cluster_get_number(c);
            if (vd_cluster_add_blocklet(c, pool->statistics, compressor_for_store(), bytes.data(),
                                        length, length, hash.data(), VD_BLOCKLET_FLAG_COPY, 1,
                                        log) != 1)
                error = zr_errstack_create(6, "Cluster %u refused the copy of a blocklet.", *copy);
            else
                error = vd_index_insert(pool->index, log, &lock, *copy, hash.data());
        }
        if (c != nullptr)
            error = zr_errstack_keep_first(error, vd_cluster_view_checkin(view(), c));
    }
    // No path returns between taking the lock and this line, so the lock is given back after
    // errors too.
    vd_index_unlock_cycle(pool->index, log, &lock);
    return error;
}

// Runs one write operation: stores the blocklets in order, files their entries under the tag, ends
// the operation and commits if all went well. After an error, stored may describe just the
// blocklets handled before it.
zr_errstack_t *component_pool::store(const std::vector<uint8_t> &tag,
                                     const std::vector<std::vector<uint8_t>> &blocklets,
                                     uint32_t options, component_pool_stored *stored) {
    if (transaction == nullptr)
        return zr_errstack_create(10010, "The component pool is not open.");
    if (tag.size() != tag_width())
        return zr_errstack_create(9, "A tag of %zu bytes, the pool's are %u.", tag.size(),
                                  tag_width());
    // Stands in when the caller passes null, so the loop can record results without testing.
    // Clearing out also removes the results of an earlier call.
    component_pool_stored local;
    component_pool_stored &out = stored != nullptr ? *stored : local;
    out = {};
    zr_errstack_t *error = vd_transaction_start_operation(
        transaction, log, log, VD_ACCESS_SHARED_WRITE, VD_OPERATION_ORDINARY, false);
    // Returns directly, since an operation that did not start must not be finished.
    if (error != nullptr)
        return error;
    std::vector<component_pool_entry> entries;
    for (size_t i = 0; error == nullptr && i < blocklets.size(); ++i) {
        uint32_t cluster = 0, copy = 0;
        bool matched = false;
        error = store_blocklet(blocklets[i], options, &cluster, &copy, &matched);
        if (error != nullptr)
            break;
        out.clusters.push_back(cluster);
        out.copies.push_back(copy);
        // The conditional picks one of the two counters, and the increment acts on that counter
        // itself.
        ++(matched ? out.matched : out.added);
        const uint32_t length = static_cast<uint32_t>(blocklets[i].size());
        // Length and span are equal because each entry covers its whole blocklet. The full 16-byte
        // hash goes in, and file_entries() is told to keep 8 bytes of it.
        entries.push_back({cluster, 0, hash_of(blocklets[i]), length, length, BLOB_ENTRY_STORED});
    }
    if (error == nullptr)
        error = file_entries(tag, entries, BLOB_HASH_WIDTH, 1, 0);
    // Ends the operation after failures as well, and before the commit, which flushes only when
    // nothing failed.
    vd_transaction_finish_operation(transaction);
    if (error == nullptr)
        error = commit();
    if (error != nullptr)
        zr_errstack_add(error, "Error storing BLOB.");
    return error;
}

// Expects the caller to have started an operation, as store() and file_blob() both do.
zr_errstack_t *component_pool::file_entries(const std::vector<uint8_t> &tag,
                                            const std::vector<component_pool_entry> &entries,
                                            uint32_t hash_width, uint32_t references,
                                            uint32_t blob_flags) {
    return file_blob_entries(pool, view(), tag, entries, hash_width, references, blob_flags, log);
}

// Builds the BLOB in memory, entry by entry, then sets its tag, flags and references and stores it
// in the tree. The in-memory object is destroyed at the end whether or not it was stored. The tag
// must have the tree's tag width, because it is passed on without a length.
zr_errstack_t *file_blob_entries(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                 const std::vector<uint8_t> &tag,
                                 const std::vector<component_pool_entry> &entries,
                                 uint32_t hash_width, uint32_t references, uint32_t blob_flags,
                                 zr_log_t *log) {
    vd_blob_t *blob = nullptr;
    zr_errstack_t *error = vd_blob_tree_create_blob(pool->blob_tree, log, hash_width, false, &blob);
    uint64_t offset = 0;
    for (size_t i = 0; error == nullptr && i < entries.size(); ++i) {
        const component_pool_entry &e = entries[i];
        std::vector<uint8_t> hash = e.hash;
        // Pads a short hash with zeros to 16 bytes, so an 8-byte one gains eight; a longer one is
        // left alone. The work is done on a copy, so the caller's entry does not change.
        hash.resize(std::max<size_t>(hash.size(), HASH_WIDTH), 0);
        error = vd_blob_add_blocklet(blob, offset, e.cluster, e.pattern, hash.data(), hash_width,
                                     e.length, e.span, e.flags, log);
        // Offsets advance by span, not by stored length. Spans of 100 and 50 put the entries at 0
        // and 100, and a third would start at 150.
        offset += e.span;
    }
    if (error == nullptr) {
        vd_blob_set_tag(blob, tag.data());
        // Cleared before blob_flags is applied, so a caller can switch the flag on again by
        // passing it.
        vd_blob_set_flag(blob, log, VD_BLOB_FLAG_PARTIAL, false);
        // Visits the bits one at a time: for a value of 5 it sets 1, skips 2, sets 4 and stops at
        // 8. The test for zero ends the loop when the top bit is shifted out, where f <=
        // blob_flags would hold forever.
        for (uint32_t f = 1; f != 0 && f <= blob_flags; f <<= 1)
            if ((blob_flags & f) != 0)
                vd_blob_set_flag(blob, log, f, true);
        vd_blob_set_references(blob, log, references, references);
        error =
            vd_blob_tree_store_blob(pool->blob_tree, view, false, blob, VD_BLOB_LOCK_WRITE, log);
    }
    if (blob != nullptr)
        vd_blob_destroy(blob);
    return error;
}

// Files a BLOB from entries exactly as given, without storing blocklets or comparing the entries
// with the clusters they name.
zr_errstack_t *component_pool::file_blob(const std::vector<uint8_t> &tag,
                                         const std::vector<component_pool_entry> &entries,
                                         uint32_t hash_width, uint32_t references,
                                         uint32_t blob_flags) {
    if (transaction == nullptr)
        return zr_errstack_create(10010, "The component pool is not open.");
    zr_errstack_t *error = vd_transaction_start_operation(
        transaction, log, log, VD_ACCESS_SHARED_WRITE, VD_OPERATION_ORDINARY, false);
    if (error != nullptr)
        return error;
    error = file_entries(tag, entries, hash_width, references, blob_flags);
    vd_transaction_finish_operation(transaction);
    // The commit runs even if filing failed, unlike in store(), and the two errors are merged.
    return zr_errstack_keep_first(error, commit());
}

// Copies the records out, so the result stays valid after the cluster is checked in. An empty
// result may mean a missing cluster, a failed call or a cluster without blocklets.
std::vector<vd_cluster_blocklet_t> cluster_records(vd_cluster_view_t *view, uint32_t number,
                                                   zr_log_t *log) {
    std::vector<vd_cluster_blocklet_t> out;
    vd_cluster_t *c = nullptr;
    if (zr_errstack_t *e = vd_cluster_view_checkout(view, log, number, 0, &c)) {
        zr_errstack_destroy(e);
        return out;
    }
    if (c == nullptr)
        return out;
    for (uint32_t i = 0; i < vd_cluster_get_blocklet_count(c); ++i) {
        vd_cluster_blocklet_t r{};
        vd_cluster_get_blocklet_record(c, i, &r);
        out.push_back(r);
    }
    if (zr_errstack_t *e = vd_cluster_view_checkin(view, c)) {
        zr_errstack_destroy(e);
        // A failed check-in counts as a failed read, so the records already copied are dropped.
        out.clear();
    }
    return out;
}

// Walks the BLOB's entries in order, finds each blocklet in its cluster by hash prefix and appends
// its decompressed bytes. After an error the output may hold the part read so far, so it is
// meaningful only when null comes back.
zr_errstack_t *read_blob_through_view(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                      vd_cluster_context_t *context,
                                      const std::vector<uint8_t> &tag, zr_log_t *log,
                                      std::vector<uint8_t> *bytes) {
    bytes->clear();
    vd_blob_t *blob = nullptr;
    uint32_t incomplete = 0;
    zr_errstack_t *error =
        vd_blob_tree_open_blob(pool->blob_tree, tag.data(), VD_BLOB_LOCK_READ, VD_BLOB_USABLE,
                               VD_BLOB_TREE_COMPLETE, log, &incomplete, &blob);
    if (error == nullptr && blob == nullptr)
        error = zr_errstack_create(5, "No such BLOB.");
    // One entry object is made for the whole walk and refilled on each round.
    vd_blob_blocklet_t *entry = blob != nullptr ? vd_blob_create_blocklet(blob) : nullptr;
    const uint64_t count = blob != nullptr ? vd_blob_get_blocklet_count(blob) : 0;
    for (uint64_t i = 0; error == nullptr && i < count; ++i) {
        error = vd_blob_get_blocklet(blob, i, log, entry);
        if (error != nullptr)
            break;
        vd_cluster_t *c = nullptr;
        error = vd_cluster_view_checkout(view, log, vd_blob_blocklet_get_cluster(entry),
                                         VD_CLUSTER_CACHE_COMPLETE, &c);
        // The checkout may give no cluster without reporting an error, so that case is turned into
        // one. Leaving the loop here is right because nothing was checked out.
        if (error == nullptr && c == nullptr)
            error = zr_errstack_create(6, "BLOB or blocklet data is missing or corrupt.");
        if (error != nullptr)
            break;
        // Searches by prefix because a BLOB need not keep the whole hash; those filed by store()
        // keep 8 of 16 bytes.
        const int64_t at =
            vd_cluster_find_blocklet_by_key(c, vd_blob_blocklet_get_hash_prefix(entry));
        const uint32_t length = vd_blob_blocklet_get_stored_length(entry);
        vd_cluster_blocklet_t record{};
        if (at >= 0)
            vd_cluster_get_blocklet_record(c, static_cast<uint32_t>(at), &record);
        // The cluster's own length sizes the read: the BLOB's entry may disagree with it.
        if (at < 0 || record.length != length) {
            error = zr_errstack_create(6, "BLOB or blocklet data is missing or corrupt.");
        } else {
            // Remembers where the new bytes start. With 100 bytes read and a blocklet of 40, the
            // buffer grows to 140 and the read goes to position 100. The pointer is taken after
            // the resize, which may move the buffer.
            const size_t end = bytes->size();
            bytes->resize(end + length);
            vd_cluster_blocklet_read_t request{
                bytes->data() + end, length, static_cast<uint32_t>(at), 0, 0, 0};
            error = vd_cluster_view_read_blocklets(view, log, c, VD_CLUSTER_DECOMPRESS_ALL, context,
                                                   &request, 1);
            // The read reports its length back in the request, so a short result is caught here.
            if (error == nullptr && request.length != length)
                error = zr_errstack_create(6, "BLOB or blocklet data is missing or corrupt.");
        }
        // Each successful checkout ends here, whether the blocklet was missing, the length
        // differed or the read failed.
        error = zr_errstack_keep_first(error, vd_cluster_view_checkin(view, c));
    }
    if (entry != nullptr)
        vd_blob_blocklet_destroy(entry);
    if (blob != nullptr)
        vd_blob_destroy(blob);
    if (error != nullptr)
        zr_errstack_add(error, "Error reading BLOB.");
    return error;
}

// Stores a BLOB through the parsed-blocklet interface: each blocklet is hashed, described and
// handed over in order, then the store is finished under the tag. If a blocklet is refused, the
// store is cancelled instead.
zr_errstack_t *store_parsed_blob(vd_transaction_t *transaction, const std::vector<uint8_t> &tag,
                                 const std::vector<std::vector<uint8_t>> &blocklets,
                                 zr_log_t *log) {
    const vd_store_parsed_options_t plain{0, 0, 0, 0, 0, 0, 1};
    vd_store_parsed_t *store = nullptr;
    zr_errstack_t *error = vd_store_parsed_create(transaction, &plain, log, &store);
    if (error != nullptr)
        return error;
    for (const auto &bytes : blocklets) {
        std::vector<uint8_t> hash(HASH_WIDTH);
        unsigned int length = 0;
        EVP_Digest(bytes.data(), bytes.size(), hash.data(), &length, EVP_md5(), nullptr);
        const auto n = static_cast<uint32_t>(bytes.size());
        vd_parsed_blocklet_t b{};
        // The descriptor takes a non-const pointer, hence the cast. It is given pointers to the
        // caller's bytes and the local hash, both of which live until the store call below
        // returns.
        vd_parsed_blocklet_initialise_valid(&b, const_cast<uint8_t *>(bytes.data()), n, 0, n, n, 0,
                                            0, 0, hash.data(), HASH_WIDTH);
        if ((error = vd_store_parsed_data(store, log, &b)) != nullptr)
            break;
    }
    // Finish and cancel exclude each other. An error from the cancel is dropped so that the one
    // that caused it is returned, and a failed finish is not followed by a cancel.
    if (error == nullptr) {
        error = vd_store_parsed_finish(store, log, tag.data());
    } else if (zr_errstack_t *cancel = vd_store_parsed_cancel(store, log)) {
        zr_errstack_destroy(cancel);
    }
    vd_store_parsed_destroy(store, log);
    return error;
}

// Returns an empty string when the body tree cannot be had, so callers should test for that before
// using the path.
std::string cluster_body_path(vd_vollerand_t *pool, uint32_t number) {
    vd_cluster_body_tree_t *tree = nullptr;
    zr_errstack_t *error =
        vd_cluster_cache_get_body_tree(vd_vollerand_get_cluster_cache(pool), nullptr, &tree);
    if (error != nullptr) {
        zr_errstack_destroy(error);
        return {};
    }
    zr_rope_t *text = vd_cluster_body_tree_path_text(tree, number);
    // Copied into a string before the rope holding the text is destroyed.
    std::string path = zr_rope_text(text);
    zr_rope_destroy(text);
    return path;
}

// Clears the output before testing for an open pool, so a refused read does not leave older bytes
// behind.
zr_errstack_t *component_pool::read(const std::vector<uint8_t> &tag, std::vector<uint8_t> *bytes) {
    bytes->clear();
    if (transaction == nullptr)
        return zr_errstack_create(10010, "The component pool is not open.");
    return read_blob_through_view(pool, view(), context, tag, log, bytes);
}

} // namespace korvane_test
