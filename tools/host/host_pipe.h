// The pieces of an image transfer between the plugin's calls on one thread and the file's reads
// or writes on another, so that a put or get takes as long as the slower of the two sides, not
// their sum.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

struct host_piece_t {
    uint8_t *data = nullptr;
    size_t size = 0; // the bytes it holds
};

// A fixed set of buffers that go round: the producing side takes a free one, fills it and hands
// it on; the consuming side takes the filled ones in their order and gives them back.
class host_piece_pipe {
public:
    // One with each side and one between them.
    static constexpr int PIECES = 3;

    // False when the buffers cannot be had.
    bool allocate(size_t piece_size);
    size_t piece_size() const { return piece_size_; }

    // Wait for a piece; false once the pipe is stopped (take_free) or, for take_filled, once the
    // producer has closed it and every filled piece is taken.
    bool take_free(host_piece_t *piece);
    bool take_filled(host_piece_t *piece);
    void put_free(host_piece_t piece);
    void put_filled(host_piece_t piece);
    // The producer's end: no more pieces come.
    void close();
    // Either side's failure: the other side's waits end at once.
    void stop();

private:
    struct free_memory {
        void operator()(uint8_t *p) const;
    };
    size_t piece_size_ = 0;
    std::unique_ptr<uint8_t, free_memory> memory_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<host_piece_t> free_, filled_;
    bool closed_ = false, stopped_ = false;
};
