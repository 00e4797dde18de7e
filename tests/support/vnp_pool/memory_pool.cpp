/*
 * Plays a blocklet pool from memory behind the vd_vnp_pool_t call table, so that protocol code can
 * store, look up and retrieve BLOBs without a real one. The session, vollerand and cluster view
 * handles are all the address of one memory_pool; stores, retrieves, streams and clusters are
 * small heap objects pointing back to it. Stored data goes through keep into the pool's blocklets
 * and clusters, while append builds the record list that finishing a store publishes under its
 * tag; retrieves walk that list and fetch the bytes by key. Counters, recorded arguments and
 * failure switches in the pool let a test steer the calls and check them afterwards. Objects have
 * to be destroyed before the pool, since destroying them writes to its counters.
 */
#include "tests/support/vnp_pool/memory_pool.h"

#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/settings/vd_operation_statistics.h"

#include <algorithm>
#include <cstring>

namespace korvane_test {

namespace {

// A cursor over one BLOB's records. The blob pointer aims into the pool's blobs, so that entry
// must stay while the retrieve is open; position is the index of the next record to hand out.
struct memory_retrieve {
    memory_pool *pool;
    const memory_blob *blob;
    uint64_t position;
};

memory_pool *pool_of(vd_session_handle_t *session) {
    return reinterpret_cast<memory_pool *>(session);
}
memory_store *store_of(vd_handle_store_parsed_t *store) {
    return reinterpret_cast<memory_store *>(store);
}
memory_retrieve *retrieve_of(vd_retrieve_parsed_t *retrieve) {
    return reinterpret_cast<memory_retrieve *>(retrieve);
}
memory_blob *blob_of(vd_blob_t *blob) {
    return reinterpret_cast<memory_blob *>(blob);
}

// The explicit width keeps zero bytes inside a tag as part of the key, where a C string would end
// at the first one.
std::string tag_key(const void *bytes, uint32_t width) {
    return std::string(static_cast<const char *>(bytes), width);
}

zr_errstack_t *absent(const void *bytes, uint32_t width) {
    char text[VD_BLOB_TAG_TEXT_SIZE];
    vd_blob_tag_data_to_ascii(bytes, width, text);
    return zr_errstack_create(5, "BLOB %s is not in the vollerand.", text);
}

// The bytes a blocklet is stored as: its compressed bytes when compressed.
uint32_t stored_length(const vd_parsed_blocklet_t *b) {
    return (b->flags & VD_PARSED_BLOCKLET_COMPRESSED) != 0 ? b->compressed_length
                                                           : b->blocklet_length;
}

// Keeps the first copy of a blocklet and ignores later ones with the same key. Without data the
// entry is still created but holds no bytes, and a later call that brings data fills it.
void keep(memory_pool *pool, const vd_parsed_blocklet_t *b) {
    const std::string k = memory_pool::key(b);
    memory_blocklet &kept = pool->blocklets[k];
    if (!kept.bytes.empty() || b->data == nullptr)
        return;
    // Cluster numbers start at 1, and a new cluster opens when the last one is full. With
    // blocklets_per_cluster at 2, the first two keys go to cluster 1 and the third opens cluster
    // 2. The number comes from the map's size, so it relies on clusters never being removed.
    if (pool->clusters.empty() ||
        pool->clusters.rbegin()->second.size() >= pool->blocklets_per_cluster)
        pool->clusters[uint32_t(pool->clusters.size() + 1)];
    kept.cluster = pool->clusters.rbegin()->first;
    pool->clusters.rbegin()->second.push_back(k);
    kept.record = *b;
    kept.bytes.assign(b->data, b->data + stored_length(b));
    // The copied record still points at the caller's buffer, which may be gone after this call, so
    // it is redirected to the kept bytes.
    kept.record.data = kept.bytes.data();
}

// The record joins the BLOB without a data pointer, because retrieves find the bytes by key. The
// BLOB's length grows by input_length, not by the stored or compressed size.
void append(memory_store *s, const vd_parsed_blocklet_t *b) {
    vd_parsed_blocklet_t record = *b;
    record.data = nullptr;
    s->blob.blocklets.push_back(record);
    s->blob.length += b->input_length;
}

zr_errstack_t *start_operation(vd_session_handle_t *session, zr_log_t *) {
    // Only a count: it returns to its earlier value when starts and finishes are paired.
    pool_of(session)->operations_open++;
    return nullptr;
}

void finish_operation(vd_session_handle_t *session) {
    pool_of(session)->operations_open--;
}

// The handle given out is the address of the entry in the pool's blobs and owns nothing, which is
// why blob_destroy in the table does nothing. The incomplete flag is filled in before the search,
// so it is set for an absent tag too.
zr_errstack_t *find_blob(vd_session_handle_t *session, const vd_blob_tag_t *tag, uint32_t,
                         zr_log_t *, vd_blob_t **blob, vd_vollerand_t **owner, bool *incomplete) {
    memory_pool *pool = pool_of(session);
    *blob = nullptr;
    if (owner != nullptr)
        *owner = nullptr;
    if (incomplete != nullptr)
        *incomplete = pool->incomplete_lookup;
    auto it = pool->blobs.find(tag_key(vd_blob_tag_get_data(tag), vd_blob_tag_get_width(tag)));
    if (it == pool->blobs.end())
        return absent(vd_blob_tag_get_data(tag), vd_blob_tag_get_width(tag));
    pool->blobs_open++;
    *blob = reinterpret_cast<vd_blob_t *>(&it->second);
    return nullptr;
}

uint64_t blob_references(vd_blob_t *blob) {
    return blob_of(blob)->references;
}
uint64_t blob_length(vd_blob_t *blob) {
    return blob_of(blob)->length;
}
uint32_t blob_flags(vd_blob_t *blob) {
    return blob_of(blob)->flags;
}

// The table passes the pool as const in many calls, yet callers of this helper also update
// counters, so the const is cast away here.
memory_pool *pool_of(const vd_vollerand_t *pool) {
    return reinterpret_cast<memory_pool *>(const_cast<vd_vollerand_t *>(pool));
}

// Session and vollerand are the same object, so only the handle's type changes and the matching
// pool_of overload leads back to it.
vd_vollerand_t *get_vollerand(const vd_session_handle_t *session) {
    return reinterpret_cast<vd_vollerand_t *>(const_cast<vd_session_handle_t *>(session));
}
vd_settings_t *get_settings(const vd_vollerand_t *pool) {
    return pool_of(pool)->settings;
}
vd_statistics_t *get_statistics(const vd_vollerand_t *pool) {
    return pool_of(pool)->statistics;
}
uint32_t get_signature_function(const vd_vollerand_t *pool) {
    return vd_settings_get_signature_function(pool_of(pool)->settings);
}
uint32_t get_hash_length(const vd_vollerand_t *pool) {
    return vd_settings_get_hash_length(pool_of(pool)->settings);
}
uint32_t get_tag_length(const vd_vollerand_t *pool) {
    return vd_settings_get_blob_tag_length(pool_of(pool)->settings);
}

// Presence is decided by hash and length together, so a known hash with another length is reported
// as absent. The cluster is given as 0 and not as the number that keep chose.
zr_errstack_t *query(vd_handle_store_parsed_t *store, zr_log_t *, const vd_parsed_blocklet_t *b,
                     bool *present, uint32_t *cluster) {
    memory_pool *pool = store_of(store)->pool;
    pool->presence_queries++;
    *present = pool->blocklets.count(memory_pool::key(b)) != 0;
    if (cluster != nullptr)
        *cluster = 0;
    return nullptr;
}

zr_errstack_t *store_data(vd_handle_store_parsed_t *store, zr_log_t *,
                          const vd_parsed_blocklet_t *b) {
    memory_store *s = store_of(store);
    memory_pool *pool = s->pool;
    // The count goes up before the comparison: counted from 0, a fail_store_at of 3 makes the
    // third store fail and lets the fourth through. A failed store keeps no data and adds no
    // record.
    if (++pool->stores == pool->fail_store_at) {
        zr_errstack_t *e = zr_errstack_create(10007, "The pool failed this store.");
        zr_errstack_add(e, "Error storing BLOB.");
        return e;
    }
    // A blocklet that occurs twice in a BLOB is kept once but appended twice, so the record list
    // still gives the full order.
    keep(pool, b);
    append(s, b);
    return nullptr;
}

// The data takes the place of the corrupt copy, which is no longer flagged.
zr_errstack_t *store_replacement(vd_handle_store_parsed_t *store, zr_log_t *,
                                 const vd_parsed_blocklet_t *b) {
    memory_store *s = store_of(store);
    memory_pool *pool = s->pool;
    pool->replacements++;
    // Written directly and not through keep, which would leave the existing bytes alone. The
    // blocklet's place in its cluster does not change, and b->data must not be NULL.
    memory_blocklet &kept = pool->blocklets[memory_pool::key(b)];
    kept.record = *b;
    kept.bytes.assign(b->data, b->data + stored_length(b));
    kept.record.data = kept.bytes.data();
    // Only this one bit is cleared: flags of 0x3 become 0x1, which usable still refuses.
    kept.cluster_flags &= ~0x2u;
    append(s, b);
    return nullptr;
}

// Records the array's size, then sends the elements one by one through store_data, so they count
// towards fail_store_at singly. When one fails, those before it stay stored and appended.
zr_errstack_t *store_array(vd_handle_store_parsed_t *store, zr_log_t *log, const zr_array_t *a) {
    store_of(store)->pool->array_sizes.push_back(zr_array_count(a));
    for (uint32_t i = 0; i < zr_array_count(a); i++) {
        auto *b = static_cast<const vd_parsed_blocklet_t *>(zr_array_get(a, i));
        if (zr_errstack_t *e = store_data(store, log, b))
            return e;
    }
    return nullptr;
}

// Adds a blocklet to the BLOB by its key alone. An unknown key is no error: stored becomes false
// and nothing is appended, so the caller has to send the data to get the blocklet into the BLOB.
zr_errstack_t *store_by_hash(vd_handle_store_parsed_t *store, zr_log_t *,
                             const vd_parsed_blocklet_t *b, uint32_t, bool *stored) {
    memory_store *s = store_of(store);
    memory_pool *pool = s->pool;
    pool->stores_by_hash++;
    std::string k = memory_pool::key(b);
    // Lets a test make a blocklet vanish after a query has reported it present. Erasing the key
    // from the set is also the test for it, so the loss happens once and data stored again
    // afterwards stays.
    if (pool->lose_before_by_hash.erase(k) != 0)
        pool->blocklets.erase(k);
    *stored = pool->blocklets.count(k) != 0;
    if (*stored)
        append(s, b);
    return nullptr;
}

zr_errstack_t *store_flush(vd_handle_store_parsed_t *, zr_log_t *) {
    return nullptr;
}

// Cancelling only marks the store as ended. The object lives on until server_store_destroy, and
// blocklets already kept remain in the pool.
zr_errstack_t *store_cancel(vd_handle_store_parsed_t *store, zr_log_t *) {
    store_of(store)->ended = true;
    return nullptr;
}

bool store_has_ended(vd_handle_store_parsed_t *store) {
    return store_of(store)->ended;
}

uint64_t store_length(vd_handle_store_parsed_t *store) {
    return store_of(store)->blob.length;
}

// This handle is the store itself, not a memory_blob as find_blob gives out. It is meant for
// next_sequence_tag, which casts it back to a store; blob_of must not be used on it.
vd_blob_t *store_blob(vd_handle_store_parsed_t *store) {
    return reinterpret_cast<vd_blob_t *>(store);
}

// Writes a 16-byte tag: twelve zero bytes, then the pool's counter with its high byte first.
// Number 258 ends in the bytes 0, 0, 1, 2. The counter is raised before use, and the buffer must
// have room for all 16 bytes.
void next_sequence_tag(vd_blob_t *blob, uint8_t *tag) {
    memory_pool *pool = reinterpret_cast<memory_store *>(blob)->pool;
    uint32_t n = ++pool->sequence_tags;
    std::memset(tag, 0, 16);
    tag[12] = uint8_t(n >> 24);
    tag[13] = uint8_t(n >> 16);
    tag[14] = uint8_t(n >> 8);
    tag[15] = uint8_t(n);
}

// Opens a cursor at the first record. Nothing is read yet, so missing blocklet data shows only
// when the bytes are asked for; a successful call must be matched by retrieve_destroy.
zr_errstack_t *retrieve_create(vd_session_handle_t *session, const void *tag, uint32_t width,
                               uint64_t, uint32_t, vd_retrieve_parsed_t **retrieve, zr_log_t *) {
    memory_pool *pool = pool_of(session);
    *retrieve = nullptr;
    auto it = pool->blobs.find(tag_key(tag, width));
    if (it == pool->blobs.end())
        return absent(tag, width);
    pool->retrieves_open++;
    *retrieve = reinterpret_cast<vd_retrieve_parsed_t *>(new memory_retrieve{pool, &it->second, 0});
    return nullptr;
}

// With count_extra set, more blocklets are announced than retrieve_next will deliver, which lets a
// test see how a caller copes with a BLOB that ends early.
uint64_t retrieve_count(vd_retrieve_parsed_t *retrieve) {
    return retrieve_of(retrieve)->blob->blocklets.size() + retrieve_of(retrieve)->pool->count_extra;
}

// Replaces the array's contents with up to n further records. Five records read two at a time come
// as 2, 2 and 1, and after that the array stays empty without an error.
zr_errstack_t *retrieve_next(vd_retrieve_parsed_t *retrieve, uint32_t n, zr_array_t *records,
                             zr_log_t *) {
    memory_retrieve *r = retrieve_of(retrieve);
    zr_array_clear(records);
    const auto &all = r->blob->blocklets;
    while (n-- > 0 && r->position < all.size())
        zr_array_append(records, &all[r->position++]);
    return nullptr;
}

zr_errstack_t *retrieve_seek(vd_retrieve_parsed_t *retrieve, uint64_t number) {
    memory_retrieve *r = retrieve_of(retrieve);
    // The position just behind the last record is allowed: with five records, 5 is accepted and
    // makes retrieve_next deliver nothing, while 6 is an error.
    if (number > r->blob->blocklets.size())
        return zr_errstack_create(8, "Seek past the BLOB's end.");
    r->position = number;
    return nullptr;
}

// Packs the stored bytes of the wanted records into the buffer without gaps and points their data
// into it, so those pointers last only as long as the buffer. Records not wanted are left as they
// were.
zr_errstack_t *retrieve_read(vd_retrieve_parsed_t *retrieve, uint8_t *buffer, uint32_t size,
                             zr_array_t *records, uint32_t count, const uint8_t *wanted,
                             zr_log_t *) {
    memory_pool *pool = retrieve_of(retrieve)->pool;
    uint32_t used = 0;
    for (uint32_t k = 0; k < count && k < zr_array_count(records); k++) {
        // The bitmap counts from the high bit of its first byte: record 10 is tested in byte 1
        // with mask 0x20.
        if ((wanted[k / 8] & (0x80 >> (k % 8))) == 0)
            continue;
        auto *b = static_cast<vd_parsed_blocklet_t *>(zr_array_get(records, k));
        auto it = pool->blocklets.find(memory_pool::key(b));
        if (it == pool->blocklets.end())
            return zr_errstack_create(6, "Blocklet data is missing.");
        uint32_t n = uint32_t(it->second.bytes.size());
        // Comparing with the room left avoids a sum that could overflow, and since used never
        // exceeds size the subtraction cannot wrap.
        if (n > size - used)
            return zr_errstack_create(8, "The blocklets do not fit the buffer.");
        std::memcpy(buffer + used, it->second.bytes.data(), n);
        b->data = buffer + used;
        used += n;
    }
    return nullptr;
}

// A job only records what it was given: the data is copied when it is waited for, as a
// background read would have it ready only then.
zr_errstack_t *retrieve_start_job(vd_retrieve_parsed_t *retrieve, uint8_t *memory, uint64_t size,
                                  zr_array_t *records, uint64_t compress_parameters,
                                  uint64_t *job) {
    memory_pool *pool = retrieve_of(retrieve)->pool;
    // The count also serves as the job number and goes up for a failed start too, so the number of
    // a failed job is not given to a later one.
    if (++pool->jobs_started == pool->fail_job_at)
        return zr_errstack_create(6, "The pool failed this retrieve job.");
    *job = pool->jobs_started;
    // The memory and the record array are remembered by pointer, so the caller must keep both
    // until the job has been waited for.
    pool->jobs[*job] = memory_job{memory, size, records, compress_parameters};
    pool->job_sizes.push_back(zr_array_count(records));
    return nullptr;
}

zr_errstack_t *retrieve_wait_job(vd_retrieve_parsed_t *retrieve, uint64_t job, zr_log_t *,
                                 uint32_t *count) {
    memory_pool *pool = retrieve_of(retrieve)->pool;
    *count = 0;
    auto it = pool->jobs.find(job);
    if (it == pool->jobs.end())
        return zr_errstack_create(8, "No such retrieve job.");
    // The job is copied because erasing it invalidates the iterator. It is removed before any data
    // is copied, so a job can be waited for once, even when that wait fails.
    const memory_job j = it->second;
    pool->jobs.erase(it);
    uint64_t used = 0;
    for (uint32_t k = 0; k < zr_array_count(j.records); k++) {
        auto *b = static_cast<vd_parsed_blocklet_t *>(zr_array_get(j.records, k));
        auto kept = pool->blocklets.find(memory_pool::key(b));
        // An entry that exists without bytes counts as missing as well, such as one that keep
        // created from a record without data.
        if (kept == pool->blocklets.end() || kept->second.bytes.empty())
            return zr_errstack_create(6, "Blocklet data is missing.");
        const uint64_t n = kept->second.bytes.size();
        if (n > j.size - used)
            return zr_errstack_create(8, "The blocklets do not fit the job's memory.");
        std::memcpy(j.memory + used, kept->second.bytes.data(), n);
        b->data = j.memory + used;
        used += n;
        // Counted as the data arrives: if the third of five blocklets is missing, the error comes
        // with a count of 2.
        ++*count;
    }
    return nullptr;
}

bool retrieve_flag(vd_retrieve_parsed_t *retrieve, uint32_t flag) {
    return (retrieve_of(retrieve)->blob->flags & flag) != 0;
}

void retrieve_destroy(vd_retrieve_parsed_t *retrieve) {
    memory_retrieve *r = retrieve_of(retrieve);
    r->pool->retrieves_open--;
    delete r;
}

// Holds a copy of the whole BLOB made when the stream is opened, so later changes to the pool do
// not show in it. The read position at stays within 0 and the number of bytes.
struct memory_stream {
    memory_pool *pool;
    std::vector<uint8_t> bytes;
    size_t at;
    uint32_t flags;
};

zr_errstack_t *stream_create(vd_session_handle_t *session, zr_log_t *, const vd_blob_tag_t *tag,
                             zr_observe_t *, vd_handle_retrieve_stream_t **stream) {
    memory_pool *pool = pool_of(session);
    *stream = nullptr;
    const std::string k = tag_key(vd_blob_tag_get_data(tag), vd_blob_tag_get_width(tag));
    auto it = pool->blobs.find(k);
    if (it == pool->blobs.end())
        return absent(vd_blob_tag_get_data(tag), vd_blob_tag_get_width(tag));
    auto *s = new memory_stream{pool, {}, 0, it->second.flags};
    // All bytes are gathered here, so a missing blocklet fails the opening and not a later read.
    // They come as stored: compressed blocklets are not expanded.
    if (!pool->blob_bytes(k, &s->bytes)) {
        delete s;
        return zr_errstack_create(6, "Blocklet data is missing.");
    }
    // Streams share this counter with the parsed retrieves, and stream_destroy takes it down
    // again.
    pool->retrieves_open++;
    *stream = reinterpret_cast<vd_handle_retrieve_stream_t *>(s);
    return nullptr;
}

memory_stream *stream_of(vd_handle_retrieve_stream_t *stream) {
    return reinterpret_cast<memory_stream *>(stream);
}

// Delivers what is left, up to size. Ten bytes read with a size of 4 come as 4, 4 and 2; a further
// read gives a count of 0 without an error, so the end is told by the count or by stream_at_end.
zr_errstack_t *stream_read(vd_handle_retrieve_stream_t *stream, zr_log_t *, uint8_t *buffer,
                           uint32_t size, uint32_t *count) {
    memory_stream *s = stream_of(stream);
    *count = uint32_t(std::min<size_t>(size, s->bytes.size() - s->at));
    std::memcpy(buffer, s->bytes.data() + s->at, *count);
    s->at += *count;
    return nullptr;
}

bool stream_at_end(vd_handle_retrieve_stream_t *stream) {
    return stream_of(stream)->at == stream_of(stream)->bytes.size();
}

bool stream_flag(vd_handle_retrieve_stream_t *stream, uint32_t flag) {
    return (stream_of(stream)->flags & flag) != 0;
}

zr_errstack_t *stream_destroy(vd_handle_retrieve_stream_t *stream) {
    memory_stream *s = stream_of(stream);
    s->pool->retrieves_open--;
    delete s;
    return nullptr;
}

zr_errstack_t *server_store_create(vd_session_handle_t *session,
                                   const vd_vnp_store_options_t *options, zr_log_t *,
                                   vd_handle_store_parsed_t **store) {
    memory_pool *pool = pool_of(session);
    *store = nullptr;
    // The hook decides alone when it is set: its result is returned as it is, with the store left
    // NULL and nothing opened or counted.
    if (pool->fail_store_open != nullptr)
        return pool->fail_store_open();
    memory_store *s = pool->open_store();
    s->options = *options;
    // A copy of the options stays in the pool, so a test can check them after the store is gone.
    pool->opened.push_back(*options);
    pool->stores_open++;
    *store = pool->store_handle(s);
    return nullptr;
}

// Publishes the BLOB under the given tag, whose length comes from the settings. If the tag exists,
// that BLOB gains a reference and this store's record list is not used. The store itself stays
// allocated until server_store_destroy.
zr_errstack_t *server_store_finish(vd_handle_store_parsed_t *store, zr_log_t *, uint8_t *tag) {
    memory_store *s = store_of(store);
    const std::string k = tag_key(tag, vd_settings_get_blob_tag_length(s->pool->settings));
    auto it = s->pool->blobs.find(k);
    if (it != s->pool->blobs.end())
        it->second.references++;
    else
        s->pool->blobs[k] = s->blob;
    s->ended = true;
    return nullptr;
}

// Needed for finished, cancelled and abandoned stores alike, since neither finishing nor
// cancelling through the table frees the object.
void server_store_destroy(vd_handle_store_parsed_t *store, zr_log_t *) {
    memory_store *s = store_of(store);
    s->pool->stores_open--;
    delete s;
}

// The checks run in a fixed order: the test's hook, the tag setting, the tag's presence, then the
// corruption flag. Nothing is changed until all have passed, so a refused call leaves references,
// increments and statistics alone.
zr_errstack_t *increment_references(vd_session_handle_t *session, zr_log_t *, const void *tag,
                                    uint32_t width, uint32_t count, bool accept_corrupt, bool, bool,
                                    vd_operation_statistics_t *statistics) {
    memory_pool *pool = pool_of(session);
    if (pool->fail_increment != nullptr)
        return pool->fail_increment();
    if (vd_settings_get(pool->settings, VD_SETTING_BLOB_TAG) == 2)
        return zr_errstack_create(7, "This operation is not supported for Vollerands using BLOB "
                                     "sequence tags.");
    auto it = pool->blobs.find(tag_key(tag, width));
    if (it == pool->blobs.end())
        return absent(tag, width);
    if ((it->second.flags & VD_BLOB_FLAG_POSSIBLY_CORRUPT) != 0 && !accept_corrupt)
        return zr_errstack_create(6, "BLOB or blocklet data is missing or corrupt.");
    pool->increments.push_back(count);
    it->second.references += count;
    // The added references count as that many whole copies: 3 references to a BLOB of length 1000
    // are reported as 3000.
    if (statistics != nullptr)
        vd_operation_statistics_set(statistics, count * it->second.length, 0, 0);
    return nullptr;
}

uint32_t get_log_blob_operations(const vd_vollerand_t *pool) {
    return pool_of(pool)->log_blob_operations;
}

// A checked-out cluster.
struct memory_cluster {
    // Only the number is held. The keys are read from the pool at each use, so a blocklet kept
    // after the checkout is visible through a cluster already out.
    memory_pool *pool;
    uint32_t number;
};
memory_cluster *cluster_of(const vd_cluster_t *c) {
    return reinterpret_cast<memory_cluster *>(const_cast<vd_cluster_t *>(c));
}
memory_pool *view_pool(vd_cluster_view_t *view) {
    return reinterpret_cast<memory_pool *>(view);
}

vd_cluster_view_t *get_view(vd_session_handle_t *session) {
    return reinterpret_cast<vd_cluster_view_t *>(pool_of(session));
}

zr_errstack_t *checkout_cluster(vd_cluster_view_t *view, zr_log_t *, uint32_t number, uint32_t,
                                vd_cluster_t **cluster) {
    memory_pool *pool = view_pool(view);
    *cluster = nullptr;
    if (pool->clusters.count(number) == 0)
        return zr_errstack_create(6, "BLOB or blocklet data is missing or corrupt.");
    // From here on find_in_view searches this cluster as well. Checking it in does not take it out
    // of the cached set.
    pool->cached.insert(number);
    pool->clusters_out++;
    *cluster = reinterpret_cast<vd_cluster_t *>(new memory_cluster{pool, number});
    return nullptr;
}

zr_errstack_t *checkin_cluster(vd_cluster_view_t *, vd_cluster_t *cluster) {
    memory_cluster *c = cluster_of(cluster);
    c->pool->clusters_out--;
    delete c;
    return nullptr;
}

// A key is the hash followed by four bytes of length, so those four are left out: of a 24-byte key
// the first 20 are compared. This depends on the layout that memory_pool::key builds.
bool hash_is(const std::string &key, const uint8_t *hash) {
    return std::memcmp(key.data(), hash, key.size() - sizeof(uint32_t)) == 0;
}

// Returns the position in the cluster's key list, the index that blocklet_at expects, or -1. The
// length plays no part, so among keys with the same hash the first one is returned.
int64_t find_in_cluster(const vd_cluster_t *cluster, const uint8_t *hash) {
    const memory_cluster *c = cluster_of(cluster);
    const std::vector<std::string> &keys = c->pool->clusters[c->number];
    for (size_t i = 0; i < keys.size(); i++)
        if (hash_is(keys[i], hash))
            return int64_t(i);
    return -1;
}

uint32_t cluster_number(const vd_cluster_t *cluster) {
    return cluster_of(cluster)->number;
}

// Goes from cluster number and index to the key, and from the key to the blocklet. The index must
// be one found in this same cluster.
const memory_blocklet &blocklet_at(const vd_cluster_t *cluster, uint32_t index) {
    const memory_cluster *c = cluster_of(cluster);
    return c->pool->blocklets[c->pool->clusters[c->number][index]];
}

uint32_t cluster_blocklet_flags(const vd_cluster_t *cluster, uint32_t index) {
    return blocklet_at(cluster, index).cluster_flags;
}

// A blocklet of another length under the hash, or one flagged 0x1, is refused.
bool usable(const memory_blocklet &b, uint32_t length, bool *refused) {
    *refused = b.record.blocklet_length != length || (b.cluster_flags & 0x1) != 0;
    return !*refused;
}

// Judges only length and flags. The hash is not compared, so the index must be one at which it was
// already found.
bool match_in_cluster(zr_log_t *, vd_statistics_t *, vd_cluster_t *cluster, uint32_t index,
                      const uint8_t *, uint32_t length, uint32_t, uint32_t, uint32_t,
                      bool *refused) {
    return usable(blocklet_at(cluster, index), length, refused);
}

// Searches only clusters that have been checked out before. The cluster argument works both ways:
// on entry it may hold a cluster the caller has out, and without a match it is left as it was. The
// first blocklet with the hash settles the search, even when it is refused.
zr_errstack_t *find_in_view(vd_vollerand_t *, vd_cluster_view_t *view, zr_log_t *log, zr_array_t *,
                            const uint8_t *hash, uint32_t length, uint32_t, bool *matched,
                            vd_cluster_t **cluster, uint32_t *index, bool *refused) {
    memory_pool *pool = view_pool(view);
    pool->view_lookups++;
    *matched = *refused = false;
    for (uint32_t number : pool->cached) {
        const std::vector<std::string> &keys = pool->clusters[number];
        for (size_t i = 0; i < keys.size(); i++) {
            if (!hash_is(keys[i], hash))
                continue;
            if (!usable(pool->blocklets[keys[i]], length, refused))
                return nullptr;
            // A caller holding cluster 1 while the match lies in cluster 2 gets 1 checked in and 2
            // checked out, which keeps clusters_out balanced. If the match is in the held cluster,
            // that one is used again without a second checkout.
            if (*cluster != nullptr && cluster_of(*cluster)->number != number) {
                checkin_cluster(view, *cluster);
                *cluster = nullptr;
            }
            if (*cluster == nullptr)
                if (zr_errstack_t *e = checkout_cluster(view, log, number, 0, cluster))
                    return e;
            *index = uint32_t(i);
            *matched = true;
            return nullptr;
        }
    }
    return nullptr;
}

// Searches all clusters, cached or not. Unlike find_in_view it sets the cluster to NULL at once,
// so the caller must not pass one it still holds. Not found is no error: the cluster stays NULL
// and refused stays false.
zr_errstack_t *find_in_index(vd_vollerand_t *pool_handle, vd_cluster_view_t *view, zr_log_t *log,
                             const uint8_t *hash, uint32_t length, uint32_t, vd_cycle_lock_t *,
                             vd_cluster_t **cluster, uint32_t *index, bool *refused) {
    memory_pool *pool = pool_of(pool_handle);
    pool->index_lookups++;
    *cluster = nullptr;
    *refused = false;
    for (const auto &[number, keys] : pool->clusters)
        for (size_t i = 0; i < keys.size(); i++) {
            if (!hash_is(keys[i], hash))
                continue;
            if (!usable(pool->blocklets[keys[i]], length, refused))
                return nullptr;
            *index = uint32_t(i);
            // The checkout also puts the cluster into the cached set, so the next lookup of this
            // hash can succeed in find_in_view without the index.
            return checkout_cluster(view, log, number, 0, cluster);
        }
    return nullptr;
}

// Takes no real lock. The count lets a test see that locks and unlocks were paired.
void lock_cycle(vd_vollerand_t *pool, zr_log_t *, const uint8_t *, vd_cycle_lock_t *) {
    pool_of(pool)->cycles_locked++;
}

void unlock_cycle(vd_vollerand_t *pool, zr_log_t *, vd_cycle_lock_t *) {
    pool_of(pool)->cycles_locked--;
}

} // namespace

// Statistics start as NULL and an error from creating them is dropped, so the pool can also exist
// without them; the destructor checks for that.
memory_pool::memory_pool() : settings(vd_settings_create()), statistics(nullptr) {
    zr_errstack_t *e = vd_statistics_create(&statistics);
    if (e != nullptr)
        zr_errstack_destroy(e);
    // Designated initialisers must follow the order in which vd_vnp_pool_t declares its members,
    // so a new call has to be entered at its place. Both array entries share store_array.
    calls = vd_vnp_pool_t{
        .session_handle_start_operation = start_operation,
        .session_handle_finish_operation = finish_operation,
        .session_handle_find_blob = find_blob,
        .blob_get_blob_references = blob_references,
        .blob_get_length = blob_length,
        .blob_get_flags = blob_flags,
        .blob_destroy = [](vd_blob_t *) {},
        .session_handle_get_vollerand = get_vollerand,
        .vollerand_get_settings = get_settings,
        .vollerand_get_statistics = get_statistics,
        .vollerand_get_signature_function = get_signature_function,
        .vollerand_get_blocklet_hash_length = get_hash_length,
        .vollerand_get_blob_tag_length = get_tag_length,
        .store_parsed_query = query,
        .store_parsed_data = store_data,
        .store_parsed_store_replacement = store_replacement,
        .store_parsed_data_array = store_array,
        .store_parsed_data_cached_array = store_array,
        .store_parsed_hash = store_by_hash,
        .store_parsed_flush = store_flush,
        .store_parsed_cancel = store_cancel,
        .store_parsed_has_ended = store_has_ended,
        .store_parsed_get_length = store_length,
        .store_parsed_get_blob = store_blob,
        .blob_next_sequence_tag = next_sequence_tag,
        .store_parsed_create = server_store_create,
        .store_parsed_finish = server_store_finish,
        .store_parsed_destroy = server_store_destroy,
        .store_parsed_increment_reference_count = increment_references,
        .vollerand_get_log_blob_operations = get_log_blob_operations,
        .session_handle_get_cluster_view = get_view,
        .cluster_view_checkout = checkout_cluster,
        .cluster_view_checkin = checkin_cluster,
        .cluster_find_blocklet = find_in_cluster,
        .cluster_get_number = cluster_number,
        .cluster_get_blocklet_flags = cluster_blocklet_flags,
        .blocklet_matcher_match_in_cluster = match_in_cluster,
        .blocklet_matcher_find_in_view = find_in_view,
        .blocklet_matcher_find_in_index = find_in_index,
        .index_lock_cycle = lock_cycle,
        .index_unlock_cycle = unlock_cycle,
        .retrieve_parsed_create = retrieve_create,
        .retrieve_parsed_get_blocklet_count = retrieve_count,
        .retrieve_parsed_next_blocklets = retrieve_next,
        .retrieve_parsed_seek = retrieve_seek,
        .retrieve_parsed_read_blocklets = retrieve_read,
        .retrieve_parsed_start_job = retrieve_start_job,
        .retrieve_parsed_wait_job = retrieve_wait_job,
        .retrieve_parsed_test_blob_flag = retrieve_flag,
        .retrieve_parsed_destroy = retrieve_destroy,
        .retrieve_stream_create = stream_create,
        .retrieve_stream_read = stream_read,
        .retrieve_stream_at_end = stream_at_end,
        .retrieve_stream_test_blob_flag = stream_flag,
        .retrieve_stream_destroy = stream_destroy,
    };
}

memory_pool::~memory_pool() {
    vd_settings_destroy(settings);
    if (statistics != nullptr)
        vd_statistics_destroy(statistics);
}

// Hash bytes followed by the length in the machine's own byte order, so the same hash with two
// lengths gives two blocklets. Such keys are meant for use within one process only.
std::string memory_pool::key(const vd_parsed_blocklet_t *b) {
    std::string k(reinterpret_cast<const char *>(vd_blocklet_hash_get_bytes(&b->hash)),
                  vd_blocklet_hash_get_width(&b->hash));
    k.append(reinterpret_cast<const char *>(&b->blocklet_length), sizeof b->blocklet_length);
    return k;
}

// The caller owns the store and ends it with finish_store or close_store; server_store_destroy is
// for those opened through the table, because it also lowers stores_open, which is not raised
// here.
memory_store *memory_pool::open_store() {
    return new memory_store{this, {}};
}

// Replaces a BLOB already under the tag, where server_store_finish would add a reference to it.
// The store is freed and must not be used again.
void memory_pool::finish_store(memory_store *store, const std::string &tag) {
    blobs[tag] = store->blob;
    delete store;
}

// Drops the record list only; blocklets that the store has already put into the pool stay there.
void memory_pool::close_store(memory_store *store) {
    delete store;
}

// Sets up a finished BLOB directly, replacing one under the same tag. It does not raise the store
// count, so it uses up none of the stores before fail_store_at. The cluster_flags of the list's
// entries are not carried over.
void memory_pool::put_blob(const std::string &tag, const std::vector<memory_blocklet> &list,
                           uint32_t flags, uint64_t references) {
    memory_blob blob;
    blob.flags = flags;
    blob.references = references;
    for (const memory_blocklet &m : list) {
        vd_parsed_blocklet_t b = m.record;
        // Borrowed just for keep, which copies the bytes. The pointer is cleared again before the
        // record is stored, as the list belongs to the caller.
        b.data = const_cast<uint8_t *>(m.bytes.data());
        keep(this, &b);
        b.data = nullptr;
        blob.blocklets.push_back(b);
        blob.length += b.input_length;
    }
    blobs[tag] = blob;
}

// Joins the stored bytes in record order. An unknown tag leaves the output untouched, while a
// missing blocklet leaves the part gathered so far, so the output counts only when the result is
// true.
bool memory_pool::blob_bytes(const std::string &tag, std::vector<uint8_t> *bytes) const {
    auto it = blobs.find(tag);
    if (it == blobs.end())
        return false;
    bytes->clear();
    for (const vd_parsed_blocklet_t &b : it->second.blocklets) {
        auto kept = blocklets.find(key(&b));
        if (kept == blocklets.end())
            return false;
        bytes->insert(bytes->end(), kept->second.bytes.begin(), kept->second.bytes.end());
    }
    return true;
}

} // namespace korvane_test
