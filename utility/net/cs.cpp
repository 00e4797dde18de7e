// Socket streams over multi-link sockets.
#include "utility/net/cs.h"

#include "platform/clock.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_miscsys.h"
#include "utility/core/zr_string.h"
#include "utility/net/zr_net_cancel.h"
#include "utility/net/zr_net_int.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

// Adds a line to a kept error (a new stack when none is kept) and gives it the stream code.
void add_error(zr_errstack_t **kept, const char *format, ...) ZR_PRINTF(2, 3);
// Reads and writes keep their failures in the stream through this helper, innermost cause first
// and the line naming the peer after it. The code is set again at the end because a kept stack may
// have come from the socket layer with another code.
void add_error(zr_errstack_t **kept, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (*kept == nullptr)
        *kept = zr_errstack_create_v(CS_ERROR, format, args);
    else
        zr_errstack_add_v(*kept, format, args);
    va_end(args);
    zr_errstack_set_code(*kept, CS_ERROR);
}

// The peer text for error lines, in a caller's buffer.
const char *peer(const cs_t *s, char *text, size_t size) {
    zr_rope_t *r = cs_peer_text(s);
    snprintf(text, size, "%s", zr_rope_text(r));
    zr_rope_destroy(r);
    return text;
}

// The format must hold exactly one %s, which receives the peer text, cut to 299 characters if it
// is longer.
void add_peer_line(cs_t *s, zr_errstack_t **kept, const char *format) {
    char text[300];
    add_error(kept, format, peer(s, text, sizeof text));
}

// False once the grace after a cancel request has run out.
bool cancel_test(cs_t *s) {
    // The first call that sees the request fixes the deadline. It is not cleared afterwards, so
    // the stream stays on its way to ending and later calls no longer ask for the request.
    if (s->cancel_deadline == 0) {
        if (!zr_net_cancel_requested())
            return true;
        s->cancel_deadline = zr_time_milliseconds() + korvane_scaled_bound_ms(CS_CANCEL_GRACE_MS);
    }
    if (zr_time_milliseconds() <= s->cancel_deadline)
        return true;
    // Kept as a read error even when a write ran the test; raw_write copies it over for that
    // reason.
    add_error(&s->read_error, "Error reading network socket: %s.", "connection terminated");
    return false;
}

// Only looks: unlike cancel_test it starts no grace period and records no error, so cs_destroy can
// use it.
bool cancel_over(const cs_t *s) {
    return s->cancel_deadline != 0 && zr_time_milliseconds() > s->cancel_deadline;
}

// Waits for data and makes one successful read of up to n bytes. Gives the count, 0 when the
// remote side has closed, or -1 on error, timeout or cancel; for both 0 and -1 the reason is kept
// in read_error.
int32_t raw_read(cs_t *s, uint8_t *buffer, int32_t n) {
    if (n < 1) {
        ZR_ASSERT_FAIL("Length is non-positive");
        return -1;
    }
    // The timeout runs from here for the whole call. Empty polls and reads that must be repeated
    // do not restart it, but the next raw_read starts afresh.
    const uint64_t start = zr_time_milliseconds();
    while (true) {
        // The wait is capped so that the loop comes round to notice a cancel request even when no
        // data arrives.
        uint64_t wait = CS_READ_POLL_US;
        // A read_timeout of 0 means no limit.
        if (s->read_timeout != 0) {
            uint64_t waited = zr_time_milliseconds() - start;
            if (waited >= s->read_timeout) {
                add_error(&s->read_error, "No data arrived within %u ms.", s->read_timeout);
                add_peer_line(s, &s->read_error, "Error reading network socket: %s.");
                return -1;
            }
            // Milliseconds become microseconds for the poll: with a timeout of 5000 and 4990
            // already waited, the poll gets at most 10000.
            wait = std::min<uint64_t>(wait, (s->read_timeout - waited) * 1000);
        }
        if (s->cancel_deadline != 0) {
            // Wake at the end of the grace, not a whole poll later.
            uint64_t now = zr_time_milliseconds();
            // The extra millisecond carries the wake past the deadline, as cancel_test still
            // passes at the deadline itself. With 10 ms left the poll gets 11000 microseconds. A
            // deadline already behind gives 1 ms instead of an unsigned wrap.
            uint64_t left = s->cancel_deadline > now ? s->cancel_deadline - now + 1 : 1;
            wait = std::min<uint64_t>(wait, left * 1000);
        }
        uint32_t ready = 0;
        if (zr_errstack_t *e = zr_multilink_read_poll(s->multilink, wait, &ready)) {
            s->read_error = zr_errstack_keep_first(s->read_error, e);
            add_peer_line(s, &s->read_error, "Error reading network socket: %s.");
            return -1;
        }
        // Tested before the data is looked at, so a steady flow of bytes cannot hold off a cancel
        // whose grace is over.
        if (!cancel_test(s))
            return -1;
        if (ready == 0)
            continue;
        int32_t rc = zr_multilink_read(s->multilink, buffer, n);
        // Readiness does not promise bytes for the caller. EAGAIN counts as "try again" only on a
        // plain socket; a secure one has to say so with ZR_SOCKET_AGAIN.
        if (rc == ZR_SOCKET_AGAIN || (rc < 0 && errno == EAGAIN && !cs_is_secure(s)))
            continue;
        if (rc > 0) {
            s->bytes_read += static_cast<uint64_t>(rc);
            return rc;
        }
        // A close by the remote side also leaves an error behind, so cs_read_failed answers true
        // after it.
        if (rc == 0) {
            add_error(&s->read_error, "Socket has been closed at remote.");
        } else {
            add_error(&s->read_error, "%s",
                      errno != 0 ? zr_os_error_text(errno) : "The secure session failed.");
        }
        add_peer_line(s, &s->read_error, "Error reading network socket: %s.");
        return rc == 0 ? 0 : -1;
    }
}

// Serves from the read buffer, refilling it for small reads.
int32_t buffered_read(cs_t *s, uint8_t *buffer, int32_t n) {
    ZR_ASSERT(s->position <= s->fill, "Offset exceeds length.");
    uint32_t have = s->fill - s->position;
    uint32_t take = std::min<uint32_t>(have, static_cast<uint32_t>(n));
    std::memcpy(buffer, s->buffer + s->position, take);
    s->position += take;
    if (take == static_cast<uint32_t>(n))
        return static_cast<int32_t>(take);
    uint32_t rest = static_cast<uint32_t>(n) - take;
    int32_t rc;
    // A small rest is served by filling the whole buffer. With 3 bytes left, n = 10 and 100 bytes
    // arriving, 3 + 7 are copied, position becomes 7 and fill 100, so 93 bytes wait for the next
    // call. The result may be less than n, and cs_read loops for that reason.
    if (rest < s->capacity) {
        rc = raw_read(s, s->buffer, static_cast<int32_t>(s->capacity));
        if (rc > 0) {
            uint32_t out = std::min<uint32_t>(rest, static_cast<uint32_t>(rc));
            std::memcpy(buffer + take, s->buffer, out);
            s->position = out;
            s->fill = static_cast<uint32_t>(rc);
            return static_cast<int32_t>(take + out);
        }
        s->position = s->fill = 0;
    } else {
        // A rest of at least the buffer's size goes straight to the caller's memory without a
        // second copy. The buffer is empty at this point, so the order of the bytes is kept.
        rc = raw_read(s, buffer + take, static_cast<int32_t>(rest));
        if (rc > 0)
            return static_cast<int32_t>(take) + rc;
    }
    return rc;
}

// Sends all n bytes or fails: 1 when everything was taken, 0 otherwise, with the reason in
// write_error.
int32_t raw_write(cs_t *s, const uint8_t *bytes, int32_t n) {
    if (n < 1) {
        ZR_ASSERT_FAIL("Length is non-positive");
        return 0;
    }
    // Time without progress, in milliseconds, not the length of the whole write; a slow peer that
    // keeps taking bytes does not run into the timeout.
    uint64_t stall = 0;
    uint64_t remaining = static_cast<uint64_t>(n);
    uint64_t total = 0;
    int32_t count = 0;
    do {
        uint64_t started = zr_time_milliseconds();
        if (zr_errstack_t *e = zr_multilink_write(s->multilink, bytes + total,
                                                  static_cast<int32_t>(remaining), &count)) {
            s->write_error = zr_errstack_keep_first(s->write_error, e);
            add_peer_line(s, &s->write_error, "Error writing data to network socket: %s.");
            return 0;
        }
        if (count == -1 && errno == EAGAIN && !cs_is_secure(s))
            count = 0; // the socket filled up after the poll said it would take bytes
        // A partial write moves the window: of 1000 bytes with 600 taken, the next round sends 400
        // from offset 600, and the stall starts again at 0.
        if (count > 0) {
            total += static_cast<uint64_t>(count);
            remaining -= static_cast<uint64_t>(count);
            stall = 0;
        }
        if (!cancel_test(s)) {
            // cancel_test left its reason in read_error. The copy gives write_error a stack of its
            // own, which matters because cs_destroy drops both.
            s->write_error =
                zr_errstack_keep_first(s->write_error, zr_errstack_copy(s->read_error));
            return 0;
        }
        if (count == 0 || count == ZR_SOCKET_AGAIN)
            stall += zr_time_milliseconds() - started;
        // Zero does not mean "no limit" here, unlike for read_timeout: with a write_timeout of 0,
        // the first millisecond of stall ends the write.
        if (stall > s->write_timeout) {
            char text[300];
            zr_net_drop(s->write_error);
            s->write_error = zr_errstack_create(
                CS_ERROR, "Timeout after %llu(ms) writing %llu bytes to network socket: %s.",
                static_cast<unsigned long long>(stall), static_cast<unsigned long long>(remaining),
                peer(s, text, sizeof text));
            return 0;
        }
    } while (count != -1 && (count == ZR_SOCKET_AGAIN || remaining > 0));
    if (remaining > 0) {
        add_error(&s->write_error, "%s",
                  errno != 0 ? zr_os_error_text(errno) : "The secure session failed.");
        add_peer_line(s, &s->write_error, "Error writing data to network socket: %s.");
        return 0;
    }
    // Reached only by a complete write, so the bytes of a write that failed halfway are not
    // counted.
    s->bytes_written += total;
    return 1;
}

// Serves the input stream through cs_read, so it shares the read buffer with direct reads and the
// two may be mixed without losing order. A kept error, an end of data or a failed read all give
// ZR_I_STREAM_NO_CHAR.
uint32_t input_reader(void *context, char action, uint64_t position) {
    auto *s = static_cast<cs_t *>(context);
    switch (action) {
    case 'C': {
        if (s->read_error != nullptr || s->write_error != nullptr)
            return ZR_I_STREAM_NO_CHAR;
        uint8_t byte = 0;
        return cs_read(s, &byte, 1) == 1 ? byte : ZR_I_STREAM_NO_CHAR;
    }
    case 'z':
        return 0;
    case 'Y':
        ZR_ASSERT_FAIL("Attempt to send message to netstream.");
        return 0;
    }
    ZR_ASSERT_FAIL("Bad action.");
    return 0;
}

// Passes the output stream's bytes to cs_write. Once a read or write error is kept, further bytes
// are dropped without a try.
void output_writer(void *target, const void *bytes, uint32_t n) {
    auto *s = static_cast<cs_t *>(target);
    if (bytes == nullptr) {
        ZR_ASSERT_FAIL("Attempt to write output stream with NULL data.");
        return;
    }
    // A failure is kept in the stream; cs_flush reports it.
    if (s->read_error == nullptr && s->write_error == nullptr && n > 0)
        cs_write(s, bytes, static_cast<int32_t>(n));
}

// Has nothing to do, since cs_write sends its bytes before it returns and the stream holds none
// back.
void output_flusher(void *) {}

// Each step runs only if the ones before it succeeded. The caller must pass *local as NULL,
// because it is destroyed on failure whether or not it was reached.
zr_errstack_t *addresses_of(zr_multilink_t *m, zr_net_addr_t **local, uint16_t *local_port,
                            zr_net_addr_t **remote, uint16_t *remote_port) {
    const zr_socket_addr_t *l = zr_multilink_get_local_addr(m);
    const zr_socket_addr_t *r = zr_multilink_get_remote_addr(m);
    zr_errstack_t *e = zr_socket_addr_get_port(l, local_port);
    if (e == nullptr)
        e = zr_socket_addr_get_port(r, remote_port);
    if (e == nullptr)
        e = zr_net_addr_create(zr_socket_addr_get_sockaddr(l), zr_socket_addr_get_length(l), local);
    if (e == nullptr)
        e = zr_net_addr_create(zr_socket_addr_get_sockaddr(r), zr_socket_addr_get_length(r),
                               remote);
    if (e != nullptr) {
        zr_net_addr_destroy(*local);
        *local = nullptr;
    }
    return e;
}

} // namespace

void cs_check(const cs_t *s) {
    if (s == nullptr) {
        ZR_ASSERT_FAIL("NULL.");
        return;
    }
    ZR_ASSERT(s->head_guard == CS_HEAD, "Magic1.");
    ZR_ASSERT(s->tail_guard == CS_TAIL, "Magic2.");
}

// The stream takes over the multi-link socket and both addresses, and cs_destroy releases them.
// The read timeout is left at 0, no limit, until it is set separately. Both attached streams hold
// the pointer s as their context, so the structure must stay at its address.
cs_t *cs_create(zr_multilink_t *multilink, zr_net_addr_t *local_addr, uint16_t local_port,
                zr_net_addr_t *remote_addr, uint16_t remote_port, uint32_t write_timeout,
                zr_log_t *log) {
    auto *s = static_cast<cs_t *>(zr_mem_alloc(sizeof(cs_t)));
    std::memset(s, 0, sizeof *s);
    s->head_guard = CS_HEAD;
    s->multilink = multilink;
    s->local_addr = local_addr;
    s->local_port = local_port;
    s->remote_addr = remote_addr;
    s->remote_port = remote_port;
    s->write_timeout = write_timeout;
    s->close_flag = 1;
    s->capacity = CS_BUFFER_SIZE;
    s->buffer = static_cast<uint8_t *>(zr_mem_alloc(CS_BUFFER_SIZE));
    s->log = log != nullptr ? zr_log_create_child(log, "{CS}") : nullptr;
    s->input = zr_i_stream_create();
    is_att(s->input, s, input_reader, 0xFFFFFFFF, 0xFFFFFFFF);
    s->output = zr_o_stream_create();
    os_att(s->output, s, output_writer, output_flusher);
    s->tail_guard = CS_TAIL;
    return s;
}

namespace {

// A stream over a connected multi-link socket (destroyed on failure). The addresses are those
// of the connection itself: the entry of a look-up that answered, not a second look-up.
zr_errstack_t *stream_over(zr_multilink_t *m, uint32_t timeout, zr_log_t *log, cs_t **stream) {
    // Must start as NULL, as addresses_of destroys local on its failure path.
    zr_net_addr_t *local = nullptr;
    zr_net_addr_t *remote = nullptr;
    uint16_t local_port = 0, remote_port = 0;
    if (zr_errstack_t *e = addresses_of(m, &local, &local_port, &remote, &remote_port)) {
        zr_multilink_destroy(m);
        return e;
    }
    *stream = cs_create(m, local, local_port, remote, remote_port, timeout, log);
    (*stream)->read_timeout = timeout;
    return nullptr;
}

} // namespace

// The one timeout serves three ends: the connection itself, then the write and the read timeout of
// the new stream. On failure *stream is NULL.
zr_errstack_t *cs_connect(const char *host, uint32_t port, uint32_t timeout, zr_log_t *log,
                          zr_sml_t *sml, const zr_hash_table_t *options, cs_t **stream) {
    *stream = nullptr;
    zr_multilink_t *m = nullptr;
    if (zr_errstack_t *e =
            zr_multilink_connect(host, port, timeout, CS_SOCKET_FLAGS, sml, options, &m))
        return e;
    ZR_ASSERT(m != nullptr, "No error, but NULL socket!");
    return stream_over(m, timeout, log, stream);
}

// Goes through stream_over like cs_connect, so an accepted stream gets the same read and write
// timeouts and its addresses are read from the connection.
zr_errstack_t *cs_create_accepted(zr_socket_t *socket, uint32_t timeout, zr_log_t *log,
                                  cs_t **stream) {
    *stream = nullptr;
    return stream_over(zr_multilink_create_server(socket, nullptr), timeout, log, stream);
}

// Frees the stream even when it returns an error, so the pointer must not be used afterwards. NULL
// is accepted and gives NULL.
zr_errstack_t *cs_destroy(cs_t *s) {
    if (s == nullptr)
        return nullptr;
    cs_check(s);
    // Done ahead of the shutdown further down, for a connection whose cancel grace has run out or
    // whose writing has already failed.
    if (cancel_over(s) || s->write_error != nullptr)
        zr_multilink_kill(s->multilink);
    s->head_guard = 0;
    zr_net_addr_destroy(s->local_addr);
    zr_net_addr_destroy(s->remote_addr);
    // The output and input streams point back at s, so they are detached and destroyed while s
    // still exists.
    os_det(s->output, s);
    zr_o_stream_destroy(s->output);
    zr_i_stream_detach(s->input);
    zr_i_stream_destroy(s->input);
    zr_net_drop(s->read_error);
    zr_net_drop(s->write_error);
    if (s->log != nullptr)
        zr_log_destroy_child(s->log);
    zr_mem_free(s->buffer);
    zr_errstack_t *e = nullptr;
    // A shutdown result of 0 is the failure case. ENOTCONN is left out, so a connection that is
    // already gone is not reported as a close error.
    if (s->close_flag != 0 && zr_multilink_shutdown(s->multilink, 2) == 0 && errno != ENOTCONN)
        e = zr_errstack_create(0xFFFFFFFF, "Error closing network socket.");
    zr_multilink_destroy(s->multilink);
    s->tail_guard = 0;
    zr_mem_free(s);
    return e;
}

// Loops until n bytes are there, the remote side closes or an error occurs. A failure after some
// bytes gives the negative code and not the count; a length of 0 gives 0.
int32_t cs_read(cs_t *s, void *buffer, int32_t n) {
    cs_check(s);
    if (n < 0) {
        ZR_ASSERT_FAIL("Length is negative.");
        return -1;
    }
    auto *out = static_cast<uint8_t *>(buffer);
    int32_t got = 0;
    while (got < n) {
        // Also needed when the buffer alone can serve the request, as raw_read with its own test
        // is not reached then.
        if (!cancel_test(s))
            return -1;
        int32_t rc = buffered_read(s, out + got, n - got);
        if (rc < 0)
            return rc;
        if (rc == 0)
            break;
        got += rc;
    }
    return got;
}

// The timeout is in microseconds and covers the whole call. Gives 0 when all n bytes came, -2 when
// time ran out and -1 on error or close. After a timeout *count tells how many bytes are already
// in the caller's buffer.
int32_t cs_read_timeout(cs_t *s, void *buffer, int32_t n, uint64_t timeout, int32_t *count) {
    cs_check(s);
    if (n < 0) {
        ZR_ASSERT_FAIL("Length is negative.");
        return -1;
    }
    *count = 0;
    if (n == 0)
        return 0;
    auto *out = static_cast<uint8_t *>(buffer);
    int32_t got = 0;
    int32_t result = 0;
    uint64_t left = timeout;
    while (true) {
        uint64_t started = zr_time_microseconds();
        if (!cancel_test(s)) {
            result = -1;
            break;
        }
        // Buffered bytes are taken before the poll, since the socket may stay silent while they
        // already satisfy the request.
        uint32_t have = s->fill - s->position;
        uint32_t take = std::min<uint32_t>(have, static_cast<uint32_t>(n - got));
        std::memcpy(out + got, s->buffer + s->position, take);
        s->position += take;
        got += static_cast<int32_t>(take);
        if (got < n) {
            uint32_t ready = 0;
            if (zr_errstack_t *e = zr_multilink_read_poll(s->multilink, left, &ready)) {
                s->read_error = zr_errstack_keep_first(s->read_error, e);
                add_peer_line(s, &s->read_error, "Error reading network socket: %s.");
                return -1;
            }
            if (ready == 0) {
                result = -2;
                break;
            }
            int32_t rc = buffered_read(s, out + got, n - got);
            if (rc <= 0) {
                result = rc == ZR_SOCKET_AGAIN ? -2 : -1;
                if (rc != ZR_SOCKET_AGAIN)
                    break;
            } else {
                got += rc;
            }
        }
        if (got >= n) {
            result = 0;
            break;
        }
        uint64_t spent = zr_time_microseconds() - started;
        // Time used is taken off the remainder: 1000000 less 300000 leaves 700000. Stopping at 0
        // avoids an unsigned wrap, and a poll with 0 still picks up data that has already arrived.
        left = spent >= left ? 0 : left - spent;
    }
    *count = got;
    return result;
}

// Gives 1 when a read would find bytes, 0 when none came within the timeout in microseconds, and
// -1 on error or cancel.
int32_t cs_poll(cs_t *s, uint64_t timeout) {
    cs_check(s);
    if (!cancel_test(s))
        return -1;
    // Bytes in the buffer have already left the socket, so the poll below would not report them.
    if (s->fill > s->position)
        return 1;
    uint32_t ready = 0;
    if (zr_errstack_t *e = zr_multilink_read_poll(s->multilink, timeout, &ready)) {
        s->read_error = zr_errstack_keep_first(s->read_error, e);
        add_peer_line(s, &s->read_error, "Error reading network socket: %s.");
        return -1;
    }
    return ready != 0 ? 1 : 0;
}

int32_t cs_ready(cs_t *s) {
    return cs_poll(s, 0);
}

int32_t cs_write(cs_t *s, const void *bytes, int32_t n) {
    cs_check(s);
    if (bytes == nullptr) {
        ZR_ASSERT_FAIL("Address is NULL.");
        return 0;
    }
    if (n < 0) {
        ZR_ASSERT_FAIL("Length is negative.");
        return 0;
    }
    // Nothing to send is a success; raw_write would treat a length of 0 as an assertion failure.
    if (n == 0)
        return 1;
    return raw_write(s, static_cast<const uint8_t *>(bytes), n);
}

// Sends nothing. It reports whether an earlier write failed, which is how a user of the output
// stream learns of it.
int32_t cs_flush(cs_t *s) {
    cs_check(s);
    return s->write_error == nullptr ? 1 : 0;
}

namespace {

// Bytes already in the read buffer were taken off the socket before the handshake. The handshake
// would miss them, and later reads would serve them as though they had come through the secure
// session, so the switch is refused.
zr_errstack_t *tls_switch_refused(cs_t *s) {
    ZR_ASSERT(s->position <= s->fill, "Offset exceeds length.");
    if (s->position == s->fill)
        return nullptr;
    return zr_errstack_create(CS_ERROR, "Error securing socket: %s.",
                              "Clientsv read buffer is not empty.");
}

} // namespace

zr_errstack_t *cs_secure_connect(cs_t *s, const zr_secure_socket_credential_t *credential) {
    cs_check(s);
    if (zr_errstack_t *e = tls_switch_refused(s))
        return e;
    return zr_multilink_tls_connect(s->multilink, credential);
}

zr_errstack_t *cs_secure_accept(cs_t *s, const zr_secure_socket_credential_t *credential) {
    cs_check(s);
    if (zr_errstack_t *e = tls_switch_refused(s))
        return e;
    return zr_multilink_tls_accept(s->multilink, credential);
}

bool cs_is_secure(const cs_t *s) {
    return zr_multilink_tls_enabled(s->multilink) != 0;
}

zr_errstack_t *cs_secure_shutdown(cs_t *s) {
    cs_check(s);
    return zr_multilink_tls_shutdown(s->multilink);
}

bool cs_read_failed(const cs_t *s) {
    cs_check(s);
    return s->read_error != nullptr;
}

// Gives a copy that the caller must destroy; the stream keeps its own, so the error remains in
// force.
zr_errstack_t *cs_get_read_error(const cs_t *s) {
    cs_check(s);
    return s->read_error != nullptr ? zr_errstack_copy(s->read_error) : nullptr;
}

zr_errstack_t *cs_get_write_error(const cs_t *s) {
    cs_check(s);
    return s->write_error != nullptr ? zr_errstack_copy(s->write_error) : nullptr;
}

// Still owned by the stream and gone after cs_destroy, as are the output stream and the two
// addresses below.
zr_i_stream_t *cs_get_input_stream(const cs_t *s) {
    return s->input;
}
zr_o_stream_t *cs_get_output_stream(const cs_t *s) {
    return s->output;
}
zr_net_addr_t *cs_get_local_addr(const cs_t *s) {
    return s->local_addr;
}
uint16_t cs_get_local_port(const cs_t *s) {
    return s->local_port;
}
zr_net_addr_t *cs_get_remote_addr(const cs_t *s) {
    return s->remote_addr;
}
uint16_t cs_get_remote_port(const cs_t *s) {
    return s->remote_port;
}
// Counts what came off the socket, including bytes still waiting in the read buffer, so it can be
// ahead of what callers have received.
uint64_t cs_get_bytes_read(const cs_t *s) {
    return s->bytes_read;
}
uint64_t cs_get_bytes_written(const cs_t *s) {
    return s->bytes_written;
}
uint32_t cs_get_id(const cs_t *s) {
    return s->id;
}
// Counts milliseconds without progress; raw_write reads the value anew in each round.
void cs_set_write_timeout(cs_t *s, uint32_t milliseconds) {
    s->write_timeout = milliseconds;
}
// In milliseconds, applied to each wait for data; 0 removes the limit.
void cs_set_read_timeout(cs_t *s, uint32_t milliseconds) {
    s->read_timeout = milliseconds;
}

// Gives a new rope that the caller must destroy. An address that cannot be turned into text still
// yields one, such as "<error>:8080", so error lines can be built in any case.
zr_rope_t *cs_peer_text(const cs_t *s) {
    zr_rope_t *host = zr_rope_create("");
    zr_errstack_t *e = zr_net_addr_to_text(s->remote_addr, ZR_NET_ADDR_NUMERIC, host);
    zr_rope_t *text;
    if (e != nullptr) {
        zr_errstack_destroy(e);
        text = zr_rope_create_printf("<error>:%hu", s->remote_port);
    } else if (zr_net_addr_get_family(s->remote_addr) == AF_INET) {
        text = zr_rope_create_printf("%s:%hu", zr_rope_text(host), s->remote_port);
    } else {
        text = zr_rope_create_printf("%s:[%hu]", zr_rope_text(host), s->remote_port);
    }
    zr_rope_destroy(host);
    return text;
}

namespace {

// Writes the bytes moved since c->start: with 500 at the start and 1700 now, the text is "1200".
// The value buffer needs 30 bytes; a 64-bit count takes at most 20 digits and the NUL. It is left
// unwritten when the context or its stream is NULL.
zr_errstack_t *observe_count(void *context, char *value, bool tx) {
    auto *c = static_cast<cs_observe_context_t *>(context);
    if (c == nullptr) {
        ZR_ASSERT_FAIL("NULL observe callback context");
        return nullptr;
    }
    if (c->stream == nullptr) {
        ZR_ASSERT_FAIL("NULL cs object");
        return nullptr;
    }
    uint64_t now = tx ? c->stream->bytes_written : c->stream->bytes_read;
    snprintf(value, 30, "%llu", static_cast<unsigned long long>(now - c->start));
    return nullptr;
}

} // namespace

zr_errstack_t *cs_observe_tx_bytes(void *context, char *value) {
    return observe_count(context, value, true);
}

zr_errstack_t *cs_observe_rx_bytes(void *context, char *value) {
    return observe_count(context, value, false);
}
