// XCOMM over loopback: request/response round trips per second and bulk MB/s of 256 KiB
// requests, each beside plain TCP moving the same bytes in the same pattern in the same run.
#include "bench/figures.h"
#include "bench/loopback.h"
#include "platform/io.h"
#include "transport/xcomm.h"

#include <arpa/inet.h>

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each XCOMM benchmark builds a server and then a client in this one process, on a loopback
// address picked for that run, and times requests from the benchmark thread while the server's own
// thread answers. The TCP benchmarks do the same over a tcp_pair, with a plain thread at the far
// end. Locals are torn down in reverse order, so the client shuts down before the server and the
// TCP_NODELAY setting is put back last. main then sets the results side by side by benchmark name.
constexpr int port = 10002;
constexpr size_t small_payload = 64;
constexpr size_t bulk_payload = 262144;
constexpr size_t bulk_reply = 16;
constexpr int bulk_window = 8;

// A loopback address 127.x.y.z whose port is free now.
std::string free_loopback() {
    return korvane_bench::free_loopback({port});
}

std::string name_of(const std::string &ip) {
    return std::to_string(port) + "@" + ip;
}

transport_log_t quiet_log; // no streams, no callback

// Received bulk payloads land in one scratch area, as the data mover's land in its pages.
unsigned char scratch[bulk_payload];
// Serves as the server endpoint's alloc_cb and supplies the message an incoming payload is read
// into. Large payloads all share scratch, each overwriting the one before. That works only while
// nobody reads them: the bulk server sends 16 bytes of its own and does not look at the request
// data.
xcomm_msg_t *alloc_into_scratch(xcomm_endp_t *, xcomm_fd_t *, const unsigned char *hdr_bytes) {
    xcomm_hdr_t h;
    xcomm_hdr_ntoh(hdr_bytes, &h);
    uint32_t size = xcomm_hdr_payload(&h);
    if (size <= 64)
        return xcomm_msg_new(size);
    xcomm_msg_t *m = xcomm_msg_new(0);
    // A size beyond scratch gets no entry pointing at the array, so it cannot be overrun; a null
    // message goes back to the caller as it is.
    if (m == nullptr || size > sizeof scratch)
        return m;
    m->sgl[0] = {scratch, size};
    m->sgl_ents = 1;
    return m;
}

// The XCOMM server on its own thread: answers requests with reply_size bytes (0: an echo).
struct server {
    // ctx and endp are used by one thread at a time without a lock: the constructor until it
    // starts the thread as its last step, loop until the join, then the destructor.
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    std::atomic<bool> stop{false};
    std::thread thread;
    size_t reply_size;

    server(const std::string &ip, size_t reply) : reply_size(reply) {
        xcomm_ctx_init(&ctx);
        if (xcomm_endp_init(&ctx, &endp, 4, name_of(ip).c_str(), 256, htons(port), 0) != 0)
            throw std::runtime_error("server endpoint");
        endp.log = &quiet_log;
        endp.alloc_cb = alloc_into_scratch;
        endp.msgs_per_pass = 1; // as the carriers and the data mover run their endpoints
        struct timeval zero = {0, 0};
        xcomm_select(&ctx, &endp, &zero);
        thread = std::thread([this] { loop(); });
    }
    // The join has to come before the shutdown, since loop may still be selecting or sending a
    // reply when stop is set.
    ~server() {
        stop = true;
        thread.join();
        xcomm_ctx_shutdown(&ctx);
    }
    void loop() {
        // 20 ms: a bounded wait brings loop back to test stop when no request comes, so that the
        // destructor's join can finish.
        struct timeval tv = {0, 20000};
        while (!stop) {
            xcomm_select(&ctx, &endp, &tv);
            for (;;) {
                xcomm_msg_t *m = nullptr;
                if (xcomm_endp_wait(&ctx, &endp, &m, Q_POLL) != 0 || m == nullptr)
                    break;
                if (m->hdr.type == XCOMM_MSG_REQ && m->status == XCOMM_MSG_DONE) {
                    // With reply_size 0 the request's own length is used, so 64 bytes in give 64
                    // out; the bulk server's 16 gives 16 bytes for 262144.
                    size_t n = reply_size ? reply_size : xcomm_hdr_payload(&m->hdr);
                    xcomm_msg_t *r = xcomm_msg_new(static_cast<uint32_t>(n));
                    if (reply_size == 0 && n > 0)
                        std::memcpy(xcomm_msg_data(r), m->sgl[0].iov_base, n);
                    r->hdr.type = XCOMM_MSG_RSP;
                    // The response takes over the request's id and connection, so it goes back
                    // where the request came from and can be matched to it there.
                    r->hdr.rpc_id = m->hdr.rpc_id;
                    r->fd = m->fd;
                    // A successful send takes over r; only after a failure is it still ours to
                    // free.
                    if (xcomm_send_msg(&ctx, &endp, r) != 0)
                        xcomm_msg_free(r);
                }
                xcomm_msg_free(m);
            }
        }
    }
};

struct client {
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    explicit client(const std::string &ip) {
        xcomm_ctx_init(&ctx);
        xcomm_endp_init(&ctx, &endp, 1, "", 64, 0, 0);
        endp.log = &quiet_log;
        endp.msgs_per_pass = 1;
        if (xcomm_endp_open(&endp, &ctx, name_of(ip).c_str()) != 0)
            throw std::runtime_error("client connect");
    }
    ~client() { xcomm_ctx_shutdown(&ctx); }
    // Makes a completed request ready to be sent again. The pointer is cleared so that a later
    // call cannot free the same response twice.
    void finish(xcomm_msg_t *m) {
        if (m->rmsg)
            xcomm_msg_free(m->rmsg);
        m->rmsg = nullptr;
    }
};

// Holds the option at v for one scope. It is not tied to an endpoint, so the benchmarks create
// this object before the server and client, and one benchmark's choice does not carry over into
// the next.
struct nodelay_setting {
    explicit nodelay_setting(int v) : old(xcomm_config_get(XCOMM_OPT_NODELAY)) {
        xcomm_config_set(XCOMM_OPT_NODELAY, v);
    }
    ~nodelay_setting() { xcomm_config_set(XCOMM_OPT_NODELAY, old); }
    int32_t old;
};

void xcomm_round_trips(benchmark::State &state, int nodelay) {
    nodelay_setting nd(nodelay);
    std::string ip = free_loopback();
    server srv(ip, 0);
    client cl(ip);
    xcomm_msg_t *m = xcomm_msg_new(small_payload);
    m->hdr.type = XCOMM_MSG_REQ;
    for (auto _ : state) {
        if (xcomm_send_msg(&cl.ctx, &cl.endp, m) != 0) {
            state.SkipWithError("send");
            break;
        }
        // got goes in naming m, so the wait is for this very request; collect_one in the bulk
        // benchmark passes null to take whichever request is done.
        xcomm_msg_t *got = m;
        if (xcomm_endp_wait(&cl.ctx, &cl.endp, &got, nullptr) != 0 || m->status != XCOMM_MSG_DONE) {
            state.SkipWithError("wait");
            break;
        }
        cl.finish(m);
    }
    xcomm_msg_free(m);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void xcomm_round_trip(benchmark::State &state) {
    xcomm_round_trips(state, 1);
}
// Wall time is used because part of each round trip is spent on the server's thread or waiting,
// which this thread's CPU time would miss.
BENCHMARK(xcomm_round_trip)->UseRealTime();

// With Nagle's algorithm switched on (TCP_NODELAY=0) each request waits for the peer's delayed
// TCP acknowledgement of the previous XCOMM acknowledgement.
void xcomm_round_trip_nagle(benchmark::State &state) {
    xcomm_round_trips(state, 0);
}
// The longer minimum gathers enough of the slow rounds: at 40 ms each, say, 2 s holds about 50.
BENCHMARK(xcomm_round_trip_nagle)->UseRealTime()->MinTime(2.0);

void xcomm_bulk_256k(benchmark::State &state) {
    nodelay_setting nd(1);
    std::string ip = free_loopback();
    server srv(ip, bulk_reply);
    client cl(ip);
    static std::vector<unsigned char> data(bulk_payload, 0x5A);
    // Requests point at the caller's buffer, as the data mover's point at its cache pages.
    std::vector<xcomm_msg_t *> all, idle;
    for (int i = 0; i < bulk_window; i++) {
        xcomm_msg_t *m = xcomm_msg_new(0);
        m->hdr.type = XCOMM_MSG_REQ;
        m->sgl[0] = {data.data(), bulk_payload};
        m->sgl_ents = 1;
        all.push_back(m);
        idle.push_back(m);
    }
    auto collect_one = [&] {
        xcomm_msg_t *got = nullptr;
        if (xcomm_endp_wait(&cl.ctx, &cl.endp, &got, nullptr) != 0 || got == nullptr ||
            got->status != XCOMM_MSG_DONE)
            return false;
        cl.finish(got);
        idle.push_back(got);
        return true;
    };
    for (auto _ : state) {
        // Waits only when all requests are out: the first eight iterations just send, and from the
        // ninth on each send follows one collected response.
        if (idle.empty() && !collect_one()) {
            state.SkipWithError("wait");
            break;
        }
        xcomm_msg_t *m = idle.back();
        idle.pop_back();
        if (xcomm_send_msg(&cl.ctx, &cl.endp, m) != 0) {
            state.SkipWithError("send");
            break;
        }
    }
    // Collects what is still in flight before the messages are freed below; a failed wait ends it
    // early.
    while (idle.size() < all.size() && collect_one()) {
    }
    for (xcomm_msg_t *m : all)
        xcomm_msg_free(m);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulk_payload));
}
BENCHMARK(xcomm_bulk_256k)->UseRealTime();

// Plain TCP with the same bytes: the header-sized and payload-sized pieces each way.
struct tcp_pair {
    int listen_fd = -1, client_fd = -1, server_fd = -1;
    // One thread can set up both ends, because the kernel completes the connect through the listen
    // queue, and accept then finds the connection waiting.
    explicit tcp_pair(const std::string &ip) {
        listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        if (::bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(listen_fd, 1) != 0)
            throw std::runtime_error("tcp listen");
        client_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("tcp connect");
        server_fd = ::accept(listen_fd, nullptr, nullptr);
        for (int fd : {client_fd, server_fd})
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~tcp_pair() {
        for (int fd : {listen_fd, client_fd, server_fd})
            if (fd >= 0)
                ::close(fd);
    }
};

bool write_all(int fd, const unsigned char *p, size_t n) {
    return korvane_write_all(fd, p, n).error == 0;
}
bool read_all(int fd, unsigned char *p, size_t n) {
    // A peer's shutdown shows as a short count without an error, so moved is tested too; that is
    // what ends the server threads below.
    korvane_io_t r = korvane_read_all(fd, p, n);
    return r.error == 0 && r.moved == n;
}

// Request (24 + 64), response (24 + 64), acknowledgement (24), as XCOMM moves them.
void tcp_round_trip(benchmark::State &state) {
    std::string ip = free_loopback();
    tcp_pair t(ip);
    std::atomic<bool> stop{false};
    std::thread srv([&] {
        unsigned char buf[24 + small_payload];
        while (read_all(t.server_fd, buf, sizeof buf) && write_all(t.server_fd, buf, sizeof buf) &&
               read_all(t.server_fd, buf, 24)) {
        }
    });
    unsigned char req[24 + small_payload] = {}, rsp[24 + small_payload];
    for (auto _ : state) {
        if (!write_all(t.client_fd, req, sizeof req) || !read_all(t.client_fd, rsp, sizeof rsp) ||
            !write_all(t.client_fd, req, 24)) {
            state.SkipWithError("tcp");
            break;
        }
    }
    ::shutdown(t.client_fd, SHUT_RDWR);
    // The shutdown above ends the server thread's blocked read. Without it this join would hang,
    // as the sockets are closed only when t is destroyed.
    srv.join();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(tcp_round_trip)->UseRealTime();

// 256 KiB requests with 24 header bytes, eight in flight, each answered by 24 + 16 bytes (the
// 24-byte acknowledgements, 0.01% of the bytes, are left out: plain TCP has no framing for them).
void tcp_bulk_256k(benchmark::State &state) {
    std::string ip = free_loopback();
    tcp_pair t(ip);
    std::thread srv([&] {
        static unsigned char buf[24 + bulk_payload];
        unsigned char reply[24 + bulk_reply] = {};
        while (read_all(t.server_fd, buf, sizeof buf) &&
               write_all(t.server_fd, reply, sizeof reply)) {
        }
    });
    static std::vector<unsigned char> req(24 + bulk_payload, 0x5A);
    unsigned char reply[24 + bulk_reply];
    int inflight = 0;
    bool ok = true;
    for (auto _ : state) {
        // Replies arrive in order on the one stream, so a count is enough to track the window. At
        // most 8 * 40 = 320 reply bytes are unread at a time, too few to stall the server.
        if (inflight == bulk_window) {
            ok = read_all(t.client_fd, reply, sizeof reply);
            inflight--;
        }
        ok = ok && write_all(t.client_fd, req.data(), req.size());
        if (!ok) {
            state.SkipWithError("tcp");
            break;
        }
        inflight++;
    }
    while (ok && inflight-- > 0)
        ok = read_all(t.client_fd, reply, sizeof reply);
    ::shutdown(t.client_fd, SHUT_RDWR);
    srv.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bulk_payload));
}
BENCHMARK(tcp_bulk_256k)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    // Each row names a benchmark and its reference by function name, so renaming a function means
    // changing its row too. The 1e6 goes with byte rates in MB/s, the 1 with item rates.
    return korvane_bench::run_and_print(
        argc, argv,
        {{"xcomm-round-trips-vs-tcp", "xcomm_round_trip", "tcp_round_trip", 1, "ops/s", 0.8},
         {"xcomm-round-trips-nagle-vs-tcp", "xcomm_round_trip_nagle", "tcp_round_trip", 1, "ops/s"},
         {"xcomm-256KiB-requests-vs-tcp", "xcomm_bulk_256k", "tcp_bulk_256k", 1e6, "MB/s"}},
        korvane_bench::TRANSFER_PAIRING);
}
