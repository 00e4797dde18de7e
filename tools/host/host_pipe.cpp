// The pieces of an image transfer between its two threads.
#include "tools/host/host_pipe.h"

#include <new>

bool host_piece_pipe::allocate(size_t piece_size) {
    // Left untouched here: a page is only taken once a piece first holds bytes.
    memory_.reset(new (std::nothrow) uint8_t[piece_size * PIECES]);
    if (!memory_)
        return false;
    piece_size_ = piece_size;
    std::lock_guard<std::mutex> g(mutex_);
    for (int i = 0; i < PIECES; ++i)
        free_.push_back({memory_.get() + size_t(i) * piece_size, 0});
    return true;
}

bool host_piece_pipe::take_free(host_piece_t *piece) {
    std::unique_lock<std::mutex> g(mutex_);
    changed_.wait(g, [this] { return stopped_ || !free_.empty(); });
    if (stopped_)
        return false;
    *piece = free_.front();
    free_.pop_front();
    return true;
}

bool host_piece_pipe::take_filled(host_piece_t *piece) {
    std::unique_lock<std::mutex> g(mutex_);
    changed_.wait(g, [this] { return stopped_ || closed_ || !filled_.empty(); });
    if (stopped_ || filled_.empty())
        return false;
    *piece = filled_.front();
    filled_.pop_front();
    return true;
}

void host_piece_pipe::put_free(host_piece_t piece) {
    std::lock_guard<std::mutex> g(mutex_);
    piece.size = 0;
    free_.push_back(piece);
    changed_.notify_all();
}

void host_piece_pipe::put_filled(host_piece_t piece) {
    std::lock_guard<std::mutex> g(mutex_);
    filled_.push_back(piece);
    changed_.notify_all();
}

void host_piece_pipe::close() {
    std::lock_guard<std::mutex> g(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void host_piece_pipe::stop() {
    std::lock_guard<std::mutex> g(mutex_);
    stopped_ = true;
    changed_.notify_all();
}
