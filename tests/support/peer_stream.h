// A scripted peer's side of a connection: bytes a peer sends, on one end of a connected pair,
// for the code under test to read from the other end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane_test {

// A connected pair (fds[0] for the reader) holding data on fds[1], which is then closed for
// writing, so that the reader meets the end after the bytes. False (nothing left open) when
// the pair could not be made or did not take the bytes.
bool peer_stream(const uint8_t *data, size_t size, int fds[2]);

} // namespace korvane_test
