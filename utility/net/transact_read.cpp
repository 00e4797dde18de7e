// Transaction reading: the inbound operations over the receive side, driven by the caller.
#include "utility/core/zr_mem.h"
#include "utility/net/transact.h"
#include "utility/net/transact_int.h"
#include "utility/net/transact_parcel.h"
#include "utility/net/zr_net_int.h"

namespace {

// One parcel for any channel; a failure becomes the sticky error.
zr_errstack_t *next_parcel(transact_t *t) {
    bool eot = false;
    // In thread mode the receive thread is the one reader of the stream. A second reader here
    // would split parcels between two threads, so only the number check below is left to do.
    zr_errstack_t *e =
        t->receive->thread != nullptr ? nullptr : transact_receive_parcel(t->receive, &eot);
    // The receive half counts exchanges by itself in transact_receive_reset; a difference from
    // t->number shows that the two halves are no longer in the same exchange.
    if (e == nullptr && !eot && transact_receive_transaction_number(t->receive) != t->number)
        e = zr_errstack_create(50004, "Parcel has bad transaction number.");
    if (e != nullptr) {
        // The sticky error gets its own copy because e goes to the caller, who frees it or passes
        // it on.
        transact_keep(t, zr_errstack_copy(e));
        return e;
    }
    return nullptr;
}

// Brings more for the channel: reads one parcel, or in thread mode waits for the receive
// thread until the channel holds bytes (at least bytes; 0: until it has ended).
zr_errstack_t *deliver_for(transact_t *t, uint16_t channel, uint32_t bytes) {
    // Success promises only progress. Without a thread the parcel read may belong to another
    // channel and bytes is not used, so callers loop and test their own condition again.
    if (t->receive->thread != nullptr)
        return transact_receive_wait(t->receive, channel, bytes, false);
    return next_parcel(t);
}

} // namespace

bool transact_eot_received(transact_t *t) {
    transact_check(t);
    return transact_receive_eot(t->receive);
}

uint32_t transact_available(transact_t *t, uint16_t channel) {
    transact_check(t);
    if (t->error != nullptr || !transact_channel_ok(t, channel))
        return 0;
    return transact_receive_available(t->receive, channel);
}

bool transact_channel_ended(transact_t *t, uint16_t channel) {
    transact_check(t);
    return transact_channel_ok(t, channel) && transact_receive_channel_ended(t->receive, channel);
}

uint32_t transact_channel_state(transact_t *t, uint16_t channel) {
    // Waiting bytes are tested first because a channel can have ended with data still queued;
    // testing the end first would hide that data.
    if (transact_available(t, channel) != 0)
        return 2;
    return transact_channel_ended(t, channel) ? 0 : 1;
}

uint32_t transact_read(transact_t *t, uint16_t channel, void *buffer, uint32_t n) {
    transact_check(t);
    if (!transact_channel_ok(t, channel))
        return 0;
    // No raise on a failed transaction here: bytes queued before the failure can still be taken.
    return transact_receive_retrieve(t->receive, channel, buffer, n);
}

uint32_t transact_skip(transact_t *t, uint16_t channel, uint32_t n) {
    transact_check(t);
    transact_raise_if_failed(t);
    if (!transact_channel_ok(t, channel))
        return 0;
    return transact_receive_discard(t->receive, channel, n);
}

char *transact_read_text(transact_t *t, uint16_t channel, uint32_t *length) {
    transact_check(t);
    transact_raise_if_failed(t);
    *length = 0;
    uint32_t n = transact_available(t, channel);
    if (n == 0)
        return nullptr;
    // One byte more than the count, for the terminator. In thread mode more bytes may arrive
    // meanwhile, but the retrieve is held to n and so stays inside the buffer.
    auto *text = static_cast<char *>(zr_mem_alloc(n + 1));
    *length = transact_receive_retrieve(t->receive, channel, text, n);
    text[*length] = 0;
    return text;
}

void transact_receive_parcel(transact_t *t) {
    transact_check(t);
    transact_raise_if_failed(t);
    // next_parcel has already stored the sticky copy, so this one is freed before the raise, which
    // carries only the fixed text.
    if (zr_errstack_t *e = next_parcel(t)) {
        zr_errstack_destroy(e);
        transact_raise();
    }
}

zr_errstack_t *transact_receive_parcel_nothrow(transact_t *t) {
    return transact_nothrow(t, [&] { transact_receive_parcel(t); });
}

void transact_poll(transact_t *t) {
    transact_check(t);
    transact_raise_if_failed(t);
    // After the end of the transaction the next parcel would belong to the following exchange, so
    // it must not be read before the reset.
    if (transact_receive_eot(t->receive)) {
        ZR_ASSERT_FAIL("Called when input stream in EOT state.");
        return;
    }
    bool ready = false;
    if (zr_errstack_t *e = transact_receive_poll(t->receive, 0, &ready)) {
        // transact_keep takes e over, so it must not be freed here.
        transact_keep(t, e);
        transact_raise();
    }
    if (ready)
        transact_receive_parcel(t);
}

zr_errstack_t *transact_poll_timeout(transact_t *t, int64_t timeout, bool *ready) {
    transact_check(t);
    *ready = false;
    // A negative time-out waits without limit, in slices, so that a cancel is seen.
    uint64_t slice = timeout < 0 ? CS_READ_POLL_US : static_cast<uint64_t>(timeout);
    while (true) {
        zr_errstack_t *e = transact_receive_poll(t->receive, slice, ready);
        if (e != nullptr) {
            // The first failure stays in place; a later one is returned to the caller without
            // replacing it.
            if (t->error == nullptr)
                t->error = zr_errstack_copy(e);
            return e;
        }
        if (*ready || timeout >= 0)
            break;
    }
    if (*ready)
        return transact_receive_parcel_nothrow(t);
    if (transact_receive_eot(t->receive))
        ZR_ASSERT_FAIL("Called when input stream in EOT state.");
    return nullptr;
}

uint32_t transact_wait_bytes(transact_t *t, uint16_t channel, uint32_t n) {
    transact_check(t);
    // The count is tested before the end mark, so an ended channel that holds enough bytes still
    // succeeds. With n = 4 and 3 bytes queued on an ended channel, the result is 0.
    while (transact_available(t, channel) < n) {
        transact_raise_if_failed(t);
        if (transact_channel_ended(t, channel))
            return 0;
        if (zr_errstack_t *e = deliver_for(t, channel, n)) {
            transact_keep(t, e);
            transact_raise();
        }
    }
    return 1;
}

zr_errstack_t *transact_wait_channel_nothrow(transact_t *t, uint16_t channel) {
    transact_check(t);
    if (t->error != nullptr)
        return zr_errstack_copy(t->error);
    while (!transact_channel_ended(t, channel)) {
        // Zero bytes asks the threaded wait for the end mark alone; data arriving on the channel
        // does not satisfy it.
        if (zr_errstack_t *e = deliver_for(t, channel, 0)) {
            if (t->error == nullptr)
                t->error = zr_errstack_copy(e);
            return e;
        }
        if (t->error != nullptr)
            return zr_errstack_copy(t->error);
    }
    return nullptr;
}

void transact_wait_channel(transact_t *t, uint16_t channel) {
    transact_check(t);
    transact_raise_if_failed(t);
    if (zr_errstack_t *e = transact_wait_channel_nothrow(t, channel)) {
        zr_errstack_destroy(e);
        transact_raise();
    }
}

void transact_wait_eot(transact_t *t) {
    transact_check(t);
    transact_raise_if_failed(t);
    while (!transact_receive_eot(t->receive)) {
        if (t->receive->thread != nullptr) {
            // With eot set the wait looks at the transaction's end mark, not at channel 0; the
            // channel number only picks which condition variable to sleep on.
            if (zr_errstack_t *e = transact_receive_wait(t->receive, 0, 0, true)) {
                transact_keep(t, e);
                transact_raise();
            }
            continue;
        }
        transact_receive_parcel(t);
    }
}

zr_errstack_t *transact_read_exact(transact_t *t, uint16_t channel, void *buffer, uint32_t n,
                                   bool *complete, uint32_t *count) {
    transact_check(t);
    *complete = false;
    if (!transact_channel_ok(t, channel))
        return zr_errstack_create(50004, "Channel %u is out of range.", channel);
    // A request that the queued bytes can satisfy in full is still served after a failure. Both
    // early returns leave *count as the caller set it.
    if (t->error != nullptr && transact_receive_available(t->receive, channel) < n)
        return zr_errstack_copy(t->error);
    ZR_ASSERT(n != 0, "Receive length zero.");
    *count = 0;
    auto *out = static_cast<uint8_t *>(buffer);
    zr_errstack_t *failure = nullptr;
    while (true) {
        *count += out != nullptr
                      ? transact_receive_retrieve(t->receive, channel, out + *count, n - *count)
                      : transact_receive_discard(t->receive, channel, n - *count);
        if (*count >= n || transact_receive_channel_ended(t->receive, channel))
            break;
        // Waiting for a single byte, not for the whole remainder, lets each round drain what has
        // come. A read larger than the receive side's memory limit can thus finish in pieces.
        if ((failure = deliver_for(t, channel, 1)) != nullptr)
            break;
    }
    // In thread mode the last bytes and the end mark can both arrive between the retrieve and the
    // end test above, so one more pass collects them. The discarding form makes this pass after a
    // failure too.
    if (out == nullptr)
        *count += transact_receive_discard(t->receive, channel, n - *count);
    else if (failure == nullptr && *count < n)
        *count += transact_receive_retrieve(t->receive, channel, out + *count, n - *count);
    ZR_ASSERT(*count <= n, "Received bytes exceeds requested.");
    *complete = *count == n;
    // The final discard can complete the request although waiting failed; the failure is then
    // dropped and the call succeeds.
    if (*complete) {
        zr_net_drop(failure);
        return nullptr;
    }
    if (failure != nullptr && t->error == nullptr)
        t->error = zr_errstack_copy(failure);
    return failure;
}

namespace {

zr_errstack_t *read_be(transact_t *t, uint16_t channel, uint32_t size, uint64_t *value) {
    uint8_t bytes[8];
    bool complete = false;
    uint32_t count = 0;
    if (zr_errstack_t *e = transact_read_exact(t, channel, bytes, size, &complete, &count))
        return e;
    // An early end of the channel came back without an error, so one is made here; it goes to the
    // caller and is not stored as the sticky error.
    if (!complete)
        return zr_errstack_create(50004, "Error reading %llu byte value.",
                                  static_cast<unsigned long long>(size));
    // The first byte is the most significant: bytes 01 02 give 0x01, then 0x01 << 8 | 0x02 =
    // 0x0102, which is 258.
    uint64_t v = 0;
    for (uint32_t i = 0; i < size; i++)
        v = v << 8 | bytes[i];
    *value = v;
    return nullptr;
}

template <typename T> zr_errstack_t *read_value(transact_t *t, uint16_t channel, T *value) {
    uint64_t v = 0;
    // The width of T decides how many bytes leave the channel, so changing a caller's type changes
    // what is read from the wire. On failure *value is untouched.
    zr_errstack_t *e = read_be(t, channel, sizeof(T), &v);
    if (e == nullptr)
        *value = static_cast<T>(v);
    return e;
}

} // namespace

zr_errstack_t *transact_read_u8(transact_t *t, uint16_t channel, uint8_t *value) {
    return read_value(t, channel, value);
}
zr_errstack_t *transact_read_u16(transact_t *t, uint16_t channel, uint16_t *value) {
    return read_value(t, channel, value);
}
zr_errstack_t *transact_read_u32(transact_t *t, uint16_t channel, uint32_t *value) {
    return read_value(t, channel, value);
}
zr_errstack_t *transact_read_u64(transact_t *t, uint16_t channel, uint64_t *value) {
    return read_value(t, channel, value);
}

void transact_read_rope(transact_t *t, uint16_t channel, zr_rope_t *rope) {
    transact_check(t);
    ZR_ASSERT(zr_rope_length(rope) == 0, "Not empty.");
    if (transact_wait_bytes(t, channel, 4) == 0)
        transact_raise();
    uint8_t bytes[4];
    transact_receive_retrieve(t->receive, channel, bytes, 4);
    uint32_t n = parcel_get32(bytes);
    if (n == 0)
        return;
    // All n bytes must be queued at once, so the receive side's memory limit also bounds the rope:
    // a longer one cannot satisfy this wait.
    if (transact_wait_bytes(t, channel, n) == 0)
        transact_raise();
    // The rope is sized only after the bytes have arrived, so a length announced by the peer does
    // not by itself cause an allocation here.
    zr_rope_set_length(rope, n);
    transact_receive_retrieve(t->receive, channel, zr_rope_text(rope), n);
}
