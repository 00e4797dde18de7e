// Retrieve parsed: opening, listing from the BLOB list or the clusters, and the data reads that
// go to the pool's retrieve queue as jobs.
#include "engine/streams/vd_retrieve_parsed.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/streams/vd_read_blocklets.h"
#include "filters/compress/compress.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"

#include <cstring>
#include <vector>

namespace {

// Gate for the calls that work on an open retrieve. Once fail has set failed, the getters give 0,
// false or nullptr, the seeks do nothing and the reads return code 8. Waiting for a started job,
// asking whether it is pending and destroying do not pass through here, so a failed retrieve can
// still be wound down.
bool usable(vd_retrieve_parsed_t *r) {
    vd_retrieve_parsed_check(r, ZR_CHECK_NORMAL);
    if (r->failed != 0) {
        ZR_ASSERT_FAIL("Attempt to continue on error.");
        return false;
    }
    return true;
}

zr_errstack_t *missing(const char *reference) {
    return vd_retrieve_missing(reference);
}

// Every failure: missing or corrupt data marks the stored BLOB, and the retrieve is over.
zr_errstack_t *fail(vd_retrieve_parsed_t *r, zr_errstack_t *error, zr_log_t *log) {
    if (error == nullptr) {
        ZR_ASSERT_FAIL("No error stack.");
        return nullptr;
    }
    // The result of the flag update is dropped on purpose: the error being reported is the one the
    // caller needs, and a second one from marking the BLOB must not replace it.
    if (zr_errstack_get_code(error) == 6 && r->blob != nullptr)
        if (zr_errstack_t *e =
                vd_blob_update_flag(r->blob, log, VD_BLOB_FLAG_POSSIBLY_CORRUPT, true))
            zr_errstack_destroy(e);
    // From here on usable refuses the retrieve, so a caller cannot carry on from a cursor whose
    // position after the failure means nothing.
    r->failed = 1;
    char text[2 * 64 + 1];
    vd_blob_tag_to_ascii(r->tag, text);
    zr_errstack_add(error, "Error retrieving BLOB %s.", text);
    return error;
}

// Shared body of both opens. Whatever was acquired is given back in each error branch, and *out is
// set only at the end, so a caller that gets an error has nothing to destroy.
zr_errstack_t *open_retrieve(vd_session_handle_t *session, const void *tag, uint32_t tag_length,
                             uint64_t group_key, uint32_t patterns, bool nested,
                             vd_retrieve_parsed_t **out, zr_log_t *log) {
    *out = nullptr;
    vd_vollerand_t *pool = vd_session_handle_get_vollerand(session);
    const vd_settings_t *settings = vd_vollerand_get_settings(pool);
    // Tested before the operation starts and the tag is created, so this refusal has nothing to
    // undo.
    if (vd_settings_get(settings, VD_SETTING_POOL_TYPE) == 1) {
        zr_errstack_t *e = zr_errstack_create(7, "Internal reference #ED88DCE4.");
        zr_errstack_add(e, "%s is unsupported on an analysis Vollerand.", "Retrieve");
        return e;
    }
    if (!nested)
        if (zr_errstack_t *e = vd_session_handle_start_operation(
                session, log, log, VD_ACCESS_SHARED_READ, VD_OPERATION_ORDINARY, false))
            return e;
    vd_blob_tag_t *t = vd_blob_tag_create(tag, tag_length);
    // Counted before the BLOB is looked up, so an open that fails on the BLOB is in the statistic
    // too.
    if (!nested)
        vd_session_handle_add_statistics(session, log, VD_STAT_OP_RETRIEVE_BLOB_COUNT, 1);
    vd_blob_t *blob = nullptr;
    zr_errstack_t *error =
        vd_blob_open_referenced(session, t, VD_BLOB_LOCK_READ, log, &blob, nullptr);
    // The open may fail and still hand back a BLOB object, hence the separate null test. A nested
    // open leaves the operation running, because it belongs to the caller.
    if (error != nullptr) {
        if (blob != nullptr)
            vd_blob_destroy(blob);
        if (!nested)
            vd_session_handle_finish_operation(session);
        vd_blob_tag_destroy(t);
        return error;
    }
    // The read lock covers only the opening. The reference to the BLOB stays with the retrieve
    // until destroy, and the tag is not kept locked while a client reads slowly.
    vd_blob_unlock(blob);
    // Value initialisation puts both cursors and failed at 0, so listing and data reads start at
    // the first blocklet.
    auto *r = new vd_retrieve_parsed_t{};
    r->head_guard = VD_RETRIEVE_PARSED_HEAD;
    r->session = session;
    r->nested = nested ? 1 : 0;
    r->group_key = group_key;
    r->patterns = patterns;
    r->hash_width = vd_settings_get_hash_length(settings);
    r->compression_function =
        static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_COMPRESSION_FUNCTION));
    r->queue = vd_vollerand_get_retrieve_queue(pool);
    // The retrieve takes over the tag and the BLOB here; vd_retrieve_parsed_destroy releases both.
    r->tag = t;
    r->blob = blob;
    r->tail_guard = VD_RETRIEVE_PARSED_TAIL;
    *out = r;
    return nullptr;
}

// Gives a pointer into the caller's array, not a copy, so what add_entry and complete_from_record
// write through it is what the caller sees in its records.
vd_parsed_blocklet_t *parsed_at(zr_array_t *a, uint32_t i) {
    return static_cast<vd_parsed_blocklet_t *>(zr_array_get(a, i));
}

// The array carries no type, only an element size, so this is the one test made before parsed_at
// casts its elements.
void check_array(const zr_array_t *a) {
    if (zr_array_element_size(a) != sizeof(vd_parsed_blocklet_t))
        ZR_ASSERT_FAIL("Array is wrong type.");
}

// The number of bytes the blocklet takes in the destination buffer. With a blocklet length of 4096
// and a compressed length of 1000 it is 1000 if the compressed flag is set, otherwise 4096.
uint32_t stored_length(const vd_parsed_blocklet_t *p) {
    return (p->flags & VD_PARSED_BLOCKLET_COMPRESSED) != 0 ? p->compressed_length
                                                           : p->blocklet_length;
}

// One entry per blocklet, destinations one after another, until the buffer is full.
void add_entry(std::vector<vd_retrieve_blocklet_t> &entries, vd_parsed_blocklet_t *p,
               uint8_t *buffer, uint64_t size, uint64_t *used, bool *full) {
    const uint32_t n = stored_length(p);
    // The first blocklet that does not fit ends the filling, even if a later one is smaller. With
    // a size of 10000 and three blocklets of 4000, the third would reach 12000, so two entries are
    // made. Stopping here keeps the entries a leading run of what was offered, which lets fetch
    // count its progress by the number of entries.
    if (*used + n > size) {
        *full = true;
        return;
    }
    vd_retrieve_blocklet_t e;
    // Cluster 0 counts as a pattern even without the flag, because a listing opened without
    // patterns leaves the flag out but still sets the cluster to 0.
    const bool pattern = (p->flags & VD_PARSED_BLOCKLET_PATTERN) != 0 || p->cluster == 0;
    vd_retrieve_blocklet_init(&e, p, buffer + *used, vd_parsed_blocklet_get_hash_key(p),
                              pattern ? 0 : p->cluster, pattern ? p->pattern : 0, n);
    // The pointer is set before any byte has been read: the data behind it is valid only once the
    // job has been waited for without error.
    p->data = buffer + *used;
    *used += n;
    entries.push_back(e);
}

// Submits and waits in one step, so the entries may live in the caller's local vector: it outlasts
// the job. A read that returns before the job ends needs its own copy, as in
// vd_retrieve_parsed_read_blocklet_data.
zr_errstack_t *run_job(vd_retrieve_parsed_t *r, std::vector<vd_retrieve_blocklet_t> &entries,
                       uint64_t group_key) {
    const uint64_t job = vd_retrieve_queue_submit(r->queue, r->session, group_key, entries.data(),
                                                  static_cast<uint32_t>(entries.size()));
    return vd_retrieve_queue_wait(r->queue, job);
}

// Flags and lengths only a cluster knows: collided, incompressible, the stream bytes it stands
// for.
void complete_from_record(const vd_retrieve_parsed_t *r, vd_parsed_blocklet_t *p,
                          const vd_cluster_blocklet_t &record) {
    if ((record.flags & VD_BLOCKLET_FLAG_COLLIDED) != 0)
        p->flags |= VD_PARSED_BLOCKLET_COLLIDED;
    // Incompressible is derived, not stored: the pool compresses, yet the record is neither
    // compressed nor marked as having skipped compression. With COMPRESS_NONE or COMPRESS_NULL the
    // missing flags say nothing about the data, so the conclusion is not drawn.
    if (r->compression_function != COMPRESS_NONE && r->compression_function != COMPRESS_NULL &&
        (record.flags & (VD_BLOCKLET_FLAG_COMPRESSED | VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION)) == 0)
        p->flags |= VD_PARSED_BLOCKLET_INCOMPRESSIBLE;
    p->compressed_length = 0;
    p->input_length = record.second_length;
    // Checked after the changes above, since flags and lengths have to agree with each other in
    // the finished record.
    vd_parsed_blocklet_assert_valid(p);
}

// The parsed form of a BLOB blocklet, with the hash given (the list's or the cluster's).
zr_errstack_t *make_parsed(vd_retrieve_parsed_t *r, uint64_t number, const vd_blob_blocklet_t *b,
                           const uint8_t *hash, vd_parsed_blocklet_t *p, zr_log_t *log) {
    uint32_t span = 0;
    if (zr_errstack_t *e = vd_blob_get_blocklet_length(r->blob, number, log, &span))
        return e;
    const uint8_t bf = vd_blob_blocklet_get_flags(b);
    uint32_t flags = 0;
    uint32_t pattern = 0;
    uint32_t cluster = vd_blob_blocklet_get_cluster(b);
    // Meta data takes up no room in the stream, so its last two lengths are passed as 0 below. A
    // data blocklet stored in 300 bytes and spanning 4096 passes 300 and 4096 instead.
    const bool meta = (bf & VD_BLOB_BLOCKLET_META_DATA) != 0;
    if (meta)
        flags |= VD_PARSED_BLOCKLET_META_DATA;
    if ((bf & VD_BLOB_BLOCKLET_HOLE_FILLER) != 0)
        flags |= VD_PARSED_BLOCKLET_HOLE_FILLER;
    if ((bf & VD_BLOB_BLOCKLET_PATTERN) != 0) {
        // A pattern blocklet has no cluster to read from, whether or not it is shown as a pattern.
        // The flag and the pattern value are handed out only if the retrieve was opened with
        // patterns.
        cluster = 0;
        if (r->patterns != 0) {
            flags |= VD_PARSED_BLOCKLET_PATTERN;
            pattern = vd_blob_blocklet_get_pattern(b);
        }
    }
    const uint32_t stored = vd_blob_blocklet_get_stored_length(b);
    // The list comes from the store: a record that breaks the parsed invariants is damage.
    zr_errstack_t *e =
        vd_parsed_blocklet_initialise(p, nullptr, stored, 0, meta ? 0 : stored, meta ? 0 : span,
                                      flags, cluster, pattern, hash, r->hash_width);
    if (e != nullptr) {
        // The detailed error is exchanged for a code 6 one, because that is the code on which fail
        // marks the BLOB as possibly corrupt.
        zr_errstack_destroy(e);
        return missing("07D786E3");
    }
    return nullptr;
}

} // namespace

// Compares the guard values at the two ends of the structure. Destroy overwrites them with their
// bitwise complements, so a retrieve already destroyed does not match. The strength argument has
// no effect.
void vd_retrieve_parsed_check(const vd_retrieve_parsed_t *r, uint32_t) {
    if (r == nullptr) {
        ZR_ASSERT_FAIL("Retrieve parsed is NULL.");
        return;
    }
    if (r->head_guard != VD_RETRIEVE_PARSED_HEAD)
        ZR_ASSERT_FAIL("Retrieve parsed mag1.");
    if (r->tail_guard != VD_RETRIEVE_PARSED_TAIL)
        ZR_ASSERT_FAIL("Retrieve parsed mag2.");
}

zr_errstack_t *vd_retrieve_parsed_open(vd_session_handle_t *session, const void *tag,
                                       uint32_t tag_length, uint64_t group_key, uint32_t patterns,
                                       vd_retrieve_parsed_t **out, zr_log_t *log) {
    return open_retrieve(session, tag, tag_length, group_key, patterns, false, out, log);
}

zr_errstack_t *vd_retrieve_parsed_open_nested(vd_session_handle_t *session, const void *tag,
                                              uint32_t tag_length, uint64_t group_key,
                                              uint32_t patterns, vd_retrieve_parsed_t **out,
                                              zr_log_t *log) {
    return open_retrieve(session, tag, tag_length, group_key, patterns, true, out, log);
}

// On a failed retrieve this getter and the ones below give 0, false or nullptr, which is no
// different from an empty BLOB. Callers learn of the failure from the call that returned the
// error.
uint64_t vd_retrieve_parsed_get_blocklet_count(vd_retrieve_parsed_t *r) {
    return usable(r) ? vd_blob_get_blocklet_count(r->blob) : 0;
}
uint32_t vd_retrieve_parsed_get_blob_flags(vd_retrieve_parsed_t *r) {
    return usable(r) ? vd_blob_get_flags(r->blob) : 0;
}
bool vd_retrieve_parsed_test_blob_flag(vd_retrieve_parsed_t *r, uint32_t flag) {
    return usable(r) && vd_blob_test_flag(r->blob, flag);
}
uint64_t vd_retrieve_parsed_get_length(vd_retrieve_parsed_t *r) {
    return usable(r) ? vd_blob_get_length(r->blob) : 0;
}
const vd_blob_tag_t *vd_retrieve_parsed_get_tag(vd_retrieve_parsed_t *r) {
    return usable(r) ? r->tag : nullptr;
}
zr_errstack_t *vd_retrieve_parsed_find_meta_data_blocklets(vd_retrieve_parsed_t *r, zr_log_t *log,
                                                           uint64_t number, uint64_t *first,
                                                           uint64_t *count) {
    *first = 0;
    *count = 0;
    if (!usable(r))
        return zr_errstack_create(8, "Attempt to continue on error.");
    // A failed search ends the retrieve like a failed read does, although neither cursor is
    // involved.
    if (zr_errstack_t *e = vd_blob_find_meta_data_blocklets(r->blob, number, log, first, count))
        return fail(r, e, log);
    return nullptr;
}
// Looks at the data cursor only; how far the listing has come plays no part.
bool vd_retrieve_parsed_has_more_data(vd_retrieve_parsed_t *r) {
    return usable(r) && r->data_cursor < vd_blob_get_blocklet_count(r->blob);
}
zr_errstack_t *vd_retrieve_parsed_set_blob_flag(vd_retrieve_parsed_t *r, zr_log_t *log,
                                                uint32_t flag, bool value) {
    if (!usable(r))
        return zr_errstack_create(8, "Attempt to continue on error.");
    if (zr_errstack_t *e = vd_blob_update_flag(r->blob, log, flag, value))
        return fail(r, e, log);
    return nullptr;
}
// The number is not checked against the BLOB. A position past the end is harmless to the listing,
// which then finds nothing left.
void vd_retrieve_parsed_seek(vd_retrieve_parsed_t *r, uint64_t number) {
    if (usable(r))
        r->list_cursor = number;
}
uint64_t vd_retrieve_parsed_tell(vd_retrieve_parsed_t *r) {
    return usable(r) ? r->list_cursor : 0;
}
// Not range checked either, but here a position past the end makes fetch and read_data refuse with
// code 8 once they are asked for a blocklet.
void vd_retrieve_parsed_seek_data(vd_retrieve_parsed_t *r, uint64_t number) {
    if (usable(r))
        r->data_cursor = number;
}
uint64_t vd_retrieve_parsed_tell_data(vd_retrieve_parsed_t *r) {
    return usable(r) ? r->data_cursor : 0;
}

// Lists through one of two paths. With the full hash in the BLOB list no cluster is touched;
// otherwise the hash is looked up in the cluster by its prefix, and the flags only the cluster
// knows are filled in on the way.
zr_errstack_t *vd_retrieve_parsed_read(vd_retrieve_parsed_t *r, uint32_t count, zr_array_t *out,
                                       zr_log_t *log) {
    if (!usable(r))
        return zr_errstack_create(8, "Attempt to continue on error.");
    check_array(out);
    zr_array_clear(out);
    const uint64_t total = vd_blob_get_blocklet_count(r->blob);
    // The inner minimum keeps the unsigned subtraction from wrapping. With 10 blocklets and the
    // cursor at 8, 2 are left and a count of 5 lists 2; with the cursor at 12, none are left.
    const uint64_t left = total - std::min(total, r->list_cursor);
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, left));
    if (vd_session_handle_get_type(r->session) != VD_SESSION_HANDLE_TYPE_LOCAL)
        ZR_ASSERT_FAIL("Invalid handle type.");
    const bool full = vd_blob_test_flag(r->blob, VD_BLOB_FLAG_FULL_HASH);
    vd_cluster_view_t *view =
        vd_transaction_get_cluster_view(vd_session_handle_get_transaction(r->session));
    vd_blob_blocklet_t *b = vd_blob_create_blocklet(r->blob);
    // Kept across the loop, so neighbouring blocklets of one cluster share a single checkout.
    vd_cluster_t *cluster = nullptr;
    zr_errstack_t *error = nullptr;
    uint8_t hash[VD_BLOCKLET_HASH_MAX_WIDTH] = {};
    for (uint32_t i = 0; error == nullptr && i < n; ++i) {
        const uint64_t number = r->list_cursor;
        error = vd_blob_get_blocklet(r->blob, number, log, b);
        if (error != nullptr)
            break;
        vd_parsed_blocklet_t p{};
        // The collided and incompressible flags are not set on this path. They follow in
        // vd_retrieve_parsed_read_data, which opens the cluster anyway.
        if (full) {
            vd_blob_blocklet_get_hash(b, hash, r->hash_width);
            error = make_parsed(r, number, b, hash, &p, log);
        } else {
            // Only the 8-byte prefix is in the list: the full hash is the cluster's.
            if ((vd_blob_blocklet_get_flags(b) & VD_BLOB_BLOCKLET_PATTERN) != 0 ||
                vd_blob_blocklet_get_cluster(b) == 0) {
                // Without a cluster there is nowhere to fetch the full hash from, so such a record
                // cannot be listed. Code 6 makes fail mark the BLOB.
                ZR_ASSERT_FAIL("Pattern blocklets require the full hash.");
                error = zr_errstack_create(6, "Pattern blocklets require the full hash.");
                break;
            }
            error = vd_retrieve_hold_cluster(view, log, vd_blob_blocklet_get_cluster(b), &cluster,
                                             "07D786E3");
            if (error != nullptr)
                break;
            const int64_t at =
                vd_cluster_find_blocklet_by_key(cluster, vd_blob_blocklet_get_hash_prefix(b));
            if (at < 0) {
                error = missing("07D786E3");
                break;
            }
            vd_cluster_blocklet_t record{};
            vd_cluster_get_blocklet_record(cluster, static_cast<uint32_t>(at), &record);
            error = make_parsed(r, number, b, record.hash.bytes, &p, log);
            if (error == nullptr)
                complete_from_record(r, &p, record);
        }
        if (error == nullptr) {
            // The cursor moves together with the array, one record at a time, so a blocklet that
            // could not be built is never counted as listed.
            zr_array_append(out, &p);
            ++r->list_cursor;
        }
    }
    // Each error above leaves the loop by break rather than return, so that a held cluster is
    // checked in here and the blocklet object is freed.
    if (cluster != nullptr)
        error = zr_errstack_keep_first(error, vd_cluster_view_checkin(view, cluster));
    vd_blob_blocklet_destroy(b);
    return error != nullptr ? fail(r, error, log) : nullptr;
}

// What is read comes from the array's records alone. The data cursor serves only for the bound and
// for progress, so the caller keeps it in step with the records it passes.
zr_errstack_t *vd_retrieve_parsed_fetch_blocklet_data(vd_retrieve_parsed_t *r, uint8_t *buffer,
                                                      uint32_t size, zr_array_t *blocklets,
                                                      uint32_t *read, zr_log_t *log) {
    *read = 0;
    if (!usable(r))
        return zr_errstack_create(8, "Attempt to continue on error.");
    check_array(blocklets);
    const uint32_t n = zr_array_count(blocklets);
    // The whole array has to lie within the BLOB, even if less of it fits the buffer: with 10
    // blocklets, the cursor at 8 and 3 records, 11 exceeds 10. This returns without fail, so the
    // retrieve stays usable.
    if (r->data_cursor + n > vd_blob_get_blocklet_count(r->blob)) {
        ZR_ASSERT_FAIL("Not enough blocklets in BLOB.");
        return zr_errstack_create(8, "Not enough blocklets in BLOB.");
    }
    std::vector<vd_retrieve_blocklet_t> entries;
    uint64_t used = 0;
    bool full = false;
    for (uint32_t i = 0; i < n && !full; ++i)
        add_entry(entries, parsed_at(blocklets, i), buffer, size, &used, &full);
    // Either the array is empty or the buffer cannot hold even the first blocklet. Both are
    // success with *read at 0 and the cursor unmoved, so a caller looping until the end must watch
    // for it.
    if (entries.empty())
        return nullptr;
    if (zr_errstack_t *e = run_job(r, entries, r->group_key))
        return fail(r, e, log);
    *read = static_cast<uint32_t>(entries.size());
    r->data_cursor += *read;
    return nullptr;
}

// Neither checks nor moves the data cursor, and uses the group key given here instead of the one
// from the open, so several reads may be started regardless of position.
zr_errstack_t *vd_retrieve_parsed_read_blocklet_data(vd_retrieve_parsed_t *r, uint8_t *buffer,
                                                     uint64_t size, zr_array_t *blocklets,
                                                     uint64_t group_key,
                                                     vd_retrieve_parsed_job_t *job) {
    *job = {0, nullptr, 0};
    if (!usable(r))
        return zr_errstack_create(8, "Attempt to continue on error.");
    check_array(blocklets);
    std::vector<vd_retrieve_blocklet_t> entries;
    uint64_t used = 0;
    bool full = false;
    const uint32_t n = zr_array_count(blocklets);
    for (uint32_t i = 0; i < n && !full; ++i)
        add_entry(entries, parsed_at(blocklets, i), buffer, size, &used, &full);
    // Success with job 0 means that nothing was started. The wait refuses job 0, so the caller
    // tests it first.
    if (entries.empty())
        return nullptr;
    job->count = static_cast<uint32_t>(entries.size());
    // The vector ends with this call while the job still works on its entries, so they are moved
    // to the heap. vd_retrieve_parsed_wait_read frees them.
    job->entries = new vd_retrieve_blocklet_t[job->count];
    std::memcpy(job->entries, entries.data(), job->count * sizeof(vd_retrieve_blocklet_t));
    job->job = vd_retrieve_queue_submit(r->queue, r->session, group_key, job->entries, job->count);
    return nullptr;
}

zr_errstack_t *vd_retrieve_parsed_wait_read(vd_retrieve_parsed_t *r, vd_retrieve_parsed_job_t *job,
                                            zr_log_t *log, uint32_t *read) {
    // Only the guards are checked, not failed: after one job has failed, the others still have to
    // be waited for so that their entries can be freed.
    vd_retrieve_parsed_check(r, ZR_CHECK_NORMAL);
    *read = 0;
    if (job->job == 0) {
        ZR_ASSERT_FAIL("Invalid job number.");
        return zr_errstack_create(8, "Invalid job number.");
    }
    const uint32_t count = job->count;
    // The entries may be freed only after this wait. Resetting the job afterwards makes a second
    // wait on it an invalid job number instead of a double free.
    zr_errstack_t *error = vd_retrieve_queue_wait(r->queue, job->job);
    delete[] job->entries;
    *job = {0, nullptr, 0};
    // If another call has already failed the retrieve, the error goes back as it is, without
    // marking the BLOB again or adding the tag line.
    if (error != nullptr)
        return r->failed != 0 ? error : fail(r, error, log);
    *read = count;
    return nullptr;
}

bool vd_retrieve_parsed_read_pending(vd_retrieve_parsed_t *r, const vd_retrieve_parsed_job_t *job) {
    vd_retrieve_parsed_check(r, ZR_CHECK_NORMAL);
    return job->job != 0 && vd_retrieve_queue_is_pending(r->queue, job->job) != 0;
}

// Unlike fetch, this checks the caller's records against the BLOB list and can skip some. Record i
// of the array belongs to blocklet data_cursor + i, also where the mask leaves gaps.
zr_errstack_t *vd_retrieve_parsed_read_data(vd_retrieve_parsed_t *r, uint8_t *buffer, uint32_t size,
                                            zr_array_t *blocklets, uint32_t count,
                                            const zr_memory_bitmap_t *mask, zr_log_t *log) {
    if (!usable(r))
        return zr_errstack_create(8, "Attempt to continue on error.");
    check_array(blocklets);
    if (mask != nullptr && mask->bit_count != count) {
        ZR_ASSERT_FAIL("Bitmap mask is wrong length.");
        return zr_errstack_create(8, "Bitmap mask is wrong length.");
    }
    if (r->data_cursor + count > vd_blob_get_blocklet_count(r->blob) ||
        count > zr_array_count(blocklets)) {
        ZR_ASSERT_FAIL("Not enough blocklets in BLOB.");
        return zr_errstack_create(8, "Not enough blocklets in BLOB.");
    }
    // Records listed with the full hash have not seen their cluster yet, so it is consulted here.
    // The cluster view is used only with a local session.
    const bool full_hash = vd_blob_test_flag(r->blob, VD_BLOB_FLAG_FULL_HASH) &&
                           vd_session_handle_get_type(r->session) == VD_SESSION_HANDLE_TYPE_LOCAL;
    vd_cluster_view_t *view =
        full_hash ? vd_transaction_get_cluster_view(vd_session_handle_get_transaction(r->session))
                  : nullptr;
    vd_blob_blocklet_t *b = vd_blob_create_blocklet(r->blob);
    vd_cluster_t *cluster = nullptr;
    std::vector<vd_retrieve_blocklet_t> entries;
    uint64_t used = 0;
    bool full = false;
    zr_errstack_t *error = nullptr;
    for (uint32_t i = 0; error == nullptr && i < count && !full; ++i) {
        // A skipped blocklet is not looked up, takes no room in the buffer and leaves its record
        // unchanged.
        if (mask != nullptr && !zr_bitmap_test(mask, i))
            continue;
        error = vd_blob_get_blocklet(r->blob, r->data_cursor + i, log, b);
        if (error != nullptr)
            break;
        vd_parsed_blocklet_t *p = parsed_at(blocklets, i);
        // Taken from the BLOB list, not from the record, which lacks the pattern flag if the
        // listing was opened without patterns.
        const bool pattern = (vd_blob_blocklet_get_flags(b) & VD_BLOB_BLOCKLET_PATTERN) != 0;
        if (full_hash && !pattern) {
            error = vd_retrieve_hold_cluster(view, log, vd_blob_blocklet_get_cluster(b), &cluster,
                                             "F69DB7BE");
            if (error != nullptr)
                break;
            const int64_t at = vd_cluster_find_blocklet(cluster, p->hash.bytes);
            if (at < 0) {
                error = missing("F69DB7BE");
                break;
            }
            vd_cluster_blocklet_t record{};
            vd_cluster_get_blocklet_record(cluster, static_cast<uint32_t>(at), &record);
            complete_from_record(r, p, record);
        }
        // Catches an array that is out of step with the data cursor, for instance after a seek of
        // only one of the two. The error passes through fail and ends the retrieve, but with code
        // 8 the BLOB is not marked.
        if (vd_parsed_blocklet_get_hash_key(p) != vd_blob_blocklet_get_hash_prefix(b)) {
            ZR_ASSERT_FAIL("Passed parsed blocklet list does not match BLOB list.");
            error = zr_errstack_create(8, "Passed parsed blocklet list does not match BLOB list.");
            break;
        }
        // A record listed without patterns holds pattern 0, so the real value is filled in before
        // add_entry copies it.
        if (pattern) {
            p->cluster = 0;
            p->pattern = vd_blob_blocklet_get_pattern(b);
        }
        add_entry(entries, p, buffer, size, &used, &full);
    }
    // Given back before the job is submitted, so this thread holds no cluster while it waits.
    if (cluster != nullptr)
        error = zr_errstack_keep_first(error, vd_cluster_view_checkin(view, cluster));
    vd_blob_blocklet_destroy(b);
    if (error == nullptr && count > 0) {
        error = run_job(r, entries, r->group_key);
        if (error == nullptr)
            r->data_cursor += count;
    }
    return error != nullptr ? fail(r, error, log) : nullptr;
}

// Does not wait for started reads, and waiting needs the retrieve's queue, so each job has to be
// waited for first.
void vd_retrieve_parsed_destroy(vd_retrieve_parsed_t *r) {
    if (r == nullptr)
        return;
    vd_retrieve_parsed_check(r, ZR_CHECK_NORMAL);
    r->head_guard = VD_RETRIEVE_PARSED_HEAD_DEAD;
    if (r->blob != nullptr)
        vd_blob_destroy(r->blob);
    vd_blob_tag_destroy(r->tag);
    // The operation ends after the BLOB and the tag have been released, and only if this retrieve
    // started it. A nested one leaves that to the caller.
    if (r->nested == 0)
        vd_session_handle_finish_operation(r->session);
    r->tail_guard = VD_RETRIEVE_PARSED_TAIL_DEAD;
    delete r;
}

// The decompression set travels as the group key of the retrieve, and any option other than 0 is
// brought down to 1.
zr_errstack_t *vd_retrieve_parsed_create(vd_session_handle_t *session, const void *tag,
                                         uint32_t tag_width, uint64_t decompression_set,
                                         uint32_t retrieve_option, vd_retrieve_parsed_t **retrieve,
                                         zr_log_t *log) {
    return vd_retrieve_parsed_open(session, tag, tag_width, decompression_set,
                                   retrieve_option != 0 ? 1 : 0, retrieve, log);
}

zr_errstack_t *vd_retrieve_parsed_next_blocklets(vd_retrieve_parsed_t *r, uint32_t n,
                                                 zr_array_t *records, zr_log_t *log) {
    return vd_retrieve_parsed_read(r, n, records, log);
}

// Always returns nullptr. A number out of range comes to light only at the next data read.
zr_errstack_t *vd_retrieve_parsed_seek_blocklet(vd_retrieve_parsed_t *r, uint64_t number) {
    vd_retrieve_parsed_seek_data(r, number);
    return nullptr;
}

zr_errstack_t *vd_retrieve_parsed_read_blocklets(vd_retrieve_parsed_t *r, uint8_t *buffer,
                                                 uint32_t size, zr_array_t *records, uint32_t count,
                                                 const uint8_t *wanted, zr_log_t *log) {
    zr_memory_bitmap_t *mask = zr_bitmap_create(count);
    // Turns the packed bits into the mask read_data expects, with exactly count bits. For k = 10
    // the test is on byte 1 with 0x80 >> 2 = 0x20; the bytes A0 40 with a count of 10 select
    // blocklets 0, 2 and 9. Wanted must hold count bits rounded up to whole bytes.
    for (uint32_t k = 0; k < count; ++k)
        if ((wanted[k / 8] & (0x80 >> (k % 8))) != 0)
            zr_bitmap_set(mask, k);
    zr_errstack_t *e = vd_retrieve_parsed_read_data(r, buffer, size, records, count, mask, log);
    zr_bitmap_destroy(mask);
    return e;
}
