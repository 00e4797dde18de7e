// The pieces of an image transfer's two threads.
#include "tools/host/host_pipe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <set>

namespace {

// Each piece starts on a page boundary whatever its size (the kernel's copies from a file or a
// socket into a buffer off a cache line run at half speed), and the pieces do not overlap.
TEST(HostPiecePipe, PiecesStartOnAPageAndDoNotOverlap) {
    for (size_t size : {size_t(1) << 20, size_t(1000), size_t(4097)}) {
        host_piece_pipe pipe;
        ASSERT_TRUE(pipe.allocate(size));
        std::set<uintptr_t> starts;
        for (int i = 0; i < host_piece_pipe::PIECES; ++i) {
            host_piece_t p;
            ASSERT_TRUE(pipe.take_free(&p));
            const auto at = reinterpret_cast<uintptr_t>(p.data);
            EXPECT_EQ(at % 4096, 0u) << "piece " << i << " of " << size << " bytes";
            p.data[0] = 1; // each is usable over its whole size
            p.data[size - 1] = 1;
            starts.insert(at);
        }
        ASSERT_EQ(starts.size(), size_t(host_piece_pipe::PIECES));
        for (auto it = starts.begin(); std::next(it) != starts.end(); ++it)
            EXPECT_GE(*std::next(it) - *it, size) << "pieces of " << size << " bytes overlap";
    }
}

} // namespace
