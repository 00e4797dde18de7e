// The menu server. Menus are queued up to the pending limit and answered strictly in order; the
// keys of every queued menu's entries are kept in flight, so that a blocklet offered again
// before it is stored is taken by reference instead of being asked for twice. A blocklet the
// pool loses between its match and its store by reference is asked for again.
#include "engine/vnp/vd_vnp4_menu_server.h"

#include "engine/blob/vd_blob_tag.h"
#include "engine/session/vd_trans_replicate.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp4_blocklet_reply.h"
#include "engine/vnp/vd_vnp4_blocklet_request.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "engine/vnp/vd_vnp4_hash_matcher.h"
#include "engine/vnp/vd_vnp4_menu_reply.h"
#include "engine/vnp/vd_vnp4_menu_request.h"
#include "engine/vnp/vd_vnp_pool.h"
#include "filters/signature/signature.h"
#include "utility/core/md5/md5_many.h"
#include "utility/core/zr_assert.h"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t MENU_SERVER_HEAD = 0x50CDD863;
constexpr uint32_t MENU_SERVER_TAIL = 0x0EBFE171;

// One queued menu. Entries and results run in parallel: result i speaks of entry i. The record has
// no destructor of its own, so destroy_menu must release the request and results.
struct store_menu {
    vd_vnp4_menu_request_t *request; // owns tag and entries
    zr_array_t *results;             // of vd_vnp4_menu_result_t
    // Index of the next entry to process, and so the number already processed. It moves past an
    // entry that failed too, which puts the failed entry among those the reply covers.
    uint32_t position = 0;
    // Entries not present when the menu was matched, plus those lost since. It is not lowered as
    // replies come in; its use is to tell request_blocklets whether there is anything to ask for.
    uint32_t missing = 0;
    // The failure kind for the reply's text. It stays SUCCESS when an error comes from a place
    // that names no kind, and process then turns it into PROTOCOL_ERROR.
    uint32_t kind = VNP4_MENU_RESULT_SUCCESS;

    uint32_t count() const { return zr_array_count(request->entries); }
    vd_parsed_blocklet_t *entry(uint32_t i) const {
        return static_cast<vd_parsed_blocklet_t *>(zr_array_get(request->entries, i));
    }
    vd_vnp4_menu_result_t *result(uint32_t i) const {
        return static_cast<vd_vnp4_menu_result_t *>(zr_array_get(results, i));
    }
    // A menu without entries is complete from the start, which lets an empty FINISH or TAG menu go
    // straight to the BLOB check.
    bool complete() const { return position == count(); }
    bool has(uint16_t flag) const { return (request->flags & flag) != 0; }
};

// Replies read ahead of their stores: every one is checked, expanded and hashed before the
// first of them is stored, the hashes of a batch side by side.
constexpr uint32_t BATCH = 16;

// One slot of a batch. The slots are reused: read_batch resets the entry, hashed, kind and error,
// while the two buffers stay allocated. The digest is meaningful only where hashed is set. The
// error is owned by the slot until store_blocklets takes or drops it.
struct received_t {
    std::unique_ptr<uint8_t[]> data;     // the reply's blocklet bytes
    std::unique_ptr<uint8_t[]> expanded; // a compressed blocklet's bytes with their length prefix
    vd_parsed_blocklet_t entry{};        // the menu entry as the reply completes it
    const uint8_t *hashed = nullptr;     // the bytes the hash is taken over; null: damaged
    uint8_t digest[64] = {};
    zr_errstack_t *error = nullptr; // what stops the batch at this reply
    uint32_t kind = VNP4_MENU_RESULT_SUCCESS;
};

void drop(zr_errstack_t *e) {
    if (e != nullptr)
        zr_errstack_destroy(e);
}

// The key is the hash's bytes followed by the blocklet length in four big-endian bytes, so equal
// hashes with different lengths stay apart. A length of 0x00012345 adds 00 01 23 45.
std::string key_of(const vd_parsed_blocklet_t *b) {
    std::string k(reinterpret_cast<const char *>(vd_blocklet_hash_get_bytes(&b->hash)),
                  vd_blocklet_hash_get_width(&b->hash));
    const uint32_t n = b->blocklet_length;
    const char be[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return k.append(be, 4);
}

} // namespace

// The state of one exchange. A step reads menus from the menu channel; receive_menu marks their
// keys, matches them, requests the missing blocklets and queues them. Then process works on the
// front menu: store_blocklets takes entries by reference or from replies, verify_blob settles the
// tag, and the menu is answered and dropped. Menus are requested in queue order and replies are
// consumed in that same order, so neither may be reordered alone.
struct vd_vnp4_menu_server_t {
    uint32_t head_guard = MENU_SERVER_HEAD;
    const vd_vnp_pool_t *calls;
    vd_session_handle_t *session;
    vd_vollerand_t *pool;
    uint32_t pending_limit;
    // Owned here. The front menu is the one being stored; the others have already had their
    // blocklets requested.
    std::deque<store_menu *> menus;
    // Open from the first menu processed until the BLOB is finished, or until
    // vd_vnp4_menu_server_finish cancels it.
    vd_handle_store_parsed_t *store = nullptr;
    vd_vnp4_hash_matcher_t *matcher;
    uint32_t tag_algorithm;
    sgf_t *tag_signature;
    uint32_t buffer_size;
    std::vector<received_t> received; // a batch of replies, each with its own buffers
    uint32_t hash_length;
    // How many entries of the menus held here carry each key. mark raises it and unmark lowers it,
    // once per entry, so the two must be paired for the same entries.
    std::map<std::string, uint32_t> in_flight;
    zr_observe_t *observe;
    // The protocol state as of the last menu received. It runs ahead of store_state, which follows
    // the menus processed: a FINISH menu may have set FINISHED while earlier menus still wait to
    // be stored.
    uint32_t state = VNP4_SERVER_IDLE;
    uint32_t store_state = 0; // 0 none, 1 open, 2 tag checked, 3 finished
    uint8_t blob_tag[VD_BLOB_TAG_MAX_WIDTH] = {};
    uint32_t tag_width;
    std::string tag_text;
    uint64_t menus_received = 0, blocklets_stored = 0, pre_dedup = 0, replies_received = 0,
             requested = 0, finished = 0, cancels = 0;
    vd_statistics_t *statistics;
    uint32_t client_flags;
    uint32_t protocol_version;
    // Kept apart from tag_signature because that one accumulates over the whole BLOB, while this
    // one hashes single blocklets in between.
    sgf_t *verify;
    uint32_t tail_guard = MENU_SERVER_TAIL;
};

namespace {

void check(const vd_vnp4_menu_server_t *s) {
    ZR_ASSERT(s != nullptr && s->head_guard == MENU_SERVER_HEAD &&
                  s->tail_guard == MENU_SERVER_TAIL,
              "Corrupted Menu Server object");
}

// Marks the menu's keys in flight; an entry already there is present (stored by another).
void mark(vd_vnp4_menu_server_t *s, const zr_array_t *entries, zr_array_t *results) {
    for (uint32_t i = 0; i < zr_array_count(entries); i++) {
        // A new key starts at 0. For a menu offering A, B, A, the first A goes from 0 to 1 and
        // keeps its result; the second finds 1 and becomes present, so A's data is requested once.
        // By its turn the first A has been stored, as entries are processed in order.
        uint32_t &n = s->in_flight[key_of(
            static_cast<const vd_parsed_blocklet_t *>(zr_array_get(entries, i)))];
        if (n++ != 0)
            *static_cast<vd_vnp4_menu_result_t *>(zr_array_get(results, i)) = {VNP4_RESULT_PRESENT,
                                                                               0};
    }
}

void unmark(vd_vnp4_menu_server_t *s, const zr_array_t *entries) {
    for (uint32_t i = 0; i < zr_array_count(entries); i++) {
        auto it = s->in_flight.find(
            key_of(static_cast<const vd_parsed_blocklet_t *>(zr_array_get(entries, i))));
        // The key goes with its last holder; a count left at 0 would do no harm to mark, but the
        // map would keep growing.
        if (it != s->in_flight.end() && --it->second == 0)
            s->in_flight.erase(it);
    }
}

// Leaves the queue itself alone, so the caller must pop the pointer. The unmarking has to come
// first because it reads the entries that the request's destruction frees.
void destroy_menu(vd_vnp4_menu_server_t *s, store_menu *m) {
    unmark(s, m->request->entries);
    vd_vnp4_menu_request_destroy(m->request);
    if (m->results != nullptr)
        zr_array_destroy(m->results);
    delete m;
}

// The blocklet request for the menu's entries from its position that are not present.
zr_errstack_t *request_blocklets(vd_vnp4_menu_server_t *s, transact_t *t, zr_log_t *log,
                                 store_menu *m, uint32_t *count) {
    *count = 0;
    // With everything present no command is sent at all, and the count of 0 tells the caller so.
    if (m->missing == 0)
        return nullptr;
    vd_vnp4_blocklet_request_t request;
    vd_vnp4_blocklet_request_clear(&request);
    // The request gets duplicates of the tag and entries, so finalising it below leaves the menu's
    // own untouched for the stores to come.
    vd_vnp4_blocklet_request_initialise(
        &request, false, false, m->has(VNP4_MENU_FLAG_COMPRESSED),
        m->request->tag != nullptr ? vd_blob_tag_duplicate(m->request->tag) : nullptr,
        zr_array_duplicate(m->request->entries));
    zr_errstack_t *e =
        vd_vnp4_blocklet_request_write(&request, s->protocol_version, t, VNP4_CHANNEL_BLOCKLET,
                                       m->position, m->results, log, count);
    vd_vnp4_blocklet_request_finalise(&request);
    return e;
}

// An answer sent at once: an error, or a menu that asks only which blocklets the pool holds.
// Never final without an error, and then final only for a last menu.
zr_errstack_t *answer_now(vd_vnp4_menu_server_t *s, transact_t *t, zr_log_t *log,
                          vd_vnp4_menu_request_t *request, zr_array_t *results,
                          const zr_errstack_t *error) {
    // The reply is marked final only together with an error, which also meets the rule that a
    // final reply must carry a tag or an error.
    const bool last = (request->flags & VNP4_MENU_FLAG_FINISH) != 0;
    // The reply takes the results over, so the caller must not use or destroy them afterwards. The
    // error is copied because the caller still returns its own.
    vd_vnp4_menu_reply_t *reply = vd_vnp4_menu_reply_create_initialised(
        error != nullptr && last, error != nullptr ? zr_errstack_copy(error) : nullptr,
        request->first_blocklet, zr_array_count(results), results,
        error == nullptr ? request->tag : nullptr, nullptr);
    if (error == nullptr)
        request->tag = nullptr; // the reply's now
    zr_errstack_t *e = vd_vnp4_menu_reply_write(reply, t, VNP4_CHANNEL_MENU, log);
    vd_vnp4_menu_reply_destroy(reply);
    (void)s;
    return e;
}

// The code differs from 10021 and 10022, so a step that meets this error goes on to wait for the
// client's cancel.
zr_errstack_t *sequence_error(const char *text) {
    return zr_errstack_create(0xFFFFFFFF, "Invalid VNP4 server command sequence. %s", text);
}

// Ends in one of two ways: a store menu that is accepted goes into the queue and is answered later
// by process, while a query or a refused menu is answered and released here. A menu that can't be
// parsed gets no answer here, just the error.
zr_errstack_t *receive_menu(vd_vnp4_menu_server_t *s, transact_t *t, zr_log_t *log, uint32_t code,
                            uint32_t length) {
    vd_vnp4_menu_request_t *request = vd_vnp4_menu_request_create();
    if (zr_errstack_t *e =
            vd_vnp4_menu_request_read(request, code, t, VNP4_CHANNEL_MENU, log, length)) {
        vd_vnp4_menu_request_destroy(request);
        return e;
    }
    s->menus_received++;
    const uint32_t n = zr_array_count(request->entries);
    zr_array_t *results = zr_array_create(sizeof(vd_vnp4_menu_result_t));
    const vd_vnp4_menu_result_t needed{VNP4_RESULT_NEEDED, 0};
    // Results start as NEEDED, one per entry, before mark and the matcher go over them by index.
    for (uint32_t i = 0; i < n; i++)
        zr_array_append(results, &needed);
    zr_errstack_t *e = nullptr;
    // Widths are checked before anything is marked, so a menu with a wrong hash length never
    // touches the in-flight counts.
    for (uint32_t i = 0; i < n && e == nullptr; i++)
        if (vd_blocklet_hash_get_width(
                &static_cast<vd_parsed_blocklet_t *>(zr_array_get(request->entries, i))->hash) !=
            s->hash_length)
            e = vd_vnp4_protocol_error("Incorrect hash length.");
    // Remembers whether the counts were raised. Unmarking a menu that was never marked could lower
    // the counts of another queued menu with the same keys.
    const bool marked = e == nullptr;
    if (marked)
        mark(s, request->entries, results);
    if (e == nullptr)
        e = vd_vnp4_hash_matcher_match(s->matcher, log, s->pool, request->entries, 0, results);
    if (e == nullptr && vd_vnp4_menu_request_is_store(request)) {
        const bool first = vd_vnp4_menu_request_is_first(request);
        const bool tag = vd_vnp4_menu_request_is_tag(request);
        const bool finish = vd_vnp4_menu_request_is_finish(request);
        // An idle or finished stream accepts only a FIRST menu and an open one refuses it. A
        // tagged one takes just an empty FINISH. So FIRST, then TAG, then an empty FINISH moves
        // OPEN, TAGGED, FINISHED, and another FIRST may follow for the next BLOB.
        if (s->state == VNP4_SERVER_IDLE || s->state == VNP4_SERVER_FINISHED) {
            if (first)
                s->state = VNP4_SERVER_OPEN;
            else
                e = sequence_error("Only idle server streams may be opened.");
        } else if (s->state == VNP4_SERVER_OPEN) {
            if (first)
                e = sequence_error("Server stream is already open.");
        } else if (!finish || first || tag || n != 0) {
            e = sequence_error("Server stream is tagged.");
        }
        if (e == nullptr) {
            // The menu takes the request and results by pointer, but until it is queued the code
            // below may still need them for a direct answer.
            auto *m = new store_menu{request, results};
            // Counted after marking and matching, so entries another menu already brings are not
            // counted as missing.
            for (uint32_t i = 0; i < n; i++)
                if (m->result(i)->code != VNP4_RESULT_PRESENT)
                    m->missing++;
            if (s->observe != nullptr) {
                zr_observe_update(s->observe, "Skip Compression",
                                  m->has(VNP4_MENU_FLAG_SKIP_COMPRESSION) ? "Yes" : "No", 0);
                zr_observe_update(s->observe, "Compressed Blocklets Enabled",
                                  m->has(VNP4_MENU_FLAG_COMPRESSED) ? "Yes" : "No", 0);
            }
            uint32_t count = 0;
            e = request_blocklets(s, t, log, m, &count);
            if (e == nullptr) {
                if (tag) {
                    // Holds because a TAG menu on a tagged stream was refused above, and any
                    // accepted FIRST menu has already opened the stream.
                    ZR_ASSERT(s->state == VNP4_SERVER_OPEN, "Invalid VNP4 server state.");
                    s->state = VNP4_SERVER_TAGGED;
                }
                if (finish)
                    s->state = VNP4_SERVER_FINISHED;
                s->requested += count;
                // Queued only after its blocklets have been requested. Returning here skips the
                // cleanup below, so the keys stay in flight until destroy_menu.
                s->menus.push_back(m);
                return nullptr;
            }
            m->results = nullptr; // answered below with the request's own results
            m->request = nullptr;
            delete m;
        }
    }
    // Reached by queries and failed menus. The answer consumes the results, hence the NULL; on a
    // failed connection nothing is sent and they are destroyed further down.
    if (!transact_failed(t)) {
        zr_errstack_t *sent = answer_now(s, t, log, request, results, e);
        results = nullptr;
        e = zr_errstack_keep_first(e, sent);
    }
    // Nothing will be stored for this menu, so its keys must not make later menus believe the
    // blocklets are on their way. This has to run while the request still holds the entries.
    if (marked)
        unmark(s, request->entries);
    vd_vnp4_menu_request_destroy(request);
    if (results != nullptr)
        zr_array_destroy(results);
    return e;
}

// Reads one blocklet reply into the scratch record, its data into the blocklet buffer; the
// store writes its full clusters while the reply is on its way.
zr_errstack_t *read_reply(vd_vnp4_menu_server_t *s, transact_t *t, zr_log_t *log,
                          vd_parsed_blocklet_t *got, zr_errstack_t **carried, uint8_t *buffer) {
    *carried = nullptr;
    // With less than a command head at hand the read would have to wait, so the time goes to the
    // store's writing. A flush error is dropped here and does not fail the reply.
    if (s->store != nullptr && transact_available(t, VNP4_CHANNEL_BLOCKLET) < VNP4_COMMAND_SIZE)
        drop(s->calls->store_parsed_flush(s->store, log));
    uint32_t code = 0, length = 0;
    // The record and the carried error are still untouched or NULL on this path, and the reply is
    // not counted.
    if (zr_errstack_t *e =
            vd_vnp4_blocklet_reply_read_command(t, VNP4_CHANNEL_BLOCKLET, &code, &length))
        return e;
    // The same for the body, now that its length is known: the flush is skipped when all of it is
    // already here.
    if (s->store != nullptr && transact_available(t, VNP4_CHANNEL_BLOCKLET) < length)
        drop(s->calls->store_parsed_flush(s->store, log));
    vd_vnp4_blocklet_reply_t reply;
    *got = vd_parsed_blocklet_t{};
    vd_vnp4_blocklet_reply_initialise(&reply, false, false, got, nullptr);
    zr_errstack_t *e =
        vd_vnp4_blocklet_reply_read_body(&reply, buffer, s->buffer_size, t,
                                         VNP4_CHANNEL_BLOCKLET, s->statistics, log, code, length);
    // Two failures are kept apart: the returned one means the reply could not be read, the carried
    // one is the peer's own report inside a readable reply. It is copied since the reply record is
    // finalised next.
    if (e == nullptr && reply.error != nullptr)
        *carried = zr_errstack_copy(reply.error);
    vd_vnp4_blocklet_reply_finalise(&reply);
    s->replies_received++;
    return e;
}

// Whether the channel holds input, taking in what has reached the connection without waiting
// for more: a batch is as long as the replies that came, not as the parcels read so far.
bool arrived(transact_t *t, uint16_t channel) {
    if (transact_available(t, channel) != 0)
        return true;
    bool ready = false;
    if (transact_failed(t) || transact_eot_received(t))
        return false;
    // The zero timeout only collects what is there. Input may have come for another channel, which
    // is why availability on this channel is tested again.
    drop(transact_poll_timeout(t, 0, &ready)); // a failure stays the exchange's own
    return ready && transact_available(t, channel) != 0;
}

// Allocates the slot's buffer on first use and keeps it for the server's life, so short batches
// never pay for all 16 buffers.
uint8_t *reply_buffer(vd_vnp4_menu_server_t *s, uint32_t k) {
    received_t &r = s->received[k];
    if (!r.data)
        r.data.reset(new uint8_t[s->buffer_size]);
    return r.data.get();
}

// Reads the replies of the menu's entries [from, from + BATCH) that are asked for, as far as
// input has arrived, and checks each against its entry; the batch ends after the first reply
// that fails. Answers how many were read; received[k].error is the failure of reply k.
uint32_t read_batch(vd_vnp4_menu_server_t *s, transact_t *t, zr_log_t *log, store_menu *m,
                    uint32_t from) {
    uint32_t n = 0;
    // The slot number n and entry i advance together. A present entry ends the batch because no
    // reply comes for it: with needed, needed, present, needed from entry 5, slots 0 and 1 get
    // entries 5 and 6, and entry 7 is left to the next round. The first reply is read without
    // asking arrived, since the caller has seen input.
    for (uint32_t i = from; i < m->count() && n < BATCH; i++, n++) {
        if (m->result(i)->code == VNP4_RESULT_PRESENT ||
            (n != 0 && !arrived(t, VNP4_CHANNEL_BLOCKLET)))
            break;
        received_t &r = s->received[n];
        vd_parsed_blocklet_t got{};
        zr_errstack_t *carried = nullptr;
        // Works on a copy, so the menu's own entry stays as offered until its turn comes in
        // store_blocklets.
        r.entry = *m->entry(i);
        r.hashed = nullptr;
        r.kind = VNP4_MENU_RESULT_SUCCESS;
        r.error = read_reply(s, t, log, &got, &carried, reply_buffer(s, n));
        // The peer's report counts only when the reply itself could be read; otherwise the read
        // error stands and the report, if there is one, is dropped.
        if (r.error == nullptr && carried != nullptr) {
            r.error = carried;
            r.kind = VNP4_MENU_RESULT_RETRIEVE_FAILED;
        } else {
            drop(carried);
        }
        if (r.error == nullptr && (r.error = vd_vnp4_check_received_blocklet(&got, &r.entry)))
            r.kind = VNP4_MENU_RESULT_PROTOCOL_ERROR;
        if (r.error == nullptr) {
            // Compressed data is expanded (at most the entry's length) and hashed as well:
            // nothing is filed under a hash its bytes do not have.
            if (!r.expanded)
                r.expanded.reset(new uint8_t[uint64_t(s->buffer_size) + 4]);
            // The size is widened before adding the 4 bytes for the allocation, so the sum cannot
            // wrap there.
            r.hashed =
                vd_parsed_blocklet_hashed_bytes(&r.entry, log, r.expanded.get(), s->buffer_size + 4);
            // A function whose digest is narrower than the entry's hash is refused too, because
            // the later comparison runs over the full width of the hash.
            if (r.hashed == nullptr ||
                sgf_width(s->verify) < vd_blocklet_hash_get_width(&r.entry.hash)) {
                // Tells hash_batch to pass over this slot.
                r.hashed = nullptr;
                r.error = zr_errstack_create(10021, "Blocklet hash or CRC does not match contents.");
                r.kind = VNP4_MENU_RESULT_PROTOCOL_ERROR;
            }
        }
        // The failed reply is included in the count so that the store loop reaches its slot, after
        // storing those before it, and picks the error up.
        if (r.error != nullptr)
            return n + 1;
    }
    return n;
}

// The digests of the batch's replies that arrived whole, side by side where the function allows.
void hash_batch(vd_vnp4_menu_server_t *s, uint32_t n) {
    const uint8_t *data[BATCH];
    size_t length[BATCH];
    uint8_t (*digest[BATCH])[16];
    uint8_t md5[BATCH][16];
    uint32_t lanes = 0;
    // The side-by-side path is for MD5 with at least two replies; a single reply or another
    // function is hashed one buffer at a time.
    const bool md5_lanes = s->verify->id == SGF_MD5 && n > 1;
    for (uint32_t k = 0; k < n; k++) {
        received_t &r = s->received[k];
        // Slots without bytes are skipped, so lane numbers follow the usable replies, and the
        // digest array leads each lane back to its slot. A batch of 3 whose last reply failed
        // hashes 2 lanes.
        if (r.hashed == nullptr)
            continue;
        if (!md5_lanes) {
            sgf_hash_buffer(s->verify, r.hashed, r.entry.blocklet_length, r.digest);
            continue;
        }
        data[lanes] = r.hashed;
        length[lanes] = r.entry.blocklet_length;
        digest[lanes++] = reinterpret_cast<uint8_t(*)[16]>(r.digest);
    }
    if (lanes == 0)
        return;
    korvane_md5_many(data, length, md5, lanes);
    // MD5 fills the first 16 of the slot's 64 digest bytes.
    for (uint32_t k = 0; k < lanes; k++)
        std::memcpy(*digest[k], md5[k], 16);
}

// The head menu's blocklets from its position, as far as the replies that arrived allow. The
// replies are read and verified a batch at a time and stored in the menu's order; a batch stores
// the blocklets before its first failure, and the failure is answered as if met alone.
zr_errstack_t *store_blocklets(vd_vnp4_menu_server_t *s, transact_t *t, zr_log_t *log,
                               store_menu *m, bool *retry) {
    zr_errstack_t *e = nullptr;
    while (e == nullptr && !m->complete()) {
        // A present entry is a round of its own with n = 1 and reads no reply; an entry that needs
        // data makes a batch.
        vd_vnp4_menu_result_t *r = m->result(m->position);
        uint32_t n = 1;
        if (r->code != VNP4_RESULT_PRESENT) {
            // No error and an incomplete menu: process leaves it at the front of the queue, and a
            // later step goes on from the same position.
            if (transact_available(t, VNP4_CHANNEL_BLOCKLET) == 0)
                return nullptr; // resumed once more input came
            n = read_batch(s, t, log, m, m->position);
            hash_batch(s, n);
        }
        for (uint32_t k = 0; k < n && e == nullptr; k++) {
            // The entry comes from the position, the reply from k. Both advance by one per pass,
            // so starting at position 4 slots 0, 1 and 2 belong to entries 4, 5 and 6.
            vd_parsed_blocklet_t *b = m->entry(m->position);
            r = m->result(m->position);
            if (r->code == VNP4_RESULT_PRESENT) {
                bool stored = false;
                // The result's value, the cluster where the blocklet was matched, goes along as
                // the place to refer to. It is 0 for an entry that was in flight in another place.
                e = s->calls->store_parsed_hash(s->store, log, b, r->value, &stored);
                if (e != nullptr) {
                    m->kind = VNP4_MENU_RESULT_STORE_HASH_FAILED;
                } else if (!stored) {
                    // The count must rise along with the result's change: a menu that had nothing
                    // missing would otherwise send no request when resend asks again.
                    m->missing++;
                    *r = {VNP4_RESULT_NEEDED, 0};
                    // This error never reaches the client. It ends both loops, and process, seeing
                    // the retry flag, logs and destroys it.
                    e = vd_vnp4_protocol_error("Replicating by hash failed. Requesting data.");
                    *retry = true;
                }
            } else {
                // The completed entry replaces the one offered even on failure, so the accounting
                // in process sees what the reply said.
                received_t &got = s->received[k];
                *b = got.entry;
                e = got.error;
                // Ownership moves to e; without the NULL the cleanup below would destroy the error
                // being returned.
                got.error = nullptr;
                if (e != nullptr) {
                    m->kind = got.kind;
                } else if (std::memcmp(got.digest, vd_blocklet_hash_get_bytes(&b->hash),
                                       vd_blocklet_hash_get_width(&b->hash)) != 0) {
                    e = zr_errstack_create(10021, "Blocklet hash or CRC does not match contents.");
                    m->kind = VNP4_MENU_RESULT_PROTOCOL_ERROR;
                } else {
                    // A corrupt copy in the pool is repaired through the replacement call, while a
                    // plain missing blocklet is added as new data.
                    e = r->code == VNP4_RESULT_CORRUPT
                            ? s->calls->store_parsed_store_replacement(s->store, log, b)
                            : s->calls->store_parsed_data(s->store, log, b);
                    if (e != nullptr)
                        m->kind = VNP4_MENU_RESULT_STORE_DATA_FAILED;
                }
                b->data = nullptr; // the buffer is the next batch's
            }
            if (e == nullptr) {
                // Reached for blocklets stored by data and by reference alike, so pre_dedup sums
                // the input length of the whole stream and not of what was transferred.
                s->blocklets_stored++;
                s->pre_dedup += b->input_length;
                // The tag is a digest over the blocklet hashes, so the order of adding matters;
                // this is one reason why a batch is stored strictly in menu order.
                if (s->tag_algorithm == 1)
                    sgf_add(s->tag_signature, vd_blocklet_hash_get_bytes(&b->hash),
                            vd_blocklet_hash_get_width(&b->hash));
                e = vd_check_cancel(log);
            }
            // Also advances past a failure. If entry 7 fails the position becomes 8, and after a
            // lost reference resend steps it back to 7.
            m->position++;
        }
        for (uint32_t k = 0; k < n; k++) { // the replies read past a failure
            drop(s->received[k].error);
            s->received[k].error = nullptr;
        }
    }
    return e;
}

// After a failed store by reference: the replies already asked for are read and dropped, the
// failed entry is asked for with its data, and every queued menu's request is sent again.
zr_errstack_t *resend(vd_vnp4_menu_server_t *s, transact_t *t, zr_log_t *log) {
    // Replies already requested must be drained first, since they would otherwise be taken for the
    // answers to the new requests. The lost entry lies just before the front menu's position and
    // so is not waited for: it was present until now and had no reply.
    for (store_menu *m : s->menus)
        for (uint32_t i = m->position; i < m->count(); i++) {
            if (m->result(i)->code == VNP4_RESULT_PRESENT)
                continue;
            if (m == s->menus.front() && i + 1 == m->position)
                continue;
            vd_parsed_blocklet_t got{};
            zr_errstack_t *carried = nullptr;
            // Slot 0's buffer serves as a bin; the batch that used it is over, and the data read
            // here is not looked at.
            if (zr_errstack_t *e = read_reply(s, t, log, &got, &carried, reply_buffer(s, 0))) {
                drop(carried);
                return e;
            }
            if (carried != nullptr)
                return carried;
        }
    s->menus.front()->position--;
    // Requests go out in queue order again, because store_blocklets expects the replies in that
    // order. A menu with nothing missing sends none and adds 0.
    for (store_menu *m : s->menus) {
        uint32_t count = 0;
        if (zr_errstack_t *e = request_blocklets(s, t, log, m, &count))
            return e;
        s->requested += count;
        vd_statistics_add(s->statistics, log, VD_STAT_REPLICATION_RESENDS, count);
        if (zr_errstack_t *e = vd_check_cancel(log))
            return e;
    }
    return nullptr;
}

// Settles the BLOB's tag once all its blocklets are in. It runs at the TAG menu, or at the FINISH
// menu if no TAG menu came before. On success blob_tag and tag_text are valid and store_state is
// 2.
zr_errstack_t *verify_blob(vd_vnp4_menu_server_t *s, store_menu *m) {
    ZR_ASSERT(s->store_state == 1, "Invalid store VNP state.");
    // The client's stream offset must equal the length the store has built up, which catches a
    // BLOB cut short or grown before the tag is even looked at.
    if (s->calls->store_parsed_get_length(s->store) != m->request->offset) {
        m->kind = VNP4_MENU_RESULT_BAD_LENGTH;
        return vd_vnp4_protocol_error("Unexpected BLOB length.");
    }
    const vd_blob_tag_t *tag = m->request->tag;
    // A tag of another width counts as not given, which also keeps the copies and comparisons
    // below within the tag's bytes.
    const bool given = tag != nullptr && vd_blob_tag_get_width(tag) == s->tag_width;
    // Algorithm 0 adopts the client's tag and so requires one. Algorithm 1 computes the tag from
    // the hashes added while storing and requires the client's to match it. Algorithm 2 takes a
    // sequence tag from the pool's calls and ignores the client's.
    switch (s->tag_algorithm) {
    case 0:
        if (!given) {
            m->kind = VNP4_MENU_RESULT_BAD_TAG;
            return vd_vnp4_protocol_error("Unexpected BLOB tag.");
        }
        std::memcpy(s->blob_tag, vd_blob_tag_get_data(tag), s->tag_width);
        break;
    case 1: {
        // The digest may be longer than the tag, so it is taken in full here and cut to tag_width
        // when copied and compared.
        uint8_t answer[64] = {};
        sgf_answer_into(s->tag_signature, answer);
        std::memcpy(s->blob_tag, answer, s->tag_width);
        if (!given || std::memcmp(answer, vd_blob_tag_get_data(tag), s->tag_width) != 0) {
            m->kind = VNP4_MENU_RESULT_BAD_TAG;
            return vd_vnp4_protocol_error("Unexpected BLOB tag.");
        }
        break;
    }
    case 2:
        s->calls->blob_next_sequence_tag(s->calls->store_parsed_get_blob(s->store), s->blob_tag);
        break;
    default:
        ZR_ASSERT_FAIL("Unsupported tag algorithm.");
        return vd_vnp4_protocol_error("Unsupported tag algorithm.");
    }
    char text[VD_BLOB_TAG_TEXT_SIZE];
    vd_blob_tag_data_to_ascii(s->blob_tag, s->tag_width, text);
    s->tag_text = text;
    s->store_state = 2;
    return nullptr;
}

// Works on the front menu alone. It returns with the menu still queued when replies are
// outstanding or a resend was made; otherwise the menu is answered, removed and destroyed.
zr_errstack_t *process(vd_vnp4_menu_server_t *s, transact_t *t, zr_log_t *log) {
    if (s->menus.empty())
        return nullptr;
    store_menu *head = s->menus.front();
    zr_errstack_t *e = nullptr;
    // The store is opened by the first menu processed for a BLOB, and that menu's flags set its
    // options for the whole BLOB; the same flags on later menus have no effect on it.
    if (s->store == nullptr) {
        ZR_ASSERT(s->store_state == 0 || s->store_state == 3, "Invalid VNP4 store state.");
        vd_vnp_store_options_t options{};
        options.skip_compression = head->has(VNP4_MENU_FLAG_SKIP_COMPRESSION) ? 1 : 0;
        options.skip_filter = head->has(VNP4_MENU_FLAG_SOURCE) ? 1 : 0;
        options.update_references = 1;
        // Bit 0 of the client's flags.
        options.delete_on_cancel = s->client_flags & 1;
        e = s->calls->store_parsed_create(s->session, &options, log, &s->store);
        if (e != nullptr)
            head->kind = VNP4_MENU_RESULT_STORE_DATA_FAILED;
        else
            s->store_state = 1;
    }
    bool retry = false;
    if (e == nullptr)
        e = store_blocklets(s, t, log, head, &retry);
    // A lost reference is not the client's failure: no reply is sent, the menu stays at the front,
    // and the error that process returns is that of the resend, if it has one.
    if (e != nullptr && retry) {
        VD_LOG(log, ZR_LOG_INFORMATION, "%s Retrying.", zr_errstack_get_line(e, 0));
        zr_errstack_destroy(e);
        e = resend(s, t, log);
        return e;
    }
    const bool complete = head->complete();
    if (e == nullptr && complete && head->has(VNP4_MENU_FLAG_TAG))
        e = verify_blob(s, head);
    // State 2 means an earlier TAG menu has already verified the BLOB; verifying again would trip
    // the state assertion and, with algorithm 2, ask for another tag.
    if (e == nullptr && complete && head->has(VNP4_MENU_FLAG_FINISH)) {
        if (s->store_state != 2)
            e = verify_blob(s, head);
        if (e == nullptr) {
            e = s->calls->store_parsed_finish(s->store, log, s->blob_tag);
            if (e != nullptr)
                head->kind = VNP4_MENU_RESULT_FINALISE_FAILED;
        }
        if (e == nullptr) {
            // State 3 with no store lets the next FIRST menu open a new store. The tag and its
            // text stay readable afterwards.
            s->store_state = 3;
            vd_trans_log_replicate(s->calls, s->pool, log, t, true, false, true, s->blob_tag,
                                   nullptr, 0);
            s->calls->store_parsed_destroy(s->store, log);
            s->store = nullptr;
            s->finished++;
        }
    }
    if (e != nullptr || complete) {
        // Removed from the queue already, but the record is still read below and is released by
        // destroy_menu at the end.
        s->menus.pop_front();
        if (!transact_failed(t)) {
            if (e != nullptr && head->kind == VNP4_MENU_RESULT_SUCCESS)
                head->kind = VNP4_MENU_RESULT_PROTOCOL_ERROR;
            if (e != nullptr)
                vd_vnp4_menu_result_add_text(e, head->kind);
            // Only a FINISH menu that succeeded makes the reply final. A TAG menu's reply carries
            // the tag as well but is not final, as the FINISH menu is still to come.
            const bool last = e == nullptr && head->has(VNP4_MENU_FLAG_FINISH);
            vd_blob_tag_t *tag =
                e == nullptr && (head->has(VNP4_MENU_FLAG_FINISH) || head->has(VNP4_MENU_FLAG_TAG))
                    ? vd_blob_tag_create(s->blob_tag, s->tag_width)
                    : nullptr;
            // The results the reply carries are those of the entries processed, and the
            // accounting covers the same entries.
            zr_array_t *done = head->position != 0
                                   ? zr_array_copy_range(head->results, 0, head->position)
                                   : zr_array_create(sizeof(vd_vnp4_menu_result_t));
            // This copy lives just long enough to be counted, while the results copy passes to the
            // reply and is destroyed with it.
            zr_array_t *entries =
                head->position != 0
                    ? zr_array_copy_range(head->request->entries, 0, head->position)
                    : zr_array_create(sizeof(vd_parsed_blocklet_t));
            uint64_t present = 0, wire = 0;
            vd_vnp4_count_menu_results(entries, done, &present, &wire);
            zr_array_destroy(entries);
            vd_vnp4_menu_reply_t *reply = vd_vnp4_menu_reply_create_initialised(
                last, e != nullptr ? zr_errstack_copy(e) : nullptr, head->request->first_blocklet,
                head->position, done, tag, nullptr);
            // A failure to send is merged with the menu's own error, so neither is lost or leaked.
            e = zr_errstack_keep_first(e,
                                       vd_vnp4_menu_reply_write(reply, t, VNP4_CHANNEL_MENU, log));
            vd_vnp4_menu_reply_destroy(reply);
            vd_statistics_add(s->statistics, log, VD_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE,
                              int64_t(wire));
            vd_statistics_add(s->statistics, log, VD_STAT_REPLICATE_BLOCKLETS_RECEIVED,
                              int64_t(head->position));
            vd_statistics_add(s->statistics, log, VD_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED,
                              int64_t(present));
        }
        // Takes the menu's keys out of flight. By now its stored blocklets are in the store, and a
        // later menu offering them has to find them through the matcher.
        destroy_menu(s, head);
    }
    // Lets the store go on writing at the end of the step, also when the menu was left waiting for
    // replies. After a finished BLOB there is no store to flush.
    if (s->store != nullptr)
        e = zr_errstack_keep_first(e, s->calls->store_parsed_flush(s->store, log));
    return e;
}

// Drops the queued menus unanswered and confirms the cancel. The open store is left as it is;
// vd_vnp4_menu_server_finish cancels and destroys it.
void handle_cancel(vd_vnp4_menu_server_t *s, transact_t *t, zr_log_t *log, zr_errstack_t **e) {
    VD_LOG(log, ZR_LOG_INFORMATION, "VNP server cancelled.");
    while (!s->menus.empty()) {
        destroy_menu(s, s->menus.front());
        s->menus.pop_front();
    }
    zr_errstack_t *sent = vd_vnp4_write_cancel_reply(t, VNP4_CHANNEL_MENU);
    if (sent == nullptr)
        sent = transact_flush_nothrow(t, VNP4_CHANNEL_MENU);
    *e = zr_errstack_keep_first(*e, sent);
    // Counted even if the confirmation could not be sent, so vd_vnp4_menu_server_done is true from
    // here on.
    s->cancels++;
}

// Waits for input for at most timeout_ms, looking at the cancel state once a second; false
// when nothing came or the exchange is over.
zr_errstack_t *wait_input(transact_t *t, int64_t timeout_ms, zr_log_t *log, bool *arrived) {
    *arrived = false;
    for (int64_t waited = 0; waited < timeout_ms; waited += 1000) {
        // A finished exchange is not an error here; the caller finds out why by testing the
        // transaction or channel itself.
        if (transact_failed(t) || transact_eot_received(t))
            return nullptr;
        if (zr_errstack_t *e = transact_poll_timeout(t, 1000 * 1000, arrived))
            return e;
        if (*arrived)
            return nullptr;
        if (zr_errstack_t *e = vd_check_cancel(log))
            return e;
    }
    return nullptr;
}

// After our own failure: the client's menus are dropped until its cancel, which is answered.
zr_errstack_t *cancel_exchange(vd_vnp4_menu_server_t *s, transact_t *t, zr_log_t *log) {
    for (;;) {
        // A copy, because the transaction keeps its own error and the caller destroys what it is
        // given.
        if (transact_failed(t))
            return zr_errstack_copy(transact_get_error(t));
        if (transact_available(t, VNP4_CHANNEL_MENU) == 0) {
            if (transact_channel_ended(t, VNP4_CHANNEL_MENU))
                return vd_vnp4_protocol_error("Unexpected EOC");
            bool arrived = false;
            if (zr_errstack_t *e = wait_input(t, 90000000, log, &arrived))
                return e;
            // Input may have landed on the menu channel although the wait reported none, so the
            // channel is asked once more before giving up.
            if (!arrived && transact_available(t, VNP4_CHANNEL_MENU) == 0)
                return vd_vnp4_protocol_error("Timeout waiting for cancel request.");
            continue;
        }
        uint32_t code = 0, length = 0;
        zr_errstack_t *e = vd_vnp4_read_command(t, VNP4_CHANNEL_MENU, &code, &length);
        if (e == nullptr && (code == VNP4_MENU_REQUEST_V2 || code == VNP4_MENU_REQUEST_V3)) {
            // The menu is parsed only to get past its body. It is neither marked nor queued nor
            // answered, so nothing needs undoing.
            vd_vnp4_menu_request_t *request = vd_vnp4_menu_request_create();
            e = vd_vnp4_menu_request_read(request, code, t, VNP4_CHANNEL_MENU, log, length);
            vd_vnp4_menu_request_destroy(request);
        } else if (e == nullptr && code == VNP4_CANCEL) {
            zr_errstack_t *client = nullptr;
            e = vd_vnp4_read_cancel_body(t, VNP4_CHANNEL_MENU, length, &client);
            // The client's reason is dropped, since the failure that brought the server here is
            // the one the step reports.
            drop(client);
            if (e == nullptr)
                handle_cancel(s, t, log, &e);
            if (!transact_failed(t))
                transact_skip(t, VNP4_CHANNEL_BLOCKLET,
                              transact_available(t, VNP4_CHANNEL_BLOCKLET));
            // Returns an error even after an orderly cancel, so the step can't be mistaken for a
            // success.
            return e != nullptr ? e : vd_vnp4_protocol_error("VNP4 store cancelled.");
        } else if (e == nullptr) {
            e = vd_vnp4_protocol_error(VNP4_TEXT_UNEXPECTED_COMMAND);
        }
        if (e == nullptr)
            e = vd_check_cancel(log);
        if (e != nullptr)
            return e;
        // Replies to blocklet requests sent before the failure keep arriving; nobody will store
        // them, so they are thrown away on every round.
        if (!transact_failed(t))
            transact_skip(t, VNP4_CHANNEL_BLOCKLET, transact_available(t, VNP4_CHANNEL_BLOCKLET));
    }
}

} // namespace

// The members without a default are all set here, so a new one needs a line here or a default. The
// calls, session, pool, statistics and observer are borrowed: destroy releases just the matcher,
// the two signatures and the server's own memory.
vd_vnp4_menu_server_t *vd_vnp4_menu_server_create(const vd_vnp_pool_t *calls,
                                                  vd_session_handle_t *session,
                                                  zr_observe_t *observe, uint32_t pending_limit,
                                                  uint32_t buffer_size, uint32_t client_flags,
                                                  uint32_t protocol_version) {
    auto *s = new vd_vnp4_menu_server_t;
    s->calls = calls;
    s->session = session;
    s->pool = calls->session_handle_get_vollerand(session);
    s->pending_limit = pending_limit;
    s->matcher = vd_vnp4_hash_matcher_create(calls, session);
    const vd_settings_t *settings = calls->vollerand_get_settings(s->pool);
    s->tag_algorithm = uint32_t(vd_settings_get(settings, VD_SETTING_BLOB_TAG));
    const int32_t function = int32_t(calls->vollerand_get_signature_function(s->pool));
    // Both signatures use the pool's function: one gathers the BLOB's tag, the other checks single
    // blocklets.
    s->tag_signature = sgf_create(function);
    s->verify = sgf_create(function);
    s->buffer_size = buffer_size;
    // Creates the slots without their buffers, which come on first use.
    s->received.resize(BATCH);
    s->hash_length = calls->vollerand_get_blocklet_hash_length(s->pool);
    s->tag_width = calls->vollerand_get_blob_tag_length(s->pool);
    s->observe = observe;
    s->statistics = calls->vollerand_get_statistics(s->pool);
    s->client_flags = client_flags;
    s->protocol_version = protocol_version;
    return s;
}

// To be called before destroy, whether the BLOB was completed or not. Queued menus go without an
// answer, and calling it again finds nothing left and returns NULL.
zr_errstack_t *vd_vnp4_menu_server_finish(vd_vnp4_menu_server_t *s, zr_log_t *log) {
    check(s);
    while (!s->menus.empty()) {
        destroy_menu(s, s->menus.front());
        s->menus.pop_front();
    }
    zr_errstack_t *e = nullptr;
    if (s->store != nullptr) {
        // A store that has already ended must not be cancelled as well; it is just destroyed.
        if (!s->calls->store_parsed_has_ended(s->store))
            e = s->calls->store_parsed_cancel(s->store, log);
        s->calls->store_parsed_destroy(s->store, log);
        s->store = nullptr;
    }
    return e;
}

void vd_vnp4_menu_server_destroy(vd_vnp4_menu_server_t *s) {
    if (s == nullptr)
        return;
    check(s);
    ZR_ASSERT(s->store == nullptr, "Store parsed not NULL");
    ZR_ASSERT(s->menus.empty(), "Queue not empty");
    // Should the assertions come back, the leftovers are still released, without a log and with
    // the error dropped.
    if (s->store != nullptr || !s->menus.empty())
        drop(vd_vnp4_menu_server_finish(s, nullptr));
    vd_vnp4_hash_matcher_destroy(s->matcher);
    sgf_destroy(s->tag_signature);
    sgf_destroy(s->verify);
    s->head_guard = s->tail_guard = 0;
    delete s;
}

// One round of work: take in menus up to the pending limit, then advance the front menu as far as
// its replies allow. An error from either part may lead into cancel_exchange, which waits for the
// client, so the call can last long after a failure.
zr_errstack_t *vd_vnp4_menu_server_step(vd_vnp4_menu_server_t *s, transact_t *t, zr_log_t *log,
                                        bool source_corrupt) {
    check(s);
    (void)source_corrupt; // received blocklets are verified in full either way
    zr_errstack_t *e = nullptr;
    // Once the queue is full, further menus stay unread in the channel until process has removed
    // one.
    while (e == nullptr && s->menus.size() < s->pending_limit &&
           transact_available(t, VNP4_CHANNEL_MENU) != 0) {
        uint32_t code = 0, length = 0;
        e = vd_vnp4_read_command(t, VNP4_CHANNEL_MENU, &code, &length);
        if (e == nullptr && (code == VNP4_MENU_REQUEST_V2 || code == VNP4_MENU_REQUEST_V3)) {
            e = receive_menu(s, t, log, code, length);
        } else if (e == nullptr && code == VNP4_CANCEL) {
            zr_errstack_t *client = nullptr;
            e = vd_vnp4_read_cancel_body(t, VNP4_CHANNEL_MENU, length, &client);
            if (e == nullptr)
                handle_cancel(s, t, log, &e);
            // A client's cancel ends the step at once, with the client's reason as the error when
            // it gave one; process must not run, as the queue has been emptied.
            return zr_errstack_keep_first(e, client); // the exchange is over: no cancel follows
        } else if (e == nullptr) {
            e = vd_vnp4_protocol_error(VNP4_TEXT_UNEXPECTED_COMMAND);
        }
        if (e == nullptr)
            e = vd_check_cancel(log);
    }
    // Checked after the menus were read, so a reply is refused only when no menu at all is queued
    // to take it.
    if (e == nullptr && s->menus.empty() && transact_available(t, VNP4_CHANNEL_BLOCKLET) != 0)
        e = vd_vnp4_protocol_error("Blocklet reply received without a request.");
    if (e == nullptr)
        e = process(s, t, log);
    // Errors 10021 (contents not matching their hash) and 10022 (an inconsistent menu) are
    // returned directly. Others, such as a sequence error with 0xFFFFFFFF, first drain the
    // client's menus until its cancel, unless the connection itself has failed.
    if (e != nullptr && zr_errstack_get_code(e) != 10021 && zr_errstack_get_code(e) != 10022 &&
        !transact_failed(t))
        e = zr_errstack_keep_first(e, cancel_exchange(s, t, log));
    return e;
}

bool vd_vnp4_menu_server_head_ready(const vd_vnp4_menu_server_t *s, transact_t *t) {
    check(s);
    // Blocklet replies with no menu to take them are the step's to refuse.
    if (transact_available(t, VNP4_CHANNEL_BLOCKLET) != 0 ||
        transact_available(t, VNP4_CHANNEL_TAG) != 0 ||
        (s->menus.size() < s->pending_limit && transact_available(t, VNP4_CHANNEL_MENU) != 0))
        return true;
    if (s->menus.empty())
        return false;
    const store_menu *m = s->menus.front();
    // The front menu can advance without input when it has nothing left or its next entry is
    // present. The completeness test must come first, since at position == count there is no
    // result to look at.
    return m->complete() || m->result(m->position)->code == VNP4_RESULT_PRESENT;
}

// True once a BLOB has been finished or a cancel answered; both counters only grow, so it never
// turns false again.
bool vd_vnp4_menu_server_done(const vd_vnp4_menu_server_t *s) {
    check(s);
    return s->finished != 0 || s->cancels != 0;
}

uint64_t vd_vnp4_menu_server_pre_dedup_bytes(const vd_vnp4_menu_server_t *s) {
    check(s);
    return s->pre_dedup;
}

// Empty until a BLOB has been verified. The pointer belongs to the server and holds until the next
// verification or the server's destruction, so callers that need it longer must copy it.
const char *vd_vnp4_menu_server_tag_text(const vd_vnp4_menu_server_t *s) {
    check(s);
    return s->tag_text.c_str();
}
