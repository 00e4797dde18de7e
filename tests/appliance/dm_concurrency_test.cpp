// One data-mover client shared by several threads, as a storage-server handle is by the host's
// threads: each thread's file comes back exact while the others collect its completions.
#include "tests/appliance/dm_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace dm_test {
namespace {

class DmConcurrency : public DmFixture, public ::testing::WithParamInterface<int> {};

TEST_P(DmConcurrency, ThreadsShareOneClient) {
    // Four threads over one client (and, with four pages, one page each) on a loaded machine can
    // see a reply take longer than the 5 s the time scale leaves a wait for a peer: what this
    // test proves is that every file comes back, so its waits end only at a minute. Read at the
    // first wait, which comes later (a test run before it in the same process keeps the 5 s).
    setenv("KORVANE_TEST_BOUND_FLOOR_MS", "60000", 0);
    dm_server_options o;
    o.delay_ms = 1;
    start_server(o);
    client = connect(GetParam()); // the default cache, or four pages for all of them
    ASSERT_NE(client, nullptr);
    constexpr int threads = 4;
    std::atomic<int> failures{0};
    std::mutex mu;
    std::string what;
    auto fail = [&](int t, const char *step, int rc) {
        ++failures;
        std::lock_guard<std::mutex> g(mu);
        what += "thread " + std::to_string(t) + " " + step + " " + std::to_string(rc) + "; ";
    };
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const auto data = random_bytes((3u << 20) + 12345 * t, 100 + t);
            std::string name = "t" + std::to_string(t) + ".img";
            int32_t err = 0;
            dm_file_handle_t *df = dm_open(client, name.c_str(), DM_O_CREATE_IMAGE, &err);
            if (df == nullptr)
                return fail(t, "open", err);
            if (int rc = write_uneven(df, data, t); rc != 0)
                return fail(t, "write", rc);
            if (int rc = dm_close(df); rc != 0)
                return fail(t, "close", rc);
            df = dm_open(client, name.c_str(), DM_O_OPEN_IMAGE, &err);
            if (df == nullptr)
                return fail(t, "reopen", err);
            std::vector<uint8_t> back;
            if (int rc = read_uneven(df, back, data.size(), t + 50); rc != 0)
                return fail(t, "read", rc);
            if (int rc = dm_close(df); rc != 0)
                return fail(t, "close after read", rc);
            if (back != data)
                fail(t, "compare", 0);
        });
    }
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(failures.load(), 0) << what;
    // A thread that waits for a page or message another thread's completion freed looks again
    // at once: one that slept until the collection's bound ran out (30 s) took the whole
    // transfer past 20 s, where it takes about a second.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
    EXPECT_LT(took, 20000) << "a thread waited out a collection";
    EXPECT_EQ(client->free_msg_cnt, client->pool_size) << "every message came back";
    EXPECT_EQ(client->pc->free_cnt, client->pc->page_cnt) << "every page came back";
}

INSTANTIATE_TEST_SUITE_P(Cache, DmConcurrency, ::testing::Values(0, 1));

} // namespace
} // namespace dm_test
