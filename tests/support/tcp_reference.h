// The plain-TCP reference that the transport figures are measured against: bytes moved over one
// TCP connection on loopback into a reader that drops them, in the same run as the figure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane_test {

class TcpReference {
public:
    // Listens on ip (a port of the system's choice).
    explicit TcpReference(const std::string &ip);
    ~TcpReference();
    TcpReference(const TcpReference &) = delete;
    TcpReference &operator=(const TcpReference &) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    // One transfer: total bytes, taken over and over from the size bytes at data, through a new
    // connection; the reader answers once it has them all. False when the connection failed.
    bool transfer(const uint8_t *data, size_t size, size_t total);
    // The same with the bytes read from the start of a file, piece by piece, as a program
    // sending the file would; false also when the file holds fewer than total.
    bool transfer_file(const std::string &path, size_t total);
    // transfer() with a reader that takes the bytes as a client with a page cache does: each
    // page_size bytes into the next of pages cache pages, then copied out of it into one buffer
    // of its caller's (of piece bytes).
    // With receiving_thread, a thread of the reader's own receives into the pages while the
    // reader copies out of them.
    bool transfer_through_pages(const uint8_t *data, size_t size, size_t total, size_t page_size,
                                size_t pages, size_t piece, bool receiving_thread = false);

private:
    // One connection fed by next(buffer of one piece) until total bytes are out (next answers
    // the bytes it put there, 0 or less when it has no more).
    // The reader keeps to the pages of through when through.pages is not 0.
    // No member initialisers: clang refuses them in a default argument inside the class; the
    // default argument's {} makes them zero.
    struct through_pages {
        size_t page_size, pages, piece;
        bool receiving_thread;
    };
    template <typename Next> bool run(size_t total, Next next, through_pages through = {});
    int listen_fd_ = -1;
    std::string ip_;
    uint16_t port_ = 0;
};

} // namespace korvane_test
