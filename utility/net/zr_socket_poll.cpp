// Socket poll sets on poll(2).
#include "utility/net/zr_socket_poll.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_miscsys.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace {

// Keeps a list of sockets with read and write interest and waits on them together through poll(2).
// A socket enters with no interest, so it must be added before interest can be set on it. Each
// wait builds the pollfd array afresh in entry order and writes the results back by the same
// index.
zr_socket_poll_entry_t *find(zr_socket_poll_t *p, zr_socket_t *socket) {
    for (auto &e : p->entries)
        if (e.socket == socket)
            return &e;
    return nullptr;
}

uint32_t interested(const zr_socket_poll_t *p, uint32_t bit) {
    return uint32_t(
        std::count_if(p->entries.begin(), p->entries.end(),
                      [bit](const zr_socket_poll_entry_t &e) { return (e.interest & bit) != 0; }));
}

} // namespace

zr_socket_poll_t *zr_socket_poll_create() {
    return new zr_socket_poll_t{ZR_SOCKET_POLL_HEAD, {}, ZR_SOCKET_POLL_TAIL};
}

void zr_socket_poll_destroy(zr_socket_poll_t *p) {
    if (p == nullptr)
        return;
    p->head_guard = 0xFE29C86E;
    p->tail_guard = 0xFC56ED10;
    delete p;
}

// Adding a socket again keeps its first entry, value and interest.
void zr_socket_poll_add(zr_socket_poll_t *p, zr_socket_t *socket, uint32_t value) {
    if (find(p, socket) == nullptr)
        p->entries.push_back({socket, 0, value, false, false});
}

void zr_socket_poll_remove(zr_socket_poll_t *p, zr_socket_t *socket) {
    p->entries.erase(
        std::remove_if(p->entries.begin(), p->entries.end(),
                       [socket](const zr_socket_poll_entry_t &e) { return e.socket == socket; }),
        p->entries.end());
}

// Bits are only or-ed in, so 0 changes nothing and interest ends with removal. Once 64 entries
// hold a bit, a further socket goes without it and no error is reported.
void zr_socket_poll_set_interest(zr_socket_poll_t *p, zr_socket_t *socket, uint32_t bits) {
    if (bits > 3) {
        ZR_ASSERT_FAIL("Illegal poll operation(s)");
        return;
    }
    zr_socket_poll_entry_t *e = find(p, socket);
    if (e == nullptr) {
        ZR_ASSERT_FAIL("Socket not found in socket_poll object");
        return;
    }
    // Each interest set holds at most 64 sockets.
    for (uint32_t bit : {ZR_SOCKET_POLL_READ, ZR_SOCKET_POLL_WRITE})
        if ((bits & bit) != 0 && (e->interest & bit) == 0 &&
            interested(p, bit) < ZR_SOCKET_POLL_MAX)
            e->interest |= bit;
}

// *available is a flag, not a count: 1 when poll reports events on some socket, 0 on timeout.
zr_errstack_t *zr_socket_poll_wait(zr_socket_poll_t *p, int64_t timeout, uint32_t *available) {
    ZR_ASSERT(available != nullptr, "p_available cannot be NULL.");
    *available = 0;
    // With no sockets only the time is waited out; a zero or negative timeout returns at once.
    if (p->entries.empty()) {
        if (timeout > 0)
            zr_miscsys_sleep(uint32_t(timeout));
        return nullptr;
    }
    std::vector<pollfd> fds;
    for (auto &e : p->entries) {
        short events = short(((e.interest & ZR_SOCKET_POLL_READ) ? POLLIN : 0) |
                             ((e.interest & ZR_SOCKET_POLL_WRITE) ? POLLOUT : 0));
        fds.push_back({zr_socket_get_fd(e.socket), events, 0});
        e.readable = e.writable = false;
    }
    int rc;
    do
        rc = ::poll(fds.data(), nfds_t(fds.size()), timeout < 0 ? -1 : int(timeout));
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // errno is saved first, since the calls that build the error could change it.
        int error = errno;
        return zr_errstack_create(zr_os_error_to_code(error), "%s", zr_os_error_text(error));
    }
    for (size_t i = 0; i < fds.size(); i++) {
        // A hangup or error counts as readable even without read interest, because poll reports
        // both unasked.
        p->entries[i].readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        p->entries[i].writable = (fds[i].revents & POLLOUT) != 0;
    }
    *available = rc > 0 ? 1 : 0;
    return nullptr;
}
