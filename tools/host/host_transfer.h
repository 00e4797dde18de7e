// An image's bytes moved between the plugin and a file in pieces, the file's side on a second
// thread, so that a transfer takes as long as the slower side: korvane-host's put and get, and
// bench_image's figures of a backup from a file and a restore into one.
#pragma once

#include "tools/host/host_pipe.h"

#include <cstdint>
#include <functional>

// The plugin's side of one piece at offset: 0, or the exit code of its failure (its reason
// already printed). count is what the call moved.
using host_piece_call_t =
    std::function<int(uint8_t *data, uint64_t size, uint64_t offset, uint64_t *count)>;
// The bytes moved so far, after each piece; may be empty.
using host_progress_t = std::function<void(uint64_t done)>;

struct host_moved_t {
    uint64_t bytes = 0; // through the plugin's side
    int code = 0;       // 0, or the exit code of the plugin's side (or of a thread not started)
    int file_error = 0; // errno of the file's side's failure; 0 when it did not fail
};

// A restore: pieces read through `read` from offset 0 until one comes back short or empty, and
// written to fd in their order on a second thread while the next is read. A failed write ends
// the reads.
host_moved_t host_pieces_to_file(host_piece_pipe &pipe, int fd, const host_piece_call_t &read,
                                 const host_progress_t &progress);

// A backup: fd read piece by piece to its end, each piece handed to `write` at the offset it
// came from. A regular file is read ahead on a second thread; anything else (a pipe or a
// terminal, whose read may wait without end) on this thread between the writes. A failed write
// leaves the rest unread.
host_moved_t host_pieces_from_file(host_piece_pipe &pipe, int fd, bool regular,
                                   const host_piece_call_t &write, const host_progress_t &progress);
