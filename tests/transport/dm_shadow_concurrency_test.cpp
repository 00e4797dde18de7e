// Shadow files opened and deleted by several threads in the same directories at once: the
// deletion of one file removes emptied directories, and must never take away a directory that
// another thread has just made for the file it is opening.
#include "transport/dm_shadow.h"
#include "transport/file_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(DmShadowConcurrency, OpensNeverLoseTheirDirectoryToAnotherThreadsDelete) {
    constexpr int threads = 4, rounds = 2000;
    std::atomic<int> failed{0};
    std::string first; // the first failure, written by the thread that counted it
    auto worker = [&](int n) {
        for (int round = 0; round < rounds; round++) {
            // The files share their directory: whenever the others' files are not there, a
            // delete empties it and removes it, with the directories above it.
            const std::string name = "race\\lsu\\t" + std::to_string(n) + ".img";
            const std::string path = dm_shadow_path(name.c_str());
            int rc = 0;
            file_io_t *f = dm_shadow_open(path.c_str(), &rc);
            if (f == nullptr) {
                int e = errno;
                if (failed++ == 0)
                    first = path + ": " + std::to_string(rc) + ", " + std::strerror(e);
                continue;
            }
            file_io_close(f);
            if (dm_shadow_unlink(path.c_str()) != 0 && failed++ == 0)
                first = "the delete of " + path;
        }
    };
    std::vector<std::thread> pool;
    for (int n = 0; n < threads; n++)
        pool.emplace_back(worker, n);
    for (auto &t : pool)
        t.join();
    EXPECT_EQ(failed.load(), 0) << first;
}

} // namespace
