/*
 * Receives one blob over two channels: the round channel carries control messages, the menu
 * channel carries menus and blocklet data. vd_vnp3_block_receive_with creates a receiver, runs
 * receive_rounds, then reports the outcome and ends both channels. Each round passes through
 * data_round, which queues offered menus, answers which blocklets need data, and stores a menu
 * when its data is announced. next_blocklet, bytes_stored and hash_of_hashes advance together as
 * blocklets are stored, so a resend can restart at the exact point reached and the closing digest
 * can be compared with the sender's.
 */
#include "engine/vnp/vd_vnp3_receiver.h"

#include "engine/blob/vd_blob.h"
#include "engine/session/vd_trans.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/vnp/vd_vnp3_int.h"
#include "engine/vnp/vd_vnp_misc.h"
#include "utility/core/vd_error.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_thread.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace {

using namespace vd_vnp3_wire;

using menu_t = std::vector<vd_vnp3_menu_entry_t>;

void drop(zr_errstack_t *e) {
    if (e != nullptr)
        zr_errstack_destroy(e);
}

// The first error is the one kept.
void keep_first(zr_errstack_t **first, zr_errstack_t *e) {
    // The caller gives up e either way: it becomes the kept error or is destroyed. A null e leaves
    // the kept error as it was, so results of cleanup calls can be passed in unchecked.
    if (*first == nullptr)
        *first = e;
    else
        drop(e);
}

// Counts the bytes that travel, not the expanded size: a blocklet of 65536 bytes flagged
// compressed to 20000 counts as 20000. The parser uses it to step through a data message, and
// bytes_stored is built from it, so both must keep using the same measure.
uint32_t carried_length(const vd_parsed_blocklet_t *b) {
    return (b->flags & VD_PARSED_BLOCKLET_COMPRESSED) != 0 ? b->compressed_length
                                                           : b->blocklet_length;
}

// Reads r->v2 at the time of the call. That flag can be switched on by the offer in
// receive_rounds, so a size must not be taken before that exchange is over.
uint32_t entry_size(const vd_vnp3_receiver_t *r) {
    return r->v2 != 0 ? vd_parsed_blocklet_serial_size_v2(r->hash_length)
                      : vd_parsed_blocklet_serial_size_v1(r->hash_length);
}

// Hashes with the channel's own crc object and reads the four digest bytes big-endian, so the
// bytes 12 34 56 78 give 0x12345678 and append_be32 writes them back in the same order.
uint32_t crc32_of(vd_vnp3_receiver_t *r, const uint8_t *bytes, uint32_t n) {
    uint8_t digest[4];
    sgf_hash_buffer(r->channel->crc, bytes, n, digest);
    return get_be32(digest);
}

zr_errstack_t *fault(const char *reference) {
    return vd_vnp_internal_error(reference);
}

zr_errstack_t *deserialise_fault(const char *reference) {
    zr_errstack_t *e =
        zr_errstack_create(VD_VNP_PROTOCOL_FAILURE,
                           "Failed to deserialise blocklet.\nInternal reference #%s", reference);
    zr_errstack_add(e, "Error detected in the VNP protocol.");
    return e;
}

transact_t *transaction_of(vd_vnp3_receiver_t *r) {
    return r->channel->transaction;
}

zr_errstack_t *read_exact(transact_t *t, uint16_t channel, uint8_t *buffer, uint32_t n,
                          const char *reference) {
    return vd_vnp3_read_exact(t, channel, buffer, n, reference);
}

zr_errstack_t *flush_store(vd_vnp3_receiver_t *r) {
    return r->calls->store_parsed_flush(r->store, r->log);
}

// Does nothing without a pool, for a zero amount or when the pool has no statistics object, so
// callers need no checks of their own.
void add_statistics(vd_vnp3_receiver_t *r, uint32_t id, int64_t amount) {
    if (r->pool == nullptr || amount == 0)
        return;
    if (vd_statistics_t *s = r->calls->vollerand_get_statistics(r->pool))
        vd_statistics_add(s, r->log, id, amount);
}

// The count drops only when the table really held the hash. Entries of a first menu are not
// recorded by receive_menu, so request_resend may ask to forget a hash that was never there.
void forget_hash(vd_vnp3_receiver_t *r, const vd_parsed_blocklet_t *b) {
    if (zr_hash_table_remove(r->seen, vd_blocklet_hash_get_bytes(&b->hash)) != 0)
        r->seen_count--;
}

// Whether the hash was offered before; it is remembered from now on.
bool seen_before(vd_vnp3_receiver_t *r, const vd_parsed_blocklet_t *b) {
    // Emptying a full table bounds its memory. The cost is small: a hash offered again after the
    // clearing is put to the store once more instead of being answered from memory.
    if (r->seen_count >= VD_VNP3_SEEN_HASHES_MAX) {
        zr_hash_table_clear(r->seen);
        r->seen_count = 0;
    }
    if (zr_hash_table_insert(r->seen, vd_blocklet_hash_get_bytes(&b->hash), nullptr) != 0)
        return true;
    r->seen_count++;
    return false;
}

// Moves the three progress values for one blocklet stored by hash; store_sequence does the same
// for those that came with data. The digest depends on the order of its input, so this must run in
// blob order and once per stored blocklet.
void stored_one(vd_vnp3_receiver_t *r, const vd_parsed_blocklet_t *b) {
    sgf_add(r->hash_of_hashes, vd_blocklet_hash_get_bytes(&b->hash), r->hash_length);
    r->bytes_stored += carried_length(b);
    r->next_blocklet++;
}

// Reads n entries, decides for each how it will be stored, and queues the menu for
// receive_menu_data. For a later menu it also sends a reply telling the sender which blocklets
// need data; a first menu gets no reply and its entries are all expected with data.
zr_errstack_t *receive_menu(vd_vnp3_receiver_t *r, bool first, uint32_t n) {
    transact_t *t = transaction_of(r);
    uint16_t ch = r->channel->menu_channel;
    // A menu's size is the peer's claim: it is bounded before a byte of it is read.
    if (n > VD_VNP3_MENU_MAX_ENTRIES || r->queued_entries + n > VD_VNP3_QUEUED_ENTRIES_MAX)
        return fault("A7E0C2B5");
    const uint32_t size = entry_size(r);
    std::vector<uint8_t> bytes(size_t(n) * size);
    if (zr_errstack_t *e = read_exact(t, ch, bytes.data(), uint32_t(bytes.size()), "AD44021C"))
        return e;
    menu_t menu(n);
    zr_errstack_t *error = nullptr;
    // The loop stops at the first bad entry or failed query. The partly filled menu is still
    // queued below, but the returned error ends the transfer before its data could be handled.
    for (uint32_t i = 0; i < n && error == nullptr; i++) {
        vd_vnp3_menu_entry_t &m = menu[i];
        const uint8_t *p = bytes.data() + size_t(i) * size;
        bool ok = r->v2 != 0
                      ? vd_parsed_blocklet_deserialise_v2(&m.blocklet, r->hash_length, p, size)
                      : vd_parsed_blocklet_deserialise_v1(&m.blocklet, r->hash_length, p, size);
        if (!ok) {
            error = deserialise_fault("4DDB0913");
            break;
        }
        m.present = 0;
        m.cluster_hint = 0;
        if (!first) {
            // A hash already offered in a later menu of this transfer counts as present without
            // asking the store again, and keeps a cluster hint of 0. If the store turns out not to
            // have it, store_by_hash finds out and a resend follows.
            if (seen_before(r, &m.blocklet)) {
                m.present = 1;
            } else {
                bool present = false;
                error = r->calls->store_parsed_query(r->store, r->log, &m.blocklet, &present,
                                                     &m.cluster_hint);
                m.present = present ? 1 : 0;
            }
        }
        // A collided blocklet is requested with its data even if the store or the seen table
        // reported its hash as present, because here a matching hash is not taken as proof of
        // matching content.
        if ((m.blocklet.flags & VD_PARSED_BLOCKLET_COLLIDED) != 0) {
            m.present = 0;
            m.method = VD_VNP3_STORE_WITH_DATA;
        } else if (first) {
            m.method = VD_VNP3_STORE_WITH_DATA;
        } else {
            m.method = m.present != 0 ? VD_VNP3_STORE_BY_HASH : VD_VNP3_STORE_NEW;
        }
    }
    // Runs after a failure as well, and an error from the loop takes precedence over one from the
    // flush.
    keep_first(&error, flush_store(r));
    if (!first && error == nullptr) {
        uint8_t header[VD_VNP_DATA_MESSAGE_SIZE];
        // The reply is the header, one byte per entry and a checksum. A byte of 1 asks for data,
        // so entries found present, absent, present give 0, 1, 0. The checksum covers those n
        // bytes and leaves out the header.
        error = vd_vnp3_channel_build_menu_header(r->channel, VNP3_MENU_REPLY, n, header);
        if (error == nullptr) {
            std::vector<uint8_t> &reply = *r->reply;
            reply.assign(header, header + sizeof header);
            for (const vd_vnp3_menu_entry_t &m : menu)
                reply.push_back(m.present != 0 ? 0 : 1);
            append_be32(&reply, crc32_of(r, reply.data() + sizeof header, n));
            error = transact_write_direct(t, ch, reply.data(), uint32_t(reply.size()), true);
            if (error != nullptr)
                vd_trans_network_error(&error);
        }
    }
    // Counts towards the limit tested at the top until the menu is completed or request_resend
    // empties the queue. Menus are queued in arrival order because data announcements carry no
    // menu number and apply to the front one.
    r->queued_entries += n;
    r->menus->push_back(std::move(menu));
    return error;
}

// Stores the run of entries, from *position on, that the pool said it already has. It stops at the
// first entry that needs data or at the end of the menu. A null result with *ok false is not an
// error: it means that the blocklet at *position must be sent again.
zr_errstack_t *store_by_hash(vd_vnp3_receiver_t *r, menu_t &menu, size_t *position, bool *ok) {
    while (*position < menu.size() && menu[*position].method == VD_VNP3_STORE_BY_HASH) {
        vd_vnp3_menu_entry_t &m = menu[*position];
        if (zr_errstack_t *e = vd_parsed_blocklet_check(&m.blocklet))
            return e;
        if (m.blocklet.blocklet_length > r->maximum_blocklet_length)
            return fault("F330AD21");
        bool stored = false;
        if (zr_errstack_t *e =
                r->calls->store_parsed_hash(r->store, r->log, &m.blocklet, m.cluster_hint, &stored))
            return e;
        // Neither *position nor next_blocklet has moved past the lost blocklet, so the resend
        // request names exactly this one. Forgetting the hash matters too: otherwise the new offer
        // would be answered as present from the seen table and the same failure would repeat.
        if (!stored) {
            // The pool lost it since it answered: ask the sender to send again from here.
            forget_hash(r, &m.blocklet);
            *ok = false;
            return nullptr;
        }
        stored_one(r, &m.blocklet);
        add_statistics(r, VD_STAT_REPLICATE_BLOCKLETS_RECEIVED, 1);
        add_statistics(r, VD_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED, 1);
        ++*position;
    }
    return nullptr;
}

// Stores the collected blocklets with a single call, using the cached variant for those the pool
// reported as absent. Progress and statistics move only if the whole call succeeds, so a failed
// sequence never counts as stored.
zr_errstack_t *store_sequence(vd_vnp3_receiver_t *r, uint32_t method) {
    zr_errstack_t *e = method == VD_VNP3_STORE_NEW
                           ? r->calls->store_parsed_data_cached_array(r->store, r->log, r->sequence)
                           : r->calls->store_parsed_data_array(r->store, r->log, r->sequence);
    if (e == nullptr) {
        uint64_t bytes = 0;
        uint32_t n = zr_array_count(r->sequence);
        for (uint32_t i = 0; i < n; i++) {
            auto *b = static_cast<vd_parsed_blocklet_t *>(zr_array_get(r->sequence, i));
            sgf_add(r->hash_of_hashes, vd_blocklet_hash_get_bytes(&b->hash), r->hash_length);
            bytes += carried_length(b);
        }
        r->next_blocklet += n;
        r->bytes_stored += bytes;
        add_statistics(r, VD_STAT_REPLICATE_BLOCKLETS_RECEIVED, n);
        add_statistics(r, VD_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED, n);
        add_statistics(r, VD_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE, int64_t(bytes));
    }
    keep_first(&e, flush_store(r));
    return e;
}

// One data message: d blocklets of the menu from *position on, each numbered, verified against
// its entry and stored together.
zr_errstack_t *receive_sequence(vd_vnp3_receiver_t *r, menu_t &menu, size_t *position) {
    transact_t *t = transaction_of(r);
    if (zr_errstack_t *e = flush_store(r))
        return e;
    // On a data message the second header value is the byte length of the body, whereas on a menu
    // it is the number of entries.
    uint32_t code = 0, length = 0;
    if (zr_errstack_t *e = vd_vnp3_channel_receive_menu(r->channel, &code, &length))
        return e;
    const uint32_t wanted = r->v2 != 0 ? VNP3_BLOCKLET_DATA_V2 : VNP3_BLOCKLET_DATA_V1;
    if (code != wanted)
        return fault(r->v2 != 0 ? "FE9B1A22" : "9465D1B3");
    // No sender of ours writes a longer message; its length is refused before it is awaited.
    const uint32_t record = r->v2 != 0 ? vd_parsed_blocklet_serial_size_v2(r->hash_length) : 0;
    // The limit allows for the 4-byte count plus, per blocklet, an 8-byte number, a v2 record and
    // the longest payload. With 128 blocklets, a 60-byte record and a 65536-byte maximum it is 4 +
    // 128 * 65604 = 8397316. The 64-bit arithmetic keeps large settings from wrapping, and using
    // the v2 record size for v1 merely makes the limit looser.
    const uint64_t bound =
        4 + uint64_t(r->sequence_limit) * (8 + vd_parsed_blocklet_serial_size_v2(r->hash_length) +
                                           r->maximum_blocklet_length);
    if (length < 4 || length > bound)
        return fault("6D0E52A9");
    std::vector<uint8_t> &data = *r->data;
    data.resize(length);
    if (zr_errstack_t *e = read_exact(t, r->channel->menu_channel, data.data(), length, "FC79BF44"))
        return e;
    const uint32_t d = get_be32(data.data());
    if (d > r->sequence_limit) {
        zr_errstack_t *e =
            zr_errstack_create(VD_VNP_PROTOCOL_FAILURE,
                               "Received a sequence with more blocklets than can be processed.");
        zr_errstack_add(e, "Error detected in the VNP protocol.");
        return e;
    }
    // An empty sequence would leave *position unchanged and let the loop in receive_menu_data run
    // without progress. The upper limit keeps menu[*position] in range for all d blocklets.
    if (d == 0 || d > menu.size() - *position)
        return fault("0B9E4D61");
    zr_array_clear(r->sequence);
    // Starts just after the count. From here at never exceeds length, because each advance is
    // preceded by a test of the remaining bytes; the unsigned subtractions length - at rely on
    // that.
    size_t at = 4;
    uint32_t method = VD_VNP3_STORE_WITH_DATA;
    for (uint32_t i = 0; i < d; i++) {
        const vd_vnp3_menu_entry_t &m = menu[*position];
        // Under v1 the menu entry is the sole description of the blocklet. Under v2 this copy is
        // overwritten by the record in the message, which supplies the flags and lengths that
        // apply to the payload.
        vd_parsed_blocklet_t b = m.blocklet;
        if (length - at < 8)
            return fault("5A3C7E10");
        // next_blocklet does not move until store_sequence succeeds, so i is added here. With
        // next_blocklet at 200, the third blocklet of the message must carry number 202.
        if (get_be64(data.data() + at) != r->next_blocklet + i)
            return fault(r->v2 != 0 ? "450111D3" : "4E2FE311");
        at += 8;
        if (r->v2 != 0) {
            if (length - at < record ||
                !vd_parsed_blocklet_deserialise_v2(&b, r->hash_length, data.data() + at, record))
                return deserialise_fault("349D854F");
            // The record must describe the blocklet its entry offered.
            if (!vd_blocklet_hash_equal(&b.hash, &m.blocklet.hash) ||
                b.blocklet_length != m.blocklet.blocklet_length)
                return fault("2F61B8D4");
            at += record;
        }
        const uint32_t n = carried_length(&b);
        if (length - at < n)
            return fault("5A3C7E10");
        // The blocklet points into r->data rather than owning its bytes. That buffer must
        // therefore stay unchanged until store_sequence has returned; it is next resized when
        // another data message arrives.
        b.data = data.data() + at;
        at += n;
        // Checked before the blocklet joins the sequence, so one mismatch rejects the whole
        // message before any of it reaches the store.
        if (!vd_parsed_blocklet_verify_hash(nullptr, r->log, &b, r->verification, true)) {
            zr_errstack_t *e = zr_errstack_create(
                VD_VNP_PROTOCOL_FAILURE,
                "Received blocklet data that does not match the blocklet's hash or compressed "
                "blocklet's crc.\nInternal Reference #%s",
                "773B8E4E");
            zr_errstack_add(e, "Error detected in the VNP protocol.");
            return e;
        }
        zr_array_append(r->sequence, &b);
        method = m.method == VD_VNP3_STORE_NEW ? VD_VNP3_STORE_NEW : VD_VNP3_STORE_WITH_DATA;
        ++*position;
    }
    return store_sequence(r, method);
}

zr_errstack_t *receive_menu_data(vd_vnp3_receiver_t *r, uint64_t *received, bool *ok) {
    // Data announced for a menu never offered is no sender of ours.
    if (r->menus->empty())
        return fault("5B7C19E0");
    menu_t &menu = r->menus->front();
    size_t position = 0;
    zr_errstack_t *e = nullptr;
    // Alternates between runs stored by hash and data messages. If entries 0 to 4 are present, 5
    // to 7 need data and 8 is present, it stores five by hash, receives data starting at 5, then
    // stores 8 by hash without waiting for another message.
    while (e == nullptr && *ok && position < menu.size()) {
        e = store_by_hash(r, menu, &position, ok);
        if (e == nullptr && *ok && position < menu.size())
            e = receive_sequence(r, menu, &position);
    }
    // The menu leaves the queue only when all its entries are stored. After a lost blocklet it
    // stays there, so that request_resend can forget its hashes along with those of the other
    // queued menus.
    if (e == nullptr && *ok) {
        *received += menu.size();
        r->queued_entries -= menu.size();
        r->menus->pop_front();
    }
    return e;
}

// Handles menu-channel messages until the menus completed in this round hold at least count
// blocklets. For a count of 300 and menus of 200 and 100 it returns after the data of the second.
// Several menus may arrive before the first announcement of data. A null result with *ok false
// asks the caller for a resend.
zr_errstack_t *data_round(vd_vnp3_receiver_t *r, uint64_t count, bool *ok) {
    *ok = true;
    uint64_t received = 0;
    zr_errstack_t *e = nullptr;
    do {
        e = flush_store(r);
        uint32_t code = 0, value = 0;
        if (e == nullptr)
            e = vd_vnp3_channel_receive_menu(r->channel, &code, &value);
        if (e != nullptr)
            break;
        if (code == VNP3_FIRST_MENU || code == VNP3_MENU)
            e = receive_menu(r, code == VNP3_FIRST_MENU, value);
        else if (code == VNP3_DATA_READY)
            e = receive_menu_data(r, &received, ok);
        else
            e = fault("339165DD");
    } while (e == nullptr && *ok && received < count);
    keep_first(&e, flush_store(r));
    return e;
}

// Passes a null buffer so that the bytes are consumed without being kept, which leaves the channel
// at the next message header.
zr_errstack_t *discard(transact_t *t, uint16_t channel, uint64_t n, const char *reference) {
    return vd_vnp3_read_exact(t, channel, nullptr, n, reference);
}

// Tells the sender on both channels where to restart, then drains each channel up to its
// acknowledgement. The sender may have written more messages before it saw the request, and they
// must be consumed or they would be taken for the resent data. On success the next round message
// begins the new attempt.
zr_errstack_t *request_resend(vd_vnp3_receiver_t *r) {
    transact_t *t = transaction_of(r);
    add_statistics(r, VD_STAT_REPLICATION_RESENDS, 1);
    VD_LOG(r->log, 3, "Requesting Resend.");
    std::vector<uint8_t> point;
    // The restart point is the blocklet number followed by the byte count, 16 bytes in all. The
    // round channel gets just these, while the menu channel gets them with a 4-byte checksum,
    // hence the 20 bytes written there.
    append_be64(&point, r->next_blocklet);
    append_be64(&point, r->bytes_stored);
    zr_errstack_t *e =
        vd_vnp3_channel_send_round(r->channel, VNP3_RESEND_REQUEST_ROUND, VNP3_DEADBEEF2);
    if (e == nullptr)
        e = transact_write_direct(t, r->channel->round_channel, point.data(), 16, true);
    append_be32(&point, crc32_of(r, point.data(), 16));
    if (e == nullptr)
        e = vd_vnp3_channel_send_menu(r->channel, VNP3_RESEND_REQUEST, VNP3_DEADBEEF);
    if (e == nullptr)
        e = transact_write_direct(t, r->channel->menu_channel, point.data(), 20, true);
    if (e != nullptr) {
        vd_trans_network_error(&e);
        return e;
    }
    // The menus in flight are dropped, and so are their hashes: the sender offers them again.
    for (const menu_t &menu : *r->menus)
        for (const vd_vnp3_menu_entry_t &m : menu)
            forget_hash(r, &m.blocklet);
    r->menus->clear();
    r->queued_entries = 0;
    const uint32_t size = entry_size(r);
    // Skips what was still in flight on the menu channel. Data messages give their length in
    // bytes, menus give a count of entries to be multiplied by the entry size, and a data
    // announcement has no body to skip.
    for (;;) {
        if (zr_errstack_t *f = flush_store(r))
            return f;
        uint32_t code = 0, value = 0;
        if (zr_errstack_t *f = vd_vnp3_channel_receive_menu(r->channel, &code, &value))
            return f;
        if (code == VNP3_RESEND_ACK)
            break;
        zr_errstack_t *f = nullptr;
        if (code == VNP3_BLOCKLET_DATA_V1 || code == VNP3_BLOCKLET_DATA_V2)
            f = discard(t, r->channel->menu_channel, value, "CC560D16");
        else if (code == VNP3_FIRST_MENU || code == VNP3_MENU)
            f = value > VD_VNP3_MENU_MAX_ENTRIES
                    ? fault("A7E0C2B5")
                    : discard(t, r->channel->menu_channel, uint64_t(value) * size, "286F51DA");
        else if (code != VNP3_DATA_READY)
            f = fault("9021DDA2");
        if (f != nullptr)
            return f;
    }
    // Rounds announced before the sender saw the request are ignored. A finish here is an error,
    // since the receiver has just reported that blocklets are still lacking.
    for (;;) {
        uint32_t code = 0;
        uint64_t value = 0;
        if (zr_errstack_t *f = vd_vnp3_channel_receive_round(r->channel, &code, &value))
            return f;
        if (code == VNP3_RESEND_ACK_ROUND)
            return nullptr;
        if (code == VNP3_FINISH)
            return fault("4771B091");
        if (code != VNP3_ROUND)
            return fault("BA69013B");
    }
}

// Runs after the finish message and reads a tag field of fixed width followed by the sender's
// digest of all blocklet hashes. The tag is written only after that digest matches the one built
// up here. Kind 0 takes the sender's tag, kind 1 uses the digest itself and kind 2 asks the pool
// for its next sequence tag.
zr_errstack_t *receive_tag(vd_vnp3_receiver_t *r, uint8_t *tag) {
    uint8_t field[VD_BLOB_TAG_MAX_WIDTH + VD_BLOB_TAG_MAX_WIDTH];
    if (r->tag_kind > 2) {
        ZR_ASSERT_FAIL("Unknown BLOB tag.");
        return fault(nullptr);
    }
    if (zr_errstack_t *e = read_exact(transaction_of(r), r->channel->round_channel, field,
                                      VD_BLOB_TAG_MAX_WIDTH + r->hash_length, "51BDAA0A"))
        return e;
    uint8_t digest[VD_BLOB_TAG_MAX_WIDTH];
    sgf_answer_into(r->hash_of_hashes, digest);
    if (std::memcmp(digest, field + VD_BLOB_TAG_MAX_WIDTH, r->hash_length) != 0)
        return fault("DBAF1113");
    if (r->tag_kind == 0)
        std::memcpy(tag, field, r->tag_length);
    else if (r->tag_kind == 1)
        std::memcpy(tag, digest, r->tag_length);
    else
        r->calls->blob_next_sequence_tag(r->calls->store_parsed_get_blob(r->store), tag);
    return nullptr;
}

void observe_counts(vd_vnp3_receiver_t *r, const uint8_t *tag) {
    if (r->observe == nullptr)
        return;
    vd_vnp_observe_blob_tag(r->observe, tag, r->tag_length);
    // A 64-bit count has at most 20 decimal digits, so 32 bytes hold it with its terminator.
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64, r->bytes_stored);
    vd_vnp_observe_value(r->observe, text, VD_VNP_OBSERVE_PRE_DEDUP_TX);
    vd_vnp_observe_value(r->observe, text, VD_VNP_OBSERVE_PRE_DEDUP_SIZE);
    char count[128];
    // As the sending side sees them.
    vd_vnp3_channel_observe_rx(r->channel, count);
    vd_vnp_observe_value(r->observe, count, VD_VNP_OBSERVE_ACTUAL_TX);
    vd_vnp3_channel_observe_tx(r->channel, count);
    vd_vnp_observe_value(r->observe, count, VD_VNP_OBSERVE_ACTUAL_RX);
}

// Settles the message layout, then repeats rounds until the finish. Each round ends with one
// answer from this side, either the total bytes stored so far or a resend request, and the
// sender's next message is read only after that.
zr_errstack_t *receive_rounds(vd_vnp3_receiver_t *r, uint8_t *tag) {
    vd_vnp3_channel_t *c = r->channel;
    if (zr_errstack_t *e = vd_vnp3_channel_skip_data_crc(c))
        return e;
    uint32_t code = 0;
    uint64_t count = 0;
    if (zr_errstack_t *e = vd_vnp3_channel_receive_round(c, &code, &count))
        return e;
    if (code == VNP3_BLOB_OFFER) {
        if (zr_errstack_t *e = vd_vnp3_channel_send_round(c, VNP3_BLOB_OFFER_ACK, 1))
            return e;
        // Set before any menu is read, so that entry sizes, the expected data code and the record
        // parsing all follow the v2 layout for the whole transfer.
        r->v2 = 1;
        if (zr_errstack_t *e = vd_vnp3_channel_receive_round(c, &code, &count))
            return e;
        if (code != VNP3_ROUND)
            return fault("D493744F");
    } else if (code != VNP3_ROUND) {
        return fault("C991872D");
    }
    // Without a pool there is no hash length and no digest object, so the transfer has to stop
    // before menus are read.
    if (r->pool == nullptr)
        return fault("9D1B4A91");
    if (r->observe != nullptr) {
        vd_vnp_observe_value(r->observe, "VNP3", VD_VNP_OBSERVE_VERSION);
        zr_observe_update(r->observe, "Compressed Blocklets Enabled", r->v2 != 0 ? "Yes" : "No", 0);
    }
    for (;;) {
        bool ok = true;
        if (count != 0) {
            if (zr_errstack_t *e = data_round(r, count, &ok))
                return e;
        }
        // After a resend the loop continues as after a normal round: the next round message gives
        // the count for the new attempt, and data_round starts counting from zero again.
        zr_errstack_t *e =
            ok ? vd_vnp3_channel_send_round(c, VNP3_PROGRESS, r->bytes_stored) : request_resend(r);
        if (e != nullptr)
            return e;
        if ((e = vd_vnp3_channel_receive_round(c, &code, &count)) != nullptr)
            return e;
        if (code == VNP3_FINISH)
            return receive_tag(r, tag);
        // Between rounds only a round or the finish belongs.
        if (code != VNP3_ROUND)
            return fault("E3A1D4C7");
    }
}

} // namespace

// Takes hash and tag lengths, signature function and limits from the session's pool. A null
// session leaves the pool null and the lengths zero; creation still succeeds and receive_rounds
// refuses the transfer later. The store, session, log and observer are borrowed and must outlive
// the receiver.
zr_errstack_t *vd_vnp3_receiver_create(const vd_vnp_pool_t *calls, transact_t *transaction,
                                       uint16_t menu_channel, uint16_t round_channel,
                                       uint16_t error_channel, uint32_t v2,
                                       vd_session_handle_t *session,
                                       vd_handle_store_parsed_t *store, zr_observe_t *observe,
                                       zr_log_t *log, vd_vnp3_receiver_t **receiver) {
    auto *r = new vd_vnp3_receiver_t{};
    r->head_guard = VD_VNP3_RECEIVER_HEAD;
    r->tail_guard = VD_VNP3_RECEIVER_TAIL;
    r->calls = calls;
    r->session = session;
    r->pool = session != nullptr ? calls->session_handle_get_vollerand(session) : nullptr;
    uint32_t function = 0;
    r->next_menu_limit = 2046;
    r->sequence_limit = 128;
    if (r->pool != nullptr) {
        const vd_settings_t *settings = calls->vollerand_get_settings(r->pool);
        r->hash_length = calls->vollerand_get_blocklet_hash_length(r->pool);
        r->tag_length = calls->vollerand_get_blob_tag_length(r->pool);
        function = calls->vollerand_get_signature_function(r->pool);
        r->tag_kind = uint32_t(vd_settings_get(settings, VD_SETTING_BLOB_TAG));
        r->maximum_blocklet_length =
            uint32_t(vd_settings_get(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH));
        // The setting can raise this limit but not lower it: 1000 gives 2046 and 5000 stays 5000.
        // The sequence limit below works the same way with a floor of 128. Comparing as signed
        // 64-bit values makes a negative setting end up at the floor too.
        r->next_menu_limit = uint32_t(
            std::max<int64_t>(vd_settings_get(settings, VD_SETTING_VNP3_NEXT_MENU_COUNT), 2046));
        r->sequence_limit = uint32_t(std::max<int64_t>(
            vd_settings_get(settings, VD_SETTING_VNP3_BLOCKLET_SEQUENCE_COUNT), 128));
    }
    // A hash table's keys are at least 4 bytes.
    const uint32_t key = std::max<uint32_t>(r->hash_length, 4);
    r->menus = new std::deque<menu_t>();
    r->reply = new std::vector<uint8_t>();
    r->data = new std::vector<uint8_t>();
    r->sequence = zr_array_create(sizeof(vd_parsed_blocklet_t));
    r->store = store;
    r->hash_of_hashes = r->pool != nullptr ? sgf_create(int32_t(function)) : nullptr;
    r->verification = r->pool != nullptr ? sgf_create(int32_t(function)) : nullptr;
    r->v2 = v2;
    r->observe = observe;
    r->seen = zr_hash_table_create(r->next_menu_limit, key, 0);
    r->log = log;
    vd_vnp3_channel_create(transaction, menu_channel, round_channel, error_channel, &r->channel);
    if (observe != nullptr) {
        vd_vnp_observe_start_time(observe);
        zr_observe_update(observe, "Replication Target", "No", 0);
    }
    *receiver = r;
    return nullptr;
}

void vd_vnp3_receiver_check(const vd_vnp3_receiver_t *r) {
    ZR_ASSERT(r != nullptr, "NULL.");
    // Keeps a null pointer from being read below should the assertion let execution continue.
    if (r == nullptr)
        return;
    ZR_ASSERT(r->head_guard == VD_VNP3_RECEIVER_HEAD, "mag1.");
    ZR_ASSERT(r->tail_guard == VD_VNP3_RECEIVER_TAIL, "mag2.");
}

// Releases what the create function allocated and leaves the borrowed objects to their owner. The
// guards are checked first and then set to their dead values, so a later check of the same memory
// can tell a destroyed receiver from a live one.
void vd_vnp3_receiver_destroy(vd_vnp3_receiver_t *r) {
    if (r == nullptr)
        return;
    vd_vnp3_receiver_check(r);
    r->head_guard = VD_VNP3_RECEIVER_HEAD_DEAD;
    delete r->menus;
    delete r->reply;
    delete r->data;
    vd_vnp3_channel_destroy(r->channel);
    zr_array_destroy(r->sequence);
    if (r->hash_of_hashes != nullptr)
        sgf_destroy(r->hash_of_hashes);
    if (r->verification != nullptr)
        sgf_destroy(r->verification);
    zr_hash_table_destroy(r->seen);
    r->tail_guard = VD_VNP3_RECEIVER_TAIL_DEAD;
    delete r;
}

// Runs a whole transfer and returns null on success. On failure the store is cancelled unless it
// has already ended, and the sender is told unless the connection failed or the channel is already
// cancelled. *peer_cancelled is set to 1 when the sender gave up, and the result is then always an
// error.
zr_errstack_t *vd_vnp3_block_receive_with(const vd_vnp_pool_t *calls, transact_t *t, zr_log_t *log,
                                          uint16_t menu_channel, uint16_t round_channel,
                                          uint16_t error_channel, uint32_t v2,
                                          vd_session_handle_t *session,
                                          vd_handle_store_parsed_t *store, zr_observe_t *observe,
                                          uint8_t *tag, uint32_t *peer_cancelled) {
    *peer_cancelled = 0;
    if (store == nullptr) {
        ZR_ASSERT_FAIL("p_parsed.");
        return fault(nullptr);
    }
    vd_vnp3_receiver_t *r = nullptr;
    if (zr_errstack_t *e =
            vd_vnp3_receiver_create(calls, t, menu_channel, round_channel, error_channel, v2,
                                    session, store, observe, log, &r))
        return e;
    zr_errstack_t *e = receive_rounds(r, tag);
    // The error from cancelling is dropped so that the caller sees why the transfer failed rather
    // than what happened during cleanup.
    if (e != nullptr && !calls->store_parsed_has_ended(store))
        drop(calls->store_parsed_cancel(store, log));
    // Tested before success is considered: a sender that cancelled turns even a completed transfer
    // into a failure.
    if (vd_vnp3_channel_peer_cancelled(r->channel)) {
        if (e == nullptr)
            e = fault(nullptr);
        zr_errstack_add(e, "Client reported error.");
        *peer_cancelled = 1;
    } else if (e == nullptr) {
        observe_counts(r, tag);
    } else if (!vd_error_is_connect_failure(zr_errstack_get_code(e)) &&
               !vd_vnp3_channel_is_cancelled(r->channel)) {
        // The sender learns a pool's failure with its own code and text.
        drop(vd_vnp3_channel_cancel(r->channel, e));
    }
    // Must come before the receiver is destroyed, as it reads the byte count from it. A failed
    // transfer adds nothing to this statistic, though its stored blocklets were already counted
    // one sequence at a time.
    if (e == nullptr)
        add_statistics(r, VD_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE, int64_t(r->bytes_stored));
    vd_vnp3_receiver_destroy(r);
    zr_errstack_t *ended = transact_end_channel_nothrow(t, menu_channel);
    if (ended == nullptr)
        ended = transact_end_channel_nothrow(t, round_channel);
    if (ended != nullptr) {
        vd_trans_network_error(&ended);
        // A failure to end a channel is reported only if the transfer itself succeeded; otherwise
        // the earlier error stands.
        keep_first(&e, ended);
    }
    return e;
}

zr_errstack_t *vd_vnp3_block_receive(transact_t *t, zr_log_t *log, uint16_t menu_channel,
                                     uint16_t round_channel, uint16_t error_channel, uint32_t v2,
                                     vd_session_handle_t *session, vd_handle_store_parsed_t *store,
                                     zr_observe_t *observe, uint8_t *tag,
                                     uint32_t *peer_cancelled) {
    return vd_vnp3_block_receive_with(vd_vnp_pool_local(), t, log, menu_channel, round_channel,
                                      error_channel, v2, session, store, observe, tag,
                                      peer_cancelled);
}

// Cancels a transfer for which no receiver exists, using a channel object made just for this call.
// The session and store are not touched. The caller keeps ownership of error, because a copy of it
// is sent; a null error is replaced by a general message.
zr_errstack_t *vd_vnp3_receive_cancel(transact_t *t, uint16_t menu_channel, uint16_t round_channel,
                                      uint16_t error_channel, vd_session_handle_t *,
                                      vd_handle_store_parsed_t *, zr_errstack_t *error) {
    vd_vnp3_channel_t *c = nullptr;
    vd_vnp3_channel_create(t, menu_channel, round_channel, error_channel, &c);
    zr_errstack_t *reason = error != nullptr ? zr_errstack_copy(error)
                                             : zr_errstack_create(VD_VNP_PROTOCOL_FAILURE,
                                                                  "Server cancelled VNP transfer.");
    zr_errstack_t *e = vd_vnp3_channel_cancel(c, reason);
    // Getting back the same error that was sent counts as a successful cancel, so null is
    // returned. A different error is passed on to the caller, who then owns it.
    if (zr_errstack_equal(e, reason)) {
        zr_errstack_destroy(e);
        e = nullptr;
    }
    zr_errstack_destroy(reason);
    vd_vnp3_channel_destroy(c);
    return e;
}
