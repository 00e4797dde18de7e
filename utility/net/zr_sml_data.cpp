// SML bundles' records and the data path: DATA chunks on a randomly chosen free strand within
// its transmit limit, and in-order reads by sequence number over all strands.
#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_miscsys.h"
#include "utility/net/zr_net_int.h"
#include "utility/net/zr_sml_bundle.h"
#include "utility/net/zr_sml_rates.h"
#include "utility/net/zr_socket_poll.h"

#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Carries one logical byte stream over several sockets by cutting it into numbered chunks and
// putting them back in order. A write picks a strand, sends header and payload directly, and parks
// what the socket refuses in the strand's own buffers; the writer thread is poked and
// sml_writer_pass sends the rest. A read collects headers from the strands and takes payload only
// from the one holding the bundle's next sequence number. The bundle's mutex guards this state and
// is released only while a write waits out a rate limit or a read poll sleeps. Errors on a strand
// mark the whole bundle dead, because a lost chunk would leave a gap in the sequence.
constexpr uint32_t error_level = ZR_EVENT_LEVEL_ERROR;
constexpr uint32_t debug_level = ZR_EVENT_LEVEL_DEBUG;
using lock_t = std::unique_lock<std::mutex>;
using wide_t = unsigned __int128;

uint64_t now_us() {
    return zr_time_microseconds();
}

std::string host_of(const zr_socket_addr_t *a) {
    zr_rope_t *r = zr_rope_create("");
    zr_errstack_t *e = zr_socket_addr_get_host(a, r);
    std::string s = e == nullptr ? zr_rope_text(r) : "???";
    zr_net_drop(e);
    zr_rope_destroy(r);
    return s;
}

// A non-blocking socket that cannot move bytes now answers -1 with EAGAIN; the data path
// treats that as "try again", as it does TLS's -2.
int32_t io_result(int32_t rc, zr_socket_t *socket) {
    // errno counts only straight after the socket call, so callers pass that call directly as the
    // argument. With TLS enabled a -1 stays an error whatever errno holds.
    if (rc == -1 && (errno == EAGAIN || errno == EWOULDBLOCK) && zr_socket_tls_enabled(socket) == 0)
        return ZR_SOCKET_AGAIN;
    return rc;
}

bool dead(const zr_sml_bundle_t *b) {
    return (b->flags & SML_BUNDLE_DEAD) != 0;
}

// The next strand that can be read now (the DATA in order), or NULL; *slug the strand that
// must deliver the next message when it is known.
zr_sml_data_strand_t *find_input_strand(zr_sml_bundle_t *b, zr_sml_data_strand_t **slug) {
    *slug = nullptr;
    // Used for the guess at the end: with three live strands, two holding later numbers and one
    // silent, the silent one must owe the next message.
    zr_sml_data_strand_t *idle = nullptr;
    uint32_t waiting = 0;
    for (zr_sml_data_strand_t *s : b->strands) {
        if (s->logical_end)
            continue;
        uint32_t ready = 0;
        if (zr_errstack_t *e = zr_socket_poll_read(s->socket, 0, &ready)) {
            zr_sml_log(b->sml, error_level, 6, "find_input_strand: poll read error %s.",
                       zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_LOG));
            zr_errstack_destroy(e);
            sml_bundle_mark_dead(b, nullptr);
            return nullptr;
        }
        // A header already read in an earlier pass is kept in the strand, so a chunk waiting its
        // turn is not parsed again.
        if (!s->rx_in_progress) {
            if (ready == 0) {
                idle = s;
                continue;
            }
            // A header may arrive in pieces. If 10 bytes come first, rx_count is 10 and the next
            // pass reads the remaining SML_HEADER_SIZE - 10 behind them.
            int32_t rc = io_result(zr_socket_read(s->socket, s->rx_header + s->rx_count,
                                                  int32_t(SML_HEADER_SIZE - s->rx_count)),
                                   s->socket);
            // A strand ends in good order with an empty DATA header, so a bare end of file here
            // counts as a failure like a read error.
            if (rc == 0 || rc == -1) {
                zr_sml_log(b->sml, error_level, 0,
                           "find_input_strand: EOF or read error on data strand to %s, nr %d",
                           host_of(zr_socket_get_remote_addr(s->socket)).c_str(), rc);
                sml_bundle_mark_dead(b, nullptr);
                return nullptr;
            }
            if (rc == ZR_SOCKET_AGAIN)
                continue;
            s->rx_count += uint32_t(rc);
            s->bits_received += uint64_t(rc) * 8;
            s->bytes_received += uint64_t(rc);
            if (s->rx_count < SML_HEADER_SIZE)
                continue;
            s->rx_count = 0;
            sml_header_t h;
            if (!sml_verify_and_swap_header(b->sml, s->socket, s->rx_header, SML_DATA, &h)) {
                sml_bundle_mark_dead(b, nullptr);
                return nullptr;
            }
            // A payload length of 0 is the strand's logical end. It does not advance the bundle's
            // rx_sequence. The pass ends here with NULL, and the caller tells the end of the
            // bundle from live having reached 0.
            if (h.field16 == 0) {
                s->logical_end = true;
                b->live--;
                zr_sml_log(b->sml, debug_level, 3,
                           "find_input_strand: %s #%u logical EOF, %d strands left",
                           b->name.c_str(), s->number, b->live);
                break;
            }
            // The signed difference keeps the test right when the numbers wrap: with limit 5,
            // number 0xFFFFFFFE gives 7 and passes, while number 5 gives 0 and is refused. The
            // limit itself is thus already out of range.
            if ((b->flags & SML_BUNDLE_SEQUENCE_LIMIT) != 0 &&
                int32_t(b->sequence_limit - h.field12) <= 0) {
                zr_sml_log(b->sml, error_level, 5, "Invalid sequence number on %s #%u",
                           b->name.c_str(), s->number);
                sml_bundle_mark_dead(b, nullptr);
                return nullptr;
            }
            s->rx_in_progress = true;
            s->rx_remaining = h.field16;
            s->rx_sequence = h.field12;
            s->rx_flags = h.byte1;
            // The header read may have used up all that made the socket ready, so readiness is
            // asked again for the payload.
            if (zr_errstack_t *e = zr_socket_poll_read(s->socket, 0, &ready)) {
                zr_errstack_destroy(e);
                sml_bundle_mark_dead(b, nullptr);
                return nullptr;
            }
        }
        // Suppose the bundle expects 7, one strand holds 8 and another 7. The first is counted as
        // waiting and its payload stays in the socket; the second is returned, or named as slug
        // while its payload has not arrived.
        if (s->rx_sequence == b->rx_sequence) {
            if (ready != 0)
                return s;
            *slug = s;
            return nullptr;
        }
        waiting++;
    }
    zr_sml_log(b->sml, debug_level, 16, "find_input_strand: nothing");
    // One live strand has nothing pending and every other waits: that one must carry the next.
    if (*slug == nullptr && idle != nullptr && b->live == waiting + 1)
        *slug = idle;
    return nullptr;
}

// Leaves the bundle unlocked for ms, then takes it back.
void sleep_unlocked(lock_t &lock, uint64_t us) {
    // Other threads may add strands or mark the bundle dead meanwhile. Callers must test the dead
    // flag again and must not sleep while iterating over the strands.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    lock.lock();
}

// Returns a writable strand that is not being held back, or NULL when there is none in time or the
// bundle died; the caller tells these apart by the dead flag. The mutex may be released on the
// way, so state read before the call can be stale after it.
zr_sml_data_strand_t *find_output_strand(zr_sml_bundle_t *b, lock_t &lock, int64_t timeout_ms) {
    std::vector<zr_sml_data_strand_t *> candidates;
    while (true) {
        const uint64_t now = now_us();
        candidates.clear();
        zr_sml_data_strand_t *delayed = nullptr;
        uint64_t smallest = 0;
        for (zr_sml_data_strand_t *s : b->strands) {
            if (s->closing || s->logical_end)
                continue;
            const uint64_t limit = s->effective_tx;
            // The rate is measured only on a strand with nothing parked; a limit of 0 means
            // unlimited.
            if (s->tx_unsent == 0 && s->pending_count == 0 && limit > 0) {
                // Time is added up in steps from the last measurement, so window_bits over
                // window_time is the average rate since the limit was last set.
                s->window_time += now - s->measure_time;
                s->measure_time = now;
                // The zero test prevents a division by zero, and the 128-bit product cannot
                // overflow when a long window is multiplied by a million.
                if (s->window_time > 0 &&
                    wide_t(s->window_bits) * 1000000 / s->window_time > limit) {
                    // The delay that brings the rate back to the limit once one more chunk is sent.
                    wide_t c = uint64_t(s->max_chunk) * 8;
                    // Example: limit 1000000 bit/s, max_chunk 1000 bytes (c = 8000), 8000 bits
                    // sent in 1000 µs. have is 16000 * 1000000, allowed is (0 + 1000) * 1000000,
                    // and d becomes 15000 µs. The 16000 bits then fall due after 16000 µs, exactly
                    // the limit.
                    wide_t have = (wide_t(s->window_bits) + c) * 1000000;
                    wide_t allowed = (c / limit + s->window_time) * limit;
                    uint64_t d = have > allowed ? uint64_t((have - allowed) / limit) : 0;
                    zr_sml_log(
                        b->sml, debug_level, 128,
                        "data strand #%u bps %llu > txlimit %llu, delaying %lluus", s->number,
                        (unsigned long long)(wide_t(s->window_bits) * 1000000 / s->window_time),
                        (unsigned long long)limit, (unsigned long long)d);
                    // A delay is only ever lengthened here, so a later penalty delay set by
                    // zr_sml_write is kept.
                    if (now + d > s->delay_until)
                        s->delay_until = now + d;
                }
            }
            if (s->delay_until > now) {
                uint64_t left = s->delay_until - now;
                if (delayed == nullptr || left < smallest) {
                    delayed = s;
                    smallest = left;
                }
                continue;
            }
            uint32_t writable = 0;
            if (zr_errstack_t *e = zr_socket_poll_write(s->socket, 0, &writable)) {
                zr_sml_log(b->sml, error_level, 6, "find_output_strand: poll write error %s.",
                           zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_LOG));
                zr_errstack_destroy(e);
                sml_bundle_mark_dead(b, nullptr);
                return nullptr;
            }
            if (writable != 0)
                candidates.push_back(s);
        }
        // A random pick spreads the chunks over all strands that could take one now.
        if (candidates.size() > 1)
            return candidates[zr_random_next(b->random) % candidates.size()];
        if (candidates.size() == 1)
            return candidates[0];
        // Nothing is merely delayed, so the strands are closing, ended or full. Waiting out a
        // delay would not help, and the caller gets NULL at once.
        if (delayed == nullptr)
            return nullptr;
        // Only strands over their limit: wait for the first to come free, within the time-out.
        if (timeout_ms >= 0 && smallest > uint64_t(timeout_ms) * 1000) {
            // The first strand comes free too late: with 50 ms allowed and 80000 µs to go, this
            // sleeps 50000 µs and gives up.
            sleep_unlocked(lock, uint64_t(timeout_ms) * 1000);
            return nullptr;
        }
        sleep_unlocked(lock, smallest);
        if (dead(b))
            return nullptr;
        // The wait is taken off in whole milliseconds: 50 ms less 12900 µs leaves 38 ms for the
        // poll below. A negative time-out sets no bound on the sleep, but the poll then does not
        // wait.
        if (timeout_ms >= 0)
            timeout_ms = std::max<int64_t>(0, timeout_ms - int64_t(smallest / 1000));
        uint32_t writable = 0;
        if (zr_errstack_t *e = zr_socket_poll_write(
                delayed->socket, uint64_t(std::max<int64_t>(timeout_ms, 0)) * 1000, &writable)) {
            zr_errstack_destroy(e);
            sml_bundle_mark_dead(b, nullptr);
            return nullptr;
        }
        return writable != 0 ? delayed : nullptr;
    }
}

// A failed poke of the writer kills the bundle: its parked bytes would never leave.
void poke_writer(zr_sml_bundle_t *b) {
    // Without a writer socket sml_poke reports success, so a bundle is not killed merely because
    // no writer exists.
    if (!sml_poke(b->sml->writer_poke)) {
        zr_sml_log(b->sml, error_level, 0, "Writer thread poke failed: %s",
                   zr_os_error_text(errno));
        sml_bundle_mark_dead(b, nullptr);
    }
}

} // namespace

bool sml_poke(int fd) {
    if (fd < 0)
        return true;
    const uint8_t one = 1;
    ssize_t rc;
    // Must not block, since zr_sml_write calls it with the bundle's mutex held. MSG_NOSIGNAL turns
    // a closed peer into an error code instead of a SIGPIPE.
    do
        rc = ::send(fd, &one, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (rc < 0 && errno == EINTR);
    return rc == 1 || errno == EAGAIN || errno == EWOULDBLOCK;
}

// The bundle starts with one hold and with SML_BUNDLE_CREATOR_SOCKET set. While that flag stays,
// the control socket belongs to the creator and sml_bundle_final_destroy leaves it open.
zr_sml_bundle_t *sml_bundle_create(zr_sml_t *sml, uint32_t type, uint16_t id, uint32_t node,
                                   zr_socket_t *control) {
    auto *b = new zr_sml_bundle_t{};
    b->head_guard = ZR_SML_BUNDLE_HEAD;
    b->sml = sml;
    b->hold = 1;
    b->flags = SML_BUNDLE_CREATOR_SOCKET;
    b->type = type;
    b->id = id;
    b->node = node;
    b->control = control;
    char name[96];
    snprintf(name, sizeof name, "%s bundle %s Node 0x%08x Bundle ID 0x%04x",
             type == 0 ? "Client" : "Server", type == 0 ? "to" : "from", node, id);
    b->name = name;
    uint64_t seed = 0;
    zr_net_drop(zr_miscsys_crypt_random64(&seed));
    b->random = zr_random_create(uint32_t(seed), uint32_t(seed >> 32));
    // A failure gives -1 and is tolerated: zr_sml_read_poll then waits in short slices to notice
    // strands that join.
    b->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    b->tail_guard = ZR_SML_BUNDLE_TAIL;
    return b;
}

// Takes no lock and does not look at hold, so the caller must make sure that no other thread still
// uses the bundle or its strands.
void sml_bundle_final_destroy(zr_sml_bundle_t *b) {
    if (b == nullptr)
        return;
    zr_sml_log(b->sml, debug_level, 2, "Final destroy %s", b->name.c_str());
    for (zr_sml_data_strand_t *s : b->strands) {
        zr_socket_close(s->socket);
        std::free(s->pending);
        // A live strand carries ZR_SML_STRAND_HEAD and ZR_SML_STRAND_TAIL; these differ from both
        // and mark the record as destroyed.
        s->head_guard = 0xE7BBA726;
        s->tail_guard = 0xD0C7F26B;
        delete s;
    }
    if ((b->flags & SML_BUNDLE_CREATOR_SOCKET) == 0)
        zr_socket_close(b->control);
    zr_random_destroy(b->random);
    if (b->wake_fd >= 0)
        ::close(b->wake_fd);
    b->head_guard = 0xFC9304DB;
    b->tail_guard = 0xFB7D0842;
    b->id = 0;
    delete b;
}

// The strand starts without a bundle and, with effective_tx at 0, without a rate limit. Once it
// has been added to a bundle, its socket is closed by sml_bundle_final_destroy.
zr_sml_data_strand_t *sml_data_strand_create(zr_sml_t *sml, zr_socket_t *socket, uint16_t number) {
    auto *s = new zr_sml_data_strand_t{};
    s->head_guard = ZR_SML_STRAND_HEAD;
    s->sml = sml;
    s->socket = socket;
    s->number = number;
    s->measure_time = now_us();
    s->created = s->measure_time;
    s->max_chunk = SML_CHUNK_MAX;
    s->tail_guard = ZR_SML_STRAND_TAIL;
    return s;
}

// For callers that do not hold the mutex. It is not recursive, so a caller that has it must use
// the locked form or it would deadlock.
void sml_bundle_add_strand(zr_sml_bundle_t *b, zr_sml_data_strand_t *s) {
    std::lock_guard<std::mutex> lock(b->mutex);
    sml_bundle_add_strand_locked(b, s);
}

void sml_bundle_add_strand_locked(zr_sml_bundle_t *b, zr_sml_data_strand_t *s) {
    s->bundle = b;
    s->state = 3;
    // A strand may join after the bundle was shut down (its GO went out before it was added
    // here): it takes the bundle's state, or the writer would wait for an end it never sends.
    s->closing = b->shutdown != 0;
    s->logical_end = b->input_shut;
    if (b->input_shut)
        zr_socket_shutdown(s->socket, 0);
    b->strands.push_back(s);
    // live counts the strands that have not reached their logical end; find_input_strand takes one
    // off at each end, and 0 means the end of the bundle's input. A strand that joins already
    // ended must therefore not be counted.
    if (!s->logical_end)
        b->live++;
    b->strand_count++;
    // A poll in progress watches only the strands it knew when it started. This wakes it, so that
    // it builds its list again with the new one.
    if (b->wake_fd >= 0) {
        // A full counter already holds a wake-up.
        const uint64_t one = 1;
        ssize_t rc;
        do
            rc = ::write(b->wake_fd, &one, sizeof one);
        while (rc < 0 && errno == EINTR);
    }
}

// Only sets the flag; sockets and strands stay until sml_bundle_final_destroy. The callers here
// hold the mutex, and they pass NULL as the reason when they have logged the failure themselves or
// it needs no line.
void sml_bundle_mark_dead(zr_sml_bundle_t *b, const char *why) {
    if (why != nullptr)
        zr_sml_log(b->sml, error_level, 0, "%s: %s", b->name.c_str(), why);
    b->flags |= SML_BUNDLE_DEAD;
}

void sml_strand_set_txlimit(zr_sml_data_strand_t *s) {
    s->effective_tx = sml_effective_txlimit(s->configured_tx, s->peer_limit);
    // The window starts afresh, so that traffic sent under the old limit does not count against
    // the new one. A delay already set in delay_until stays in force.
    s->measure_time = now_us();
    s->window_time = 0;
    s->window_bits = 0;
    s->max_chunk = sml_max_chunk(s->effective_tx);
    zr_sml_log(s->sml, debug_level, 65, "data strand #%u new txlimit %llu maxchunk %u", s->number,
               (unsigned long long)s->effective_tx, s->max_chunk);
}

// Accepted bytes are either sent or copied to a strand's pending buffer, so the caller may reuse
// its buffer on return. With max_chunk 40000, a length of 100000 goes out as 40000, 40000 and
// 20000, the last one flagged SML_DATA_LAST. If no strand is free after two chunks the answer is
// 80000, and the caller must offer the rest again.
int32_t zr_sml_write(zr_sml_t *sml, zr_sml_bundle_t *b, const void *buffer, int32_t length) {
    if (length < 0) {
        ZR_ASSERT_FAIL("Length is negative");
        return -1;
    }
    lock_t lock(b->mutex);
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    int32_t accepted = 0;
    while (accepted < length) {
        if (dead(b)) {
            zr_sml_log(sml, error_level, 20, "zr_sml_write: bundle is dead, returning ERROR");
            return -1;
        }
        if (b->shutdown != 0) {
            zr_sml_log(sml, error_level, 20, "zr_sml_write: bundle is shut down, returning ERROR");
            return -1;
        }
        zr_sml_data_strand_t *s = find_output_strand(b, lock, 50);
        // A strand may be writable while it still has parked bytes. Using it would overwrite its
        // header or pending data, so the call ends here instead.
        if (s == nullptr || s->tx_unsent != 0 || s->pending_count != 0) {
            if (dead(b))
                return -1;
            return accepted > 0 ? accepted : ZR_SOCKET_AGAIN;
        }
        const uint32_t chunk = std::min<uint32_t>(s->max_chunk, uint32_t(length - accepted));
        sml_header_t h{};
        h.opcode = SML_DATA;
        h.byte1 = chunk == uint32_t(length - accepted) ? SML_DATA_LAST : 0;
        // The number is taken only once a strand is certain. A number used up without its chunk
        // being sent would leave the peer waiting for it for good.
        h.field12 = b->tx_sequence++;
        h.field16 = chunk;
        sml_header_to_wire(&h, s->tx_header);
        sml_finalise_header(s->tx_header);
        s->messages_sent++;
        int32_t rc = io_result(zr_socket_write(s->socket, s->tx_header, int32_t(SML_HEADER_SIZE)),
                               s->socket);
        if (rc == -1) {
            zr_sml_log(sml, error_level, 20, "Write of DATA header to %s failed",
                       host_of(zr_socket_get_remote_addr(s->socket)).c_str());
            sml_bundle_mark_dead(b, nullptr);
            return -1;
        }
        uint32_t header_out = rc > 0 ? uint32_t(rc) : 0;
        // The whole header is counted now, even if only a part went out; sml_writer_pass does not
        // count header bytes again.
        s->window_bits += SML_HEADER_SIZE * 8;
        s->bits_sent += SML_HEADER_SIZE * 8;
        s->tx_unsent = SML_HEADER_SIZE - header_out;
        uint32_t data_out = 0;
        // Payload may follow only a complete header. Otherwise the whole chunk is parked and the
        // writer sends the header's tail first.
        if (s->tx_unsent == 0) {
            rc = io_result(zr_socket_write(s->socket, bytes + accepted, int32_t(chunk)), s->socket);
            if (rc == -1) {
                zr_sml_log(sml, error_level, 20, "Data write to %s failed",
                           host_of(zr_socket_get_remote_addr(s->socket)).c_str());
                sml_bundle_mark_dead(b, nullptr);
                return -1;
            }
            data_out = rc > 0 ? uint32_t(rc) : 0;
            s->window_bits += uint64_t(data_out) * 8;
            s->bits_sent += uint64_t(data_out) * 8;
            s->payload_sent += data_out;
        }
        if (data_out < chunk) {
            // Parked for the writer; the next chunk goes to another strand.
            if (s->pending == nullptr)
                s->pending = static_cast<uint8_t *>(std::malloc(SML_PENDING_SIZE));
            // The rest of one chunk must fit, so max_chunk may not exceed SML_PENDING_SIZE.
            std::memcpy(s->pending, bytes + accepted + data_out, chunk - data_out);
            s->pending_count = chunk - data_out;
            s->pending_offset = 0;
            // Parked bytes enter payload_sent here and not in the writer, whereas bits_sent,
            // window_bits and bytes_written grow only as the payload really leaves.
            s->payload_sent += chunk - data_out;
        } else if (s->penalty != 0) {
            // Each unit of penalty keeps the strand idle for 10 µs after a chunk sent in full:
            // penalty 5 gives 50 µs. A longer delay already set is kept.
            s->delay_until = std::max<uint64_t>(s->delay_until, now_us() + 10ull * s->penalty);
        }
        if (s->tx_unsent != 0 || s->pending_count != 0)
            poke_writer(b);
        b->bytes_written += data_out;
        // The chunk counts in full, since its unsent part is now the writer's duty.
        accepted += int32_t(chunk);
    }
    return length;
}

// Does not wait: a socket that takes nothing keeps its parked bytes for a later pass. The mutex
// keeps zr_sml_write from touching the same buffers.
bool sml_writer_pass(zr_sml_bundle_t *b) {
    std::lock_guard<std::mutex> lock(b->mutex);
    for (zr_sml_data_strand_t *s : b->strands) {
        if (s->tx_unsent > 0) {
            int32_t rc =
                io_result(zr_socket_write(s->socket, s->tx_header + SML_HEADER_SIZE - s->tx_unsent,
                                          int32_t(s->tx_unsent)),
                          s->socket);
            if (rc == -1) {
                sml_bundle_mark_dead(b, "a data strand failed while its header was sent");
                return false;
            }
            if (rc > 0)
                s->tx_unsent -= uint32_t(rc);
        }
        // Tested after the header attempt, so a header finished just now lets its payload follow
        // in the same pass.
        if (s->tx_unsent == 0 && s->pending_count > 0) {
            int32_t rc = io_result(zr_socket_write(s->socket, s->pending + s->pending_offset,
                                                   int32_t(s->pending_count)),
                                   s->socket);
            if (rc == -1) {
                sml_bundle_mark_dead(b, "a data strand failed while its data was sent");
                return false;
            }
            // After 2000 of 5000 parked bytes have gone, the offset is 2000 and the count 3000. At
            // count 0 the strand can take a new chunk.
            if (rc > 0) {
                s->pending_offset += uint32_t(rc);
                s->pending_count -= uint32_t(rc);
                s->window_bits += uint64_t(rc) * 8;
                s->bits_sent += uint64_t(rc) * 8;
                b->bytes_written += uint64_t(rc);
            }
        }
    }
    return true;
}

int32_t zr_sml_read(zr_sml_t *sml, zr_sml_bundle_t *b, void *buffer, int32_t length) {
    if (length < 0) {
        ZR_ASSERT_FAIL("Length is negative");
        return -1;
    }
    lock_t lock(b->mutex);
    // Tested before the dead flag, so a bundle whose strands have all ended answers 0 even if it
    // is dead.
    if (b->live == 0)
        return 0;
    auto *out = static_cast<uint8_t *>(buffer);
    int32_t got = 0;
    while (got < length) {
        if (dead(b)) {
            zr_sml_log(sml, error_level, 4, "zr_sml_read: bundle is dead, returning ERROR");
            return -1;
        }
        zr_sml_data_strand_t *slug = nullptr;
        zr_sml_data_strand_t *s = find_input_strand(b, &slug);
        if (s == nullptr) {
            // Bytes already copied are handed over first; the next call reports the error.
            if (dead(b))
                return got > 0 ? got : -1;
            break;
        }
        // Never asks beyond the current chunk, or the next header would be read as payload. With
        // 300 bytes remaining and room for 1000 it asks for 300.
        uint32_t ask = std::min<uint32_t>(s->rx_remaining, uint32_t(length - got));
        int32_t rc = io_result(zr_socket_read(s->socket, out + got, int32_t(ask)), s->socket);
        if (rc == 0 || rc == -1) {
            zr_sml_log(sml, error_level, 22, "EOF or read error on data strand to %s, nr %d",
                       host_of(zr_socket_get_remote_addr(s->socket)).c_str(), rc);
            sml_bundle_mark_dead(b, nullptr);
            return got > 0 ? got : -1;
        }
        if (rc == ZR_SOCKET_AGAIN)
            continue;
        s->bits_received += uint64_t(rc) * 8;
        s->bytes_received += uint64_t(rc);
        s->payload_received += uint64_t(rc);
        s->rx_remaining -= uint32_t(rc);
        got += rc;
        // The bundle moves to the next number only when the chunk is complete. If the caller's
        // buffer fills up earlier, the strand stays in progress and the next read carries on in
        // the same chunk.
        if (s->rx_remaining == 0) {
            s->rx_in_progress = false;
            b->rx_sequence++;
            s->messages_received++;
            if ((s->rx_flags & SML_DATA_LAST) != 0)
                break; // the end of one write: hand over what it carried
        }
    }
    // Data comes before the end: a read that got bytes returns them even if the last strand has
    // ended, and the following read answers 0.
    if (got > 0)
        return got;
    if (b->live == 0) {
        zr_sml_log(sml, debug_level, 18, "zr_sml_read: returning 0 (EOF)");
        return 0;
    }
    zr_sml_log(sml, debug_level, 16, "zr_sml_read: ZR_SOCKET_AGAIN");
    return ZR_SOCKET_AGAIN;
}

// A readable socket is not enough, since it may hold only a header or a chunk out of turn, so each
// round asks find_input_strand. The timeout is in microseconds. Running out of time gives no error
// and leaves *available at 0; a timeout of 0 looks just once.
zr_errstack_t *zr_sml_read_poll(zr_sml_t *sml, zr_sml_bundle_t *b, uint64_t timeout,
                                uint32_t *available) {
    // Without a wake-up for joining strands the wait is cut into slices of this length.
    constexpr uint64_t unwoken_slice_us = 50000;
    *available = 0;
    const uint64_t start = now_us();
    lock_t lock(b->mutex);
    std::vector<pollfd> fds;
    zr_errstack_t *e = nullptr;
    while (e == nullptr) {
        if (dead(b)) {
            zr_sml_log(sml, error_level, 20, "zr_sml_read_poll: bundle is dead");
            e = zr_errstack_create(50004, "Error reading network socket: %s.", "Bundle is dead");
            break;
        }
        zr_sml_data_strand_t *slug = nullptr;
        if (find_input_strand(b, &slug) != nullptr || b->live == 0) {
            *available = 1; // data, or the end (the next read answers 0)
            break;
        }
        // Back to the top, where the dead bundle is turned into the error to return.
        if (dead(b))
            continue;
        const uint64_t elapsed = now_us() - start;
        if (elapsed >= timeout)
            break;
        // The strands of this moment and the wake-up for those that join while we wait.
        fds.clear();
        for (zr_sml_data_strand_t *s : b->strands)
            if (!s->logical_end)
                fds.push_back({zr_socket_get_fd(s->socket), POLLIN, 0});
        const int wake = b->wake_fd;
        // Must stay the last entry, because the check after the poll looks at fds.back().
        if (wake >= 0)
            fds.push_back({wake, POLLIN, 0});
        uint64_t wait_us = timeout - elapsed;
        if (wake < 0)
            wait_us = std::min(wait_us, unwoken_slice_us);
        // Held while unlocked: a destroy waits for this poll.
        b->hold++;
        lock.unlock();
        int rc;
        do
            rc = ::poll(fds.data(), nfds_t(fds.size()),
                        int(std::clamp<uint64_t>(wait_us / 1000, 1, INT32_MAX)));
        while (rc < 0 && errno == EINTR);
        // Saved at once, since the read and the locking below may change errno.
        const int error = errno;
        if (rc > 0 && wake >= 0 && (fds.back().revents & POLLIN) != 0) {
            // Reading resets the counter; otherwise every later poll would return immediately.
            uint64_t count = 0;
            (void)!::read(wake, &count, sizeof count);
        }
        lock.lock();
        // Lowered under the mutex and then signalled, so that a thread waiting on changed sees the
        // new count.
        b->hold--;
        b->changed.notify_all();
        if (rc < 0) {
            e = zr_errstack_create(zr_os_error_to_code(error), "%s", zr_os_error_text(error));
            break;
        }
        // Records how long this poll has so far waited for the strand that owes the next message.
        if (slug != nullptr)
            slug->slug_wait = now_us() - start;
    }
    return e;
}
