// The plain-TCP reference.
#include "tests/support/tcp_reference.h"

#include "platform/io.h"
#include "tests/support/page_bytes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvane_test {

namespace {

// Times nothing itself, but moves a given number of bytes over one plain TCP connection within the
// process and says whether that worked. The constructor opens a listener on a free port; each
// transfer then starts a thread that accepts and receives, while the calling thread connects and
// sends. The bytes come from a memory block, repeated as needed, or from a file. The receiver
// either drops them into one buffer or passes them through a ring of pages, optionally with a
// second thread. A single byte sent back ends the transfer.
sockaddr_in address_of(const std::string &ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// The most that one send step or one plain receive handles.
constexpr size_t PIECE = size_t(1) << 20;

// The pieces of a transfer taken over and over from data.
auto from_memory(const uint8_t *data, size_t size) {
    return [data, size](size_t off, size_t want, const uint8_t **p) {
        // Wraps around the block and stops at its end, so a piece can be shorter than asked: size
        // 10, off 23 and want 8 start at 3 and give 7 bytes. A size of 0 would divide by zero,
        // which the callers rule out.
        const size_t at = off % size;
        *p = data + at;
        return ssize_t(std::min(size - at, want));
    };
}

// Receives total bytes from s page by page into the pages of a cache, copying each page out
// into the caller's buffer; the bytes received.
size_t receive_through_pages(int s, size_t total, size_t page_size, size_t pages, size_t piece,
                             bool receiving_thread) {
    page_bytes cache(page_size * pages), out(piece);
    // Receiving one page into the cache; false when the connection ended short.
    auto receive = [&](size_t index, size_t at) {
        uint8_t *p = cache.data() + (index % pages) * page_size;
        // The last page may be partial: of 10000 bytes in pages of 4096, the third page wants
        // 1808.
        size_t want = std::min(page_size, total - at), have = 0;
        while (have < want) {
            ssize_t n = ::recv(s, p + have, want - have, 0);
            if (n <= 0)
                return false;
            have += size_t(n);
        }
        return true;
    };
    // Pages fill the output buffer in turn and then start over. As piece is a multiple of
    // page_size, no page runs past its end: with a piece of 8192, pages of 4096 land at 0, 4096,
    // then 0 again.
    auto copy_out = [&](size_t index, size_t at) {
        const uint8_t *p = cache.data() + (index % pages) * page_size;
        size_t n = std::min(page_size, total - at);
        std::copy(p, p + n, out.data() + at % piece);
    };
    // Rounded up, so a partial last page counts: 10000 bytes in pages of 4096 make 3.
    const size_t count = (total + page_size - 1) / page_size;
    if (!receiving_thread) {
        for (size_t i = 0; i < count; ++i) {
            // A page that was cut off is not counted, even if some of its bytes arrived.
            if (!receive(i, i * page_size))
                return i * page_size;
            copy_out(i, i * page_size);
        }
        return total;
    }
    // The receiving thread stays at most the cache ahead of the copies.
    std::mutex m;
    std::condition_variable changed;
    size_t received = 0, copied = 0;
    bool ended = false;
    std::thread receiver([&] {
        for (size_t i = 0; i < count; ++i) {
            {
                std::unique_lock<std::mutex> g(m);
                // Waits for a free slot. With 4 pages received and none copied, page 4 would
                // overwrite page 0 in the ring before it was copied out.
                changed.wait(g, [&] { return received - copied < pages; });
            }
            // Received without the lock, so copying can go on meanwhile. The copier does not touch
            // this page until received counts it.
            bool ok = receive(i, i * page_size);
            std::lock_guard<std::mutex> g(m);
            if (!ok) {
                ended = true;
                changed.notify_all();
                return;
            }
            ++received;
            changed.notify_all();
        }
    });
    size_t i = 0;
    for (; i < count; ++i) {
        {
            std::unique_lock<std::mutex> g(m);
            // Pages that arrived before the connection ended are still copied; the loop stops only
            // when page i itself never came.
            changed.wait(g, [&] { return received > i || ended; });
            if (received <= i)
                break;
        }
        copy_out(i, i * page_size);
        std::lock_guard<std::mutex> g(m);
        ++copied;
        changed.notify_all();
    }
    // The thread uses this function's locals by reference, so it must be finished before they go.
    receiver.join();
    // After a full run count * page_size could overstate the bytes, 12288 instead of 10000, so
    // total is returned.
    return i == count ? total : i * page_size;
}

} // namespace

TcpReference::TcpReference(const std::string &ip) : ip_(ip) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system pick a free port, which getsockname then reads back. If a step fails,
    // listen_fd_ is not set here, and the transfers return false while it is negative.
    sockaddr_in a = address_of(ip, 0);
    socklen_t alen = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(s, 1) != 0 || ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        if (s >= 0)
            ::close(s);
        return;
    }
    listen_fd_ = s;
    port_ = ntohs(a.sin_port);
}

TcpReference::~TcpReference() {
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

// next(off, want, &p) points p at up to want bytes and returns how many; zero or less ends the
// transfer as failed.
template <typename Next> bool TcpReference::run(size_t total, Next next, through_pages through) {
    std::thread sink([this, total, through] {
        int s = ::accept(listen_fd_, nullptr, nullptr);
        page_bytes buf(PIECE);
        size_t got = 0;
        if (through.pages == 0) {
            while (got < total) {
                ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
                if (n <= 0)
                    break;
                got += size_t(n);
            }
        } else {
            got = receive_through_pages(s, total, through.page_size, through.pages, through.piece,
                                        through.receiving_thread);
        }
        // Sent once the receiver has taken everything or the stream ended short, so the sender's
        // wait covers the receiving and copying, not just the handover to the kernel.
        char ok = 1;
        ::send(s, &ok, 1, MSG_NOSIGNAL);
        ::close(s);
    });
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = address_of(ip_, port_);
    bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    for (size_t off = 0; ok && off < total;) {
        const uint8_t *p = nullptr;
        ssize_t n = next(off, std::min(total - off, PIECE), &p);
        // Testing n first stops the loop when the source runs dry, instead of asking it forever.
        ok = n > 0 && korvane_write_all(s, p, size_t(n)).error == 0;
        off += n > 0 ? size_t(n) : 0;
    }
    if (!ok)
        ::shutdown(s, SHUT_WR); // the reader stops short and answers
    char done = 0;
    // The recv stands before ok so that the answer is awaited after a failed send too.
    ok = ::recv(s, &done, 1, 0) == 1 && ok;
    ::close(s);
    sink.join();
    return ok;
}

bool TcpReference::transfer(const uint8_t *data, size_t size, size_t total) {
    if (listen_fd_ < 0 || data == nullptr || size == 0)
        return false;
    return run(total, from_memory(data, size));
}

bool TcpReference::transfer_through_pages(const uint8_t *data, size_t size, size_t total,
                                          size_t page_size, size_t pages, size_t piece,
                                          bool receiving_thread) {
    // A piece has to be a whole number of pages, at least one, or copying a page could run past
    // the output buffer.
    if (listen_fd_ < 0 || data == nullptr || size == 0 || page_size == 0 || pages == 0 ||
        piece < page_size || piece % page_size != 0)
        return false;
    return run(total, from_memory(data, size), {page_size, pages, piece, receiving_thread});
}

bool TcpReference::transfer_file(const std::string &path, size_t total) {
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (listen_fd_ < 0 || in < 0) {
        if (in >= 0)
            ::close(in);
        return false;
    }
    page_bytes buf(PIECE);
    // The offset is ignored because the file is read in sequence from its start. A file shorter
    // than total makes read return 0, and the transfer fails.
    bool ok = run(total, [in, &buf](size_t, size_t want, const uint8_t **p) {
        *p = buf.data();
        return ::read(in, buf.data(), want);
    });
    ::close(in);
    return ok;
}

} // namespace korvane_test
