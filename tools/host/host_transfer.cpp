// The piece loops of an image's backup from a file and restore into one.
#include "tools/host/host_transfer.h"
#include "platform/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// The file's side of a transfer: a thread that is stopped and joined however its scope is left.
class side_thread {
public:
    explicit side_thread(host_piece_pipe &pipe) : pipe_(pipe) {}
    ~side_thread() {
        pipe_.stop();
        finish();
    }
    side_thread(const side_thread &) = delete;
    side_thread &operator=(const side_thread &) = delete;
    template <class F> bool start(F &&body) {
        try {
            thread_ = std::thread(std::forward<F>(body));
            return true;
        } catch (const std::system_error &e) {
            fprintf(stderr, "korvane-host: cannot start a thread: %s\n", e.what());
            return false;
        }
    }
    // Waits for the thread to end on its own.
    void finish() {
        if (thread_.joinable())
            thread_.join();
    }

private:
    host_piece_pipe &pipe_;
    std::thread thread_;
};

} // namespace

host_moved_t host_pieces_to_file(host_piece_pipe &pipe, int fd, const host_piece_call_t &read,
                                 const host_progress_t &progress) {
    host_moved_t m;
    side_thread writer(pipe);
    if (!writer.start([&] {
            host_piece_t p;
            while (pipe.take_filled(&p)) {
                korvane_io_t w = korvane_write_all(fd, p.data, p.size);
                pipe.put_free(p);
                if (w.error != 0) {
                    m.file_error = w.error;
                    pipe.stop(); // the reads end: their bytes could go nowhere
                    break;
                }
            }
        })) {
        m.code = 1;
        return m;
    }
    for (;;) {
        host_piece_t p;
        if (!pipe.take_free(&p))
            break; // the writer failed
        uint64_t count = 0;
        m.code = read(p.data, pipe.piece_size(), m.bytes, &count);
        if (m.code != 0 || count == 0) {
            pipe.put_free(p);
            break;
        }
        p.size = size_t(count);
        pipe.put_filled(p);
        m.bytes += count;
        if (progress)
            progress(m.bytes);
        if (count < pipe.piece_size())
            break; // the end of the image
    }
    // What was read is written before the writer ends.
    pipe.close();
    writer.finish();
    return m;
}

host_moved_t host_pieces_from_file(host_piece_pipe &pipe, int fd, bool regular,
                                   const host_piece_call_t &write,
                                   const host_progress_t &progress) {
    host_moved_t m;
    int read_error = 0;
    // A piece of the file; false at its end or on an error (in read_error).
    auto read_piece = [&](host_piece_t *p) {
        korvane_io_t r = korvane_read_all(fd, p->data, pipe.piece_size());
        if (r.error != 0)
            read_error = r.error;
        p->size = r.error == 0 ? r.moved : 0;
        return p->size > 0;
    };
    side_thread reader(pipe);
    const bool ahead = regular && reader.start([&] {
        host_piece_t p;
        while (pipe.take_free(&p)) {
            if (!read_piece(&p)) {
                pipe.put_free(p);
                break;
            }
            pipe.put_filled(p);
        }
        pipe.close();
    });
    for (;;) {
        host_piece_t p;
        if (ahead ? !pipe.take_filled(&p) : (!pipe.take_free(&p) || !read_piece(&p)))
            break;
        uint64_t count = 0;
        m.code = write(p.data, uint64_t(p.size), m.bytes, &count);
        pipe.put_free(p);
        if (m.code != 0)
            break;
        m.bytes += count;
        if (progress)
            progress(m.bytes);
    }
    pipe.stop(); // a failed write leaves the rest of the file unread
    reader.finish();
    m.file_error = read_error;
    return m;
}
