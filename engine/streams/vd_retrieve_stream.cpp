// The local retrieve stream: opening, repositioning, batches of blocklet reads with their slots
// and meta data, the read-ahead buffer, the switch to another copy, and the final check.
#include "engine/streams/vd_retrieve_stream.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/blob/vd_meta_data_array.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "engine/streams/vd_read_blocklets.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// First size of the working buffer in bytes; grow_working replaces it when a batch needs more.
constexpr uint32_t WORKING_INITIAL = 1024;
constexpr uint32_t PLAYBACK_PARSER = 7;
constexpr uint32_t TAG_TEXT = 2 * 64 + 1;

void tag_text(const vd_retrieve_stream_t *s, char *text) {
    vd_blob_tag_to_ascii(s->tag, text);
}

zr_errstack_t *analysis_refused(const char *reference) {
    zr_errstack_t *e = zr_errstack_create(7, "Internal reference #%s.", reference);
    zr_errstack_add(e, "%s is unsupported on an analysis Vollerand.", "Retrieve");
    return e;
}

// A BLOB list that contradicts itself is damage to the stored BLOB, not a program fault.
zr_errstack_t *damaged(const char *what) {
    zr_errstack_t *e = zr_errstack_create(6, "%s", what);
    zr_errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
    return e;
}

// Extends the given error and returns the same pointer, so callers may ignore the result.
zr_errstack_t *add_retrieving(vd_retrieve_stream_t *s, zr_errstack_t *error) {
    char text[TAG_TEXT];
    tag_text(s, text);
    zr_errstack_add(error, "Error retrieving BLOB %s.", text);
    return error;
}

// Gate for the public calls that need a healthy stream. Callers turn false into an error or a
// neutral value such as 0.
bool usable(const vd_retrieve_stream_t *s) {
    vd_retrieve_stream_check(s);
    if (s->failed != 0) {
        ZR_ASSERT_FAIL("Attempt to continue on error.");
        return false;
    }
    return true;
}

// Grows by freeing and allocating anew: the old contents are lost and pointers into the buffer
// die. Callers therefore set destinations after growing, and use up meta data before the next
// growth.
zr_errstack_t *grow_working(vd_retrieve_stream_t *s, uint32_t size, const char *reference) {
    if (size <= s->working_capacity && s->working != nullptr)
        return nullptr;
    zr_mem_free(s->working);
    // Cleared before the allocation, so a failure leaves an empty buffer and not a dangling one.
    s->working = nullptr;
    s->working_capacity = 0;
    void *block = nullptr;
    if (zr_errstack_t *e = vd_wrapper_malloc(reference, size, &block))
        return e;
    s->working = static_cast<uint8_t *>(block);
    s->working_capacity = size;
    return nullptr;
}

// Only marks the slots empty; their buffers stay allocated for the next batch.
void clear_slots(vd_retrieve_stream_t *s) {
    s->slot_a.full = 0;
    s->slot_b.full = 0;
}

// Missing or corrupt data flags the BLOB; any other failure ends the stream's usefulness.
zr_errstack_t *mark_corruption(vd_retrieve_stream_t *s, zr_errstack_t *error, zr_log_t *log) {
    if (error == nullptr) {
        ZR_ASSERT_FAIL("No error stack.");
        return nullptr;
    }
    // Code 6 is what damaged() creates. If the flag cannot be written, that failure replaces the
    // original error.
    if (zr_errstack_get_code(error) == 6)
        if (zr_errstack_t *e =
                vd_blob_update_flag(s->blob, log, VD_BLOB_FLAG_POSSIBLY_CORRUPT, true)) {
            zr_errstack_destroy(error);
            error = e;
        }
    // The code is read again because the error may just have been replaced. Code 6 leaves the
    // stream usable, so that read_with_retry can go on with another copy.
    if (zr_errstack_get_code(error) != 6)
        s->failed = 1;
    return error;
}

// The queue sorts the vector in place and workers write through it, so it must outlive the wait,
// and positions noted in it earlier mean nothing afterwards.
zr_errstack_t *submit_and_wait(vd_retrieve_stream_t *s, std::vector<vd_retrieve_blocklet_t> &e) {
    const uint64_t job = vd_retrieve_queue_submit(s->queue, s->session, VD_RETRIEVE_PLAIN, e.data(),
                                                  static_cast<uint32_t>(e.size()));
    return vd_retrieve_queue_wait(s->queue, job);
}

// Turns a blocklet into a queue record. A pattern goes in as cluster 0 with its fill word,
// anything else with its cluster and a word of 0. The destination may be null for meta data, whose
// place is set once the total length is known.
zr_errstack_t *entry_of(vd_blob_blocklet_t *b, uint8_t *destination,
                        std::vector<vd_retrieve_blocklet_t> &entries) {
    const bool pattern = vd_blob_blocklet_test_flag(b, VD_BLOB_BLOCKLET_PATTERN);
    const uint32_t cluster = pattern ? 0 : vd_blob_blocklet_get_cluster(b);
    const uint32_t word = pattern ? vd_blob_blocklet_get_pattern(b) : 0;
    if (cluster != 0 && word != 0)
        return damaged("A blocklet names both a cluster and a pattern.");
    vd_retrieve_blocklet_t r;
    vd_retrieve_blocklet_init(&r, nullptr, destination, vd_blob_blocklet_get_hash_prefix(b),
                              cluster, word, vd_blob_blocklet_get_stored_length(b));
    entries.push_back(r);
    return nullptr;
}

// Meta-data blocklets read one after another into the working buffer, of these lengths in turn,
// into the meta-data array. Each blocklet holds one run of records as the store wrote it, and a
// run may begin by reporting again records of the blocklet before it: one run replaces them,
// while two runs read as one would go back and be refused.
zr_errstack_t *add_meta_data(vd_retrieve_stream_t *s, const std::vector<uint32_t> &lengths) {
    uint64_t at = 0;
    // Lengths 30, 0 and 12 are parsed at 0, not at all, and at 30. The lengths come as a list of
    // their own because the queue has reordered the records by now.
    for (const uint32_t n : lengths) {
        if (n != 0)
            if (zr_errstack_t *error =
                    vd_meta_data_array_deserialise(s->meta_data, s->working + at, n))
                return error;
        at += n;
    }
    return nullptr;
}

// The meta-data blocklets first .. first + count - 1, read into the working buffer and added to
// the meta-data array.
zr_errstack_t *fetch_meta_data(vd_retrieve_stream_t *s, uint64_t first, uint64_t count,
                               zr_log_t *log) {
    // The queue counts records in 32 bits.
    if (count > UINT32_MAX)
        return zr_errstack_create(1, "BLOB too big for architecture.");
    vd_blob_blocklet_t *b = vd_blob_create_blocklet(s->blob);
    std::vector<vd_retrieve_blocklet_t> entries;
    std::vector<uint32_t> lengths;
    uint64_t total = 0;
    zr_errstack_t *error = nullptr;
    for (uint64_t i = 0; error == nullptr && i < count; ++i) {
        error = vd_blob_get_blocklet(s->blob, first + i, log, b);
        // A data blocklet inside the run means the list contradicts itself; parsing its bytes as
        // records would make nonsense of the meta data.
        if (error == nullptr && !vd_blob_blocklet_test_flag(b, VD_BLOB_BLOCKLET_META_DATA))
            error = damaged("Not a meta-data blocklet.");
        if (error == nullptr)
            error = entry_of(b, nullptr, entries);
        if (error == nullptr) {
            lengths.push_back(vd_blob_blocklet_get_stored_length(b));
            total += lengths.back();
        }
    }
    vd_blob_blocklet_destroy(b);
    if (error == nullptr && total > UINT32_MAX)
        error = zr_errstack_create(1, "BLOB too big for architecture.");
    // At least one byte is asked for, so an empty total still yields a buffer.
    if (error == nullptr)
        error = grow_working(s, std::max<uint32_t>(uint32_t(total), 1), "170B4344");
    if (error != nullptr)
        return error;
    uint32_t at = 0;
    // Destinations can be given only now, since growing may have moved the buffer. The 32-bit
    // offset cannot wrap, as the total was checked above.
    for (auto &e : entries) {
        e.destination = s->working + at;
        at += e.length;
    }
    if (!entries.empty())
        error = submit_and_wait(s, entries);
    if (error == nullptr)
        error = add_meta_data(s, lengths);
    return error;
}

// Sets the offset on success only; callers look at the error first.
zr_errstack_t *blocklet_start(vd_retrieve_stream_t *s, uint64_t number, zr_log_t *log,
                              uint64_t *offset) {
    vd_blob_blocklet_t *b = vd_blob_create_blocklet(s->blob);
    zr_errstack_t *error = vd_blob_get_blocklet(s->blob, number, log, b);
    if (error == nullptr)
        *offset = vd_blob_blocklet_get_offset(b);
    vd_blob_blocklet_destroy(b);
    return error;
}

// Moves the reader to a stream offset and, for a filtered BLOB, reloads the meta data that applies
// there. Used by seeks, by reads that do not continue where the last one ended, and after a change
// of copy, whose blocklets need not be numbered alike. Callers hold the inner mutex once the
// stream is open.
zr_errstack_t *reposition(vd_retrieve_stream_t *s, uint64_t offset, zr_log_t *log) {
    s->reader.offset = offset;
    // The slots hold blocklets around the old position, possibly of another copy.
    clear_slots(s);
    const uint64_t length = vd_blob_get_length(s->blob);
    const uint64_t count = vd_blob_get_blocklet_count(s->blob);
    // At or past the end the reader stands behind the last blocklet, and there is nothing to look
    // up.
    if (offset >= length) {
        s->reader.number = count;
        s->reader.within = 0;
        return nullptr;
    }
    uint64_t number = 0, within = 0;
    zr_errstack_t *error = vd_blob_find_offset(s->blob, offset, log, &number, &within);
    const bool filtered = vd_blob_test_flag(s->blob, VD_BLOB_FLAG_FILTERED);
    if (error == nullptr && filtered) {
        // Records gathered at the old position do not apply here; the run found below replaces
        // them.
        vd_meta_data_array_clear(s->meta_data);
        if (number < count) {
            uint64_t first = 0, run = 0;
            // Meta-data blocklets precede the data they describe, and batch collects them on its
            // way. A jump skips them, so they are fetched here. With first 10, a run of 3 and
            // number 11, the reader moves on to 13, the first blocklet after the run.
            error = vd_blob_find_meta_data_blocklets(s->blob, number, log, &first, &run);
            if (error == nullptr && run != 0)
                error = fetch_meta_data(s, first, run, log);
            // A run that ends at the offset's own blocklet belongs to the data after it.
            if (error == nullptr && run != 0 && first + run > number)
                number = first + run;
        }
    }
    if (error == nullptr) {
        s->reader.number = number;
        s->reader.within = static_cast<uint32_t>(within);
        if (filtered && number < count) {
            uint64_t start = 0;
            error = blocklet_start(s, number, log, &start);
            // The run may describe bytes before this blocklet, which will not be delivered from
            // here.
            if (error == nullptr)
                vd_meta_data_array_drop_before(s->meta_data, start);
        }
    }
    if (error != nullptr) {
        error = mark_corruption(s, error, log);
        // Fails the stream even for code 6, which mark_corruption lets pass: without a settled
        // position there is nothing to read on from.
        s->failed = 1;
        add_retrieving(s, error);
    }
    return error;
}

// A data blocklet of the batch being built.
struct batch_blocklet {
    uint64_t number;
    uint64_t start; // its stream offset
    // Bytes the blocklet takes up in the stream. Its stored form can be shorter, because meta data
    // was taken out of it.
    uint32_t span;
    // Bytes of the span this batch delivers: with a span of 4096, a start at 1000 and room for
    // 500, it is 500.
    uint32_t covered;
    uint32_t within;          // where the batch starts in it
    vd_retrieve_slot_t *slot; // NULL: read in place
    // Where those bytes go in the batch's destination, whether or not a slot is used.
    uint8_t *in_place;
};

// Brings one blocklet into its final form once the job is done. It was either read straight into
// the destination, where meta data may still have to go in, or into a slot, from which the wanted
// part is copied, by way of the working buffer if meta data overlaps it.
zr_errstack_t *finish_blocklet(vd_retrieve_stream_t *s, const batch_blocklet &d, uint32_t span) {
    if (span < d.covered)
        return damaged("Working buffer too small.");
    uint32_t first = 0, overlapping = 0, overlap = 0;
    // Looks for records that overlap the blocklet's range in the stream; with none, the stored
    // bytes are already the stream bytes.
    if (vd_meta_data_array_get_count(s->meta_data) != 0)
        vd_meta_data_array_find_range(s->meta_data, 0, d.start, span, &first, &overlapping,
                                      &overlap);
    if (d.slot == nullptr) {
        // A blocklet read in place is delivered whole, so covered equals its span and the
        // insertion can work in the destination itself.
        if (overlapping != 0)
            vd_meta_data_array_insert(s->meta_data, first, d.in_place, d.start, d.covered);
        return nullptr;
    }
    // Slot a may be entered in the middle; slot b holds a blocklet that the batch enters at its
    // beginning.
    const uint32_t from = d.slot == &s->slot_a ? d.within : 0;
    if (overlapping == 0) {
        // Without meta data the stored bytes must reach as far as the part wanted, or the copy
        // would run past what was read.
        if (from + d.covered > d.slot->stored)
            return damaged("Working lengths.");
        std::memcpy(d.in_place, d.slot->buffer + from, d.covered);
        return nullptr;
    }
    // The working buffer is free for this: the batch's meta data has been parsed out of it
    // already.
    if (zr_errstack_t *e = grow_working(s, span, "93B82C6C"))
        return e;
    // The insertion expects the stored bytes at the front and room up to the span. With 4000
    // stored and a span of 4096, 4000 are copied and 96 zeroed. The slot keeps its stored form, so
    // the next batch can finish the same blocklet again.
    const uint32_t n = std::min(d.slot->stored, span);
    std::memcpy(s->working, d.slot->buffer, n);
    std::memset(s->working + n, 0, span - n);
    vd_meta_data_array_insert(s->meta_data, first, s->working, d.start, span);
    std::memcpy(d.in_place, s->working + from, d.covered);
    return nullptr;
}

// One batch of up to L bytes from the reader position into the destination.
zr_errstack_t *batch(vd_retrieve_stream_t *s, uint8_t *destination, uint32_t L, zr_log_t *log,
                     uint32_t *obtained) {
    *obtained = 0;
    // Slot b kept the last blocklet of the previous batch, which is where this one usually begins.
    // The swap exchanges the buffer pointers too, so nothing is copied and each buffer keeps one
    // owner.
    if (s->slot_b.full != 0) {
        std::swap(s->slot_a, s->slot_b);
        s->slot_b.full = 0;
    } else {
        s->slot_a.full = 0;
    }
    // Works on a copy of the position. The reader is updated at the very end, so a failed batch
    // can be repeated from the same offset on another copy.
    vd_retrieve_position_t p = s->reader;
    const uint64_t count = vd_blob_get_blocklet_count(s->blob);
    // No blocklets left while bytes remain: the position contradicts the BLOB.
    if (p.number >= count && p.offset < vd_blob_get_length(s->blob))
        return zr_errstack_create(1, "Internal reference #F3BB00D8.");
    vd_blob_blocklet_t *b = vd_blob_create_blocklet(s->blob);
    std::vector<vd_retrieve_blocklet_t> entries;
    std::vector<size_t> meta_entries;
    std::vector<uint32_t> meta_lengths;
    std::vector<batch_blocklet> data;
    uint32_t covered = 0;
    uint64_t meta_length = 0;
    zr_errstack_t *error = nullptr;
    while (error == nullptr && p.number < count && covered < L) {
        error = vd_blob_get_blocklet(s->blob, p.number, log, b);
        if (error != nullptr)
            break;
        if (vd_blob_blocklet_test_flag(b, VD_BLOB_BLOCKLET_META_DATA)) {
            // A position inside a blocklet is a place in stream data, and meta data takes up no
            // stream bytes.
            if (p.within != 0) {
                error = damaged("Unfiltered offset.");
                break;
            }
            // Noted by index, as the vector may move while it grows. The destination follows when
            // all lengths are known.
            meta_entries.push_back(entries.size());
            error = entry_of(b, nullptr, entries);
            meta_lengths.push_back(vd_blob_blocklet_get_stored_length(b));
            meta_length += meta_lengths.back();
            // The number moves on but the offset and the covered count do not, so meta data uses
            // none of the room.
            ++p.number;
            continue;
        }
        uint32_t span = 0;
        error = vd_blob_get_blocklet_length(s->blob, p.number, log, &span);
        if (error != nullptr)
            break;
        const uint32_t stored = vd_blob_blocklet_get_stored_length(b);
        // A span that ends at or before the start would bring the loop no further, and a longer
        // stored form would overrun a slot's buffer.
        if (span <= p.within || stored > s->slot_capacity) {
            error = damaged("Returned no data.");
            break;
        }
        // With L 10000, spans of 4096 and a start at 1000, the first blocklet gives 3096 through
        // slot a, the second 4096 in place, and the third fills the remaining 2808 through slot b.
        const uint32_t room = L - covered;
        const uint32_t n = std::min(room, span - p.within);
        batch_blocklet d{p.number, vd_blob_blocklet_get_offset(b), span, n, p.within,
                         nullptr,  destination + covered};
        const bool first = data.empty();
        // Reading in place needs a start at the blocklet's beginning and room for both lengths:
        // the stored bytes land there first, and the span is what they become.
        const bool fits = p.within == 0 && span <= room && stored <= room;
        if (first && !fits) {
            d.slot = &s->slot_a;
            // Slot a already holds this blocklet when it was moved over from slot b, and then no
            // read is queued for it.
            if (!(s->slot_a.full != 0 && s->slot_a.number == p.number &&
                  s->slot_a.stored == stored)) {
                clear_slots(s);
                // The buffer pointer is passed through, because the assignment replaces the whole
                // slot.
                s->slot_a = {1, p.number, s->slot_a.buffer, stored};
                error = entry_of(b, s->slot_a.buffer, entries);
            }
        } else if (fits) {
            error = entry_of(b, destination + covered, entries);
        } else {
            // The blocklet does not fit into what is left, so it is read whole into slot b, where
            // the next batch can pick it up.
            d.slot = &s->slot_b;
            s->slot_b = {1, p.number, s->slot_b.buffer, stored};
            error = entry_of(b, s->slot_b.buffer, entries);
        }
        data.push_back(d);
        covered += n;
        p.offset += n;
        // A blocklet taken to its end moves the position to the next one; otherwise the next batch
        // continues inside it.
        if (n == span - p.within) {
            ++p.number;
            p.within = 0;
        } else {
            p.within += n;
        }
    }
    vd_blob_blocklet_destroy(b);
    if (error == nullptr && meta_length > UINT32_MAX)
        error = zr_errstack_create(1, "BLOB too big for architecture.");
    if (error == nullptr && !meta_entries.empty()) {
        // One growth for all meta data of the batch, which is then laid out in blocklet order, as
        // add_meta_data expects it.
        error = grow_working(s, uint32_t(meta_length), "2E6A5A48");
        uint32_t at = 0;
        for (size_t i : meta_entries)
            if (error == nullptr) {
                entries[i].destination = s->working + at;
                at += entries[i].length;
            }
    }
    // Callers ask for at least one byte, so covering nothing means that the BLOB has no data where
    // its length promised some.
    if (error == nullptr && covered == 0)
        error = damaged("Returned no data.");
    if (error == nullptr && covered > L)
        ZR_ASSERT_FAIL("Round length too big.");
    // Meta data and data go out as one job. There may be no entries at all when slot a already
    // holds everything wanted.
    if (error == nullptr && !entries.empty())
        error = submit_and_wait(s, entries);
    // Comes before the finishing loop for two reasons: the loop looks the records up, and it may
    // reuse the working buffer they were read into.
    if (error == nullptr)
        error = add_meta_data(s, meta_lengths);
    for (size_t i = 0; error == nullptr && i < data.size(); ++i) {
        const bool last = i + 1 == data.size();
        // A blocklet cut short is finished over the part wanted; any other over its span.
        const uint32_t span = last && data[i].slot == &s->slot_b ? data[i].covered : data[i].span;
        error = finish_blocklet(s, data[i], span);
    }
    if (error != nullptr) {
        // Nothing of a failed batch is to be trusted: the slots must not serve the next one.
        clear_slots(s);
        return mark_corruption(s, error, log);
    }
    if (vd_meta_data_array_get_count(s->meta_data) != 0 && p.number < count) {
        uint64_t start = 0;
        if (zr_errstack_t *e = blocklet_start(s, p.number, log, &start)) {
            clear_slots(s);
            return mark_corruption(s, e, log);
        }
        // Records before the next blocklet are done with; dropping them keeps the array from
        // growing through a long read.
        vd_meta_data_array_drop_before(s->meta_data, start);
    }
    // The batch is complete, and only now does the reader move.
    s->reader = p;
    *obtained = covered;
    return nullptr;
}

// Tells copies of one BLOB apart by sub-tree and store id, since reopening a copy may give a new
// object at another address.
struct copy_id {
    const void *sub_tree;
    uint32_t store_id;
    bool operator==(const copy_id &o) const {
        return sub_tree == o.sub_tree && store_id == o.store_id;
    }
};

copy_id id_of(vd_blob_t *blob) {
    return {blob->sub_tree, vd_blob_get_store_id(blob)};
}

// Another copy of the BLOB that has not been tried in this read; NULL when there is none.
vd_blob_t *other_copy(vd_retrieve_stream_t *s, const std::vector<copy_id> &tried, zr_log_t *log) {
    if (vd_session_handle_get_type(s->session) != VD_SESSION_HANDLE_TYPE_LOCAL) {
        ZR_ASSERT_FAIL("Operation only supported on local Vollerand.");
        return nullptr;
    }
    uint32_t incomplete = 0;
    vd_blob_t *copy = nullptr;
    zr_errstack_t *e = vd_blob_tree_open_blob(
        vd_vollerand_get_blob_tree(s->pool), vd_blob_tag_get_data(s->tag), VD_BLOB_LOCK_READ,
        VD_BLOB_USABLE, VD_BLOB_TREE_PARTIAL, log, &incomplete, &copy);
    // Failing to open a copy is not reported: the caller still has the read error that led here,
    // and that is the one to return.
    if (e != nullptr) {
        zr_errstack_destroy(e);
        if (copy != nullptr)
            vd_blob_destroy(copy);
        return nullptr;
    }
    if (copy == nullptr)
        return nullptr;
    // The lock was needed for the opening; like the first BLOB, the copy is then used without it.
    vd_blob_unlock(copy);
    // The tree may hand back the copy that just failed. Refusing those already tried also bounds
    // the retry loop, since each round must bring a new one.
    if (vd_blob_test_flag(copy, VD_BLOB_FLAG_POSSIBLY_CORRUPT) ||
        std::find(tried.begin(), tried.end(), id_of(copy)) != tried.end()) {
        vd_blob_destroy(copy);
        return nullptr;
    }
    return copy;
}

zr_errstack_t *read_with_retry(vd_retrieve_stream_t *s, uint8_t *destination, uint32_t L,
                               zr_log_t *log, uint32_t *obtained) {
    // The current copy counts as tried from the start.
    std::vector<copy_id> tried{id_of(s->blob)};
    while (true) {
        zr_errstack_t *error = batch(s, destination, L, log, obtained);
        if (error == nullptr)
            return nullptr;
        const uint32_t code = zr_errstack_get_code(error);
        // Codes 5 and 6 are worth another copy; any other error ends the read and the stream.
        if (code != 5 && code != 6) {
            s->failed = 1;
            return error;
        }
        vd_blob_t *copy = other_copy(s, tried, log);
        if (copy == nullptr) {
            s->failed = 1;
            return error;
        }
        tried.push_back(id_of(copy));
        // The failed batch left the reader where it was, so this is the offset to resume from on
        // the new copy.
        const uint64_t at = s->reader.offset;
        vd_blob_destroy(s->blob);
        s->blob = copy;
        // The new position's error replaces the read error; reposition has marked the stream as
        // failed already.
        if (zr_errstack_t *e = reposition(s, at, log)) {
            zr_errstack_destroy(error);
            return e;
        }
        VD_LOG(log, ZR_LOG_WARNING,
               "Retrieve flagged a BLOB as corrupt. Re-trying retrieve with "
               "BLOB copy...");
        zr_errstack_destroy(error);
    }
}

// Reads a full buffer from the reader's offset and hands out the beginning. With 100 wanted and
// 65536 obtained, 100 are copied and the rest waits for later calls. The reader then stands behind
// the buffer, so a sequential read that drains it carries on without repositioning.
zr_errstack_t *fill_read_ahead(vd_retrieve_stream_t *s, uint8_t *destination, uint32_t wanted,
                               zr_log_t *log, uint32_t *copied) {
    *copied = 0;
    if (s->buffered == 0)
        ZR_ASSERT_FAIL("Buffering in unbuffered mode!");
    // Allocated at the first buffered read, so streams that get by without it cost no memory.
    if (s->read_ahead == nullptr) {
        void *block = nullptr;
        if (zr_errstack_t *e = vd_wrapper_malloc("4D1E7A20", s->read_ahead_size, &block))
            return e;
        s->read_ahead = static_cast<uint8_t *>(block);
    }
    s->read_ahead_start = s->reader.offset;
    // Emptied before the read: a failure then leaves a range of no bytes, and nothing half-read is
    // served from it.
    s->read_ahead_bytes = 0;
    uint32_t got = 0;
    if (zr_errstack_t *e = read_with_retry(s, s->read_ahead, s->read_ahead_size, log, &got))
        return e;
    s->read_ahead_bytes = got;
    *copied = std::min(got, wanted);
    std::memcpy(destination, s->read_ahead, *copied);
    return nullptr;
}

zr_errstack_t *create_stream(vd_session_handle_t *session, vd_vollerand_t *pool, zr_log_t *log,
                             vd_blob_tag_t *tag, vd_blob_t *blob, uint32_t mode,
                             zr_observe_t *observe, vd_retrieve_stream_t **out);

} // namespace

void vd_retrieve_stream_check(const vd_retrieve_stream_t *s) {
    if (s == nullptr) {
        ZR_ASSERT_FAIL("Retrieve stream is NULL.");
        return;
    }
    if (s->head_guard != VD_RETRIEVE_STREAM_HEAD)
        ZR_ASSERT_FAIL("Retrieve stream mag1.");
    if (s->tail_guard != VD_RETRIEVE_STREAM_TAIL)
        ZR_ASSERT_FAIL("Retrieve stream mag2.");
}

namespace {

// Formats one observed value: 0 is the tag, 1 the length, anything else the caller's position. A
// failed stream still shows its tag, while its numbers read as unavailable.
zr_errstack_t *observe_value(void *context, char *value, uint32_t which) {
    auto *s = static_cast<vd_retrieve_stream_t *>(context);
    if (which == 0) {
        vd_blob_tag_to_ascii(s->tag, value);
    } else if (s->failed != 0) {
        std::strcpy(value, "Unavailable");
    } else {
        std::snprintf(value, 128, "%llu",
                      static_cast<unsigned long long>(which == 1 ? vd_blob_get_length(s->blob)
                                                                 : s->read_position));
    }
    return nullptr;
}
zr_errstack_t *observe_tag(void *c, char *v) {
    return observe_value(c, v, 0);
}
zr_errstack_t *observe_length(void *c, char *v) {
    return observe_value(c, v, 1);
}
zr_errstack_t *observe_offset(void *c, char *v) {
    return observe_value(c, v, 2);
}

zr_errstack_t *register_observations(vd_retrieve_stream_t *s) {
    zr_observe_attach(s->observe, s);
    zr_observe_update(s->observe, "Stream Type", "Retrieve", 0);
    zr_errstack_t *e = zr_observe(s->observe, observe_tag, s, "BLOB Tag", 0);
    if (e == nullptr)
        e = zr_observe(s->observe, observe_length, s, "Length", 0);
    if (e == nullptr)
        e = zr_observe(s->observe, observe_offset, s, "Offset", 0);
    return e;
}

// Carries on after a failed step and returns the first error, so that one failure does not leave
// the other observations registered. Does nothing on a stream that was never observed.
zr_errstack_t *remove_observations(vd_retrieve_stream_t *s) {
    if (s->observe == nullptr)
        return nullptr;
    zr_errstack_t *e = zr_observe_remove(s->observe, "Stream Type", 0);
    e = zr_errstack_keep_first(e, zr_observe_deregister(s->observe, s, "BLOB Tag", false, 0));
    e = zr_errstack_keep_first(e, zr_observe_deregister(s->observe, s, "Offset", true, 0));
    e = zr_errstack_keep_first(e, zr_observe_deregister(s->observe, s, "Length", true, 0));
    zr_observe_detach(s->observe, s);
    return e;
}

// Frees what create_stream made, complete or not. The BLOB, the tag and the session's operation
// are not touched: the open undoes those on failure, and the destroy at the end.
void release_parts(vd_retrieve_stream_t *s) {
    if (s->condition != nullptr)
        windows_condition_destroy(s->condition);
    if (s->request_mutex != nullptr)
        zr_mutex_destroy(s->request_mutex);
    if (s->inner_mutex != nullptr)
        zr_mutex_destroy(s->inner_mutex);
    zr_mem_free(s->slot_a.buffer);
    zr_mem_free(s->slot_b.buffer);
    zr_mem_free(s->working);
    zr_mem_free(s->read_ahead);
    if (s->meta_data != nullptr)
        vd_meta_data_array_destroy(s->meta_data);
}

// Builds the stream around an open BLOB and its tag. On failure both stay the caller's; on success
// the stream holds them until its destroy.
zr_errstack_t *create_stream(vd_session_handle_t *session, vd_vollerand_t *pool, zr_log_t *log,
                             vd_blob_tag_t *tag, vd_blob_t *blob, uint32_t mode,
                             zr_observe_t *observe, vd_retrieve_stream_t **out) {
    *out = nullptr;
    if (mode > 1)
        ZR_ASSERT_FAIL("Unknown buffer mode.");
    const vd_settings_t *settings = vd_vollerand_get_settings(pool);
    if (vd_settings_get(settings, VD_SETTING_POOL_TYPE) == 1)
        return analysis_refused("CE5F4381");
    if (vd_settings_get(settings, VD_SETTING_BLOCKLET_PARSER) == PLAYBACK_PARSER &&
        vd_blob_test_flag(blob, VD_BLOB_FLAG_FILTERED))
        return zr_errstack_create(
            7, "Retrieve of filtered BLOBs from a Shamrand is not yet supported.");
    // The empty braces zero every pointer, which lets release_parts work after a failure at any
    // step below.
    auto *s = new vd_retrieve_stream_t{};
    s->head_guard = VD_RETRIEVE_STREAM_HEAD;
    s->tail_guard = VD_RETRIEVE_STREAM_TAIL;
    s->session = session;
    s->pool = pool;
    s->tag = tag;
    s->tag_type = static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_BLOB_TAG));
    s->buffered = mode;
    s->queue = vd_vollerand_get_retrieve_queue(pool);
    // At least 1, so that a buffered read always has room to make progress.
    s->read_ahead_size = static_cast<uint32_t>(std::clamp<int64_t>(
        vd_settings_get(settings, VD_SETTING_RETRIEVE_STREAM_BUFFER_SIZE), 1, INT32_MAX));
    s->blob = blob;
    s->log = log;
    s->thread_state = VD_RETRIEVE_THREAD_NOT_STARTED;
    s->request_limit = static_cast<uint32_t>(std::clamp<int64_t>(
        vd_settings_get(settings, VD_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT), 0, UINT32_MAX));
    // Keeps the low 32 bits instead of clamping: a setting of -1 becomes 0xFFFFFFFF.
    s->memory_limit = static_cast<uint32_t>(
        vd_settings_get(settings, VD_SETTING_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE) & 0xFFFFFFFF);
    // The longest stored blocklet a slot can take; batch refuses anything longer before reading
    // it.
    s->slot_capacity =
        static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH));
    s->meta_data = vd_meta_data_array_create();
    zr_errstack_t *error = grow_working(s, WORKING_INITIAL, "170B4344");
    // Goes through both slots even after an error: the skipped one gets a null buffer.
    for (vd_retrieve_slot_t *slot : {&s->slot_a, &s->slot_b}) {
        void *block = nullptr;
        if (error == nullptr)
            error = vd_wrapper_malloc("93B82C6C", std::max<uint32_t>(s->slot_capacity, 1), &block);
        slot->buffer = static_cast<uint8_t *>(block);
    }
    if (error == nullptr)
        error = vd_wrapper_create_mutex(log, &s->request_mutex, 8, "Retrieve stream request queue");
    if (error == nullptr)
        error = vd_wrapper_create_mutex(log, &s->inner_mutex, 7, "Retrieve stream inner");
    if (error == nullptr)
        error = vd_wrapper_create_condition(log, s->request_mutex, &s->condition);
    // Comes last, so an earlier failure has no observations to take back.
    if (error == nullptr && observe != nullptr) {
        s->observe = observe;
        error = register_observations(s);
        // The error of the clean-up is discarded in favour of the one that caused it.
        if (error != nullptr)
            if (zr_errstack_t *e = remove_observations(s))
                zr_errstack_destroy(e);
    }
    if (error != nullptr) {
        release_parts(s);
        delete s;
        return error;
    }
    *out = s;
    return nullptr;
}

} // namespace

zr_errstack_t *vd_retrieve_stream_open(vd_session_handle_t *session, zr_log_t *log,
                                       const uint8_t *tag, uint32_t tag_length,
                                       uint32_t buffer_mode, zr_observe_t *observe,
                                       vd_retrieve_stream_t **out) {
    *out = nullptr;
    // Tested before the operation starts, so a refusal here has nothing to undo.
    vd_vollerand_t *owner = vd_session_handle_get_vollerand(session);
    if (owner != nullptr &&
        vd_settings_get(vd_vollerand_get_settings(owner), VD_SETTING_POOL_TYPE) == 1)
        return analysis_refused("9A1BDFD1");
    // From here on the session has an operation open. It ends in the failure branch below or, for
    // a stream that was handed out, in its destroy.
    if (zr_errstack_t *e = vd_session_handle_start_operation(
            session, log, log, VD_ACCESS_SHARED_READ, VD_OPERATION_ORDINARY, false))
        return e;
    vd_blob_tag_t *t = vd_blob_tag_create(tag, tag_length);
    vd_session_handle_add_statistics(session, log, VD_STAT_OP_RETRIEVE_BLOB_COUNT, 1);
    vd_blob_t *blob = nullptr;
    vd_vollerand_t *pool = nullptr;
    // The pool comes back from the opening and is the one the stream reads from; its settings
    // decide in create_stream.
    zr_errstack_t *error =
        vd_blob_open_referenced(session, t, VD_BLOB_LOCK_READ, log, &blob, &pool);
    if (error == nullptr) {
        vd_blob_unlock(blob);
        error = create_stream(session, pool, log, t, blob, buffer_mode, observe, out);
    }
    // Undoes the opening by hand, as create_stream leaves the BLOB and the tag with its caller
    // when it fails.
    if (error != nullptr) {
        if (blob != nullptr)
            vd_blob_destroy(blob);
        vd_session_handle_finish_operation(session);
        vd_blob_tag_destroy(t);
        return error;
    }
    if (vd_vollerand_get_log_blob_operations(pool) != 0) {
        char text[TAG_TEXT];
        vd_blob_tag_to_ascii(t, text);
        VD_LOG(log, ZR_LOG_INFORMATION, "Retrieving BLOB %s.", text);
    }
    return nullptr;
}

// A failed stream gives 0, the same as an empty BLOB.
uint64_t vd_retrieve_stream_get_length(vd_retrieve_stream_t *s) {
    return usable(s) ? vd_blob_get_length(s->blob) : 0;
}

bool vd_retrieve_stream_test_blob_flag(vd_retrieve_stream_t *s, uint32_t flag) {
    return usable(s) && vd_blob_test_flag(s->blob, flag);
}

zr_errstack_t *vd_retrieve_stream_seek(vd_retrieve_stream_t *s, zr_log_t *log, uint64_t offset) {
    if (!usable(s))
        return zr_errstack_create(8, "Attempt to continue on error.");
    // Already there: the slots and meta data around the position are kept.
    if (offset == s->read_position)
        return nullptr;
    s->read_position = offset;
    zr_mutex_lock(s->inner_mutex);
    // The read-ahead buffer is left as it is. It is described by stream offsets, so a later read
    // can still be served from it if it falls inside.
    zr_errstack_t *e = reposition(s, offset, log);
    zr_mutex_unlock(s->inner_mutex);
    return e;
}

uint64_t vd_retrieve_stream_tell(vd_retrieve_stream_t *s) {
    return usable(s) ? s->read_position : 0;
}

bool vd_retrieve_stream_at_end(vd_retrieve_stream_t *s) {
    return usable(s) && s->read_position >= vd_blob_get_length(s->blob);
}

// Serves what it can from the read-ahead buffer and gets the rest with one further read. Leaves
// the position that tell reports alone; the sequential read advances that itself.
zr_errstack_t *vd_retrieve_stream_read_at(vd_retrieve_stream_t *s, zr_log_t *log, void *destination,
                                          uint32_t length, uint64_t offset, uint32_t *bytes) {
    vd_retrieve_stream_check(s);
    *bytes = 0;
    // The reader, the slots, the working buffer and the meta data are shared by all reads, so one
    // runs at a time.
    zr_mutex_lock(s->inner_mutex);
    auto *to = static_cast<uint8_t *>(destination);
    const uint64_t end = vd_blob_get_length(s->blob);
    zr_errstack_t *error = nullptr;
    if (offset < end && s->read_ahead != nullptr && offset >= s->read_ahead_start &&
        offset < s->read_ahead_start + s->read_ahead_bytes) {
        // With a buffer over 1000 to 1499, a request for 300 bytes at 1400 takes 100 from it and
        // leaves 200 to read at 1500.
        const uint32_t n = static_cast<uint32_t>(
            std::min<uint64_t>(length, s->read_ahead_start + s->read_ahead_bytes - offset));
        std::memcpy(to, s->read_ahead + (offset - s->read_ahead_start), n);
        to += n;
        offset += n;
        length -= n;
        *bytes += n;
    }
    // An offset at or past the end gives 0 bytes and no error.
    if (length != 0 && offset < end) {
        // Reads that follow one another skip this and so keep the slots and meta data they have.
        if (offset != s->reader.offset)
            error = reposition(s, offset, log);
        uint32_t got = 0;
        if (error == nullptr) {
            // A request as large as the buffer gains nothing from it and is read straight into the
            // destination.
            if (s->buffered != 0 && length < s->read_ahead_size)
                error = fill_read_ahead(s, to, length, log, &got);
            else
                error = read_with_retry(s, to, length, log, &got);
            if (error != nullptr) {
                s->failed = 1;
                add_retrieving(s, error);
            }
        }
        *bytes += got;
    }
    // Length was lowered by the part served from the buffer, which is also how far the pointer
    // moved, so the sum is the original request: 200 + 100 = 300 in the case above.
    if (*bytes > length + (to - static_cast<uint8_t *>(destination)))
        ZR_ASSERT_FAIL("Returning too many bytes!");
    zr_mutex_unlock(s->inner_mutex);
    return error;
}

zr_errstack_t *vd_retrieve_stream_read(vd_retrieve_stream_t *s, zr_log_t *log, void *destination,
                                       uint32_t length, uint32_t *bytes) {
    zr_errstack_t *e =
        vd_retrieve_stream_read_at(s, log, destination, length, s->read_position, bytes);
    // Moves by what was delivered even after an error, since part of the request may have come
    // from the read-ahead buffer.
    s->read_position += *bytes;
    return e;
}

namespace {

// The digest of the hashes of the BLOB's blocklets in offset order, as the clusters hold them:
// the hashes every read was checked against.
zr_errstack_t *hash_of_hashes(vd_retrieve_stream_t *s, zr_log_t *log, uint8_t *digest) {
    const vd_settings_t *settings = vd_vollerand_get_settings(s->pool);
    const int32_t function = static_cast<int32_t>(vd_settings_get_signature_function(settings));
    // Two digests of the same function: one collects the hashes, the other hashes pattern
    // blocklets on their own.
    sgf_t *of_hashes = sgf_create(function);
    sgf_t *blocklet = sgf_create(function);
    const uint32_t width = sgf_width(blocklet);
    vd_cluster_view_t *view =
        vd_transaction_get_cluster_view(vd_session_handle_get_transaction(s->session));
    vd_blob_blocklet_t *b = vd_blob_create_blocklet(s->blob);
    // Passed to each hold and kept between rounds; it is handed back once, after the loop.
    vd_cluster_t *cluster = nullptr;
    std::vector<uint8_t> fill;
    uint8_t hash[VD_BLOCKLET_HASH_MAX_WIDTH];
    zr_errstack_t *error = nullptr;
    const uint64_t count = vd_blob_get_blocklet_count(s->blob);
    // Runs over all blocklets, meta data included, not just those that carry stream bytes.
    for (uint64_t i = 0; error == nullptr && i < count; ++i) {
        error = vd_blob_get_blocklet(s->blob, i, log, b);
        if (error != nullptr)
            break;
        if (vd_blob_blocklet_test_flag(b, VD_BLOB_BLOCKLET_PATTERN)) {
            const uint32_t n = vd_blob_blocklet_get_stored_length(b);
            const uint32_t word = vd_blob_blocklet_get_pattern(b);
            // No cluster holds a hash for a pattern, so its bytes are rebuilt and hashed. The word
            // is laid out from its low byte up: 0x04030201 gives 01 02 03 04 01 and so on.
            fill.resize(n);
            for (uint32_t k = 0; k < n; ++k)
                fill[k] = static_cast<uint8_t>(word >> (8 * (k & 3)));
            sgf_hash_buffer(blocklet, fill.data(), n, hash);
            sgf_add(of_hashes, hash, width);
            continue;
        }
        error = vd_retrieve_hold_cluster(view, log, vd_blob_blocklet_get_cluster(b), &cluster,
                                         "A8F23415");
        if (error != nullptr)
            break;
        const int64_t at =
            vd_cluster_find_blocklet_by_key(cluster, vd_blob_blocklet_get_hash_prefix(b));
        // The cluster does not hold the key the BLOB names, so the data is missing.
        if (at < 0) {
            error = vd_retrieve_missing("A8F23415");
            break;
        }
        vd_cluster_blocklet_t record{};
        vd_cluster_get_blocklet_record(cluster, static_cast<uint32_t>(at), &record);
        sgf_add(of_hashes, record.hash.bytes, width);
    }
    // Runs after errors too, so the cluster is returned in every case; a failing check-in does not
    // hide an earlier error.
    if (cluster != nullptr)
        error = zr_errstack_keep_first(error, vd_cluster_view_checkin(view, cluster));
    vd_blob_blocklet_destroy(b);
    // The digest is written on success only.
    if (error == nullptr)
        sgf_answer_into(of_hashes, digest);
    sgf_destroy(of_hashes);
    sgf_destroy(blocklet);
    return error;
}

} // namespace

zr_errstack_t *vd_retrieve_stream_check_hash(vd_retrieve_stream_t *s, zr_log_t *log,
                                             const uint8_t *digest) {
    if (!usable(s))
        return zr_errstack_create(8, "Attempt to continue on error.");
    zr_errstack_t *error = nullptr;
    uint8_t computed[64] = {};
    // The caller's digest counts for plain hash tags. For hash-of-hashes tags the computed one
    // takes its place, and the argument is not read.
    const uint8_t *compared = digest;
    if (s->tag_type == VD_BLOB_TAG_SEQUENCE) {
        error = zr_errstack_create(7, "A BLOB under a sequence tag cannot be checked against its "
                                      "tag.");
    } else if (s->tag_type == VD_BLOB_TAG_HASH_OF_HASHES) {
        // The same lock as for reads, as the walk uses the stream's BLOB and the session's cluster
        // view.
        zr_mutex_lock(s->inner_mutex);
        error = hash_of_hashes(s, log, computed);
        zr_mutex_unlock(s->inner_mutex);
        compared = computed;
    } else if (s->tag_type != VD_BLOB_TAG_HASH) {
        ZR_ASSERT_FAIL("Unexpected BLOB tag type.");
        error = zr_errstack_create(7, "Unexpected BLOB tag type.");
    }
    if (error == nullptr) {
        const uint32_t width = vd_blob_tag_get_width(s->tag);
        const bool equal = std::memcmp(compared, vd_blob_tag_get_data(s->tag), width) == 0;
        // Works both ways: a mismatch sets the corruption flag and a match clears it.
        error = vd_blob_update_flag(s->blob, log, VD_BLOB_FLAG_POSSIBLY_CORRUPT, !equal);
        if (error == nullptr && !equal) {
            error = zr_errstack_create(6, "Internal reference #96ABE312.");
            zr_errstack_add(error, "Final hash check failed.");
            zr_errstack_add(error, "BLOB or blocklet data is missing or corrupt.");
        }
    } else if (zr_errstack_get_code(error) == 6) {
        error = mark_corruption(s, error, log);
    }
    // Any result but a match ends the stream, including a tag that cannot be checked at all.
    if (error != nullptr) {
        s->failed = 1;
        add_retrieving(s, error);
    }
    return error;
}

zr_errstack_t *vd_retrieve_stream_destroy(vd_retrieve_stream_t *s) {
    if (s == nullptr)
        return nullptr;
    vd_retrieve_stream_check(s);
    // Comes first, before the mutexes and the condition are destroyed.
    vd_retrieve_stream_stop_requests(s);
    // The observation callbacks read the tag and the BLOB, so they must be gone before those are
    // freed.
    zr_errstack_t *error = remove_observations(s);
    s->head_guard = VD_RETRIEVE_STREAM_HEAD_DEAD;
    release_parts(s);
    vd_blob_destroy(s->blob);
    vd_blob_tag_destroy(s->tag);
    // Ends the operation that the open began, after the BLOB has been let go.
    vd_session_handle_finish_operation(s->session);
    s->tail_guard = VD_RETRIEVE_STREAM_TAIL_DEAD;
    delete s;
    // Reports a failure to remove the observations; the stream is freed in either case and must
    // not be used again.
    return error;
}
