/*
 * Sends data to a receiver that may already hold parts of it: blocklets are announced by hash in
 * menus, each reply marks with one byte per blocklet what is wanted, and data follows for the
 * blocklets marked 1. The blocklets come either from bytes gathered and cut in parse_and_send or
 * from the records of a stored BLOB in blob_send_without_parse, and both paths go through
 * do_round. The receiver's progress must then reach bytes_accounted, or it names a point from
 * which next_blocklet, bytes_accounted and hash_of_hashes are set back together.
 * vd_vnp3_sender_finish must come last, as it sends the uncut tail, the tag and the digest over
 * the blocklet hashes.
 */
#include "engine/vnp/vd_vnp3_sender.h"

#include "engine/blob/vd_blob_tag.h"
#include "engine/session/vd_trans.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_log.h"
#include "engine/vnp/vd_vnp3_int.h"
#include "engine/vnp/vd_vnp_misc.h"
#include "utility/core/vd_error.h"
#include "utility/core/zr_assert.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using namespace vd_vnp3_wire;

using reply_t = std::vector<uint8_t>;

// Takes ownership of the error and accepts null, so the result of a call can be passed straight
// in.
void drop(zr_errstack_t *e) {
    if (e != nullptr)
        zr_errstack_destroy(e);
}

zr_errstack_t *fault(const char *reference) {
    return vd_vnp_internal_error(reference);
}

// The bytes a blocklet counts for in bytes_accounted, whether or not its data is sent. With v2, a
// compressed blocklet of 1000 bytes held in 400 counts as 400; without v2 it counts as 1000. The
// receiver's progress and resend points are compared with sums of this value.
uint32_t carried_length(const vd_vnp3_sender_t *s, const vd_parsed_blocklet_t *b) {
    return s->v2 != 0 && (b->flags & VD_PARSED_BLOCKLET_COMPRESSED) != 0 ? b->compressed_length
                                                                         : b->blocklet_length;
}

// The digest is read big-endian so that it can be compared directly with the CRC fields on the
// wire, which get_be32 reads the same way.
uint32_t crc32_of(vd_vnp3_sender_t *s, const uint8_t *bytes, uint32_t n) {
    uint8_t digest[4];
    sgf_hash_buffer(s->channel->crc, bytes, n, digest);
    return get_be32(digest);
}

transact_t *transaction_of(vd_vnp3_sender_t *s) {
    return s->channel->transaction;
}

// Missing settings, zero, negative values and values above INT32_MAX all give the fallback, so a
// count is at least 1 as long as the fallback is. The data loops depend on that: a sequence count
// of 0 would leave every run empty and they would not advance.
uint32_t count_setting(const vd_settings_t *local, uint32_t id, uint32_t fallback) {
    if (local == nullptr)
        return fallback;
    int64_t v = vd_settings_get(local, id);
    return v > 0 && v <= INT32_MAX ? uint32_t(v) : fallback;
}

// Announces e blocklets, beginning *menued places after first_index, and moves *menued past them
// once the write has succeeded. The caller keeps the range inside s->blocklets.
zr_errstack_t *send_menu(vd_vnp3_sender_t *s, uint32_t first_index, uint32_t *menued, uint32_t e,
                         bool first) {
    const uint32_t size = s->v2 != 0 ? vd_parsed_blocklet_serial_size_v2(s->hash_width)
                                     : vd_parsed_blocklet_serial_size_v1(s->hash_width);
    std::vector<uint8_t> &m = *s->message;
    // Room for the header stays at the front and the records follow it. The header's value is the
    // number of entries here, whereas for data messages it is the number of bytes in the body.
    m.assign(VD_VNP_DATA_MESSAGE_SIZE + size_t(e) * size, 0);
    if (zr_errstack_t *err = vd_vnp3_channel_build_menu_header(
            s->channel, first ? VNP3_FIRST_MENU : VNP3_MENU, e, m.data()))
        return err;
    for (uint32_t i = 0; i < e; i++) {
        const vd_parsed_blocklet_t &b = (*s->blocklets)[first_index + *menued + i];
        uint8_t *out = m.data() + VD_VNP_DATA_MESSAGE_SIZE + size_t(i) * size;
        if (s->v2 != 0)
            vd_parsed_blocklet_serialise_v2(&b, out, size);
        else
            vd_parsed_blocklet_serialise_v1(&b, out, size);
        // The hash enters the digest when the blocklet is announced, not when its data goes out,
        // so blocklets the receiver already holds are covered too. It cannot be taken out again,
        // which is why a resend rebuilds the digest from an earlier state.
        sgf_add(s->hash_of_hashes, vd_blocklet_hash_get_bytes(&b.hash), s->hash_width);
    }
    zr_errstack_t *err = transact_write_direct(transaction_of(s), s->channel->menu_channel,
                                               m.data(), uint32_t(m.size()), true);
    if (err != nullptr) {
        vd_trans_network_error(&err);
        return err;
    }
    *menued += e;
    // No reply is expected to a first menu: do_round queues a made-up one for it. For the others,
    // pending and awaited grow together and receive_replies shrinks them together.
    if (!first) {
        s->pending++;
        s->awaited->push_back(e);
    }
    return nullptr;
}

// Replies that have arrived (or, with wait, the next one), each checked against the menu it
// answers before it is queued.
zr_errstack_t *receive_replies(vd_vnp3_sender_t *s, std::deque<reply_t> *queue, bool wait,
                               bool *resend) {
    vd_vnp3_channel_t *c = s->channel;
    bool have = false;
    uint32_t code = 0, n = 0;
    // A message that is already there is taken without blocking. The blocking read below runs only
    // when the caller asked for it, so that menus and data keep flowing while replies are under
    // way.
    if (zr_errstack_t *e = vd_vnp3_channel_drain_menu(c, c->menu_channel, &have, &code, &n))
        return e;
    if (!have && wait) {
        if (zr_errstack_t *e = vd_vnp3_channel_receive_menu(c, &code, &n))
            return e;
        have = true;
    }
    while (have) {
        // The 20 bytes that follow the request stay unread on the menu channel; receive_resend
        // takes them from there when called with on_menu true.
        if (code == VNP3_RESEND_REQUEST) {
            *resend = true;
            return nullptr;
        }
        if (code != VNP3_MENU_REPLY)
            return fault("690AE192");
        // A reply answers the oldest menu awaiting one, a byte for each of its blocklets.
        if (s->awaited->empty() || n != s->awaited->front())
            return fault("3E6F0A57");
        // The reply is one byte per blocklet and then a CRC of four bytes, so an answer to 3
        // blocklets takes 7 bytes.
        reply_t reply(size_t(n) + 4);
        if (zr_errstack_t *e = vd_vnp3_read_exact(transaction_of(s), c->menu_channel, reply.data(),
                                                  n + 4, "1F7840BC"))
            return e;
        if (crc32_of(s, reply.data(), n) != get_be32(reply.data() + n))
            return fault("B55734D2");
        // The CRC is cut off before the values are tested. Only 0 and 1 may pass: the data loops
        // skip a 0 and gather 1s into runs, so a 2 would give a run of length 0 and the loop would
        // stand still.
        reply.resize(n);
        if (std::any_of(reply.begin(), reply.end(), [](uint8_t x) { return x > 1; }))
            return fault("3E6F0A57");
        // Replies carry no menu number, so order alone ties them to their menus: the oldest
        // awaited count leaves as its reply joins the end of the queue.
        s->awaited->pop_front();
        queue->push_back(std::move(reply));
        if (s->pending > 0)
            s->pending--;
        if (zr_errstack_t *e = vd_vnp3_channel_drain_menu(c, c->menu_channel, &have, &code, &n))
            return e;
    }
    return nullptr;
}

// Does nothing when there is no session or pool to count in. The calls and the session are set by
// vd_vnp3_sender_blob_send_with, so bytes given through vd_vnp3_sender_block_send alone are not
// counted.
void add_statistics(vd_vnp3_sender_t *s, uint32_t id, int64_t amount) {
    if (s->session == nullptr || s->calls == nullptr || amount == 0)
        return;
    vd_vollerand_t *pool = s->calls->session_handle_get_vollerand(s->session);
    if (pool == nullptr)
        return;
    if (vd_statistics_t *st = s->calls->vollerand_get_statistics(pool))
        vd_statistics_add(st, s->log, id, amount);
}

// The oldest reply taken from the queue and announced with the count of its wanted blocklets.
zr_errstack_t *start_data_phase(vd_vnp3_sender_t *s, std::deque<reply_t> *queue, reply_t *r,
                                const char *empty_text) {
    *r = std::move(queue->front());
    // The front element has just been moved from, so it must leave the queue even if the checks
    // below fail.
    queue->pop_front();
    if (r->empty())
        return zr_errstack_create(VD_VNP_PROTOCOL_FAILURE, "%s", empty_text);
    // The count is announced even when it is 0. A reply of 1, 0, 1, 1 announces 3.
    const uint32_t wanted = uint32_t(std::count(r->begin(), r->end(), 1));
    return vd_vnp3_channel_send_menu(s->channel, VNP3_DATA_READY, wanted);
}

// The data phase of a replication without parse: the wanted runs' data read from the stored
// BLOB through the information buffer, each message over what it delivered.
zr_errstack_t *send_data_stream(vd_vnp3_sender_t *s, uint32_t first_index,
                                std::deque<reply_t> *queue, uint32_t *done) {
    reply_t r;
    if (zr_errstack_t *e =
            start_data_phase(s, queue, &r, "vd_vnp3_sender.send_blocklet_data: empty menu"))
        return e;
    transact_t *t = transaction_of(s);
    const uint16_t ch = s->channel->menu_channel;
    const uint32_t n = uint32_t(r.size());
    // The record size is used only under v2; without it a message carries just the number and the
    // bytes of each blocklet.
    const uint32_t record = vd_parsed_blocklet_serial_size_v2(s->hash_width);
    for (uint32_t pos = 0; pos < n;) {
        // Two positions run side by side: number counts from the start of the BLOB, while
        // first_index + *done + pos indexes the window copied into s->blocklets. Since
        // next_blocklet stands still during a round, *done has to be added to both.
        const uint64_t number = s->next_blocklet + *done + pos;
        const vd_parsed_blocklet_t &b = (*s->blocklets)[first_index + *done + pos];
        // A blocklet the receiver holds is accounted like a sent one, because the receiver's
        // progress has to cover it as well. Leaving it out would make the final progress exceed
        // bytes_accounted, which is a fault.
        if (r[pos] == 0) {
            s->bytes_accounted += carried_length(s, &b);
            s->pre_dedup_bytes += b.blocklet_length;
            add_statistics(s, VD_STAT_REPLICATE_BLOCKLETS_SENT, 1);
            add_statistics(s, VD_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT, 1);
            pos++;
            continue;
        }
        // Neighbouring wanted blocklets share a message, up to sequence_count. With a count of
        // 128, 300 wanted in a row are asked for as 128, 128 and 44; a 0 in the reply ends a run
        // early.
        uint32_t run = 0;
        while (pos + run < n && r[pos + run] == 1 && run < s->sequence_count)
            run++;
        uint32_t got = 0, bytes = 0;
        uint8_t *data = nullptr;
        // The reader may deliver fewer blocklets than the run asks for. The message is therefore
        // built from got, and pos advances by got, so the remainder is asked for in the next pass.
        if (zr_errstack_t *e =
                vd_vnp_retrieve_blob_blocklet_data(s->info, uint32_t(number), run, r.data() + pos,
                                                   n - pos, &got, &data, &bytes, s->log))
            return e;
        std::vector<uint8_t> &m = *s->message;
        m.assign(VD_VNP_DATA_MESSAGE_SIZE, 0);
        // The body is a 32-bit count and then, for each blocklet, its 64-bit number, its record
        // under v2, and its bytes.
        append_be32(&m, got);
        uint64_t input = 0;
        const uint8_t *at = data;
        for (uint32_t k = 0; k < got; k++) {
            const vd_parsed_blocklet_t *x = vd_vnp_retrieve_get_blocklet(s->info, number + k);
            append_be64(&m, number + k);
            if (s->v2 != 0) {
                size_t end = m.size();
                m.resize(end + record);
                vd_parsed_blocklet_serialise_v2(x, m.data() + end, record);
            }
            // The delivered blocklets lie back to back in data, so the step must equal the stored
            // form of each one. That holds because blob_send_without_parse sets v2 from the same
            // answer that decides how the BLOB is opened.
            const uint32_t length = carried_length(s, x);
            m.insert(m.end(), at, at + length);
            at += length;
            input += x->blocklet_length;
        }
        // The header is built last, into the space kept at the front, because its value is the
        // length of the body, known only now.
        if (zr_errstack_t *e = vd_vnp3_channel_build_menu_header(
                s->channel, s->v2 != 0 ? VNP3_BLOCKLET_DATA_V2 : VNP3_BLOCKLET_DATA_V1,
                uint32_t(m.size() - VD_VNP_DATA_MESSAGE_SIZE), m.data()))
            return e;
        if (zr_errstack_t *e = transact_write_nothrow(t, ch, m.data(), uint32_t(m.size()))) {
            vd_trans_network_error(&e);
            return e;
        }
        // The carried bytes and the lengths before compression are kept apart: only the first are
        // compared with the receiver's progress.
        s->bytes_accounted += bytes;
        s->pre_dedup_bytes += input;
        add_statistics(s, VD_STAT_REPLICATE_BLOCKLETS_SENT, got);
        add_statistics(s, VD_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT, got);
        add_statistics(s, VD_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE, bytes);
        pos += got;
    }
    // One flush serves all messages of this reply. Without it the last of them could stay buffered
    // while each side waits for the other.
    if (zr_errstack_t *e = transact_flush_nothrow(t, ch)) {
        vd_trans_network_error(&e);
        return e;
    }
    *done += n;
    return nullptr;
}

// The data of the oldest reply's wanted blocklets, in messages of at most the sequence count.
zr_errstack_t *send_data_block(vd_vnp3_sender_t *s, uint32_t first_index,
                               std::deque<reply_t> *queue, uint32_t *done) {
    reply_t r;
    if (zr_errstack_t *e = start_data_phase(s, queue, &r, "Empty menu."))
        return e;
    transact_t *t = transaction_of(s);
    const uint16_t ch = s->channel->menu_channel;
    const uint32_t n = uint32_t(r.size());
    const uint32_t record = vd_parsed_blocklet_serial_size_v2(s->hash_width);
    uint64_t total = 0;
    for (uint32_t i = 0; i < n;) {
        if (r[i] == 0) {
            // Counted although nothing is sent, since the receiver's progress includes the
            // blocklets it already holds.
            total += carried_length(s, &(*s->blocklets)[first_index + *done + i]);
            i++;
            continue;
        }
        // For a reply of 1, 1, 0, 1 the first message carries two blocklets, the third blocklet is
        // skipped, and a second message carries the last one.
        uint32_t run = 0;
        while (i + run < n && r[i + run] == 1 && run < s->sequence_count)
            run++;
        std::vector<uint8_t> &m = *s->message;
        m.assign(VD_VNP_DATA_MESSAGE_SIZE, 0);
        append_be32(&m, run);
        for (uint32_t k = 0; k < run; k++) {
            const vd_parsed_blocklet_t &b = (*s->blocklets)[first_index + *done + i + k];
            // The number counts over the whole transfer, not within the block, so it stays
            // continuous from one block to the next.
            append_be64(&m, s->next_blocklet + *done + i + k);
            if (s->v2 != 0) {
                size_t at = m.size();
                m.resize(at + record);
                vd_parsed_blocklet_serialise_v2(&b, m.data() + at, record);
            }
            const uint32_t length = carried_length(s, &b);
            // This pointer is read again on every resend, so the blocklet's bytes must stay in
            // place until parse_and_send has returned.
            m.insert(m.end(), b.data, b.data + length);
            total += length;
        }
        const uint32_t value = uint32_t(m.size() - VD_VNP_DATA_MESSAGE_SIZE);
        if (zr_errstack_t *e = vd_vnp3_channel_build_menu_header(
                s->channel, s->v2 != 0 ? VNP3_BLOCKLET_DATA_V2 : VNP3_BLOCKLET_DATA_V1, value,
                m.data()))
            return e;
        if (zr_errstack_t *e = transact_write_nothrow(t, ch, m.data(), uint32_t(m.size()))) {
            vd_trans_network_error(&e);
            return e;
        }
        i += run;
    }
    // The receiver waits for all of it before it answers anything.
    if (zr_errstack_t *e = transact_flush_nothrow(t, ch)) {
        vd_trans_network_error(&e);
        return e;
    }
    *done += n;
    // The totals change only after the whole reply has been written and flushed, so a failed write
    // leaves them as they were.
    s->bytes_accounted += total;
    s->pre_dedup_bytes = s->bytes_accounted;
    return nullptr;
}

// Sends count blocklets from first_index on, with menus running ahead of the data. menued counts
// the announced blocklets and done those whose data phase is over; the gap between them is made up
// of queued replies and awaited menus. Setting *resend is not an error: the round stops and the
// caller has to set the state back.
zr_errstack_t *do_round(vd_vnp3_sender_t *s, uint32_t count, uint32_t first_index, bool *resend) {
    std::deque<reply_t> queue;
    zr_errstack_t *e = vd_vnp3_channel_send_round(s->channel, VNP3_ROUND, count);
    // Leaving NEW tells vd_vnp3_sender_finish that a stored BLOB has had its round and needs no
    // closing block. FINISHING is left alone, because parse_and_send has already acted on it.
    if (s->state == VD_VNP3_SENDER_NEW)
        s->state = VD_VNP3_SENDER_SENDING;
    uint32_t menued = 0, done = 0;
    while (e == nullptr && done < count) {
        uint32_t k = 0;
        // With the default batch of 3 and maximum of 18, a sender with 17 menus pending may send
        // only one more in this pass.
        if (menued < count && s->pending < s->pending_maximum)
            k = std::min(s->menu_batch, s->pending_maximum - s->pending);
        for (uint32_t j = 0; j < k && e == nullptr; j++) {
            const bool first = menued == 0 && s->first_menu_count != 0;
            // With the default counts, 5000 blocklets go out as menus of 128, 2046, 2046 and 780.
            // Once everything is announced the size becomes 0 and the batch ends.
            const uint32_t size =
                std::min(first ? s->first_menu_count : s->next_menu_count, count - menued);
            if (size == 0)
                break;
            // The first menu is treated as if everything in it were wanted, so its data can leave
            // without waiting for an answer. Its made-up reply enters the queue before any real
            // one is read, which keeps the replies in menu order.
            e = send_menu(s, first_index, &menued, size, first);
            if (e == nullptr && first)
                queue.push_back(reply_t(size, 1));
        }
        if (e != nullptr)
            break;
        // Blocking is right only when there is no data to send and no menu may go out. Something
        // is then certainly awaited: with an empty queue and nothing awaited, done equals menued,
        // and the loop would already have ended if menued were count.
        const bool wait = queue.empty() && (menued == count || s->pending == s->pending_maximum);
        e = receive_replies(s, &queue, wait, resend);
        if (e != nullptr || *resend)
            break;
        // One reply is served per pass, so further menus can go out between two data phases and
        // the receiver has questions to answer while data is travelling.
        if (!queue.empty())
            e = s->info != nullptr && vd_vnp_retrieve_has_blob(s->info)
                    ? send_data_stream(s, first_index, &queue, &done)
                    : send_data_block(s, first_index, &queue, &done);
    }
    // After a complete round nothing may be left over, otherwise the replies did not match the
    // menus. After an error or a resend leftovers are normal and are dropped, because the next
    // round announces everything again.
    if (!queue.empty() || !s->awaited->empty()) {
        if (e == nullptr && !*resend)
            e = fault("C85003B1");
        s->pending = 0;
        s->awaited->clear();
    }
    // Only a complete round moves next_blocklet. After a resend the caller sets it to the point
    // the receiver named.
    if (e == nullptr) {
        if (*resend) {
            s->pending = 0;
            s->awaited->clear();
        } else {
            s->next_blocklet += done;
        }
    }
    return e;
}

// The receiver's progress after a round: it must reach what was accounted.
zr_errstack_t *check_previous_transmission(vd_vnp3_sender_t *s, bool *resend) {
    // Each round's progress may be waited for once. parse_and_send checks after its own rounds and
    // vd_vnp3_sender_finish checks again; without this flag the second call would wait for a
    // report that has already been read.
    if (s->progress_check_due == 0)
        return nullptr;
    s->progress_check_due = 0;
    uint64_t last = 0;
    for (;;) {
        uint32_t code = 0;
        uint64_t value = 0;
        if (zr_errstack_t *e = vd_vnp3_channel_receive_round(s->channel, &code, &value))
            return e;
        // The 16 bytes of the resend point stay on the round channel for receive_resend, which
        // must then be called with on_menu false.
        if (code == VNP3_RESEND_REQUEST_ROUND) {
            *resend = true;
            return nullptr;
        }
        if (code != VNP3_PROGRESS)
            return fault("7BA49120");
        // Reports below the target are passed over. With 3000 bytes accounted, 1000 is followed by
        // another read, 3000 ends the wait, and 3200 is a fault because the receiver claims more
        // than was sent.
        last = value;
        if (value >= s->bytes_accounted)
            break;
    }
    return last > s->bytes_accounted ? fault("C009DB17") : nullptr;
}

// The resend request read on the channel that saw it, then its twin on the other; both
// acknowledged. *next and *bytes: the point to send again from.
zr_errstack_t *receive_resend(vd_vnp3_sender_t *s, bool on_menu, uint64_t *next, uint64_t *bytes) {
    vd_vnp3_channel_t *c = s->channel;
    transact_t *t = transaction_of(s);
    uint8_t point[20];
    // On the menu channel the point is followed by a CRC of four bytes; on the round channel it is
    // only the two 64-bit numbers, the next blocklet and the bytes up to it.
    if (zr_errstack_t *e = vd_vnp3_read_exact(t, on_menu ? c->menu_channel : c->round_channel,
                                              point, on_menu ? 20 : 16, "F05710B2"))
        return e;
    *next = get_be64(point);
    *bytes = get_be64(point + 8);
    // Every resend enlarges the menu whose data goes unasked, for instance 128, 256, 512 up to the
    // maximum, so that more of the next attempt does not depend on what the receiver's pool still
    // holds. A count of 0 becomes 128, which switches first menus on even after
    // vd_vnp3_sender_disable_first_menus.
    s->first_menu_count = s->first_menu_count == 0
                              ? 128
                              : std::min(s->first_menu_count * 2, VD_VNP3_FIRST_MENU_RESEND_MAX);
    if (on_menu) {
        if (crc32_of(s, point, 16) != get_be32(point + 16))
            return fault("A5532107");
        // Progress reports sent before the request may still lie on the round channel. They belong
        // to the abandoned round and are skipped until the twin arrives.
        for (;;) {
            uint32_t code = 0;
            uint64_t value = 0;
            if (zr_errstack_t *e = vd_vnp3_channel_receive_round(c, &code, &value))
                return e;
            if (code == VNP3_RESEND_REQUEST_ROUND)
                break;
            if (code != VNP3_PROGRESS)
                return fault("34801892");
        }
        // The twin must be taken off the channel, or its bytes would later be read as a message.
        // Its content is not used; the point comes from the first copy.
        if (zr_errstack_t *e = vd_vnp3_read_exact(t, c->round_channel, nullptr, 16, "45920934"))
            return e;
    } else {
        for (;;) {
            uint32_t code = 0, value = 0;
            if (zr_errstack_t *e = vd_vnp3_channel_receive_menu(c, &code, &value))
                return e;
            if (code == VNP3_RESEND_REQUEST)
                break;
            if (code != VNP3_MENU_REPLY)
                return fault("F8810023");
            // An outdated reply is passed over whole, its bytes and its CRC, to keep the channel
            // at a message boundary. The sum is made in 64 bits so that adding 4 cannot wrap.
            if (zr_errstack_t *e = vd_vnp3_read_exact(t, c->menu_channel, nullptr,
                                                      uint64_t(value) + 4, "ADD01098"))
                return e;
        }
        if (zr_errstack_t *e = vd_vnp3_read_exact(t, c->menu_channel, nullptr, 20, "45920934"))
            return e;
    }
    // The acknowledgements go out only after both channels have been read up to the request, so
    // what arrives afterwards belongs to the new attempt.
    if (zr_errstack_t *e = vd_vnp3_channel_send_menu(c, VNP3_RESEND_ACK, VNP3_DEADBEEF))
        return e;
    return vd_vnp3_channel_send_round(c, VNP3_RESEND_ACK_ROUND, VNP3_DEADBEEF2);
}

// Cuts the gathered block into blocklets and sends them, round after round until the receiver
// has them all.
zr_errstack_t *parse_and_send(vd_vnp3_sender_t *s) {
    const bool finishing = s->state == VD_VNP3_SENDER_FINISHING;
    // The position before this block is the earliest point a resend can name, since the bytes of
    // earlier blocks are no longer held.
    const uint64_t accounted_before = s->bytes_accounted;
    const uint64_t first_number = s->next_blocklet;
    std::vector<uint8_t> &block = *s->block;
    const uint32_t carried = s->carry_length;
    // The block begins with the tail carried over from the last one, which the parser is told
    // apart from the new bytes. A block of 1000 bytes with 300 carried has 700 fresh ones.
    const uint32_t fresh = uint32_t(block.size()) - carried;
    if (zr_errstack_t *e =
            vd_blob_parser_add_data(s->parser, block.data(), carried, fresh, finishing ? 1 : 0))
        return e;
    // The list is replaced for each block, so indexes into it hold only until the next call.
    s->blocklets->clear();
    vd_parsed_blocklet_t b;
    while (vd_blob_parser_next(s->parser, &b))
        s->blocklets->push_back(b);
    const uint32_t consumed = vd_blob_parser_get_consumed(s->parser);
    const uint32_t left = uint32_t(block.size()) - consumed;
    // If nothing could be cut from a block, the same bytes would be carried into the next one
    // without end, so this is an error unless the block is the last.
    if (consumed == 0 && !block.empty() && !finishing)
        return zr_errstack_create(VD_VNP_PROTOCOL_FAILURE, "No parse progress.");
    if (left > 0 && finishing)
        return zr_errstack_create(VD_VNP_PROTOCOL_FAILURE, "Unparsed data left.");
    // Bytes that do not yet make a blocklet wait for more data: with 1000 bytes gathered and 800
    // consumed, 200 go to the front of the next block.
    s->carry->assign(block.begin() + consumed, block.end());

    // Hashes cannot be removed from a digest, so the state before this block is kept as the
    // starting point for every resend within it.
    sgf_t *saved = sgf_clone(s->hash_of_hashes);
    const uint32_t count = uint32_t(s->blocklets->size());
    uint32_t start = 0;
    bool resend = false, on_menu = false;
    zr_errstack_t *e = nullptr;
    for (;;) {
        // Each attempt is a round of its own and needs its own progress check, so the flag is
        // raised again on every pass.
        s->progress_check_due = 1;
        if (resend) {
            // Send again from the point the receiver named: it must be a blocklet boundary of
            // this block, not before it and not past what was sent.
            uint64_t next = 0, bytes = 0;
            e = receive_resend(s, on_menu, &next, &bytes);
            if (e != nullptr)
                break;
            // The digest is rebuilt up to the resend point while the same walk finds the blocklet
            // that begins there. With 5000 bytes accounted before the block and blocklets of 400,
            // 600 and 500, a resend from 6000 gives start 2; from 5900 the sum overshoots to 6000
            // and the point is refused.
            sgf_destroy(s->hash_of_hashes);
            s->hash_of_hashes = sgf_clone(saved);
            uint64_t sum = accounted_before;
            start = 0;
            while (start < count && sum < bytes) {
                const vd_parsed_blocklet_t &x = (*s->blocklets)[start];
                sgf_add(s->hash_of_hashes, vd_blocklet_hash_get_bytes(&x.hash), s->hash_width);
                sum += carried_length(s, &x);
                start++;
            }
            if (bytes < accounted_before || bytes > s->bytes_accounted || sum != bytes ||
                next != first_number + start) {
                e = fault("8C2D61E5");
                break;
            }
            // These values must agree with the rebuilt digest, since do_round goes on from all of
            // them.
            s->bytes_accounted = bytes;
            s->pre_dedup_bytes = bytes;
            s->next_blocklet = next;
            resend = false;
        }
        // Only the blocklets from the resend point on are announced again, as a new round.
        e = do_round(s, count - start, start, &resend);
        if (e == nullptr && !resend) {
            // A request found here came on the round channel, whereas one reported by do_round
            // came on the menu channel. receive_resend needs to know which, because the point is
            // still unread there.
            e = check_previous_transmission(s, &resend);
            on_menu = false;
        } else {
            on_menu = true;
        }
        if (e != nullptr || !resend)
            break;
    }
    sgf_destroy(saved);
    return e;
}

// The store path's own work, without the cancel on failure.
zr_errstack_t *block_send(vd_vnp3_sender_t *s, const uint8_t *bytes, uint32_t length) {
    // The hash covers the bytes as the caller gave them, before they are cut, and it exists only
    // where the tag is made from the whole data.
    if (s->whole_data_hash != nullptr && length > 0)
        sgf_add(s->whole_data_hash, bytes, length);
    if (s->observe != nullptr)
        vd_vnp_observe_value(s->observe, "VNP3", VD_VNP_OBSERVE_VERSION);
    // The parser is made with the first bytes rather than with the sender, so blob_send_with_parse
    // can still set the filter mode from the stored BLOB.
    if (s->parser == nullptr) {
        if (zr_errstack_t *e = vd_blob_parser_create(s->settings, s->blocklet_parser, nullptr, 1,
                                                     s->log, s->filter_mode, nullptr, &s->parser))
            return e;
    }
    if (zr_errstack_t *e = vd_vnp3_channel_skip_data_crc(s->channel))
        return e;
    if (zr_errstack_t *e = vd_vnp3_channel_send_markers(s->channel))
        return e;
    // Tells vd_vnp3_sender_finish that bytes may be waiting in the block or the carry and need a
    // closing block.
    s->data_sent = 1;
    std::vector<uint8_t> &block = *s->block;
    uint32_t at = 0;
    // The body runs at least once, so the call with no bytes from vd_vnp3_sender_finish still
    // sends what was gathered. If the limit were 100 and each parse left 10 bytes, 250 bytes would
    // make two full blocks, and 70 bytes, 10 of them carried, would wait for more.
    do {
        // Only a new block takes over the carry. A block left partly filled by an earlier call
        // already contains it, and carry_length still marks how long that part is.
        if (s->carry_length == 0 && block.empty()) {
            block.swap(*s->carry);
            s->carry->clear();
            s->carry_length = uint32_t(block.size());
        }
        const uint32_t room = s->buffer_limit - uint32_t(block.size());
        const uint32_t take = std::min(room, length - at);
        block.insert(block.end(), bytes + at, bytes + at + take);
        at += take;
        // A short block waits for the next call, so success here does not mean the bytes have been
        // sent. While finishing, whatever is there goes out.
        if (s->state != VD_VNP3_SENDER_FINISHING && block.size() < s->buffer_limit)
            return nullptr;
        if (zr_errstack_t *e = parse_and_send(s))
            return e;
        // The bytes are let go only after parse_and_send has seen the receiver's progress reach
        // them; until then a resend could need them.
        block.clear();
        s->carry_length = 0;
    } while (at < length);
    return nullptr;
}

// The transfer's values at its end, as the sending side counts them.
void observe_counts(vd_vnp3_sender_t *s) {
    if (s->observe == nullptr)
        return;
    // A source tag exists only when a stored BLOB was sent without parsing; otherwise no tag is
    // noted here.
    if (s->has_source_tag != 0)
        vd_vnp_observe_blob_tag(s->observe, s->source_tag, s->hash_width);
    char value[128];
    vd_vnp3_channel_observe_rx(s->channel, value);
    vd_vnp_observe_value(s->observe, value, VD_VNP_OBSERVE_ACTUAL_RX);
    vd_vnp3_channel_observe_tx(s->channel, value);
    vd_vnp_observe_value(s->observe, value, VD_VNP_OBSERVE_ACTUAL_TX);
    std::snprintf(value, sizeof value, "%llu", static_cast<unsigned long long>(s->pre_dedup_bytes));
    vd_vnp_observe_value(s->observe, value, VD_VNP_OBSERVE_PRE_DEDUP_TX);
    vd_vnp_observe_value(s->observe, value, VD_VNP_OBSERVE_PRE_DEDUP_SIZE);
}

zr_errstack_t *send_tag(vd_vnp3_sender_t *s) {
    // The finish message goes ahead of the tag on the same channel, and by then every blocklet
    // must have been accounted for.
    if (zr_errstack_t *e = vd_vnp3_channel_send_round(s->channel, VNP3_FINISH, 1))
        return e;
    // The tag field always has the full maximum width and is filled with zeros, so a shorter tag
    // leaves zeros at its end and the digest begins at a fixed place.
    uint8_t field[VD_BLOB_TAG_MAX_WIDTH] = {};
    uint8_t digest[VD_BLOB_TAG_MAX_WIDTH] = {};
    sgf_answer_into(s->hash_of_hashes, digest);
    // For tag kind 0 the hash of the data is preferred. A stored BLOB sent without parsing has no
    // such hash, as blob_send_without_parse removes it, and the tag it was stored under is sent
    // instead.
    if (s->tag_kind == 0 && s->whole_data_hash != nullptr) {
        sgf_answer_into(s->whole_data_hash, field);
    } else if (s->tag_kind == 0 && s->has_source_tag != 0) {
        std::memcpy(field, s->source_tag, s->hash_width);
    } else if (s->tag_kind == 0) {
        ZR_ASSERT_FAIL("No tag to send.");
    } else if (s->tag_kind == 1) {
        // For kind 1 the digest over the blocklet hashes is itself the tag, so the same bytes
        // appear in the field and again after it.
        std::memcpy(field, digest, s->hash_width);
    } else {
        field[0] = 'N';
        field[1] = '/';
        field[2] = 'A';
    }
    std::vector<uint8_t> out(field, field + sizeof field);
    out.insert(out.end(), digest, digest + s->hash_width);
    zr_errstack_t *e = transact_write_direct(transaction_of(s), s->channel->round_channel,
                                             out.data(), uint32_t(out.size()), true);
    if (e != nullptr)
        vd_trans_network_error(&e);
    return e;
}

// A failure that is neither the peer's nor the connection's is told to the receiver.
zr_errstack_t *cancel_on_failure(vd_vnp3_sender_t *s, zr_errstack_t *e) {
    // The caller still owns and receives e. The outcome of telling the receiver is dropped so that
    // it cannot replace the original error.
    if (e != nullptr && !vd_vnp3_channel_is_cancelled(s->channel) &&
        !vd_error_is_connect_failure(zr_errstack_get_code(e)))
        drop(vd_vnp3_channel_cancel(s->channel, e));
    return e;
}

} // namespace

zr_errstack_t *vd_vnp3_sender_create(transact_t *transaction, uint16_t menu_channel,
                                     uint16_t round_channel, uint16_t error_channel,
                                     const vd_settings_t *settings,
                                     const vd_settings_t *local_settings, uint16_t shift,
                                     uint8_t filter_mode, uint32_t v2, uint32_t compressed,
                                     zr_observe_t *observe, zr_log_t *log,
                                     vd_vnp3_sender_t **sender) {
    *sender = nullptr;
    if (shift != 0)
        return zr_errstack_create(10000, "Shift is not currently supported for VNP3.");
    if (compressed != 0 && v2 == 0)
        return zr_errstack_create(10000,
                                  "VNP3 V2 must be used when transferring compressed blocklets.");
    blocklet_parser_t *blocklet_parser = nullptr;
    // This can fail, so it is done before the sender is allocated and leaves nothing to release.
    if (zr_errstack_t *e = vd_vnp_blocklet_parser_from_settings(settings, &blocklet_parser))
        return e;
    auto *s = new vd_vnp3_sender_t{};
    s->head_guard = VD_VNP3_SENDER_HEAD;
    s->tail_guard = VD_VNP3_SENDER_TAIL;
    s->blocklet_parser = blocklet_parser;
    s->filter_mode = filter_mode;
    s->v2 = v2;
    s->compressed = compressed;
    // The sender keeps its own copy, so the caller may release its settings after this call.
    s->settings = vd_settings_duplicate(settings);
    s->not_started = 1;
    s->carry = new std::vector<uint8_t>();
    s->block = new std::vector<uint8_t>();
    s->message = new std::vector<uint8_t>();
    s->blocklets = new std::vector<vd_parsed_blocklet_t>();
    s->awaited = new std::deque<uint32_t>();
    s->hash_width = vd_settings_get_hash_length(settings);
    s->tag_kind = uint32_t(vd_settings_get(settings, VD_SETTING_BLOB_TAG));
    const int32_t function = int32_t(vd_settings_get_signature_function(settings));
    // A hash over all bytes is needed only for tag kind 0; the digest over the blocklet hashes is
    // always kept, because it closes every transfer.
    s->whole_data_hash = s->tag_kind == 0 ? sgf_create(function) : nullptr;
    s->hash_of_hashes = sgf_create(function);
    s->first_menu_count = count_setting(local_settings, VD_SETTING_VNP3_FIRST_MENU_COUNT, 128);
    s->next_menu_count = count_setting(local_settings, VD_SETTING_VNP3_NEXT_MENU_COUNT, 2046);
    s->sequence_count = count_setting(local_settings, VD_SETTING_VNP3_BLOCKLET_SEQUENCE_COUNT, 128);
    s->pending_maximum = count_setting(local_settings, VD_SETTING_VNP3_PENDING_MENU_COUNT, 18);
    s->menu_batch = count_setting(local_settings, VD_SETTING_VNP3_MENU_BATCH_COUNT, 3);
    s->blocklets_per_round =
        count_setting(local_settings, VD_SETTING_VNP3_BLOCKLETS_PER_ROUND_COUNT, 32768);
    // The block holds what the parser asks for at the longest blocklet length plus one more such
    // blocklet, and at least 0x1400000 bytes, which is 20 MiB. The carried tail shares this space
    // with new bytes.
    const uint64_t m = uint64_t(vd_settings_get(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH));
    s->buffer_limit =
        uint32_t(std::max<uint64_t>(vd_blob_parser_buffer_size_for(m) + m, uint64_t(0x1400000)));
    // Stored blocklets travel as they are only when both pools cut and hash alike.
    s->must_parse = 1;
    // Without local settings nothing can be compared, so must_parse stays 1 and stored BLOBs are
    // always cut again.
    if (local_settings != nullptr) {
        bool same = true;
        for (uint32_t id : {VD_SETTING_MINIMUM_BLOCKLET_LENGTH, VD_SETTING_MEAN_BLOCKLET_LENGTH,
                            VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, VD_SETTING_HASH_FUNCTION})
            same = same && vd_settings_get(local_settings, id) == vd_settings_get(settings, id);
        // A different tag kind matters only when the target wants kind 0: that tag needs a hash
        // over all bytes, and those are not hashed when stored blocklets are sent as they are.
        const int64_t target_tag = vd_settings_get(settings, VD_SETTING_BLOB_TAG);
        if (vd_settings_get(local_settings, VD_SETTING_BLOB_TAG) != target_tag && target_tag == 0)
            same = false;
        s->must_parse = same ? 0 : 1;
        const int64_t retrieve = vd_settings_get(local_settings, VD_SETTING_RETRIEVE_BUFFER_SIZE);
        // The buffer must exceed the longest blocklet by at least one byte, and it is held to 1
        // GiB however large the setting is.
        s->retrieve_buffer_size =
            uint32_t(std::clamp<int64_t>(retrieve, int64_t(m) + 1, int64_t(1) << 30));
    }
    s->observe = observe;
    s->log = log;
    vd_vnp3_channel_create(transaction, menu_channel, round_channel, error_channel, &s->channel);
    if (observe != nullptr) {
        zr_observation_t peer{};
        if (zr_observe_t *own = transact_get_observe(transaction))
            zr_observe_get(own, "Transaction Remote Address", 0, &peer);
        zr_observe_update(observe, "Replication Target", peer.value, 0);
        // No is only the starting value; blob_send_without_parse replaces it once the receiver has
        // answered the offer.
        zr_observe_update(observe, "Compressed Blocklets Enabled", "No", 0);
    }
    *sender = s;
    return nullptr;
}

// Compares both guard words, which vd_vnp3_sender_destroy overwrites, to catch a pointer that does
// not lead to a live sender. The return keeps them from being read through null if the assertion
// does not stop the program.
void vd_vnp3_sender_check(const vd_vnp3_sender_t *s) {
    ZR_ASSERT(s != nullptr, "NULL.");
    if (s == nullptr)
        return;
    ZR_ASSERT(s->head_guard == VD_VNP3_SENDER_HEAD, "Magic 1.");
    ZR_ASSERT(s->tail_guard == VD_VNP3_SENDER_TAIL, "Magic 2.");
}

// Null is accepted. The session, the pool calls, the observe object and the log are only borrowed
// and are not released here.
void vd_vnp3_sender_destroy(vd_vnp3_sender_t *s) {
    if (s == nullptr)
        return;
    vd_vnp3_sender_check(s);
    s->head_guard = VD_VNP3_SENDER_HEAD_DEAD;
    vd_settings_destroy(s->settings);
    if (s->parser != nullptr)
        vd_blob_parser_destroy(s->parser);
    blocklet_parser_destroy(s->blocklet_parser);
    delete s->carry;
    delete s->block;
    delete s->message;
    delete s->blocklets;
    delete s->awaited;
    if (s->whole_data_hash != nullptr)
        sgf_destroy(s->whole_data_hash);
    sgf_destroy(s->hash_of_hashes);
    // An open BLOB is closed before the reader that holds it is destroyed.
    if (s->info != nullptr) {
        vd_vnp_retrieve_close_blob(s->info);
        vd_vnp_retrieve_destroy(s->info);
    }
    if (s->first_error != nullptr)
        zr_errstack_destroy(s->first_error);
    vd_vnp3_channel_destroy(s->channel);
    s->tail_guard = VD_VNP3_SENDER_TAIL_DEAD;
    delete s;
}

// A failure alone does not end the sender; it counts as ended once the tag has been sent or the
// channel is cancelled.
bool vd_vnp3_sender_has_ended(const vd_vnp3_sender_t *s) {
    vd_vnp3_sender_check(s);
    return s->state == VD_VNP3_SENDER_FINISHED || vd_vnp3_channel_is_cancelled(s->channel);
}

// The value can fall between two calls, because a resend sets it back to the receiver's point.
uint64_t vd_vnp3_sender_get_bytes_accounted(const vd_vnp3_sender_t *s) {
    vd_vnp3_sender_check(s);
    return s->bytes_accounted;
}

// With a count of 0, do_round treats no menu as a first one, so data is sent only for what a reply
// asked for. This should precede the sending, and it lasts only until a resend raises the count to
// 128.
void vd_vnp3_sender_disable_first_menus(vd_vnp3_sender_t *s) {
    vd_vnp3_sender_check(s);
    s->first_menu_count = 0;
}

// Bytes are gathered up to the buffer limit before anything is cut, so an error may concern data
// from earlier calls, and the last bytes leave only with vd_vnp3_sender_finish.
zr_errstack_t *vd_vnp3_sender_block_send(vd_vnp3_sender_t *s, const void *bytes, uint32_t length) {
    vd_vnp3_sender_check(s);
    if (vd_vnp3_sender_has_ended(s)) {
        ZR_ASSERT_FAIL("VNP already finished or cancelled.");
        return fault(nullptr);
    }
    s->not_started = 0;
    return cancel_on_failure(s, block_send(s, static_cast<const uint8_t *>(bytes), length));
}

// Completes the transfer, or returns without an error and with *resend set to 1 when the receiver
// asks for blocklets again. In that case no tag has been sent, and the caller must go on from
// resend_next and resend_bytes and then finish once more.
zr_errstack_t *vd_vnp3_sender_finish(vd_vnp3_sender_t *s, uint32_t *resend) {
    vd_vnp3_sender_check(s);
    *resend = 0;
    if (vd_vnp3_sender_has_ended(s)) {
        ZR_ASSERT_FAIL("VNP already finished or cancelled.");
        return fault(nullptr);
    }
    zr_errstack_t *e = vd_vnp3_channel_skip_data_crc(s->channel);
    // A stored BLOB that has had a round skips this, as it has gathered no bytes. A transfer still
    // in NEW goes through it even when empty, so that one round of 0 blocklets takes place before
    // the tag.
    if (e == nullptr && (s->data_sent != 0 || s->state == VD_VNP3_SENDER_NEW)) {
        // This state must be set before the call: it makes block_send accept a short block and the
        // parser cut the very last bytes.
        s->state = VD_VNP3_SENDER_FINISHING;
        e = block_send(s, nullptr, 0);
    }
    bool again = false;
    // After a closing block this has already been done and returns at once. For a stored BLOB it
    // is the only place where the progress of its rounds is awaited.
    if (e == nullptr)
        e = check_previous_transmission(s, &again);
    if (e == nullptr && again) {
        e = receive_resend(s, false, &s->resend_next, &s->resend_bytes);
        *resend = 1;
        return cancel_on_failure(s, e);
    }
    if (e == nullptr)
        e = send_tag(s);
    // The state becomes FINISHED only once the tag has been written; after a failure the sender
    // counts as ended only through a cancelled channel.
    if (e == nullptr) {
        observe_counts(s);
        s->state = VD_VNP3_SENDER_FINISHED;
    }
    return cancel_on_failure(s, e);
}

zr_errstack_t *vd_vnp3_sender_cancel(vd_vnp3_sender_t *s) {
    vd_vnp3_sender_check(s);
    if (vd_vnp3_sender_has_ended(s))
        return fault("933B9A31");
    zr_errstack_t *reason =
        zr_errstack_create(VD_VNP_PROTOCOL_FAILURE, "Client cancelled VNP transfer.");
    zr_errstack_t *e = vd_vnp3_channel_cancel(s->channel, reason);
    // Getting back the same error that was passed in means the cancel went through and nothing
    // else happened, so the caller sees success. A different error is handed on.
    if (zr_errstack_equal(e, reason)) {
        zr_errstack_destroy(e);
        e = nullptr;
    }
    zr_errstack_destroy(reason);
    return e;
}

namespace {

// The hashes and lengths of blocklets 0 .. next - 1 again, after a resend from there; the bytes
// they carry must be what the receiver named.
zr_errstack_t *rewind_to(vd_vnp3_sender_t *s, uint64_t next, uint64_t bytes, uint64_t total) {
    // A stored BLOB starts with an empty digest at blocklet 0, so no saved state is needed: the
    // digest is cleared and built again from the records.
    sgf_reset(s->hash_of_hashes);
    s->pre_dedup_bytes = 0;
    uint64_t carried = 0, walked = 0;
    if (next > total)
        return fault("8C2D61E5");
    while (walked < next) {
        uint64_t fetched = 0;
        // The records are read in portions. A resend from 70000 with the default of 32768 per
        // round takes 32768, 32768 and 4464.
        const uint64_t chunk = std::min<uint64_t>(s->blocklets_per_round, next - walked);
        if (zr_errstack_t *e = vd_vnp_retrieve_next_information(s->info, chunk, &fetched, s->log))
            return e;
        // A portion without records would leave walked unchanged and the loop would never end.
        if (fetched == 0)
            return fault("8C2D61E5");
        for (uint64_t k = 0; k < fetched; k++) {
            const vd_parsed_blocklet_t *x = vd_vnp_retrieve_get_blocklet(s->info, walked + k);
            sgf_add(s->hash_of_hashes, vd_blocklet_hash_get_bytes(&x->hash), s->hash_width);
            s->pre_dedup_bytes += x->blocklet_length;
            carried += carried_length(s, x);
        }
        walked += fetched;
    }
    // The byte count is checked against the blocklet number, since both come from the receiver and
    // must name the same place; only then are they taken over.
    if (carried != bytes)
        return fault("8C2D61E5");
    s->bytes_accounted = bytes;
    s->next_blocklet = next;
    return nullptr;
}

zr_errstack_t *blob_send_without_parse(vd_vnp3_sender_t *s, const vd_blob_tag_t *tag) {
    vd_vnp3_channel_t *c = s->channel;
    std::memset(s->source_tag, 0, sizeof s->source_tag);
    std::memcpy(s->source_tag, vd_blob_tag_get_data(tag),
                std::min(s->hash_width, vd_blob_tag_get_width(tag)));
    s->has_source_tag = 1;
    // The BLOB's bytes do not pass through here as a whole, so this hash would stay empty. Without
    // it send_tag takes the source tag.
    if (s->whole_data_hash != nullptr) {
        sgf_destroy(s->whole_data_hash);
        s->whole_data_hash = nullptr;
    }
    uint32_t compressed = 0;
    if (s->v2 != 0) {
        if (zr_errstack_t *e = vd_vnp3_channel_send_round(c, VNP3_BLOB_OFFER, 0))
            return e;
        uint32_t code = 0;
        uint64_t value = 0;
        if (zr_errstack_t *e = vd_vnp3_channel_receive_round(c, &code, &value))
            return e;
        if (code != VNP3_BLOB_OFFER_ACK)
            return fault("4F897CED");
        // The receiver's answer decides the form for the whole transfer: when it declines, v2 is
        // switched off as well, and the BLOB is opened for uncompressed data below.
        compressed = value != 0 ? 1 : 0;
        s->v2 = compressed;
    }
    if (s->observe != nullptr) {
        vd_vnp_observe_blob_tag(s->observe, s->source_tag, s->hash_width);
        zr_observe_update(s->observe, "Compressed Blocklets Enabled",
                          compressed != 0 ? "Yes" : "No", 0);
    }
    const uint32_t room = s->sequence_count * 8 + 16;
    if (s->info == nullptr)
        s->info = vd_vnp_retrieve_create(s->calls, room, s->retrieve_buffer_size + room,
                                         s->settings, s->log);
    bool resent = false;
    uint64_t resend_next = 0, resend_bytes = 0;
    // Each pass opens the BLOB at its beginning. The first normally sends everything; after a
    // resend the next pass walks to the named point again and goes on from there.
    for (;;) {
        s->progress_check_due = 1;
        if (zr_errstack_t *e =
                vd_vnp_retrieve_open_blob(s->info, s->session, compressed == 0, tag, s->log))
            return e;
        const uint64_t total = vd_vnp_retrieve_get_blocklet_count(s->info);
        if (resent) {
            if (zr_errstack_t *e = rewind_to(s, resend_next, resend_bytes, total))
                return e;
        }
        resent = false;
        uint64_t rounds = 0;
        while (s->next_blocklet < total) {
            uint64_t start = 0, count = 0;
            vd_vnp_retrieve_get_window(s->info, &start, &count);
            // The window of loaded records is used up when its end has been reached: a window from
            // 0 with 32768 records needs a new portion once next_blocklet is 32768.
            if (start + count <= s->next_blocklet) {
                uint64_t fetched = 0;
                const uint64_t want =
                    std::min<uint64_t>(s->blocklets_per_round, total - s->next_blocklet);
                if (zr_errstack_t *e =
                        vd_vnp_retrieve_next_information(s->info, want, &fetched, s->log))
                    return e;
                if (fetched == 0)
                    return fault("1D5E3B70");
                vd_vnp_retrieve_get_window(s->info, &start, &count);
            }
            s->blocklets->clear();
            for (uint64_t k = 0; k < count; k++)
                s->blocklets->push_back(*vd_vnp_retrieve_get_blocklet(s->info, start + k));
            // The window may begin before the next blocklet, so the round starts at this offset
            // and takes only the records after it.
            const uint32_t first_index = uint32_t(s->next_blocklet - start);
            bool resend = false;
            if (zr_errstack_t *e = do_round(s, uint32_t(count - first_index), first_index, &resend))
                return e;
            if (resend) {
                // do_round sees a resend on the menu channel, hence true. The point is kept until
                // the BLOB has been opened again.
                if (zr_errstack_t *e = receive_resend(s, true, &resend_next, &resend_bytes))
                    return e;
                resent = true;
                break;
            }
            // Progress is not awaited between these rounds, unlike in parse_and_send. The channel
            // is polled after every second one instead, and an error found there ends the
            // transfer.
            if (++rounds % 2 == 0) {
                if (zr_errstack_t *e = vd_vnp3_channel_poll(c))
                    return e;
            }
        }
        if (resent)
            continue;
        uint32_t again = 0;
        if (zr_errstack_t *e = vd_vnp3_sender_finish(s, &again))
            return e;
        if (again == 0)
            break;
        // The receiver can still ask for blocklets while the transfer is being finished. The point
        // was already read by vd_vnp3_sender_finish, so the next pass only has to rewind to it.
        resent = true;
        resend_next = s->resend_next;
        resend_bytes = s->resend_bytes;
    }
    add_statistics(s, VD_STAT_REPLICATE_BLOB_DATA_SENT_SIZE, int64_t(s->bytes_accounted));
    return nullptr;
}

// The BLOB's bytes read back and cut again as the target cuts them.
zr_errstack_t *blob_send_with_parse(vd_vnp3_sender_t *s, const vd_blob_tag_t *tag,
                                    uint64_t length) {
    vd_handle_retrieve_stream_t *stream = nullptr;
    if (zr_errstack_t *e =
            s->calls->retrieve_stream_create(s->session, s->log, tag, s->observe, &stream))
        return e;
    // A BLOB stored filtered is filtered again.
    if (s->calls->retrieve_stream_test_blob_flag(stream, 8) && s->parser == nullptr)
        s->filter_mode = 3;
    // One read never exceeds a block, and the buffer has at least one byte, even for a length of
    // 0.
    std::vector<uint8_t> buffer(
        size_t(std::min<uint64_t>(std::max<uint64_t>(length, 1), s->buffer_limit)));
    zr_errstack_t *e = nullptr;
    while (e == nullptr && !s->calls->retrieve_stream_at_end(stream)) {
        uint32_t count = 0;
        e = s->calls->retrieve_stream_read(stream, s->log, buffer.data(), uint32_t(buffer.size()),
                                           &count);
        // A read without bytes and without reaching the end would repeat forever, so it is made an
        // error.
        if (e == nullptr && count == 0 && !s->calls->retrieve_stream_at_end(stream))
            e = zr_errstack_create(6, "The stored BLOB gave no bytes before its end.");
        if (e == nullptr && count > 0)
            e = block_send(s, buffer.data(), count);
    }
    uint32_t again = 0;
    if (e == nullptr)
        e = vd_vnp3_sender_finish(s, &again);
    // A resend at this point cannot be served, since the blocks already sent are no longer held.
    // Requests during a block are handled earlier, in parse_and_send.
    if (e == nullptr && again != 0) {
        e = zr_errstack_create(VD_VNP_PROTOCOL_FAILURE,
                               "Received a resend request while attempting to finish a VNP "
                               "transaction.\nInternal reference: #6AC4B9EE");
        zr_errstack_add(e, "Error detected in the VNP protocol.");
    }
    // The stream is released on every path. Its own error is returned only if nothing failed
    // before it, and otherwise destroyed so that the first cause stays visible.
    zr_errstack_t *closed = s->calls->retrieve_stream_destroy(stream);
    if (e == nullptr)
        e = closed;
    else if (closed != nullptr)
        zr_errstack_destroy(closed);
    return e;
}

} // namespace

zr_errstack_t *vd_vnp3_sender_blob_send_with(vd_vnp3_sender_t *s, const vd_vnp_pool_t *calls,
                                             zr_log_t *log, vd_session_handle_t *session,
                                             const vd_blob_tag_t *tag, uint64_t length) {
    vd_vnp3_sender_check(s);
    if (vd_vnp3_sender_has_ended(s)) {
        ZR_ASSERT_FAIL("VNP already finished or cancelled.");
        return fault(nullptr);
    }
    // Both pointers are borrowed and used throughout the sending, for reading the BLOB and for the
    // statistics.
    s->calls = calls;
    s->session = session;
    if (log != nullptr)
        s->log = log;
    zr_errstack_t *e = vd_vnp3_channel_skip_data_crc(s->channel);
    if (e == nullptr)
        e = vd_vnp3_channel_send_markers(s->channel);
    if (e == nullptr && s->observe != nullptr) {
        char text[32];
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(length));
        vd_vnp_observe_value(s->observe, text, VD_VNP_OBSERVE_PRE_DEDUP_SIZE);
        vd_vnp_observe_value(s->observe, "VNP3", VD_VNP_OBSERVE_VERSION);
    }
    if (e == nullptr) {
        e = s->must_parse != 0 ? blob_send_with_parse(s, tag, length)
                               : blob_send_without_parse(s, tag);
    }
    // The BLOB is closed after success and failure alike, while the reader itself stays with the
    // sender until it is destroyed.
    if (s->info != nullptr)
        vd_vnp_retrieve_close_blob(s->info);
    // A copy is kept because e goes to the caller, who may destroy it. Later failures do not
    // replace the first one.
    if (e != nullptr && s->first_error == nullptr)
        s->first_error = zr_errstack_copy(e);
    return cancel_on_failure(s, e);
}

zr_errstack_t *vd_vnp3_sender_blob_send(vd_vnp3_sender_t *s, zr_log_t *log,
                                        vd_session_handle_t *session, const vd_blob_tag_t *tag,
                                        uint64_t length) {
    return vd_vnp3_sender_blob_send_with(s, vd_vnp_pool_local(), log, session, tag, length);
}

// The caller receives a copy of its own to destroy, or null. Only failures of
// vd_vnp3_sender_blob_send_with are recorded; those of the block calls are just returned.
zr_errstack_t *vd_vnp3_sender_get_error(const vd_vnp3_sender_t *s) {
    vd_vnp3_sender_check(s);
    return s->first_error != nullptr ? zr_errstack_copy(s->first_error) : nullptr;
}
