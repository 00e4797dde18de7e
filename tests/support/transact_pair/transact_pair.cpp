// The transaction pair, its relay and the scripted peer.
#include "tests/support/transact_pair/transact_pair.h"

#include "tests/support/rig.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_thread.h"
#include "utility/net/zr_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace korvane_test {

namespace {

// Builds two connected transaction endpoints inside one process, optionally with a relay between
// them that counts, cuts or stalls the traffic. The pair's constructor listens, puts the relay in
// front of the listener if asked, connects the client and accepts the server side, all on one
// thread; a failed step is kept in error_ instead of thrown. One end can then be played on a
// thread that run_peer() starts and join_peer() ends, for example with the recorded steps of a
// peer_script.
const std::string &process_address() {
    static const std::string address = loopback_address();
    return address;
}

void drop(zr_errstack_t *e) {
    if (e != nullptr)
        zr_errstack_destroy(e);
}

std::string take_text(zr_errstack_t *e) {
    std::string s = e != nullptr ? zr_errstack_get_text(e, 3) : "";
    drop(e);
    return s;
}

bool write_whole(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        // send may take only part of the bytes, so the rest goes round again. MSG_NOSIGNAL makes a
        // closed peer an error here and not a SIGPIPE that ends the test program.
        ssize_t m = ::send(fd, p, n, MSG_NOSIGNAL);
        if (m < 0 && errno == EINTR)
            continue;
        if (m <= 0)
            return false;
        p += m;
        n -= size_t(m);
    }
    return true;
}

} // namespace

// Accepts the client's connection, connects to the server's listener and forwards bytes both
// ways, counting the bytes of the chosen direction.
class transact_relay {
public:
    // On failure error_ is set, port_ stays 0 and no thread runs; the destructor still closes
    // whatever was opened.
    transact_relay(const std::string &address, uint16_t upstream, const transact_pair_options &o)
        : options_(o) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        upstream_ = a;
        upstream_.sin_port = htons(upstream);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t n = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n) != 0 ||
            ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            error_ = "the relay could not listen";
            return;
        }
        port_ = ntohs(a.sin_port);
        // Set before the thread starts, since from then on left_ belongs to that thread alone.
        left_ = o.relay_after;
        thread_ = std::thread([this] { serve(); });
    }
    // Flag first, then the wake-up, then the join: the thread wakes to a set flag, and the
    // descriptors are closed only when it can no longer use them.
    ~transact_relay() {
        stop_ = true;
        poke();
        if (thread_.joinable())
            thread_.join();
        for (int fd : {listener_, wake_[0], wake_[1], client_, server_})
            if (fd >= 0)
                ::close(fd);
    }
    transact_relay(const transact_relay &) = delete;
    transact_relay &operator=(const transact_relay &) = delete;

    const std::string &error() const { return error_; }
    uint16_t port() const { return port_; }
    uint64_t to_server() const { return forwarded_[0]; }
    uint64_t to_client() const { return forwarded_[1]; }
    void release() {
        released_ = true;
        poke();
    }

private:
    void poke() {
        if (wake_[1] >= 0) {
            uint8_t b = 1;
            ssize_t ignored = ::write(wake_[1], &b, 1);
            (void)ignored;
        }
    }
    // from is 0 for bytes out of the client and 1 for bytes out of the server. With direction
    // to_client, from 1 compares false with false and counts; from 0 compares true with false and
    // does not.
    bool counted(int from) const {
        return options_.relay != relay_mode::pass &&
               (options_.direction == relay_direction::both ||
                (from == 0) == (options_.direction == relay_direction::to_server));
    }
    // The budget is spent: cut (true: the relay ends) or stall.
    bool spent() {
        if (options_.relay == relay_mode::cut) {
            ::shutdown(client_, SHUT_RDWR);
            ::shutdown(server_, SHUT_RDWR);
            return true;
        }
        stalled_ = true;
        return false;
    }
    void serve() {
        pollfd first[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (!stop_ && ::poll(first, 2, 200) >= 0 && (first[0].revents & POLLIN) == 0) {
        }
        if (stop_)
            return;
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        server_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client_ < 0 || server_ < 0 ||
            ::connect(server_, reinterpret_cast<sockaddr *>(&upstream_), sizeof upstream_) != 0)
            return;
        // A budget of 0 is spent before any byte, so cut ends the connection as soon as it stands.
        if (left_ == 0 && options_.relay != relay_mode::pass && spent())
            return;
        std::vector<uint8_t> buffer(1 << 16);
        int fds[2] = {client_, server_};
        while (!stop_) {
            if (stalled_ && released_)
                stalled_ = false;
            // A stalled relay leaves both sockets out of the poll: not even their end is seen.
            pollfd p[3] = {{wake_[0], POLLIN, 0},
                           {stalled_ ? -1 : client_, POLLIN, 0},
                           {stalled_ ? -1 : server_, POLLIN, 0}};
            if (::poll(p, 3, 200) < 0 && errno != EINTR)
                return;
            // Left unread, the wake-up bytes would make each later poll return at once.
            if (p[0].revents & POLLIN) {
                uint8_t sink[64];
                while (::read(wake_[0], sink, sizeof sink) > 0) {
                }
            }
            // A stall caused by the client's bytes also keeps the server's bytes of the same round
            // unread.
            for (int from = 0; from < 2 && !stalled_; from++) {
                if ((p[from + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                size_t want = buffer.size();
                // The read is capped so that left_ lands on 0 exactly and cannot wrap below it.
                // With relay_after 100000, a full first read takes 65536 bytes and leaves 34464,
                // the most the next one may take.
                if (counted(from))
                    want = size_t(std::min<uint64_t>(want, left_));
                ssize_t n = ::recv(fds[from], buffer.data(), want, 0);
                if (n <= 0) {
                    // One side went: the other sees its end too.
                    ::shutdown(fds[1 - from], SHUT_WR);
                    ::shutdown(fds[from], SHUT_RD);
                    return;
                }
                if (!write_whole(fds[1 - from], buffer.data(), size_t(n)))
                    return;
                forwarded_[from] += uint64_t(n);
                if (counted(from)) {
                    left_ -= uint64_t(n);
                    if (left_ == 0 && spent())
                        return;
                }
            }
        }
    }

    transact_pair_options options_;
    std::string error_;
    sockaddr_in upstream_{};
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int client_ = -1;
    int server_ = -1;
    uint16_t port_ = 0;
    uint64_t left_ = 0;
    bool stalled_ = false;
    std::atomic<bool> released_{false};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> forwarded_[2] = {0, 0};
    std::thread thread_;
};

transact_pair::transact_pair(const transact_pair_options &o) {
    const std::string &address = o.address.empty() ? process_address() : o.address;
    zr_listener_t *listener = nullptr;
    if (zr_errstack_t *e = zr_listener_create(address.c_str(), 0, 4, &listener)) {
        error_ = "listen: " + take_text(e);
        return;
    }
    uint16_t port = zr_listener_get_port(listener);
    if (o.relay != relay_mode::none) {
        relay_ = std::make_unique<transact_relay>(address, port, o);
        if (!relay_->error().empty()) {
            error_ = relay_->error();
            zr_listener_close(listener);
            return;
        }
        port = relay_->port();
    }
    zr_socket_t *accepted = nullptr;
    // Each step runs only while e is null, so the first failure skips the rest and is reported
    // after the listener is closed. The client can connect before the accept because the kernel
    // queues the connection on the listening socket.
    zr_errstack_t *e =
        cs_connect(address.c_str(), port, o.timeout_ms, nullptr, o.client_sml, nullptr, &client_);
    if (e == nullptr)
        e = zr_listener_accept(listener, uint64_t(o.timeout_ms) * 1000, CS_SOCKET_FLAGS,
                               o.timeout_ms, &accepted);
    // The accept can end without an error and without a connection; the error made here keeps a
    // null socket from cs_create_accepted.
    if (e == nullptr && accepted == nullptr)
        e = zr_errstack_create(1, "No connection arrived.");
    if (e == nullptr)
        e = cs_create_accepted(accepted, o.timeout_ms, nullptr, &server_);
    zr_listener_close(listener);
    if (e != nullptr) {
        error_ = "connect: " + take_text(e);
        return;
    }
    // An accepted connection learns its SML instance from its server.
    server_->multilink->sml = o.server_sml;
    client_t_ = transact_create(client_);
    server_t_ = transact_create(server_);
}

// A peer still at work may be blocked on its connection, so both are shut down before the join.
// Then the transactions go before the connections they were made on, and the relay last, so that
// it is still in place while both ends are taken down.
transact_pair::~transact_pair() {
    if (peer_.joinable()) {
        if (!peer_done_)
            shut_down();
        peer_.join();
    }
    transact_destroy(client_t_);
    transact_destroy(server_t_);
    drop(cs_destroy(client_));
    drop(cs_destroy(server_));
    relay_.reset();
}

void transact_pair::run_peer(std::function<void(transact_t *)> part, bool on_server) {
    // Assigning to a joinable std::thread ends the program, so an earlier peer is waited for
    // first. The flags are reset before the new thread starts; later, the reset could overwrite
    // its result.
    join_peer();
    transact_t *t = on_server ? server_t_ : client_t_;
    peer_raised_ = false;
    peer_done_ = false;
    peer_ = std::thread([this, t, part = std::move(part)] {
        zr_thread_attach_exception_state();
        peer_raised_ = transact_raises([&] { part(t); });
        zr_thread_detach_exception_state();
        peer_done_ = true;
    });
}

bool transact_pair::join_peer() {
    if (peer_.joinable())
        peer_.join();
    return peer_raised_;
}

uint64_t transact_pair::relayed_to_server() const {
    return relay_ != nullptr ? relay_->to_server() : 0;
}

uint64_t transact_pair::relayed_to_client() const {
    return relay_ != nullptr ? relay_->to_client() : 0;
}

void transact_pair::release_relay() {
    if (relay_ != nullptr)
        relay_->release();
}

void transact_pair::shut_down() {
    for (cs_t *s : {client_, server_})
        if (s != nullptr)
            zr_multilink_shutdown(s->multilink, SHUT_RDWR);
}

bool transact_raises(const std::function<void()> &work) {
    try {
        zr_except_scope scope;
        work();
    } catch (const zr_raise_t &raised) {
        // A raise with another text is not the transaction's failure and goes on to the caller, so
        // a fault in the work itself is not mistaken for one.
        if (std::string(raised.text()) != transact_error_text)
            zr_except_raise_further(raised);
        return true;
    }
    return false;
}

namespace {

// A raising transaction call as a step: its failure is the transaction's sticky error.
zr_errstack_t *guarded(transact_t *t, const std::function<void()> &work) {
    return transact_raises(work) ? zr_errstack_copy(transact_get_error(t)) : nullptr;
}

} // namespace

// This and the calls below only record a step; nothing is written until play(). Values are
// captured by copy, so they may go out of scope before that.
peer_script &peer_script::u8(uint16_t c, uint8_t v) {
    return call([=](transact_t *t) { return transact_write_u8(t, c, v); });
}
peer_script &peer_script::u16(uint16_t c, uint16_t v) {
    return call([=](transact_t *t) { return transact_write_u16(t, c, v); });
}
peer_script &peer_script::u32(uint16_t c, uint32_t v) {
    return call([=](transact_t *t) { return transact_write_u32(t, c, v); });
}
peer_script &peer_script::u64(uint16_t c, uint64_t v) {
    return call([=](transact_t *t) { return transact_write_u64(t, c, v); });
}
// The bytes are copied into the step, so the caller's buffer need not outlive this call.
peer_script &peer_script::bytes(uint16_t c, const void *data, uint32_t n) {
    auto *p = static_cast<const uint8_t *>(data);
    return bytes(c, std::vector<uint8_t>(p, p + n));
}
peer_script &peer_script::bytes(uint16_t c, const std::string &data) {
    return bytes(c, data.data(), uint32_t(data.size()));
}
peer_script &peer_script::bytes(uint16_t c, const std::vector<uint8_t> &data) {
    return call([c, data](transact_t *t) {
        return transact_write_nothrow(t, c, data.data(), uint32_t(data.size()));
    });
}
// Records two steps, the code and then the length: command(c, 7, 12) is u32(c, 7) and u32(c, 12).
// The 12 body bytes are for the caller to add with bytes().
peer_script &peer_script::command(uint16_t c, uint32_t code, uint32_t body_length) {
    return u32(c, code).u32(c, body_length);
}
peer_script &peer_script::flush(uint16_t c) {
    return call([=](transact_t *t) { return transact_flush_nothrow(t, c); });
}
peer_script &peer_script::end(uint16_t c) {
    return call([=](transact_t *t) { return transact_end_channel_nothrow(t, c); });
}
peer_script &peer_script::reset(uint16_t c) {
    return call([=](transact_t *t) { return transact_channel_reset(t, c); });
}
peer_script &peer_script::eot() {
    return call([](transact_t *t) { return guarded(t, [t] { transact_send_eot(t); }); });
}
peer_script &peer_script::wait_eot() {
    return call([](transact_t *t) { return guarded(t, [t] { transact_wait_eot(t); }); });
}
peer_script &peer_script::complete() {
    return call([](transact_t *t) { return guarded(t, [t] { transact_complete(t); }); });
}
peer_script &peer_script::call(std::function<zr_errstack_t *(transact_t *)> step) {
    steps_.push_back(std::move(step));
    return *this;
}

// Stops at the first step that fails and hands its error to the caller, who must destroy it. The
// steps stay, so a script can be played again.
zr_errstack_t *peer_script::play(transact_t *t) const {
    for (const auto &step : steps_)
        if (zr_errstack_t *e = step(t))
            return e;
    return nullptr;
}

bool read_channel(transact_t *t, uint16_t channel, std::vector<uint8_t> *out, uint32_t limit) {
    out->clear();
    while (true) {
        zr_errstack_t *e = transact_wait_channel_nothrow(t, channel);
        if (e != nullptr) {
            drop(e);
            return false;
        }
        uint32_t n = transact_available(t, channel);
        // With nothing to read after a wait that succeeded, the answer is whether the channel has
        // ended.
        if (n == 0)
            return transact_channel_ended(t, channel);
        // With limit 100, 60 bytes held and 50 available, the 50 stay unread, out keeps its 60 and
        // the answer is false.
        if (out->size() + n > limit)
            return false;
        size_t at = out->size();
        out->resize(at + n);
        transact_read(t, channel, out->data() + at, n);
    }
}

bool read_bytes(transact_t *t, uint16_t channel, uint32_t n, std::vector<uint8_t> *out) {
    out->assign(n, 0);
    bool complete = false;
    uint32_t count = 0;
    zr_errstack_t *e = transact_read_exact(t, channel, out->data(), n, &complete, &count);
    // Cuts off the zeros that were not overwritten: with n 8 and count 5, out keeps the 5 bytes
    // that arrived.
    out->resize(count);
    bool ok = e == nullptr && complete;
    drop(e);
    return ok;
}

} // namespace korvane_test
