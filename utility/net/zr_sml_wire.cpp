// SML wire header, messages and set-up steps.
#include "utility/net/zr_sml_wire.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_hooks.h"
#include "utility/net/zr_net_int.h"

#include <cstring>

namespace {

// Converts SML headers and address records to and from big-endian bytes, and runs the set-up
// exchange as blocking steps on a polled socket. The senders fill a host-order header, which is
// serialised, checksummed and written by sml_send_bytes_sync; GO does this in its own buffer so
// that its address records follow in the same send. The waiters read a full header, verify it, and
// only then interpret its fields. Each read or write has its own deadline, so a whole set-up may
// take several. Many failures on the receiving side send an ERROR, while the sending path never
// does, so a failed send cannot recurse.
constexpr uint32_t error_level = ZR_EVENT_LEVEL_ERROR;
constexpr uint32_t debug_level = ZR_EVENT_LEVEL_DEBUG;

void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8), p[1] = uint8_t(v);
}
void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
uint16_t get16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}
// The casts come before the shifts because a byte promotes to int, and shifting it left by 24
// could reach the sign bit.
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The peer's numeric host for log lines.
struct peer_text {
    char text[1026];
    explicit peer_text(zr_socket_t *socket) {
        zr_rope_t *host = zr_rope_create("");
        zr_errstack_t *e = zr_socket_addr_get_host(zr_socket_get_remote_addr(socket), host);
        snprintf(text, sizeof text, "%s", e == nullptr ? zr_rope_text(host) : "???");
        zr_net_drop(e);
        zr_rope_destroy(host);
    }
};

sml_header_t message(uint8_t opcode) {
    // Value-initialisation zeroes every field, so those a message does not use go out as 0.
    sml_header_t h{};
    h.opcode = opcode;
    return h;
}

uint64_t elapsed_since(uint64_t start) {
    return zr_time_milliseconds() - start;
}

} // namespace

void sml_header_to_wire(const sml_header_t *h, uint8_t wire[SML_HEADER_SIZE]) {
    // No field covers bytes 20 to 27, yet the checksum sums them, so they must be cleared rather
    // than left as stack contents.
    std::memset(wire, 0, SML_HEADER_SIZE);
    wire[0] = h->opcode;
    wire[1] = h->byte1;
    put16(wire + 2, h->checksum);
    put16(wire + 4, h->field4);
    put16(wire + 6, h->field6);
    put16(wire + 8, h->field8);
    put16(wire + 10, h->field10);
    put32(wire + 12, h->field12);
    put32(wire + 16, h->field16);
}

void sml_header_from_wire(const uint8_t wire[SML_HEADER_SIZE], sml_header_t *h) {
    h->opcode = wire[0];
    h->byte1 = wire[1];
    h->checksum = get16(wire + 2);
    h->field4 = get16(wire + 4);
    h->field6 = get16(wire + 6);
    h->field8 = get16(wire + 8);
    h->field10 = get16(wire + 10);
    h->field12 = get32(wire + 12);
    h->field16 = get32(wire + 16);
}

uint16_t sml_header_checksum(const uint8_t wire[SML_HEADER_SIZE]) {
    uint32_t sum = 0;
    // Word 1 is bytes 2 and 3, the checksum itself. Skipping it lets a receiver check a header as
    // it arrived, without clearing the field first.
    for (uint32_t i = 0; i < SML_HEADER_SIZE / 2; i++)
        if (i != 1)
            sum += uint32_t(wire[2 * i]) + 256u * wire[2 * i + 1];
    // One fold can carry again: 0x1FFFF becomes 0x10000, and the second pass makes it 1. Hence a
    // loop rather than a single step.
    while ((sum >> 16) != 0)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

// Must run after the last change to the header bytes, since any later change makes the stored sum
// stale.
void sml_finalise_header(uint8_t wire[SML_HEADER_SIZE]) {
    wire[2] = wire[3] = 0;
    put16(wire + 2, sml_header_checksum(wire));
}

const char *sml_opcode_name(uint32_t opcode) {
    static const char *const names[] = {"NOP",  "HELLO", "ECHO_REQ",  "ECHO_RSP",  "GO",
                                        "DATA", "SLUG",  "RATELIMIT", "KEEPALIVE", "ERROR"};
    return opcode < 10 ? names[opcode] : "?";
}

const char *sml_error_name(uint32_t subtype) {
    static const char *const names[] = {"VERSION", "ENOENT", "TIMEOUT", "PROTOCOL"};
    return subtype >= 1 && subtype <= 4 ? names[subtype - 1] : "???";
}

// A small floating-point code: six bits of exponent above ten bits of mantissa. Rates below 1024
// are stored exactly; larger ones keep their top ten bits and are rounded down. 1,000,000 has 20
// bits, so the exponent is 10, the mantissa 976 and the code 11216.
uint16_t sml_rate_encode(uint64_t rate) {
    uint32_t length = 0;
    for (uint64_t v = rate; v != 0; v >>= 1)
        length++;
    if (length <= 10)
        return uint16_t(rate);
    uint32_t exponent = length - 10;
    // Exponents beyond 63 cannot occur: a 64-bit rate has at most 54 to shift.
    return uint16_t(exponent << 10 | (rate >> exponent));
}

uint64_t sml_rate_decode(uint16_t code) {
    uint32_t exponent = code >> 10;
    // The bits the encoder dropped come back as zeros: 11216 splits into exponent 10 and mantissa
    // 976, giving 999,424 for an original 1,000,000.
    uint64_t mantissa = code & 0x3FF;
    return exponent >= 54 ? mantissa << 53 : mantissa << exponent;
}

void sml_record_to_wire(const sml_address_record_t *r, uint8_t wire[SML_RECORD_SIZE]) {
    put32(wire, SML_RECORD_HEAD);
    std::memcpy(wire + 4, r->address, 16);
    wire[20] = r->strands;
    std::memcpy(wire + 21, r->reserved, 7);
    put32(wire + 28, SML_RECORD_TAIL);
}

bool sml_record_from_wire(const uint8_t wire[SML_RECORD_SIZE], sml_address_record_t *r) {
    // Both guard words are checked before anything is copied, so *r is untouched when the answer
    // is false.
    if (get32(wire) != SML_RECORD_HEAD || get32(wire + 28) != SML_RECORD_TAIL)
        return false;
    std::memcpy(r->address, wire + 4, 16);
    r->strands = wire[20];
    std::memcpy(r->reserved, wire + 21, 7);
    return true;
}

bool sml_go_length_ok(const zr_sml_t *sml, uint32_t length) {
    if (length % SML_RECORD_SIZE != 0) {
        zr_sml_log(sml, error_level, 0,
                   "sml_wait_go: invalid length %u (not an even multiple of the address size)",
                   length);
        return false;
    }
    // 1024 bytes make 32 records and pass; 1056 make 33 and are refused. Length 0 passes both
    // tests and means a GO without addresses.
    if (length / SML_RECORD_SIZE > SML_MAX_RECORDS) {
        zr_sml_log(sml, error_level, 0, "sml_wait_go: too many addresses %u",
                   length / SML_RECORD_SIZE);
        return false;
    }
    return true;
}

int sml_send_bytes_sync(zr_sml_t *sml, zr_socket_t *socket, const uint8_t *bytes, uint32_t n,
                        const char *name) {
    const uint64_t start = zr_time_milliseconds();
    uint32_t done = 0;
    while (done < n) {
        uint64_t passed = elapsed_since(start);
        // Testing the clock first also keeps SML_DEADLINE_MS - passed above zero, so the unsigned
        // subtraction in the poll below cannot wrap.
        if (passed >= SML_DEADLINE_MS) {
            zr_sml_log(sml, error_level, 0, "Send of %s to %s timed out", name,
                       peer_text(socket).text);
            return 0;
        }
        uint32_t writable = 0;
        if (zr_errstack_t *e =
                zr_socket_poll_write(socket, (SML_DEADLINE_MS - passed) * 1000, &writable)) {
            zr_sml_log(sml, error_level, 0, "sml_send_header_sync: poll write error %s.",
                       zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_LOG));
            zr_errstack_destroy(e);
            return 0;
        }
        // A poll that ends without readiness is not a failure in itself; the loop returns to the
        // clock test, which alone decides the time-out.
        if (writable == 0)
            continue;
        int32_t rc = zr_socket_write(socket, bytes + done, int32_t(n - done));
        // On a plain socket EAGAIN means the readiness has gone again, so poll once more. With TLS
        // enabled, a -1 is treated as a failure whatever errno holds.
        if (rc == -1 && errno == EAGAIN && zr_socket_tls_enabled(socket) == 0)
            continue;
        if (rc == -1) {
            zr_sml_log(sml, error_level, 0, "Send of %s to %s failed", name,
                       peer_text(socket).text);
            return 0;
        }
        if (rc > 0)
            done += uint32_t(rc);
    }
    return 1;
}

int sml_send_header_sync(zr_sml_t *sml, zr_socket_t *socket, const sml_header_t *header) {
    zr_sml_check(sml);
    uint8_t wire[SML_HEADER_SIZE];
    sml_header_to_wire(header, wire);
    sml_finalise_header(wire);
    return sml_send_bytes_sync(sml, socket, wire, SML_HEADER_SIZE, sml_opcode_name(header->opcode));
}

int sml_read_data_sync(zr_sml_t *sml, const char *name, zr_socket_t *socket, void *buffer,
                       uint32_t length, uint8_t expected) {
    zr_sml_check(sml);
    const uint64_t start = zr_time_milliseconds();
    auto *out = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < length) {
        uint64_t passed = elapsed_since(start);
        if (passed >= SML_DEADLINE_MS) {
            zr_sml_log(sml, error_level, 0, "Expected %s from %s timed out", name,
                       peer_text(socket).text);
            // The ERROR names the opcode that was awaited, as no complete message has arrived to
            // refer to. Sending it has a deadline of its own, so this call can last longer than
            // the read deadline.
            sml_send_error(sml, socket, expected, 0, SML_ERROR_TIMEOUT, 0);
            return 0;
        }
        uint32_t readable = 0;
        if (zr_errstack_t *e =
                zr_socket_poll_read(socket, (SML_DEADLINE_MS - passed) * 1000, &readable)) {
            zr_sml_log(sml, error_level, 0, "sml_read_data_sync: poll read error %s.",
                       zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_LOG));
            // The stack is destroyed only after the log call, which uses the text obtained from
            // it.
            zr_errstack_destroy(e);
            return 0;
        }
        if (readable == 0)
            continue;
        int32_t rc = zr_socket_read(socket, out + done, int32_t(length - done));
        // Two forms of "no data yet": ZR_SOCKET_AGAIN is retried on any socket, -1 with EAGAIN
        // only on one without TLS.
        if (rc == ZR_SOCKET_AGAIN ||
            (rc == -1 && errno == EAGAIN && zr_socket_tls_enabled(socket) == 0))
            continue;
        // A result of 0 lands here too: the stream ended before the requested length arrived, so
        // the partial buffer must not be used.
        if (rc <= 0) {
            zr_sml_log(sml, error_level, 0, "Expected %s from %s: socket read failure", name,
                       peer_text(socket).text);
            return 0;
        }
        done += uint32_t(rc);
    }
    return 1;
}

int sml_verify_and_swap_header(zr_sml_t *sml, zr_socket_t *socket, const uint8_t *wire,
                               uint8_t expected, sml_header_t *h) {
    zr_sml_check(sml);
    // *h is filled before any check, so its contents mean nothing to the caller when the result is
    // 0.
    sml_header_from_wire(wire, h);
    if (sml_header_checksum(wire) != h->checksum) {
        zr_sml_log(sml, error_level, 0, "%s from %s: checksum failure", sml_opcode_name(wire[0]),
                   peer_text(socket).text);
        // An ERROR is never answered with another ERROR, or two peers could keep replying to each
        // other. The reply refers to the expected opcode because the received one failed the
        // checksum.
        if (wire[0] != SML_ERROR)
            sml_send_error(sml, socket, expected, 0, SML_ERROR_PROTOCOL, 0);
        return 0;
    }
    // Tested before the opcode comparison, so a peer's ERROR ends the step even when expected is 0
    // and any opcode would do.
    if (h->opcode == SML_ERROR) {
        zr_sml_log(sml, error_level, 0,
                   "(sml_verify_and_swap_header)ERROR(%s,0x%04u,%s,%u)%s%s from %s",
                   sml_opcode_name(h->byte1), h->field4, sml_error_name(h->field6), h->field8,
                   expected != 0 ? " instead of " : "",
                   expected != 0 ? sml_opcode_name(expected) : "", peer_text(socket).text);
        return 0;
    }
    if (expected == 0 || h->opcode == expected)
        return 1;
    zr_sml_log(sml, error_level, 0, "Want opcode %s from %s, got opcode %s",
               sml_opcode_name(expected), peer_text(socket).text, sml_opcode_name(h->opcode));
    sml_send_error(sml, socket, h->opcode, 0, SML_ERROR_PROTOCOL, 0);
    return 0;
}

namespace {

int wait_for(zr_sml_t *sml, zr_socket_t *socket, const char *name, uint8_t opcode,
             sml_header_t *h) {
    uint8_t wire[SML_HEADER_SIZE];
    // The && keeps a header from being parsed unless all its bytes arrived.
    return sml_read_data_sync(sml, name, socket, wire, SML_HEADER_SIZE, opcode) != 0 &&
           sml_verify_and_swap_header(sml, socket, wire, opcode, h) != 0;
}

} // namespace

int sml_send_hello(zr_sml_t *sml, zr_socket_t *socket, uint16_t strand, uint16_t rate_limit,
                   uint16_t bundle) {
    sml_header_t h = message(SML_HELLO);
    // With both versions 1 this is 0x0101, which put16 sends as one byte for each end of the
    // range.
    h.field4 = SML_PROTOCOL_VERSION << 8 | SML_PROTOCOL_VERSION; // lowest 1, highest 1
    h.field6 = strand;
    h.field8 = rate_limit;
    h.field10 = bundle;
    h.field12 = sml->node_id;
    return sml_send_header_sync(sml, socket, &h);
}

int sml_wait_hello(zr_sml_t *sml, zr_socket_t *socket, uint16_t *bundle, uint32_t *node,
                   uint16_t *version, uint16_t *strand, uint16_t *rate_limit) {
    // Unlike sml_wait_go, every output is required here. They are written only after the version
    // check, so a failure leaves them unchanged.
    ZR_ASSERT(bundle != nullptr, "Returned bundle ID is NULL");
    ZR_ASSERT(node != nullptr, "Returned remote node ID is NULL");
    ZR_ASSERT(version != nullptr, "Returned protocol version is NULL");
    ZR_ASSERT(strand != nullptr, "Returned strand ID is NULL");
    ZR_ASSERT(rate_limit != nullptr, "Returned rate limit is NULL");
    sml_header_t h;
    if (!wait_for(sml, socket, "HELLO", SML_HELLO, &h))
        return 0;
    // Byte 4 of the header is the lowest version, byte 5 the highest.
    uint32_t lowest = h.field4 >> 8, highest = h.field4 & 0xFF;
    // The peer's range must include our version: [1,3] is accepted and settles on 1, while [2,3]
    // is refused with a VERSION error.
    if (lowest > SML_PROTOCOL_VERSION || highest < SML_PROTOCOL_VERSION) {
        zr_sml_log(sml, error_level, 0, "HELLO from %s: bad protocol versions [%u,%u]",
                   peer_text(socket).text, lowest, highest);
        sml_send_error(sml, socket, SML_HELLO, 0, SML_ERROR_VERSION, 0);
        return 0;
    }
    *version = uint16_t(std::min<uint32_t>(highest, SML_PROTOCOL_VERSION));
    *strand = h.field6;
    *rate_limit = h.field8;
    *bundle = h.field10;
    *node = h.field12;
    zr_sml_log(sml, debug_level, 1, "Got HELLO node 0x%08x bundle 0x%04x strand 0x%04x from %s",
               h.field12, h.field10, h.field6, peer_text(socket).text);
    return 1;
}

int sml_send_go(zr_sml_t *sml, zr_socket_t *socket, uint16_t version, uint16_t rate_limit,
                bool with_addresses) {
    zr_sml_check(sml);
    sml_header_t h = message(SML_GO);
    h.field4 = version;
    h.field6 = rate_limit;
    h.field8 = sml->port;
    h.field12 = sml->node_id;
    uint32_t length = with_addresses ? sml->address_table_length : 0;
    h.field16 = length;
    // Header and table go out whole within the deadline: a short write must not leave the
    // peer reading half a table as the next header.
    uint8_t wire[SML_HEADER_SIZE + SML_MAX_RECORDS * SML_RECORD_SIZE];
    sml_header_to_wire(&h, wire);
    sml_finalise_header(wire);
    for (uint32_t at = 0; at < length && at < SML_MAX_RECORDS * SML_RECORD_SIZE;
         at += SML_RECORD_SIZE) {
        sml_address_record_t r;
        // Table entries are 32 bytes apart, like the wire records, and the data starts 4 bytes
        // into each, where the wire form has its address after the head word.
        std::memcpy(&r, sml->address_table + at + 4, sizeof r);
        sml_record_to_wire(&r, wire + SML_HEADER_SIZE + at);
    }
    return sml_send_bytes_sync(sml, socket, wire, SML_HEADER_SIZE + length, "GO");
}

int sml_wait_go(zr_sml_t *sml, zr_socket_t *socket, uint32_t *node, uint16_t *port,
                uint16_t *rate_limit, uint16_t *version, zr_array_t **addresses) {
    // Cleared before anything can fail, so the caller never sees a stale pointer after a 0 result.
    if (addresses != nullptr)
        *addresses = nullptr;
    sml_header_t h;
    if (!wait_for(sml, socket, "GO", SML_GO, &h))
        return 0;
    // GO carries the one version chosen, not a range as HELLO does, so it must match exactly.
    if (h.field4 != SML_PROTOCOL_VERSION) {
        zr_sml_log(sml, error_level, 0, "GO from %s: impossible version number %u",
                   peer_text(socket).text, h.field4);
        sml_send_error(sml, socket, SML_GO, 0, SML_ERROR_VERSION, 0);
        return 0;
    }
    // Has to precede the read below: the length comes from the peer, and this check keeps it
    // within the fixed table on the stack.
    if (!sml_go_length_ok(sml, h.field16)) {
        sml_send_error(sml, socket, SML_GO, 0, SML_ERROR_PROTOCOL, 0);
        return 0;
    }
    if (h.field16 > 0) {
        uint8_t table[SML_MAX_RECORDS * SML_RECORD_SIZE];
        // The records are read and checked even when the caller wants no addresses; left unread,
        // they would be taken for the next header.
        if (!sml_read_data_sync(sml, "GO addresses", socket, table, h.field16, SML_GO))
            return 0;
        zr_array_t *records =
            addresses != nullptr ? zr_array_create(sizeof(sml_address_record_t)) : nullptr;
        for (uint32_t at = 0; at < h.field16; at += SML_RECORD_SIZE) {
            sml_address_record_t r;
            if (!sml_record_from_wire(table + at, &r)) {
                // The array is not yet handed over, so it is freed here and *addresses stays NULL.
                if (records != nullptr)
                    zr_array_destroy(records);
                return 0;
            }
            if (records != nullptr)
                zr_array_append(records, &r);
        }
        if (addresses != nullptr)
            *addresses = records;
    }
    // The scalar outputs are optional, and are set only once the header and all records have been
    // accepted.
    if (version != nullptr)
        *version = h.field4;
    if (rate_limit != nullptr)
        *rate_limit = h.field6;
    if (port != nullptr)
        *port = h.field8;
    if (node != nullptr)
        *node = h.field12;
    zr_sml_log(sml, debug_level, 1, "sml_wait_go: GO arrived ID 0x%08x rlimit 0x%04x", h.field12,
               h.field6);
    return 1;
}

int sml_wait_echo_req(zr_sml_t *sml, zr_socket_t *socket, uint32_t *cookie) {
    sml_header_t h;
    if (!wait_for(sml, socket, "ECHO_REQ", SML_ECHO_REQ, &h))
        return 0;
    *cookie = h.field12;
    zr_sml_log(sml, debug_level, 1, "sml_wait_echo_req: got ECHO_REQ 0x%x", h.field12);
    return 1;
}

int sml_send_echo_req(zr_sml_t *sml, zr_socket_t *socket, uint32_t cookie) {
    sml_header_t h = message(SML_ECHO_REQ);
    // The cookie travels in field12 in both echo messages, which is where sml_wait_echo_req picks
    // it up.
    h.field12 = cookie;
    return sml_send_header_sync(sml, socket, &h);
}

int sml_send_echo_rsp(zr_sml_t *sml, zr_socket_t *socket, uint32_t cookie) {
    zr_sml_log(sml, debug_level, 1, "sending ECHO_RSP 0x%x", cookie);
    sml_header_t h = message(SML_ECHO_RSP);
    h.field12 = cookie;
    return sml_send_header_sync(sml, socket, &h);
}

int sml_send_error(zr_sml_t *sml, zr_socket_t *socket, uint8_t referred, uint16_t id,
                   uint16_t subtype, uint16_t extra) {
    zr_sml_log(sml, debug_level, 1, "sending ERROR %s ID 0x%04x subtype %s extra %u",
               sml_opcode_name(referred), id, sml_error_name(subtype), extra);
    // The field order matches what sml_verify_and_swap_header logs on the other side. The callers
    // in these set-up steps ignore the result, since they are already returning a failure.
    sml_header_t h = message(SML_ERROR);
    h.byte1 = referred;
    h.field4 = id;
    h.field6 = subtype;
    h.field8 = extra;
    return sml_send_header_sync(sml, socket, &h);
}
