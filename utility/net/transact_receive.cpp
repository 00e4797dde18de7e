// Parcel reader and receive side.
#include "utility/net/transact_receive.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_miscsys.h"
#include "utility/core/zr_thread.h"
#include "utility/net/transact_parcel.h"
#include "utility/net/zr_net_int.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t receive_code = 50004;
constexpr uint32_t own_code = 0xFFFFFFFF;

zr_errstack_t *fail(const char *text) {
    return zr_errstack_create(receive_code, "%s", text);
}

// The limit depends on authentication and is looked up again for each buffer, so a change takes
// effect at the next take_buffer.
uint64_t limit_of(const transact_receive_t *r) {
    return r->authenticated ? PARCEL_MEMORY_LIMIT : PARCEL_MEMORY_LIMIT_UNAUTHENTICATED;
}

// Takes a buffer for n bytes, counted against the limit; "Out of parcel space." when the
// waiting parcels already hold too much.
zr_errstack_t *take_buffer(transact_receive_t *r, uint32_t n, parcel_buffer_t **out) {
    parcel_manager_t *m = r->manager;
    *out = nullptr;
    // Small requests are all charged as PARCEL_SPARE_SIZE, which makes their buffers
    // interchangeable. The sum is made in 64 bits so that a length near the 32-bit maximum cannot
    // wrap to a small one.
    const uint64_t accounted = std::max<uint64_t>(uint64_t{n} + 7, PARCEL_SPARE_SIZE);
    std::unique_lock<std::mutex> lock(m->lock);
    m->limit = limit_of(r);
    // The memory count covers buffers handed out, whether queued or still being filled; idle
    // spares are not in it. Reaching the limit is reported as an error and does not wait for
    // readers to drain.
    if (m->memory + accounted > m->limit)
        return zr_errstack_create(50010, "Out of parcel space.");
    parcel_buffer_t *b = nullptr;
    if (accounted == PARCEL_SPARE_SIZE && !m->spares.empty()) {
        b = m->spares.back();
        m->spares.pop_back();
    } else {
        b = static_cast<parcel_buffer_t *>(std::malloc(sizeof(parcel_buffer_t)));
        uint8_t *data = b != nullptr ? static_cast<uint8_t *>(std::malloc(accounted)) : nullptr;
        if (data == nullptr) {
            std::free(b);
            return zr_errstack_create(50010, "Out of parcel space.");
        }
        b->data = data;
        b->accounted = static_cast<uint32_t>(accounted);
    }
    // A reused spare still has the length of its last use, so this is set for both new and reused
    // buffers.
    b->length = n;
    m->memory += accounted;
    *out = b;
    return nullptr;
}

// The manager's lock must be held, except during destruction when no other thread is left. The
// delivered flag must be true exactly for buffers that went through deliver, or the outstanding
// count drifts.
void give_back_locked(parcel_manager_t *m, parcel_buffer_t *b, bool delivered) {
    m->memory -= b->accounted;
    if (delivered)
        m->outstanding--;
    // Only buffers of the standard size are kept, since take_buffer hands out a spare without
    // checking its capacity.
    if (b->accounted == PARCEL_SPARE_SIZE && m->spares.size() < PARCEL_SPARES_KEPT) {
        m->spares.push_back(b);
    } else {
        std::free(b->data);
        std::free(b);
    }
}

void give_back(parcel_manager_t *m, parcel_buffer_t *b, bool delivered) {
    if (b == nullptr)
        return;
    std::lock_guard<std::mutex> lock(m->lock);
    give_back_locked(m, b, delivered);
}

// On success the channel's queue owns the buffer. On an error, which means data came after the
// channel's end mark, it still belongs to the caller.
zr_errstack_t *deliver(parcel_manager_t *m, uint16_t channel, parcel_buffer_t *b) {
    ZR_ASSERT(channel < TRANSACT_CHANNELS, "Channel number out of range!");
    std::lock_guard<std::mutex> lock(m->lock);
    transact_receive_channel_t &c = m->channels[channel];
    if (c.ended)
        return zr_errstack_create(own_code, "Channel has EOC set.");
    m->outstanding++;
    c.queue.push_back(b);
    // The waiting count must stay equal to the unread bytes in the queue and the current buffer;
    // take lowers it as bytes leave.
    c.waiting += b->length;
    c.changed.notify_all();
    return nullptr;
}

void end_channel_locked(transact_receive_channel_t &c) {
    if (!c.ended) {
        c.ended = true;
        c.changed.notify_all();
    }
}

// Reads n bytes of the parcel; a short read is a copy of the stream's read error, or the
// given text when the stream kept none.
zr_errstack_t *read_exactly(transact_receive_t *r, uint8_t *buffer, uint32_t n,
                            const char *short_text) {
    int32_t got = cs_read(r->stream, buffer, static_cast<int32_t>(n));
    if (got == static_cast<int32_t>(n))
        return nullptr;
    zr_errstack_t *e = cs_get_read_error(r->stream);
    return e != nullptr ? e : fail(short_text);
}

zr_errstack_t *decipher(transact_receive_t *r, const uint8_t *in, uint8_t *out, uint32_t n) {
    uint32_t produced = 0;
    if (zr_errstack_t *e = encrypt_process(r->cipher, in, n, out, n, &produced))
        return e;
    // Callers pass whole cipher blocks, so the output must be as long as the input; a shorter
    // result would leave part of the buffer unset.
    ZR_ASSERT(produced == n, "Decrypted wrong number of bytes.");
    return nullptr;
}

// Reads and checks one parcel: header, header CRC, numbers and flags, then the body, which is
// deciphered, checked against the trailer CRC, unpacked if needed and queued on its channel. The
// buffer b is owned here until deliver succeeds; the steps after its allocation run only while e
// is null, so that all paths reach the final give_back. A failure leaves the stream in
// mid-sequence, and nothing here finds the next parcel boundary again.
zr_errstack_t *read_parcel(transact_receive_t *r, bool *eot) {
    *eot = false;
    parcel_manager_t *m = r->manager;
    sgf_reset(r->crc);
    const uint32_t p = r->prefix;
    // The header is read in one piece of a fixed size: prefix, 16 header bytes and 4 bytes of CRC.
    // The body length is known only after it is deciphered and checked.
    if (zr_errstack_t *e = read_exactly(r, r->header, r->header_length,
                                        "Remote server closed connection while reading header."))
        return e;
    const uint8_t *h = r->header;
    if (r->cipher != nullptr) {
        // One CBC chain covers the header and body of each parcel, so the pieces must be
        // deciphered once each and in the order they arrive.
        if (zr_errstack_t *e = decipher(r, r->header, r->deciphered, r->header_length))
            return e;
        h = r->deciphered;
    }
    const uint32_t number = parcel_get32(h + p);
    const uint32_t transaction = parcel_get32(h + p + 4);
    const uint16_t channel = parcel_get16(h + p + 8);
    const uint16_t flags = parcel_get16(h + p + 10);
    const uint32_t length = parcel_get32(h + p + 12);
    // The CRC starts at the random prefix, not at the header proper, and is checked before any
    // header field is acted on.
    sgf_add(r->crc, h, p + 16);
    if (sgf_answer_u32(r->crc) != parcel_get32(h + p + 16))
        return fail("Inbound parcel header CRC check failed.");
    // The trailer CRC covers the header CRC too, with or without the data CRC.
    sgf_add(r->crc, h + p + 16, 4);
    // Parcel numbers run on through the whole connection; transact_receive_reset advances the
    // transaction number but not this count. A lost or repeated parcel therefore shows up here.
    r->expected++;
    if (number != r->expected)
        return fail("Parcel has bad parcel num.");
    uint32_t current_transaction;
    compress_t *decompressor = nullptr;
    {
        std::lock_guard<std::mutex> lock(m->lock);
        current_transaction = m->transaction_number;
        // The channel number is still unchecked at this point, so it is tested before it is used
        // as an index; the error for a bad one follows below.
        if (channel < TRANSACT_CHANNELS)
            decompressor = r->decompressors[channel];
    }
    if (transaction != current_transaction)
        return fail("Parcel has bad transact number.");
    if (channel >= TRANSACT_CHANNELS)
        return fail("Parcel has bad channel number.");
    if ((flags & PARCEL_EOT) != 0) {
        *eot = true;
        if (length != 0)
            return fail("Parcel has EOT + non-zero block length.");
        if ((flags & PARCEL_EOC) != 0)
            return fail("Parcel has EOT + EOC.");
        if ((flags & PARCEL_COMPRESSED) != 0)
            return fail("Parcel has EOT + Compress.");
    } else {
        // The flag and the channel's setting must agree in both directions, so both ends have to
        // switch compression on at the same point in the exchange.
        bool compressed = (flags & PARCEL_COMPRESSED) != 0;
        bool decompressing = decompressor != nullptr;
        if (compressed && !decompressing)
            return fail("Received compressed inbound parcel for an uncompressed channel.");
        if (!compressed && decompressing)
            return fail("Received uncompressed inbound parcel for a compressed channel.");
    }
    const uint32_t max_block =
        r->authenticated ? PARCEL_MAX_BLOCK : PARCEL_MAX_BLOCK_UNAUTHENTICATED;
    // Checked before the body size is computed and allocated: this keeps the sum below from
    // overflowing and bounds what one header can make the reader allocate.
    if (length > max_block)
        return fail("Parcel has length that is too big (sanity check).");
    // Data, padding and the 4-byte CRC together fill whole blocks. With 10 data bytes and a block
    // of 8, 14 needs 2 bytes of padding, so body is 16.
    const uint32_t body = length + calcpad(length + 4, r->block) + 4;
    parcel_buffer_t *b = nullptr;
    if (zr_errstack_t *e = take_buffer(r, body, &b))
        return e;
    zr_errstack_t *e = read_exactly(
        r, b->data, body, "Remote server closed connection while reading data block+crc.");
    if (e == nullptr && r->cipher != nullptr) {
        // Both buffers count against the limit while deciphering runs, so an enciphered parcel
        // needs about twice its body size for a moment. If the second one cannot be had, plain
        // stays null and the final give_back accepts that.
        parcel_buffer_t *plain = nullptr;
        e = take_buffer(r, body, &plain);
        if (e == nullptr)
            e = decipher(r, b->data, plain->data, body);
        give_back(m, b, false);
        b = plain;
    }
    if (e == nullptr) {
        // The sum takes in the padding as well as the data. With PARCEL_NO_DATA_CRC the trailer
        // covers just the prefix, header and header CRC, so changed data would pass this check.
        if ((flags & PARCEL_NO_DATA_CRC) == 0)
            sgf_add(r->crc, b->data, body - 4);
        if (sgf_answer_u32(r->crc) != parcel_get32(b->data + body - 4))
            e = fail("Inbound parcel trailer CRC check failed.");
    }
    if (e == nullptr && !*eot && decompressor != nullptr && length == COMPRESS_HEADER_SIZE) {
        b->length = 0; // a header alone: an end mark without data
    } else if (e == nullptr && !*eot && decompressor != nullptr) {
        uint32_t uncompressed = 0, whole = 0;
        // The unpacked size comes from the block's own header, so it is checked against the limits
        // before a buffer is taken, and against the bytes really produced afterwards.
        e = compress_header_get_block_lengths(b->data, length, &uncompressed, &whole);
        // Before authentication a block may not unpack to more than a writer ever sends.
        if (e == nullptr && !r->authenticated && uncompressed > PARCEL_MAX_PAYLOAD)
            e = fail("Parcel has length that is too big (sanity check).");
        parcel_buffer_t *unpacked = nullptr;
        if (e == nullptr)
            e = take_buffer(r, uncompressed, &unpacked);
        uint32_t produced = 0;
        if (e == nullptr)
            e = compress_run(decompressor, 0, b->data, length, unpacked->data, uncompressed,
                             &produced, 0, nullptr);
        if (e == nullptr && produced != uncompressed)
            e = zr_errstack_create(1, "Unexpected uncompressed length.");
        if (e != nullptr) {
            zr_errstack_add(e, "Inbound parcel did not decompress properly.");
            give_back(m, unpacked, false);
        } else {
            give_back(m, b, false);
            b = unpacked;
            b->length = uncompressed;
        }
    } else if (e == nullptr) {
        b->length = length;
    }
    // Empty blocks are not queued; their buffer goes back at the end. Readers therefore do not
    // meet a queued buffer without data.
    if (e == nullptr && b->length != 0) {
        e = deliver(m, channel, b);
        if (e == nullptr)
            b = nullptr;
    }
    if (e == nullptr) {
        std::lock_guard<std::mutex> lock(m->lock);
        // The end is marked after the parcel's own data has been queued. In the other order
        // deliver would refuse that data, and a reader could see an ended channel with its last
        // bytes missing.
        if ((flags & PARCEL_EOC) != 0)
            end_channel_locked(m->channels[channel]);
        // The transaction's end closes all channels, including those without an end mark of their
        // own, so that readers waiting on them stop. A thread waiting for the end itself may sleep
        // on a channel that ended earlier, hence the extra notify.
        if (*eot && !m->eot) {
            m->eot = true;
            for (auto &c : m->channels) {
                end_channel_locked(c);
                c.changed.notify_all(); // also where the channel had ended before
            }
        }
    }
    give_back(m, b, false);
    return e;
}

// The end of the receive thread concerns waiters on all channels, and each channel has its own
// condition variable. Call it after thread_ended is set, or a woken waiter finds nothing changed
// and sleeps again.
void wake_all(transact_receive_t *r) {
    std::lock_guard<std::mutex> lock(r->manager->lock);
    for (auto &c : r->manager->channels) {
        c.wake = true;
        c.changed.notify_all();
    }
}

// The receive thread: reads ahead until asked to stop, pausing after each EOT until the
// exchange is reset.
void receive_thread(transact_receive_t *r) {
    zr_thread_attach_exception_state();
    zr_errstack_t *failure = nullptr;
    while (failure == nullptr) {
        {
            std::unique_lock<std::mutex> lock(r->manager->lock);
            // The pause after the end mark is needed because the next exchange's parcels carry the
            // next transaction number, which read_parcel refuses until transact_receive_reset has
            // advanced the count.
            r->manager->channels[0].changed.wait_for(lock, std::chrono::milliseconds(10),
                                                     [&] { return r->stop || !r->manager->eot; });
            if (r->stop)
                break;
            if (r->manager->eot)
                continue;
        }
        // The poll has a time limit so that a stop request is noticed on a silent connection. The
        // lock is not held here or in read_parcel, which takes it itself.
        int32_t ready = cs_poll(r->stream, 10000);
        if (ready < 0) {
            failure = cs_get_read_error(r->stream);
            if (failure == nullptr)
                failure = zr_errstack_create(
                    own_code, "Client server read error detected during receive poll");
        } else if (ready > 0) {
            bool eot = false;
            failure = read_parcel(r, &eot);
        }
    }
    {
        std::lock_guard<std::mutex> lock(r->manager->lock);
        // The error is stored together with thread_ended under the lock. Waiters receive copies of
        // it; the original goes to whoever destroys the receive side.
        r->thread_error = failure;
        r->thread_ended = true;
    }
    wake_all(r);
    zr_thread_detach_exception_state();
}

} // namespace

void transact_receive_check(const transact_receive_t *r) {
    if (r == nullptr) {
        ZR_ASSERT_FAIL("p_transact_receive: Object is NULL.");
        return;
    }
    ZR_ASSERT(r->head_guard == TRANSACT_RECEIVE_HEAD, "p_transact_receive: Mag1.");
    ZR_ASSERT(r->tail_guard == TRANSACT_RECEIVE_TAIL, "p_transact_receive: Mag2.");
}

// The stream is borrowed: transact_receive_destroy neither closes nor frees it, so it must outlive
// this object. On failure *receive stays null.
zr_errstack_t *transact_receive_create(cs_t *stream, bool threaded, transact_receive_t **receive) {
    *receive = nullptr;
    sgf_t *crc = sgf_create(1);
    if (crc == nullptr)
        return zr_errstack_create(receive_code, "The CRC-32 signature function is not available.");
    auto *r = new transact_receive_t{};
    r->head_guard = TRANSACT_RECEIVE_HEAD;
    r->stream = stream;
    r->crc = crc;
    // Framing starts out plain, with a block of 8: a prefix of 4 brings the 20 bytes of header and
    // CRC to 24. transact_receive_decrypt works these sizes out again for its cipher.
    r->block = PARCEL_PLAIN_BLOCK;
    r->prefix = calcpad(20, r->block);
    r->header_length = r->prefix + 20;
    r->manager = new parcel_manager_t;
    r->tail_guard = TRANSACT_RECEIVE_TAIL;
    // The thread is started last because it uses the manager, the CRC and the header sizes at
    // once.
    if (threaded) {
        try {
            r->thread = new std::thread(receive_thread, r);
            pthread_setname_np(r->thread->native_handle(), "trans_receive");
        } catch (...) {
            // With the thread pointer null, the destroy call skips the join and frees the rest.
            r->thread = nullptr;
            transact_receive_destroy(r);
            return zr_errstack_create(own_code, "Receive thread creation error.");
        }
    }
    *receive = r;
    return nullptr;
}

// Accepts null. The returned error is the one that ended the receive thread, if any, and belongs
// to the caller.
zr_errstack_t *transact_receive_destroy(transact_receive_t *r) {
    if (r == nullptr)
        return nullptr;
    transact_receive_check(r);
    zr_errstack_t *e = nullptr;
    if (r->thread != nullptr) {
        {
            std::lock_guard<std::mutex> lock(r->manager->lock);
            // The flag is set under the lock, and channel 0 is notified because that is where a
            // paused thread sleeps. The join must come before anything the thread uses is freed.
            r->stop = true;
            r->manager->channels[0].changed.notify_all();
        }
        r->thread->join();
        delete r->thread;
        e = r->thread_error;
    }
    // This call takes the manager's lock, so it must run while the manager still exists.
    transact_receive_decompression_off(r);
    sgf_destroy(r->crc);
    encrypt_destroy(r->cipher);
    parcel_manager_t *m = r->manager;
    // Unread buffers go back first, as some may land among the spares; the loop after this one
    // then frees all the spares.
    for (auto &c : m->channels) {
        for (parcel_buffer_t *b : c.queue)
            give_back_locked(m, b, true);
        if (c.current != nullptr)
            give_back_locked(m, c.current, true);
    }
    for (parcel_buffer_t *b : m->spares) {
        std::free(b->data);
        std::free(b);
    }
    m->head_guard = 0x1711932D;
    m->tail_guard = 0x280EF18B;
    delete m;
    r->head_guard = r->tail_guard = 0;
    delete r;
    return e;
}

// For use without a receive thread, by a single caller at a time: the header buffer, CRC and
// parcel count in r have no lock.
zr_errstack_t *transact_receive_parcel(transact_receive_t *r, bool *eot) {
    transact_receive_check(r);
    return read_parcel(r, eot);
}

zr_errstack_t *transact_receive_poll(transact_receive_t *r, uint64_t timeout, bool *ready) {
    transact_receive_check(r);
    *ready = false;
    int32_t rc = cs_poll(r->stream, timeout);
    if (rc < 0) {
        zr_errstack_t *e = cs_get_read_error(r->stream);
        return e != nullptr
                   ? e
                   : zr_errstack_create(own_code,
                                        "Client server read error detected during receive poll");
    }
    *ready = rc > 0;
    return nullptr;
}

// Sleeps until the thread has ended or the condition asked for holds. Null does not promise that
// the bytes are there, since the channel may have ended with fewer; callers must look again. A
// thread error is returned even when the condition holds.
zr_errstack_t *transact_receive_wait(transact_receive_t *r, uint16_t channel, uint32_t bytes,
                                     bool eot) {
    parcel_manager_t *m = r->manager;
    std::unique_lock<std::mutex> lock(m->lock);
    transact_receive_channel_t &c = m->channels[channel];
    c.changed.wait(lock, [&] {
        return r->thread_ended || (eot ? m->eot : c.ended || (bytes > 0 && c.waiting >= bytes));
    });
    return r->thread_ended && r->thread_error != nullptr ? zr_errstack_copy(r->thread_error)
                                                         : nullptr;
}

// This and the next two calls each take the lock separately, so in thread mode their answers may
// describe different moments.
uint32_t transact_receive_available(transact_receive_t *r, uint16_t channel) {
    std::lock_guard<std::mutex> lock(r->manager->lock);
    return r->manager->channels[channel].waiting;
}

bool transact_receive_channel_ended(transact_receive_t *r, uint16_t channel) {
    std::lock_guard<std::mutex> lock(r->manager->lock);
    return r->manager->channels[channel].ended;
}

bool transact_receive_eot(transact_receive_t *r) {
    std::lock_guard<std::mutex> lock(r->manager->lock);
    return r->manager->eot;
}

uint32_t transact_receive_transaction_number(transact_receive_t *r) {
    return r->manager->transaction_number;
}

namespace {

// Copies across buffer borders without waiting; a null buffer discards. With buffers of 5 and 10
// bytes queued and n = 8, it takes 5, gives the first buffer back, then takes 3 and leaves offset
// 3 with 7 waiting.
uint32_t take(transact_receive_t *r, uint16_t channel, uint8_t *buffer, uint32_t n) {
    parcel_manager_t *m = r->manager;
    std::lock_guard<std::mutex> lock(m->lock);
    transact_receive_channel_t &c = m->channels[channel];
    uint32_t done = 0;
    while (done < n) {
        if (c.current == nullptr) {
            if (c.queue.empty())
                break;
            c.current = c.queue.front();
            c.queue.pop_front();
            c.offset = 0;
        }
        uint32_t count = std::min(c.current->length - c.offset, n - done);
        if (buffer != nullptr)
            std::memcpy(buffer + done, c.current->data + c.offset, count);
        c.offset += count;
        c.waiting -= count;
        done += count;
        // A buffer counts against the memory limit until its last byte is taken, so a partly read
        // one still holds its full charge.
        if (c.offset == c.current->length) {
            give_back_locked(m, c.current, true);
            c.current = nullptr;
        }
    }
    return done;
}

} // namespace

uint32_t transact_receive_retrieve(transact_receive_t *r, uint16_t channel, void *buffer,
                                   uint32_t n) {
    return take(r, channel, static_cast<uint8_t *>(buffer), n);
}

uint32_t transact_receive_discard(transact_receive_t *r, uint16_t channel, uint32_t n) {
    return take(r, channel, nullptr, n);
}

void transact_receive_reset_channel(transact_receive_t *r, uint16_t channel) {
    // The largest count drains everything queued. take locks the manager itself, so the lock below
    // must not be held yet.
    take(r, channel, nullptr, 0xFFFFFFFF);
    std::lock_guard<std::mutex> lock(r->manager->lock);
    r->manager->channels[channel].ended = false;
    r->manager->channels[channel].wake = false;
}

void transact_receive_reset(transact_receive_t *r) {
    transact_receive_check(r);
    // Without an end mark the exchange is still running, so nothing is changed and the transaction
    // number stays.
    if (!transact_receive_eot(r))
        return;
    // The channels are drained while the end mark still holds the receive thread back. Clearing
    // the mark first would let it queue data of the next exchange, which the drain would then
    // throw away. Decompressors and the cipher stay on.
    for (uint16_t i = 0; i < TRANSACT_CHANNELS; i++)
        transact_receive_reset_channel(r, i);
    std::lock_guard<std::mutex> lock(r->manager->lock);
    r->manager->transaction_number++;
    r->manager->eot = false;
    r->manager->channels[0].changed.notify_all(); // a paused receive thread reads on
}

void transact_receive_enable_decompression(transact_receive_t *r, uint16_t channel) {
    transact_receive_check(r);
    std::lock_guard<std::mutex> lock(r->manager->lock);
    if (r->decompressors[channel] != nullptr) {
        ZR_ASSERT_FAIL("Twice.");
        return;
    }
    // Bytes already queued came in uncompressed. From here on read_parcel refuses uncompressed
    // parcels for this channel, so the switch has to fall between the two kinds.
    if (r->manager->channels[channel].waiting != 0) {
        ZR_ASSERT_FAIL("Decompression cannot be turned on with data waiting.");
        return;
    }
    r->decompressors[channel] = compress_create_decompressor();
}

bool transact_receive_decompressing(const transact_receive_t *r, uint16_t channel) {
    return r->decompressors[channel] != nullptr;
}

// Clears each pointer under the lock, after which read_parcel refuses compressed parcels on these
// channels. A parcel being unpacked at that moment would still use its decompressor, so call this
// when no parcel is being read.
void transact_receive_decompression_off(transact_receive_t *r) {
    std::lock_guard<std::mutex> lock(r->manager->lock);
    for (compress_t *&c : r->decompressors) {
        if (c != nullptr)
            compress_destroy(c);
        c = nullptr;
    }
}

void transact_receive_decrypt(transact_receive_t *r, encrypt_function_t *function, const void *key,
                              uint32_t key_length) {
    transact_receive_check(r);
    if (r->cipher != nullptr) {
        ZR_ASSERT_FAIL("Decryption already on.");
        return;
    }
    r->cipher = encrypt_create(function, ENCRYPT_DIRECTION_DECRYPT, key, key_length);
    if (r->cipher == nullptr)
        return;
    // The header is deciphered by itself, so prefix and header together must fill whole cipher
    // blocks. With a block of 16 the prefix becomes 12 and the header read 32 bytes. The switch
    // must fall between two parcels, at the same one as the peer's.
    r->block = encrypt_block_length(r->cipher);
    r->prefix = calcpad(20, r->block);
    r->header_length = r->prefix + 20;
}

void transact_receive_set_authenticated(transact_receive_t *r) {
    transact_receive_check(r);
    // Raises the largest block from 262176 to 16777216 bytes and the memory limit from 4 MiB to
    // 256 MiB, and lifts the separate bound on unpacked size. Nothing here sets it back.
    r->authenticated = true;
}
