// The pieces of an image transfer between its two threads.
#include "tools/host/host_pipe.h"

#include <cstdlib>
#include <new>

namespace {
// Each piece starts on a page boundary: the kernel's copies between a file or a socket and a
// buffer that does not start on a cache line ran at half their speed and less (new[]'s 16
// bytes of alignment).
constexpr size_t PIECE_ALIGNMENT = 4096;
} // namespace

void host_piece_pipe::free_memory::operator()(uint8_t *p) const {
    std::free(p);
}

bool host_piece_pipe::allocate(size_t piece_size) {
    const size_t stride = (piece_size + PIECE_ALIGNMENT - 1) / PIECE_ALIGNMENT * PIECE_ALIGNMENT;
    // Left untouched here: a page is only taken once a piece first holds bytes.
    memory_.reset(static_cast<uint8_t *>(std::aligned_alloc(PIECE_ALIGNMENT, stride * PIECES)));
    if (!memory_)
        return false;
    piece_size_ = piece_size;
    std::lock_guard<std::mutex> g(mutex_);
    for (int i = 0; i < PIECES; ++i)
        free_.push_back({memory_.get() + size_t(i) * stride, 0});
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
