// The SML instance: bundle list, data-strand listener, control and writer threads, and the
// set-up of bundles on both ends.
#include "utility/net/zr_sml_instance.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_miscsys.h"
#include "utility/core/zr_thread.h"
#include "utility/net/zr_listener.h"
#include "utility/net/zr_net_int.h"
#include "utility/net/zr_sml_rates.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// The strands of all bundles that leave through one local interface address, sharing its limits.
struct sml_link_t {
    // The link's own copy, made in link_bundle, because a socket's address goes with the socket
    // while the link outlives it. zr_sml_destroy frees it.
    zr_socket_addr_t *address;
    sml_link_limits_t limits;
    // Pointers borrowed from the bundles. unlink_bundle takes them out before the bundle is freed,
    // so no entry here may outlive its strand.
    std::vector<zr_sml_data_strand_t *> strands;
};

// Shared by the control thread, the writer thread and the callers of the public functions. A
// bundle's own mutex is taken last, inside links_mutex or mutex, and neither of those is taken
// while a bundle's mutex is held by the two threads. A bundle used outside mutex is kept alive by
// raising its hold count.
struct zr_sml_state_t {
    std::mutex links_mutex; // taken before the bundle list's mutex
    std::vector<sml_link_t *> links;
    std::mutex mutex;                // the bundle list; the condition below
    std::condition_variable changed; // a bundle became ready or gained a strand
    std::vector<zr_sml_bundle_t *> bundles;
    zr_listener_t *listener = nullptr;
    int control_wake = -1; // the threads' ends of the poke socket pairs
    int writer_wake = -1;
    // Both threads read it without a lock at the top of each pass, hence the atomic.
    std::atomic<bool> stop{false};
    std::thread control;
    std::thread writer;
};

namespace {

constexpr uint32_t debug_level = ZR_EVENT_LEVEL_DEBUG;
constexpr uint32_t error_level = ZR_EVENT_LEVEL_ERROR;
constexpr uint32_t strand_flags = 61; // no-delay, keep-alive, non-blocking, both buffers

// Thread pokes; a failure is logged (the thread then wakes at its next poll).
void poke(zr_sml_t *sml, int fd) {
    if (!sml_poke(fd))
        zr_sml_log(sml, error_level, 0, "SML thread poke failed: %s", zr_os_error_text(errno));
}

// Empties the socket without blocking, so that however many pokes have piled up they cost one
// wake-up. Left unread, they would make the next poll return at once.
void drain(int fd) {
    uint8_t bytes[64];
    while (::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT) > 0) {
    }
}

std::string host_of(const zr_socket_addr_t *a) {
    zr_rope_t *r = zr_rope_create("");
    zr_errstack_t *e = zr_socket_addr_get_host(a, r);
    std::string s = e == nullptr ? zr_rope_text(r) : "???";
    zr_net_drop(e);
    zr_rope_destroy(r);
    return s;
}

// The caller must hold the list's mutex, and must raise the bundle's hold before letting go of it,
// or the bundle found could be freed in between. Dead bundles are passed over, so a client that
// comes back with the same id and node reaches its new bundle and not the old one.
zr_sml_bundle_t *server_bundle(zr_sml_state_t *st, uint16_t id, uint32_t node) {
    for (zr_sml_bundle_t *b : st->bundles) {
        std::lock_guard<std::mutex> lock(b->mutex);
        if (b->type == 1 && b->id == id && b->node == node && (b->flags & SML_BUNDLE_DEAD) == 0)
            return b;
    }
    return nullptr;
}

// Shares a link's limits among its strands: each gets its part of the transmit limit, and its
// part of the receive limit, which the peer learns from a RATELIMIT on the control connection.
void update_rates(zr_sml_t *sml, sml_link_t *link) {
    // With neither limit set there is nothing to share: the strands keep their values and no
    // RATELIMIT is queued.
    if (link->limits.receive == 0 && link->limits.transmit == 0)
        return;
    sml_link_limits_t share = sml_link_share(link->limits, uint32_t(link->strands.size()));
    zr_sml_log(sml, debug_level, 64,
               "Link %s %d strands -> rxlimit %llubps/strand txlimit %llubps/strand",
               host_of(link->address).c_str(), int(link->strands.size()),
               (unsigned long long)share.receive, (unsigned long long)share.transmit);
    for (zr_sml_data_strand_t *s : link->strands) {
        // One link can carry strands of several bundles, so the lock is taken strand by strand.
        // The caller holds links_mutex but must hold no bundle's mutex, as std::mutex cannot be
        // locked twice by one thread.
        std::lock_guard<std::mutex> lock(s->bundle->mutex);
        s->configured_tx = share.transmit;
        // The strand's limit is worked out again after each change of its inputs: here the
        // configured share, in control_messages and zr_sml_create_client the peer's limit.
        sml_strand_set_txlimit(s);
        s->receive_limit = share.receive;
        sml_header_t h{};
        h.opcode = SML_RATELIMIT;
        // field4 names the strand and field6 carries the encoded rate; control_messages on the
        // other end reads the same two fields.
        h.field4 = s->number;
        h.field6 = sml_rate_encode(share.receive);
        std::array<uint8_t, SML_HEADER_SIZE> wire;
        sml_header_to_wire(&h, wire.data());
        sml_finalise_header(wire.data());
        // Queued, not sent, because the control thread does the sending. On a server bundle still
        // in set-up the message waits here until SML_BUNDLE_CREATOR_SOCKET is cleared and the
        // control thread begins to serve that connection.
        s->bundle->control_queue.push_back(wire);
    }
    poke(sml, sml->control_poke);
}

// Puts every strand of the bundle on the link of its local address (made when missing).
void link_bundle(zr_sml_t *sml, zr_sml_bundle_t *b) {
    zr_sml_state_t *st = sml->state;
    // Held to the end of the function, so that two bundles arriving together cannot both make a
    // link for the same address, and the strand counts stay put while update_rates divides by
    // them.
    std::lock_guard<std::mutex> links_lock(st->links_mutex);
    std::vector<zr_sml_data_strand_t *> strands;
    {
        std::lock_guard<std::mutex> lock(b->mutex);
        // A copy, since update_rates locks the bundle's mutex again further down. The strands stay
        // valid because the caller keeps the bundle alive.
        strands = b->strands;
    }
    std::vector<sml_link_t *> changed;
    for (zr_sml_data_strand_t *s : strands) {
        const zr_socket_addr_t *local = zr_socket_get_local_addr(s->socket);
        sml_link_t *link = nullptr;
        for (sml_link_t *l : st->links)
            if (zr_socket_addr_equal(l->address, local) == 1)
                link = l;
        if (link == nullptr) {
            zr_socket_addr_t *copy = nullptr;
            if (zr_errstack_t *e = zr_socket_addr_create(zr_socket_addr_get_sockaddr(local),
                                                         zr_socket_addr_get_length(local), &copy)) {
                zr_sml_log(sml, error_level, 70, "Cannot connect data strand #%hu (%s) to a link",
                           s->number, zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_LOG));
                zr_errstack_destroy(e);
                // The strand goes on working without a link; it just takes no part in the sharing
                // of limits.
                continue;
            }
            zr_sml_config_t record{};
            // An address without a config record still gets a link; its limits then come from the
            // null case of sml_link_limits.
            bool found = zr_sml_lookup_config(sml, local, &record) == 1;
            link = new sml_link_t{copy, sml_link_limits(found ? &record : nullptr), {}};
            zr_sml_log(sml, debug_level, 66, "new sml link");
            st->links.push_back(link);
        }
        // The server calls this once per arriving strand, with the bundle's whole list. When the
        // third strand arrives, the first two are found on their link and left alone, and only the
        // third is added, so the count becomes 3 and not 6.
        if (std::find(link->strands.begin(), link->strands.end(), s) == link->strands.end()) {
            link->strands.push_back(s);
            // Each link is noted once. A client bundle with four strands on one address thus
            // causes one round of four RATELIMIT messages, not a round for each strand.
            if (std::find(changed.begin(), changed.end(), link) == changed.end())
                changed.push_back(link);
        }
    }
    // Done after all strands are placed, so that the shares are worked out from the final counts.
    for (sml_link_t *link : changed)
        update_rates(sml, link);
}

// Takes the bundle's strands off their links; the strands left get larger shares.
void unlink_bundle(zr_sml_t *sml, zr_sml_bundle_t *b) {
    zr_sml_state_t *st = sml->state;
    if (st == nullptr)
        return;
    std::lock_guard<std::mutex> links_lock(st->links_mutex);
    for (sml_link_t *link : st->links) {
        // The size before and after tells whether this bundle had strands here. A link that lost
        // none keeps its shares, and its peers are not told anything.
        size_t before = link->strands.size();
        link->strands.erase(std::remove_if(link->strands.begin(), link->strands.end(),
                                           [b](zr_sml_data_strand_t *s) { return s->bundle == b; }),
                            link->strands.end());
        // An emptied link has nobody to share with, but stays in the list for the next strand on
        // that address; zr_sml_destroy frees the links.
        if (link->strands.size() != before && !link->strands.empty())
            update_rates(sml, link);
    }
}

// The control connections after set-up: queued messages out, the peer's messages in (a
// RATELIMIT sets the strand's peer limit).
void control_messages(zr_sml_t *sml, const std::vector<zr_sml_bundle_t *> &bundles,
                      const std::vector<pollfd> &fds) {
    // bundles[i] and fds[i] belong together: control_thread adds them in pairs, and puts its two
    // other descriptors after them.
    for (size_t i = 0; i < bundles.size(); i++) {
        zr_sml_bundle_t *b = bundles[i];
        std::vector<std::array<uint8_t, SML_HEADER_SIZE>> out;
        {
            std::lock_guard<std::mutex> lock(b->mutex);
            // The queue is swapped out whole, so that the sends below run without the bundle's
            // mutex and do not stall the writer or a caller.
            out.swap(b->control_queue);
        }
        for (auto &wire : out)
            if (!sml_send_bytes_sync(sml, b->control, wire.data(), SML_HEADER_SIZE, "RATELIMIT"))
                break;
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        // A header may arrive in pieces over several passes. If 5 bytes are in, this read starts
        // at offset 5 and asks for SML_HEADER_SIZE - 5, so it never runs into the next message.
        // Anything after this header stays in the socket, and the next poll reports it.
        int32_t rc = zr_socket_read(b->control, b->control_rx + b->control_rx_count,
                                    int32_t(SML_HEADER_SIZE - b->control_rx_count));
        if (rc == 0 || (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            // From now on control_thread leaves this connection out of its poll. A closed socket
            // counts as readable for good, and would turn the loop into a busy one.
            b->control_eof = true; // the peer is done with it; the strands carry on alone
            continue;
        }
        if (rc <= 0)
            continue;
        b->control_rx_count += uint32_t(rc);
        if (b->control_rx_count < SML_HEADER_SIZE)
            continue;
        // Reset before the header is checked, so that a bad one is dropped and the next message
        // starts at offset 0 again.
        b->control_rx_count = 0;
        sml_header_t h;
        if (!sml_verify_and_swap_header(sml, b->control, b->control_rx, 0, &h))
            continue;
        if (h.opcode != SML_RATELIMIT)
            continue; // NOP, SLUG and KEEPALIVE carry nothing we act on
        std::lock_guard<std::mutex> lock(b->mutex);
        // A number that matches none of the bundle's strands changes nothing.
        for (zr_sml_data_strand_t *s : b->strands)
            if (s->number == h.field4) {
                s->peer_limit = sml_rate_decode(h.field6);
                sml_strand_set_txlimit(s);
            }
    }
}

// Steps 3 to 6 of a bundle's set-up on the server for one arriving data connection.
void serve_strand(zr_sml_t *sml, zr_socket_t *socket) {
    zr_sml_state_t *st = sml->state;
    uint16_t id = 0, version = 0, number = 0, rate = 0;
    uint32_t node = 0;
    // Strand number 0 stands for the control connection, and the client counts its data strands
    // from 1, so 0 is refused here. This function owns the socket: each failure closes it, and
    // success hands it to the new strand.
    if (!sml_wait_hello(sml, socket, &id, &node, &version, &number, &rate) || number == 0) {
        zr_socket_close(socket);
        return;
    }
    zr_sml_bundle_t *b = nullptr;
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        b = server_bundle(st, id, node);
        if (b != nullptr) {
            std::lock_guard<std::mutex> bundle_lock(b->mutex);
            // Taken while the list is still locked. From here on destroy_wait cannot free the
            // bundle, though the set-up below runs with the list unlocked and may take long.
            b->hold++;
        }
    }
    if (b == nullptr) {
        // No living bundle has this id and node, for example because the server side was closed
        // between two strands. The peer is told before its socket goes.
        sml_send_error(sml, socket, SML_HELLO, 0, SML_ERROR_ENOENT, 0);
        zr_socket_close(socket);
        return;
    }
    // The cookie comes back on the control connection: only the peer that holds the bundle's
    // control connection can add strands to it.
    uint64_t random = 0;
    zr_net_drop(zr_miscsys_crypt_random64(&random));
    // The low 32 bits with the lowest bit set, so the cookie is never 0: 0x50 becomes 0x51, and 0
    // becomes 1.
    const uint32_t cookie = uint32_t(random) | 1;
    bool ok = sml_send_echo_req(sml, socket, cookie) != 0;
    sml_header_t rsp{};
    uint8_t wire[SML_HEADER_SIZE];
    // The request went out on the strand, but the answer is read from the control connection. That
    // does not collide with control_messages, since both run on the control thread, one after the
    // other.
    ok = ok &&
         sml_read_data_sync(sml, "ECHO_RSP", b->control, wire, SML_HEADER_SIZE, SML_ECHO_RSP) &&
         sml_verify_and_swap_header(sml, b->control, wire, SML_ECHO_RSP, &rsp) &&
         rsp.field12 == cookie;
    {
        // The strand joins under the GO's lock: the client's set-up ends at its last GO, and
        // by then the bundle must hold each of its strands, or a close of this side would
        // miss the later ones, and no write may take a strand before its GO is out.
        std::lock_guard<std::mutex> lock(b->mutex);
        if (ok && b->strands.size() >= ZR_SML_MAX_STRANDS) {
            zr_sml_log(sml, ZR_EVENT_LEVEL_WARNING, 0,
                       "%s holds %u data strands already: strand #%u is refused.", b->name.c_str(),
                       ZR_SML_MAX_STRANDS, number);
            // Without a GO the client gives up this strand and keeps those it has.
            ok = false;
        }
        ok = ok && sml_send_go(sml, socket, version, 0, false);
        if (ok)
            sml_bundle_add_strand_locked(b, sml_data_strand_create(sml, socket, number));
    }
    // Called after the bundle's mutex is released, since link_bundle takes links_mutex first and
    // the bundle's mutex inside it.
    if (ok)
        link_bundle(sml, b);
    else
        zr_socket_close(socket);
    {
        // The notify must come under the lock: once the hold is back at 1 and the mutex free,
        // destroy_wait may delete the bundle. For the same reason the bundle is not touched after
        // this block.
        std::lock_guard<std::mutex> bundle_lock(b->mutex);
        b->hold--;
        b->changed.notify_all();
    }
    // Wakes zr_sml_create_accepted, which waits on the list's condition for the bundle's first
    // live strand.
    std::lock_guard<std::mutex> lock(st->mutex);
    st->changed.notify_all();
}

void control_thread(zr_sml_t *sml) {
    zr_thread_attach_exception_state();
    zr_sml_state_t *st = sml->state;
    while (!st->stop) {
        // The control connections of bundles past their set-up, held while we use them.
        std::vector<zr_sml_bundle_t *> bundles;
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            for (zr_sml_bundle_t *b : st->bundles) {
                std::lock_guard<std::mutex> bundle_lock(b->mutex);
                // While SML_BUNDLE_CREATOR_SOCKET is set, the control connection still belongs to
                // the set-up, which reads its own messages from it. Dead bundles and finished
                // control connections are left out too.
                if ((b->flags & (SML_BUNDLE_CREATOR_SOCKET | SML_BUNDLE_DEAD)) != 0 ||
                    b->control_eof)
                    continue;
                b->hold++;
                bundles.push_back(b);
                fds.push_back({zr_socket_get_fd(b->control), POLLIN, 0});
            }
        }
        fds.push_back({st->control_wake, POLLIN, 0});
        fds.push_back({zr_listener_get_fd(st->listener), POLLIN, 0});
        ::poll(fds.data(), nfds_t(fds.size()), 100);
        // The bundles' descriptors fill 0 to n - 1, the poke socket is n and the listener n + 1.
        // With two bundles these are 2 and 3.
        const size_t n = bundles.size();
        if ((fds[n].revents & POLLIN) != 0)
            drain(st->control_wake);
        control_messages(sml, bundles, fds);
        // The holds are dropped before a new strand is accepted. Its handshake can take seconds,
        // and destroying an unrelated bundle would otherwise have to wait for it.
        for (zr_sml_bundle_t *b : bundles) {
            std::lock_guard<std::mutex> lock(b->mutex);
            b->hold--;
            b->changed.notify_all();
        }
        // One strand is served per pass. Others waiting keep the listener readable, so the next
        // poll returns at once for them.
        if ((fds[n + 1].revents & POLLIN) != 0) {
            zr_socket_t *s = nullptr;
            zr_errstack_t *e = zr_listener_accept(st->listener, 0, strand_flags, 5000, &s);
            if (e != nullptr) {
                zr_sml_log(sml, error_level, 0, "SML data strand accept failed: %s",
                           zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_LOG));
                zr_errstack_destroy(e);
            } else if (s != nullptr) {
                serve_strand(sml, s);
            }
        }
        // A client bundle whose strands are all set up may carry data.
        std::lock_guard<std::mutex> lock(st->mutex);
        for (zr_sml_bundle_t *b : st->bundles) {
            std::lock_guard<std::mutex> bundle_lock(b->mutex);
            // zr_sml_create_client waits for this flag after it has cleared
            // SML_BUNDLE_CREATOR_SOCKET. Server bundles, type 1, get the flag from
            // zr_sml_create_accepted instead. Setting it again on later passes changes nothing.
            if (b->type == 0 && (b->flags & SML_BUNDLE_CREATOR_SOCKET) == 0)
                b->flags |= SML_BUNDLE_READY;
        }
        st->changed.notify_all();
    }
    zr_thread_detach_exception_state();
}

// Ends every strand marked closing with a DATA of length 0 once its bytes are out.
void close_strands(zr_sml_bundle_t *b) {
    std::lock_guard<std::mutex> lock(b->mutex);
    // shutdown goes from 0, open, to 1 when zr_sml_shutdown asks for the end of writing, and to 2
    // here when each strand's end is out. Only the middle step needs work.
    if (b->shutdown != 1 || (b->flags & SML_BUNDLE_DEAD) != 0)
        return;
    bool all = true;
    for (zr_sml_data_strand_t *s : b->strands) {
        // A strand with bytes still to go gets no end mark yet, as the mark must follow its last
        // data. It also keeps the bundle at 1, and a later pass looks again.
        if (!s->closing || s->tx_unsent != 0 || s->pending_count != 0) {
            all = all && s->closing && s->tx_unsent == 0 && s->pending_count == 0;
            continue;
        }
        // The end was queued earlier and nothing is unsent any more, so this strand is finished.
        if (s->state == 4)
            continue;
        sml_header_t h{};
        h.opcode = SML_DATA;
        // Each strand's end carries the bundle's current sequence number, which is not advanced
        // here. The length stays 0 from the zeroed header, and that is what marks the end.
        h.field12 = b->tx_sequence;
        sml_header_to_wire(&h, s->tx_header);
        sml_finalise_header(s->tx_header);
        s->tx_unsent = SML_HEADER_SIZE;
        s->state = 4; // its end is queued
        // Queued is not sent. With two idle strands, the first call queues both ends,
        // sml_writer_pass sends them, and the second call finds state 4 with nothing unsent on
        // both and moves shutdown to 2. If the socket takes only part, a later pass finishes it.
        all = false;
    }
    // Nobody is notified here; the notify_all that ends the bundle's turn in writer_thread wakes
    // zr_sml_bundle_destroy.
    if (all)
        b->shutdown = 2;
}

void writer_thread(zr_sml_t *sml) {
    zr_thread_attach_exception_state();
    zr_sml_state_t *st = sml->state;
    while (!st->stop) {
        // The writer wakes after 5 ms even without a poke, so data left over because a socket was
        // full is tried again soon.
        pollfd fd{st->writer_wake, POLLIN, 0};
        ::poll(&fd, 1, 5);
        if ((fd.revents & POLLIN) != 0)
            drain(st->writer_wake);
        std::vector<zr_sml_bundle_t *> bundles;
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            for (zr_sml_bundle_t *b : st->bundles) {
                std::lock_guard<std::mutex> bundle_lock(b->mutex);
                // The hold replaces the list's lock during the sends, so that other threads can
                // add or remove bundles meanwhile.
                b->hold++;
                bundles.push_back(b);
            }
        }
        for (zr_sml_bundle_t *b : bundles) {
            close_strands(b);
            sml_writer_pass(b);
            close_strands(b);
            std::lock_guard<std::mutex> lock(b->mutex);
            b->hold--;
            b->changed.notify_all();
        }
    }
    zr_thread_detach_exception_state();
}

zr_sml_bundle_t *new_bundle(zr_sml_t *sml, uint32_t type, uint16_t id, uint32_t node,
                            zr_socket_t *control, uint16_t version) {
    zr_sml_bundle_t *b = sml_bundle_create(sml, type, id, node, control);
    b->version = version;
    return b;
}

void list_bundle(zr_sml_t *sml, zr_sml_bundle_t *b) {
    std::lock_guard<std::mutex> lock(sml->state->mutex);
    sml->state->bundles.push_back(b);
}

void unlist_bundle(zr_sml_t *sml, zr_sml_bundle_t *b) {
    std::lock_guard<std::mutex> lock(sml->state->mutex);
    auto &v = sml->state->bundles;
    v.erase(std::remove(v.begin(), v.end(), b), v.end());
}

// Waits until only the list's own hold is left, then frees the bundle.
void destroy_wait(zr_sml_t *sml, zr_sml_bundle_t *b) {
    // Off the list first: neither thread can then take a new hold, so the count can only fall and
    // the wait below comes to an end.
    unlist_bundle(sml, b);
    {
        std::unique_lock<std::mutex> lock(b->mutex);
        b->changed.wait(lock, [&] { return b->hold <= 1; });
    }
    // Only after the wait, because serve_strand may still be putting a strand on a link while it
    // has its hold. It must also come before the delete, as update_rates follows the strand
    // pointers of a link.
    unlink_bundle(sml, b);
    sml_bundle_final_destroy(b);
}

} // namespace

zr_errstack_t *zr_sml_create(const zr_sml_options_t *o, zr_sml_t **out) {
    *out = nullptr;
    auto *sml = new zr_sml_t;
    zr_sml_init(sml);
    sml->node_id = o->node_id;
    sml->port = o->port != 0 ? o->port : ZR_SML_DEFAULT_PORT;
    sml->log = o->log;
    sml->minimum_level = o->minimum_level;
    sml->configs = zr_array_create(sizeof(zr_sml_config_t));
    sml->interfaces = zr_array_create(sizeof(zr_sml_interface_t));
    // The first error is kept here and each later step is skipped while it is set, so that all
    // failures meet in the one clean-up below.
    zr_errstack_t *e = nullptr;
    if (o->config_text != nullptr || o->interface_text != nullptr)
        e = zr_sml_parse_config(sml->configs, sml->interfaces, o->config_text, o->interface_text);
    // The GO's address table: one record per interface address, with its strand count.
    const uint32_t n = e == nullptr ? zr_array_count(sml->interfaces) : 0;
    // Zero-filled, with room for at least one record, so the pointer is valid even without
    // interfaces. The length then stays 0, and the length counts only records really written: two
    // interfaces give 2 * SML_RECORD_SIZE.
    sml->address_table = new uint8_t[std::max<uint32_t>(n, 1) * SML_RECORD_SIZE]();
    for (uint32_t i = 0; i < n && i < SML_MAX_RECORDS; i++) {
        auto *r = static_cast<zr_sml_interface_t *>(zr_array_get(sml->interfaces, i));
        sml_address_record_t record{};
        // An interface without an address keeps 16 zero bytes but still passes on its strand
        // count.
        if (r->address != nullptr) {
            const sockaddr *sa = zr_socket_addr_get_sockaddr(r->address);
            if (sa->sa_family == AF_INET) {
                // IPv4 goes in the mapped IPv6 form: ten zero bytes, two of 0xFF, then the four
                // address bytes in network order. Both families thus fit the same 16-byte field.
                record.address[10] = record.address[11] = 0xFF;
                std::memcpy(record.address + 12,
                            &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, 4);
            } else {
                std::memcpy(record.address, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr,
                            16);
            }
        }
        record.strands = r->multiplier;
        sml_record_to_wire(&record, sml->address_table + i * SML_RECORD_SIZE);
        sml->address_table_length += SML_RECORD_SIZE;
    }
    auto *st = new zr_sml_state_t;
    sml->state = st;
    if (e == nullptr)
        e = zr_listener_create(o->host, sml->port, ZR_LISTENER_BACKLOG, &st->listener);
    // -1 marks an end that was never opened, so the clean-up closes just what exists, even if only
    // the first pair was made.
    int control[2] = {-1, -1}, writer[2] = {-1, -1};
    if (e == nullptr && (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0 ||
                         socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, writer) != 0))
        e = zr_errstack_create_socket_error("Error creating the SML poke sockets.");
    if (e != nullptr) {
        for (int fd : {control[0], control[1], writer[0], writer[1]})
            if (fd >= 0)
                ::close(fd);
        // Cleared so that zr_sml_destroy skips its part for running threads: joining a std::thread
        // that was never started throws.
        sml->state = nullptr;
        zr_listener_close(st->listener);
        delete st;
        zr_sml_destroy(sml);
        return e;
    }
    sml->control_poke = control[0];
    st->control_wake = control[1];
    sml->writer_poke = writer[0];
    st->writer_wake = writer[1];
    // The threads start last, since they use the state, the listener and the wake descriptors from
    // their first pass on.
    st->control = std::thread(control_thread, sml);
    st->writer = std::thread(writer_thread, sml);
    pthread_setname_np(st->control.native_handle(), "sml_control");
    pthread_setname_np(st->writer.native_handle(), "sml_writer");
    *out = sml;
    return nullptr;
}

void zr_sml_destroy(zr_sml_t *sml) {
    if (sml == nullptr)
        return;
    zr_sml_state_t *st = sml->state;
    if (st != nullptr) {
        st->stop = true;
        // The flag is set before the pokes, so a thread woken by one sees it. The control thread
        // would otherwise sleep for up to 100 ms more.
        poke(sml, sml->control_poke);
        poke(sml, sml->writer_poke);
        st->control.join();
        st->writer.join();
        // Runs over a copy, because destroy_wait erases each bundle from the list itself. Both
        // threads have ended by now, so they no longer hold any bundle.
        for (zr_sml_bundle_t *b : std::vector<zr_sml_bundle_t *>(st->bundles))
            destroy_wait(sml, b);
        // The links go after the bundles, since unlink_bundle still walks them for each bundle
        // destroyed.
        for (sml_link_t *link : st->links) {
            zr_socket_addr_destroy(link->address);
            delete link;
        }
        zr_listener_close(st->listener);
        for (int fd : {sml->control_poke, st->control_wake, sml->writer_poke, st->writer_wake})
            ::close(fd);
        delete st;
    }
    zr_sml_config_clear(sml->configs);
    zr_sml_config_clear(sml->interfaces);
    if (sml->configs != nullptr)
        zr_array_destroy(sml->configs);
    if (sml->interfaces != nullptr)
        zr_array_destroy(sml->interfaces);
    delete[] sml->address_table;
    sml->head_guard = sml->tail_guard = 0;
    delete sml;
}

int zr_sml_create_client(zr_sml_t *sml, zr_socket_t *control, const zr_hash_table_t *options,
                         zr_sml_bundle_t **out) {
    zr_sml_check(sml);
    ZR_ASSERT(control != nullptr, "Socket is NULL.");
    ZR_ASSERT(out != nullptr, "SML return parameter is NULL.");
    ZR_ASSERT(zr_socket_is_nonblocking(control), "Socket is not non-blocking.");
    *out = nullptr;
    zr_sml_log(sml, debug_level, 8, "zr_sml_create_client()");
    uint16_t id = 0;
    // The local port of the control connection becomes the bundle's id. It goes out in the HELLO
    // of each strand, and the server finds the bundle by it together with the node.
    if (zr_errstack_t *e = zr_socket_addr_get_port(zr_socket_get_local_addr(control), &id)) {
        zr_errstack_destroy(e);
        zr_sml_log(sml, error_level, 0, "create_client: zr_socket_addr_get_port failed");
        return 0;
    }
    const std::string control_host = host_of(zr_socket_get_remote_addr(control));
    uint32_t node = 0;
    uint16_t port = 0, rate = 0, version = 0;
    zr_array_t *records = nullptr;
    if (!sml_send_hello(sml, control, 0, 0, id) ||
        !sml_wait_go(sml, control, &node, &port, &rate, &version, &records))
        return 0;
    if (port == 0)
        port = ZR_SML_DEFAULT_PORT;
    zr_sml_log(sml, debug_level, 5, "create_client: SML target server port %hu", port);
    zr_sml_bundle_t *b = new_bundle(sml, 0, id, node, control, version);
    std::vector<sml_strand_target_t> plan = sml_plan_strands(sml, records, control_host.c_str());
    if (records != nullptr)
        zr_array_destroy(records);
    // Counts the strands that work, and moves on only on success, so the numbers have no gaps. If
    // #3 fails at one target, the first try at the next target is #3 again.
    uint16_t number = 0;
    for (const sml_strand_target_t &target : plan) {
        for (uint32_t i = 0; i < target.count; i++) {
            uint16_t n = uint16_t(number + 1);
            zr_socket_t *s = nullptr;
            zr_errstack_t *e =
                zr_socket_connect(target.host.c_str(), port, 5000, strand_flags, options, &s);
            if (e != nullptr) {
                zr_sml_log(sml, error_level, 0, "Cannot create data strand #%d to %s, port %u, %s",
                           n, target.host.c_str(), port,
                           zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_LOG));
                zr_errstack_destroy(e);
                // Gives up the rest of this target's strands only; the outer loop goes on with the
                // next address.
                break;
            }
            uint32_t cookie = 0;
            uint16_t strand_rate = 0;
            // The order mirrors serve_strand: HELLO out and cookie in on the new connection, the
            // cookie back on the control connection, then the GO on the new one. The first step
            // that fails ends the chain, and the socket is still ours to close.
            if (!sml_send_hello(sml, s, n, 0, id) || !sml_wait_echo_req(sml, s, &cookie) ||
                !sml_send_echo_rsp(sml, control, cookie) ||
                !sml_wait_go(sml, s, nullptr, nullptr, &strand_rate, nullptr, nullptr)) {
                zr_socket_close(s);
                break;
            }
            zr_sml_data_strand_t *strand = sml_data_strand_create(sml, s, n);
            // The GO brings the server's first limit for this strand; a later RATELIMIT replaces
            // it.
            strand->peer_limit = sml_rate_decode(strand_rate);
            sml_strand_set_txlimit(strand);
            sml_bundle_add_strand(b, strand);
            number = n;
        }
    }
    // One working strand is enough for a bundle. With none, it was never listed, so no other
    // thread can hold it and it is freed without waiting.
    if (number == 0) {
        zr_sml_log(sml, debug_level, 5, "create_client: no data strands, failed");
        sml_bundle_final_destroy(b); // the control socket stays the caller's
        return 0;
    }
    // Listed while SML_BUNDLE_CREATOR_SOCKET is still set, so the control thread passes it over.
    // Clearing the flag below is what lets that thread poll the connection and mark the bundle
    // ready.
    list_bundle(sml, b);
    {
        std::lock_guard<std::mutex> lock(b->mutex);
        b->flags &= uint16_t(~SML_BUNDLE_CREATOR_SOCKET); // the bundle owns the control socket now
    }
    // Until the control thread has seen the bundle.
    poke(sml, sml->control_poke);
    {
        std::unique_lock<std::mutex> lock(sml->state->mutex);
        bool ready =
            sml->state->changed.wait_for(lock, std::chrono::milliseconds(SML_DEADLINE_MS), [&] {
                std::lock_guard<std::mutex> bundle_lock(b->mutex);
                return (b->flags & (SML_BUNDLE_READY | SML_BUNDLE_DEAD)) != 0;
            });
        std::lock_guard<std::mutex> bundle_lock(b->mutex);
        if (!ready || (b->flags & SML_BUNDLE_DEAD) != 0) {
            b->flags |= SML_BUNDLE_CREATOR_SOCKET;
            lock.unlock();
            destroy_wait(sml, b);
            return 0;
        }
    }
    // Last, because it queues RATELIMIT messages for the control connection. During the handshakes
    // the server expects an ECHO_RSP there as the next header.
    link_bundle(sml, b);
    poke(sml, sml->writer_poke);
    *out = b;
    zr_sml_log(sml, debug_level, 8, "zr_sml_create_client(): success");
    return 1;
}

int zr_sml_create_accepted(zr_sml_t *sml, zr_socket_t *control, zr_sml_bundle_t **out) {
    zr_sml_check(sml);
    ZR_ASSERT(control != nullptr, "Socket is NULL.");
    ZR_ASSERT(out != nullptr, "SML return parameter is NULL.");
    ZR_ASSERT(zr_socket_is_nonblocking(control), "Socket is not non-blocking.");
    *out = nullptr;
    zr_sml_log(sml, debug_level, 8, "zr_sml_create_accepted()");
    uint16_t id = 0, version = 0, strand = 0, rate = 0;
    uint32_t node = 0;
    if (!sml_wait_hello(sml, control, &id, &node, &version, &strand, &rate))
        return 0;
    // A number other than 0 means a data strand has reached the port meant for control
    // connections.
    if (strand != 0) {
        zr_sml_log(sml, error_level, 0, "GO from %s: Invalid strand ID %u",
                   host_of(zr_socket_get_remote_addr(control)).c_str(), strand);
        sml_send_error(sml, control, SML_HELLO, 0, SML_ERROR_PROTOCOL, 0);
        return 0;
    }
    zr_sml_bundle_t *b = new_bundle(sml, 1, id, node, control, version);
    // Listed before the GO goes out: the client opens its strands as soon as it has the GO, and
    // serve_strand turns away a strand whose bundle it cannot find.
    list_bundle(sml, b);
    poke(sml, sml->control_poke);
    if (!sml_send_go(sml, control, version, 0, true)) {
        destroy_wait(sml, b);
        return 0;
    }
    // The first strand within 5000 ms; the rest follow while the client builds its side.
    {
        // The strand is accepted and added by the control thread, so this function only waits. The
        // wait lets go of the list's mutex, which that thread needs to find the bundle.
        std::unique_lock<std::mutex> lock(sml->state->mutex);
        bool got =
            sml->state->changed.wait_for(lock, std::chrono::milliseconds(SML_DEADLINE_MS), [&] {
                std::lock_guard<std::mutex> bundle_lock(b->mutex);
                return b->live > 0;
            });
        if (!got) {
            // Released before destroy_wait, which locks the same mutex to take the bundle off the
            // list.
            lock.unlock();
            zr_sml_log(sml, error_level, 5,
                       "sml_create_accepted: no data strand arrived within %u seconds.",
                       unsigned(SML_DEADLINE_MS / 1000));
            {
                std::lock_guard<std::mutex> bundle_lock(b->mutex);
                // Makes server_bundle pass it over, so a strand that comes late is refused and
                // does not join a bundle about to go.
                b->flags |= SML_BUNDLE_DEAD;
            }
            destroy_wait(sml, b); // the control socket stays the caller's (flag 0x100)
            return 0;
        }
    }
    {
        std::lock_guard<std::mutex> lock(b->mutex);
        // From here the control thread serves the control connection, and sends the RATELIMIT
        // messages that have queued up since the first strand joined.
        b->flags &= uint16_t(~SML_BUNDLE_CREATOR_SOCKET);
        b->flags |= SML_BUNDLE_READY;
    }
    poke(sml, sml->writer_poke);
    *out = b;
    zr_sml_log(sml, debug_level, 8, "zr_sml_create_accepted(): success");
    return 1;
}

zr_socket_addr_t *zr_sml_get_local_socket_addr(zr_sml_t *, zr_sml_bundle_t *b) {
    return zr_socket_get_local_addr(b->control);
}

int zr_sml_shutdown(zr_sml_t *sml, zr_sml_bundle_t *b, int how) {
    ZR_ASSERT(how >= 0 && how <= 2, "Unknown shutdown mode");
    {
        std::lock_guard<std::mutex> lock(b->mutex);
        if ((b->flags & SML_BUNDLE_DEAD) != 0)
            return 0;
        // The modes match the socket call shutdown: 0 ends reading, 1 ends writing, 2 ends both.
        if (how == 0 || how == 2)
            b->input_shut = true;
        if (how == 0 || how == 2)
            for (zr_sml_data_strand_t *s : b->strands) {
                // live drops once per strand, however often this is called. With three live
                // strands the first call takes it from 3 to 0, and a second leaves it at 0.
                if (!s->logical_end) {
                    s->logical_end = true;
                    b->live--;
                }
                zr_socket_shutdown(s->socket, 0);
            }
        // Only the first call starts the end of writing; a repeat must not take shutdown back from
        // 2 to 1. The call returns without waiting: close_strands sends the ends, and
        // zr_sml_bundle_destroy waits for them.
        if ((how == 1 || how == 2) && b->shutdown == 0) {
            b->shutdown = 1;
            for (zr_sml_data_strand_t *s : b->strands)
                s->closing = true;
        }
    }
    poke(sml, sml->writer_poke);
    return 1;
}

void zr_sml_bundle_kill(zr_sml_t *sml, zr_sml_bundle_t *b) {
    zr_sml_log(sml, debug_level, 8, "zr_sml_bundle_kill(%s)", b->name.c_str());
    std::lock_guard<std::mutex> lock(b->mutex);
    // Only marks the bundle. Its memory and sockets stay until zr_sml_bundle_destroy, which does
    // not wait for unsent bytes once this flag is set.
    b->flags |= SML_BUNDLE_DEAD;
}

void zr_sml_bundle_destroy(zr_sml_t *sml, zr_sml_bundle_t *b) {
    zr_sml_log(sml, debug_level, 8, "zr_sml_bundle_destroy(%s)", b->name.c_str());
    // A bundle shut down for writing first lets the writer send what is parked and each
    // strand's logical end: closed at once, the peer would lose the last bytes or see a strand
    // end without it and call the whole bundle dead.
    {
        std::unique_lock<std::mutex> lock(b->mutex);
        if (b->shutdown == 1 && (b->flags & SML_BUNDLE_DEAD) == 0) {
            lock.unlock();
            poke(sml, sml->writer_poke);
            lock.lock();
            // The condition is tested before the first sleep, so an end reached while the lock was
            // open for the poke is not missed. A peer that stops reading can delay the close by
            // SML_DEADLINE_MS at most.
            if (!b->changed.wait_for(lock, std::chrono::milliseconds(SML_DEADLINE_MS), [&] {
                    return b->shutdown == 2 || (b->flags & SML_BUNDLE_DEAD) != 0;
                }))
                zr_sml_log(sml, error_level, 0,
                           "%s: its last bytes were not out within %u seconds; closed.",
                           b->name.c_str(), unsigned(SML_DEADLINE_MS / 1000));
        }
    }
    destroy_wait(sml, b);
}

namespace {

// A number as the report writes it (the library's short size text).
std::string size_text(uint64_t n) {
    zr_rope_t *r = misc_size_to_rope(n);
    std::string s = zr_rope_text(r);
    zr_rope_destroy(r);
    return s;
}

// The format must hold exactly two %s, the received value first and the sent one second.
void report_pair(zr_o_stream_t *out, const char *format, uint64_t rx, uint64_t tx) {
    zr_o_stream_printf(out, format, size_text(rx).c_str(), size_text(tx).c_str());
}

// The average rate of a strand's whole life, in bits per second.
uint64_t average(uint64_t bits, uint64_t since_us) {
    uint64_t elapsed = zr_time_microseconds() - since_us;
    // The product is taken in 128 bits, as 64 would overflow beyond about 18.4 * 10^12 bits, some
    // 2.3 TB. 8,000,000 bits in 2,000,000 microseconds give 4,000,000 bits per second. A strand
    // made within the same microsecond reports 0.
    return elapsed == 0 ? 0 : uint64_t((unsigned __int128)bits * 1000000 / elapsed);
}

} // namespace

void zr_sml_report(zr_sml_t *sml, zr_o_stream_t *out) {
    zr_sml_check(sml);
    if (sml->state == nullptr)
        return;
    // Held for the whole report, so no bundle can leave the list and be freed while it is printed.
    // Both threads wait for the lock meanwhile, so a slow output stream slows them too.
    std::lock_guard<std::mutex> lock(sml->state->mutex);
    for (zr_sml_bundle_t *b : sml->state->bundles) {
        std::lock_guard<std::mutex> bundle_lock(b->mutex);
        zr_o_stream_printf(out, "\nMultiLink Report\n");
        zr_o_stream_printf(out, "\n %s\n", b->name.c_str());
        if ((b->flags & SML_BUNDLE_DEAD) != 0) {
            zr_o_stream_printf(out, "  Dead\n");
            continue;
        }
        uint64_t avg_rx = 0, avg_tx = 0, bytes_rx = 0, bytes_tx = 0, msgs_rx = 0, msgs_tx = 0;
        for (const zr_sml_data_strand_t *s : b->strands) {
            // The bundle's rate is the sum of its strands' own averages, each over that strand's
            // life: 1 and 3 Mbit/s give 4, even if the second strand joined much later.
            avg_rx += average(s->bits_received, s->created);
            avg_tx += average(s->bits_sent, s->created);
            bytes_rx += s->payload_received;
            bytes_tx += s->payload_sent;
            msgs_rx += s->messages_received;
            msgs_tx += s->messages_sent;
        }
        report_pair(out, "  Average bps   %s rx %s tx\n", avg_rx, avg_tx);
        report_pair(out, "  Payload bytes %s rx %s tx\n", bytes_rx, bytes_tx);
        report_pair(out, "  Messages      %s rx %s tx\n\n", msgs_rx, msgs_tx);
        for (const zr_sml_data_strand_t *s : b->strands) {
            zr_o_stream_printf(out, "  Data strand #%u %s -> %s\n", s->number,
                               host_of(zr_socket_get_remote_addr(s->socket)).c_str(),
                               host_of(zr_socket_get_local_addr(s->socket)).c_str());
            report_pair(out, "   Average bps   %s rx %s tx\n",
                        average(s->bits_received, s->created), average(s->bits_sent, s->created));
            report_pair(out, "   Payload bytes %s rx %s tx\n", s->payload_received,
                        s->payload_sent);
            report_pair(out, "   Messages      %s rx %s tx\n", s->messages_received,
                        s->messages_sent);
            // The receive figure is the share announced to the peer in a RATELIMIT; the transmit
            // figure is the limit in force on this side.
            report_pair(out, "   Ratelimit bps %s rx %s tx\n", s->receive_limit, s->effective_tx);
            zr_o_stream_printf(out, "   Slow-link penalty %u\n", s->penalty);
        }
    }
}
