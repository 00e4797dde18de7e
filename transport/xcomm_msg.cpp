// XCOMM message records, header byte order and scatter-list walking.
#include "transport/xcomm_msg.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Creates and frees message records, converts headers between host fields and big-endian wire
// bytes, and walks scatter lists during partial transfers. A record and its payload share one heap
// block, and the first scatter entry points at that payload. The scatter functions consume a list
// in place, so a later call carries on where the previous one stopped. Two process-wide counters
// track records created and freed.
static_assert(sizeof(xcomm_msg_t) % 16 == 0, "inline data must stay 16-byte aligned");
static_assert(sizeof(xcomm_hdr_t) == XCOMM_HDR_SIZE, "host header holds every wire field");

namespace {
// The difference between the two counters is the number of records still alive. Relaxed increments
// suffice because no other data is published through them.
std::atomic<uint64_t> allocated{0};
std::atomic<uint64_t> freed{0};

void put16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
// Shifts by 24, 16, 8 and 0, so the highest byte comes first on any host: 0x01020304 is stored as
// 01 02 03 04.
void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
uint16_t get16(const unsigned char *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t get32(const unsigned char *p) {
    // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a first byte of
    // 0x80 or more would be shifted into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
} // namespace

uint64_t xcomm_msgs_allocated() {
    return allocated.load();
}
uint64_t xcomm_msgs_freed() {
    return freed.load();
}

// Returns null for a size above XCOMM_MAX_PAYLOAD or when memory runs out. The payload starts
// zeroed. With size 64 the record has one scatter entry of 64 bytes; with size 0 it has none.
xcomm_msg_t *xcomm_msg_new(uint32_t size) {
    if (size > XCOMM_MAX_PAYLOAD)
        return nullptr;
    void *block = std::calloc(1, sizeof(xcomm_msg_t) + size);
    if (block == nullptr)
        return nullptr;
    xcomm_msg_t *msg = static_cast<xcomm_msg_t *>(block);
    msg->magic = XCOMM_MAGIC_IN_USE;
    xcomm_hdr_set_payload(&msg->hdr, size);
    if (size > 0) {
        msg->sgl[0].iov_base = xcomm_msg_data(msg);
        msg->sgl[0].iov_len = size;
        msg->sgl_ents = 1;
    }
    allocated.fetch_add(1, std::memory_order_relaxed);
    return msg;
}

// Does not unlink the record, so it must be off every queue and out of its slot first. The magic
// number is changed before the release so that a stale record no longer looks in use.
int xcomm_msg_free(xcomm_msg_t *msg) {
    assert(msg->magic == XCOMM_MAGIC_IN_USE && "msg->magic == XCOMM_MAGIC_IN_USE");
    msg->magic = XCOMM_MAGIC_FREED;
    freed.fetch_add(1, std::memory_order_relaxed);
    std::free(msg);
    return 0;
}

// Writes 24 bytes at fixed offsets. The tag goes out as two halves, high one first:
// 0x0000000100000002 puts 1 at offset 16 and 2 at offset 20.
void xcomm_hdr_hton(const xcomm_hdr_t *host, unsigned char *wire) {
    wire[0] = host->type;
    wire[1] = host->sz_u;
    put16(wire + 2, host->sz_l);
    put16(wire + 4, host->rpc_id);
    put16(wire + 6, host->msg_id);
    put32(wire + 8, host->seq_no);
    put32(wire + 12, host->gen_no);
    put32(wire + 16, static_cast<uint32_t>(host->tag >> 32));
    put32(wire + 20, static_cast<uint32_t>(host->tag));
}

void xcomm_hdr_ntoh(const unsigned char *wire, xcomm_hdr_t *host) {
    host->type = wire[0];
    host->sz_u = wire[1];
    host->sz_l = get16(wire + 2);
    host->rpc_id = get16(wire + 4);
    host->msg_id = get16(wire + 6);
    host->seq_no = get32(wire + 8);
    host->gen_no = get32(wire + 12);
    host->tag = (uint64_t{get32(wire + 16)} << 32) | get32(wire + 20);
}

// The header arrives in wire order and must be decoded before its size can be read. A size above
// the limit gives null through xcomm_msg_new.
xcomm_msg_t *xcomm_msg_alloc_default(xcomm_endp_t *, xcomm_fd_t *, const unsigned char *hdr_bytes) {
    xcomm_hdr_t hdr;
    xcomm_hdr_ntoh(hdr_bytes, &hdr);
    return xcomm_msg_new(xcomm_hdr_payload(&hdr));
}

// The buffer must hold at least XCOMM_MSG_STR_SIZE bytes; longer text is cut off there.
char *xcomm_msg_str(const xcomm_msg_t *msg, char *buffer) {
    snprintf(buffer, XCOMM_MSG_STR_SIZE,
             "msg[%p] type[%d] sz[%d] tag[%llx] msg_id[%d] rpc_id[%d] seq_no[%d] fd[%p] "
             "sgl_ents[%d], status[%d] retries[%d], flag[%d]",
             static_cast<const void *>(msg), msg->hdr.type,
             static_cast<int>(xcomm_hdr_payload(&msg->hdr)),
             static_cast<unsigned long long>(msg->hdr.tag), msg->hdr.msg_id, msg->hdr.rpc_id,
             static_cast<int>(msg->hdr.seq_no), static_cast<const void *>(msg->fd), msg->sgl_ents,
             msg->status, msg->retries, static_cast<int>(msg->flag));
    return buffer;
}

size_t xcomm_iov_total(const xcomm_msghdr_t *list) {
    size_t total = 0;
    for (int i = 0; i < list->msg_iovlen; i++)
        total += list->msg_iov[i].iov_len;
    return total;
}

// Shrinks the entries in place and returns what did not fit. For lengths 4 and 6, advancing by 7
// leaves 0 and 3 and returns 0, while advancing by 12 empties both and returns 2. Used-up entries
// stay in the list with length 0, so msg_iovlen does not change.
size_t xcomm_iov_advance(size_t count, xcomm_msghdr_t *list) {
    for (int i = 0; i < list->msg_iovlen && count > 0; i++) {
        struct iovec &e = list->msg_iov[i];
        if (e.iov_len == 0)
            continue;
        size_t take = std::min(e.iov_len, count);
        e.iov_len -= take;
        e.iov_base = static_cast<char *>(e.iov_base) + take;
        count -= take;
    }
    return count;
}

// Copies as much as the list has room for and returns that amount: 12 bytes into 10 bytes of room
// give 10, and the caller keeps the last 2.
size_t xcomm_iov_fill(xcomm_msghdr_t *list, const void *buffer, size_t count) {
    const char *src = static_cast<const char *>(buffer);
    size_t copied = 0;
    for (int i = 0; i < list->msg_iovlen && copied < count; i++) {
        struct iovec &e = list->msg_iov[i];
        size_t take = std::min(e.iov_len, count - copied);
        if (take > 0)
            std::memcpy(e.iov_base, src + copied, take);
        copied += take;
    }
    // Moves the list past the copied bytes so the next fill continues behind them. No more than
    // the room was copied, so the remainder must be 0.
    size_t remainder = xcomm_iov_advance(copied, list);
    assert(remainder == 0 && "remainder == 0");
    (void)remainder;
    return copied;
}
