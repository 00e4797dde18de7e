// Many threads writing, truncating and reading ranges of clusters through one queue with little
// room: every read sees the cluster's last write, and the disk ends as the last writes left it.
#include "engine/cluster/vd_cluster_queue.h"

#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/support/testsupport.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_rope.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using vd_cluster_test::pool_setup;

// Each body is at most this long, and the thread test's queue limit is a multiple of it. CLUSTERS
// is kept small so that eight threads often meet on the same cluster.
constexpr uint32_t BODY = 8192;
constexpr uint32_t CLUSTERS = 12;

// Entries are plain heap blocks with the cluster number in the first four bytes. The block comes
// from zr_mem_alloc, so free_entry must give it back with zr_mem_free.
zr_errstack_t *make_entry(vd_cluster_header_log_t *, zr_log_t *, vd_cluster_t *cluster,
                          uint8_t **entry) {
    *entry = static_cast<uint8_t *>(zr_mem_alloc(8));
    const uint32_t n = vd_cluster_get_number(cluster);
    memcpy(*entry, &n, 4);
    return nullptr;
}
void free_entry(uint8_t *entry) {
    zr_mem_free(entry);
}
// Reports success without keeping anything, so a header write ends as soon as the worker reaches
// it and only bodies leave something to check on disk.
zr_errstack_t *append(vd_cluster_header_log_t *, zr_log_t *, vd_cluster_header_log_item_t *,
                      uint32_t) {
    return nullptr;
}
// Any header read that the queue does not answer itself ends here and fails. The null result makes
// sure the caller has no cluster to destroy beside the error. GATED uses it too, so a successful
// read there proves that the answer came from a queued entry.
zr_errstack_t *no_read(vd_cluster_header_log_t *, zr_log_t *, uint32_t, vd_cluster_t **out) {
    *out = nullptr;
    return zr_errstack_create(7, "Not here.");
}
zr_errstack_t *no_entry(vd_cluster_header_log_t *, zr_log_t *, uint32_t, const uint8_t *,
                        vd_cluster_t **out) {
    *out = nullptr;
    return zr_errstack_create(7, "Not here.");
}
const vd_cluster_queue_header_io_t SILENT = {make_entry, free_entry, append, no_read, no_entry};

// Byte i depends on the cluster, the version and i, but not on the length, so a truncated body
// equals the shortened vector. Cluster 2 at version 3 starts at 62 + 21 = 83 and goes on with 84,
// 85 and so on modulo 256. A stale version, another cluster's body or a shifted offset therefore
// shows up as different bytes.
std::vector<uint8_t> bytes_of(uint32_t cluster, uint32_t version, uint32_t length) {
    std::vector<uint8_t> out(length);
    for (uint32_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(cluster * 31 + version * 7 + i);
    return out;
}

// The path rope is destroyed as soon as the tree is created. Creation is checked with EXPECT
// because a fatal assertion cannot be used in a function that returns a value, so each test checks
// the result for null itself.
vd_cluster_body_tree_t *make_tree(const korvane_test::TempDir &dir, vd_test::log_capture &log,
                                  vd_test::statistics_record &stats, const pool_setup &pool) {
    vd_cluster_body_tree_t *tree = nullptr;
    zr_rope_t *root = zr_rope_create(dir.path().c_str());
    EXPECT_ZR_OK(vd_cluster_body_tree_create(&tree, log.log(), stats.s, root, pool.settings));
    zr_rope_destroy(root);
    return tree;
}

TEST(VdClusterQueueConcurrency, ReadsSeeTheLastWrite) {
    korvane_test::TempDir dir("cluster_queue_threads");
    // The limit is 4 * 8192 = 32768 bytes while eight threads may each bring a body of up to 8192,
    // together 65536. Writers therefore run into a full queue and have to wait, which is the state
    // this test wants to reach.
    pool_setup pool({{VD_SETTING_CLUSTER_BODY_SIZE, 65536},
                     {VD_SETTING_CLUSTER_QUEUE_THREAD_COUNT, 3},
                     {VD_SETTING_CLUSTER_QUEUE_SIZE, 4 * BODY}});
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    vd_cluster_body_tree_t *tree = make_tree(dir, log, stats, pool);
    ASSERT_NE(tree, nullptr);
    vd_cluster_queue_t *queue = nullptr;
    ASSERT_ZR_OK(vd_cluster_queue_create(&queue, log.log(), tree, nullptr, &SILENT, stats.s,
                                         pool.settings, pool.states));

    // What the cache's check-out gives: one caller at a time per cluster.
    struct model {
        // Held over a whole step, queue call included, so the expected bytes and the queue change
        // together. Steps on different clusters still run at the same time.
        std::mutex m;
        vd_cluster_t *cluster = nullptr;
        // The body the next read must return. It is empty only before the cluster's first write.
        std::vector<uint8_t> bytes;
        uint32_t version = 0;
    };
    // Indexed directly by cluster number. Slot 0 is never used and its cluster stays null, which
    // is why the loops here start at 1.
    std::array<model, CLUSTERS + 1> clusters;
    for (uint32_t n = 1; n <= CLUSTERS; ++n)
        clusters[n].cluster = vd_cluster_create(n, true, pool.settings, pool.states);

    std::vector<std::thread> threads;
    // Counts every failure, while notes keeps only the first eight so that a broad breakage stays
    // readable. The count alone decides the result.
    std::atomic<uint32_t> faults{0};
    // What went wrong, to name a failure: the step, the cluster and the error's lines.
    std::mutex noted;
    std::vector<std::string> notes;
    // Only reads the error. The caller still owns it and destroys it afterwards, and a null error
    // is fine for a read that succeeded with wrong bytes.
    auto fault = [&](const char *step, uint32_t n, zr_errstack_t *error, const std::string &more) {
        ++faults;
        std::string line = std::string(step) + " of cluster " + std::to_string(n) + more;
        if (error != nullptr)
            for (uint32_t i = 0; i < zr_errstack_get_depth(error); ++i)
                line += std::string(": ") + zr_errstack_get_line(error, i);
        std::lock_guard<std::mutex> hold(noted);
        if (notes.size() < 8)
            notes.push_back(line);
    };
    for (uint32_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // A fixed seed per thread gives each thread the same sequence of random numbers on
            // every run. The interleaving of the threads still differs.
            std::mt19937 rng(t + 1);
            for (int step = 0; step < 150; ++step) {
                const uint32_t n = 1 + rng() % CLUSTERS;
                model &c = clusters[n];
                std::lock_guard<std::mutex> hold(c.m);
                // Values 0 and 1 write, 2 truncates and 3 to 5 read, so about half of the steps
                // are reads. A cluster without bytes is written whatever the draw, since the other
                // two branches take a remainder by its size and would divide by zero.
                const uint32_t what = rng() % 6;
                if (what <= 1 || c.bytes.empty()) {
                    // Either 4096 or 8192 bytes, so a rewrite can grow the body, shrink it or
                    // leave its length alone.
                    const uint32_t length = BODY / 2 * (1 + rng() % 2);
                    c.bytes = bytes_of(n, ++c.version, length);
                    vd_cluster_body_t *body = nullptr;
                    zr_errstack_t *error =
                        vd_cluster_body_create_sized(nullptr, "00000000", length, &body);
                    if (error == nullptr) {
                        memcpy(vd_cluster_body_get_buffer(body), c.bytes.data(), length);
                        vd_cluster_set_body_length(c.cluster, length);
                        // About one write in three also asks for a shrink, which mixes follow-up
                        // entries into the queue. Once the call succeeds the queue owns the body.
                        // On an error it still belongs to this thread, which has to destroy it.
                        error = vd_cluster_queue_write_body(queue, nullptr, c.cluster, body,
                                                            rng() % 3 == 0, false);
                        if (error != nullptr)
                            vd_cluster_body_destroy(body);
                    }
                    if (error == nullptr)
                        error = vd_cluster_queue_write_header(queue, c.cluster);
                    if (error != nullptr) {
                        fault("write", n, error, "");
                        zr_errstack_destroy(error);
                    }
                } else if (what == 2) {
                    // Picks a multiple of 512 from 512 up to the present size. A body of 4096
                    // gives 1 to 8 units, so the length may also stay as it is. Sizes thus remain
                    // multiples of 512 and never fall below one unit, which keeps the remainder
                    // valid for the next truncate.
                    const uint32_t length = 512 * (1 + rng() % uint32_t(c.bytes.size() / 512));
                    c.bytes.resize(length);
                    // The truncate call takes no length of its own: the new one travels in the
                    // cluster, so it must be set first.
                    vd_cluster_set_body_length(c.cluster, length);
                    zr_errstack_t *error = vd_cluster_queue_truncate_body(queue, c.cluster);
                    if (error != nullptr) {
                        fault("truncate", n, error, "");
                        zr_errstack_destroy(error);
                    }
                } else {
                    std::vector<uint8_t> got(700);
                    uint32_t read = 0;
                    // The offset is always inside the body, so at least one byte is expected. The
                    // range may run past the end: with 8192 bytes and offset 8000, 700 are asked
                    // for and 192 must be reported.
                    const uint32_t offset = rng() % uint32_t(c.bytes.size());
                    zr_errstack_t *error = vd_cluster_queue_read_range(queue, nullptr, n, offset,
                                                                       700, got.data(), &read);
                    const uint32_t inside = std::min<uint32_t>(700, c.bytes.size() - offset);
                    if (error != nullptr || read != inside ||
                        memcmp(got.data(), c.bytes.data() + offset, inside) != 0)
                        fault("read", n, error,
                              " at " + std::to_string(offset) + " (" + std::to_string(read) +
                                  " of " + std::to_string(inside) + " bytes, version " +
                                  std::to_string(c.version) + ")");
                    if (error != nullptr)
                        zr_errstack_destroy(error);
                }
            }
        });
    // The threads use the queue, the models and the notes by reference, so all must have ended
    // before any of these is checked or destroyed.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(faults.load(), 0u) << ::testing::PrintToString(notes);
    EXPECT_ZR_OK(vd_cluster_queue_wait_idle(queue));
    EXPECT_ZR_OK(vd_cluster_queue_destroy(queue));
    // The queue is gone by now, so the bodies come from the tree's files alone. A write that was
    // merged away wrongly or applied out of order would leave bytes that differ from the model.
    for (uint32_t n = 1; n <= CLUSTERS; ++n) {
        vd_cluster_body_t *body = vd_cluster_body_create();
        EXPECT_ZR_OK(vd_cluster_body_tree_read(tree, log.log(), n, body));
        const uint8_t *b = vd_cluster_body_get_buffer(body);
        EXPECT_EQ(std::vector<uint8_t>(b, b + vd_cluster_body_get_size(body)), clusters[n].bytes)
            << "cluster " << n;
        vd_cluster_body_destroy(body);
        vd_cluster_destroy(clusters[n].cluster);
    }
    EXPECT_ZR_OK(vd_cluster_body_tree_destroy(tree, log.log(), true));
}

// A header log whose appends and piggyback conversions can be held at a gate, and which records
// which version of each cluster's header it was given, in order.
struct gated_log {
    std::mutex m;
    std::condition_variable changed;
    // The gates and the counters are guarded by m. A gate set to true stops callers in pass until
    // set opens it again.
    bool hold_append = false, hold_convert = false;
    // These count arrivals at each gate and never go down, so a test can wait for the first
    // arrival even if it has already happened.
    uint32_t appending = 0, converting = 0;
    // The test changes this just before each header write, so every entry carries the number of
    // the write that made it.
    uint32_t version = 0; // stamped into the next entry made
    uint32_t converted = 0;
    std::vector<std::pair<uint32_t, uint32_t>> logged; // cluster, version

    void wait_for(uint32_t &counter, uint32_t value) {
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [&] { return counter >= value; });
    }
    void set(bool &gate, bool value) {
        std::lock_guard<std::mutex> lock(m);
        gate = value;
        changed.notify_all();
    }
    // The arrival is counted and announced before the wait, so wait_for returns while the caller
    // is still stopped at the gate. With the gate open the caller is counted and goes straight on.
    void pass(bool &gate, uint32_t &counter) {
        std::unique_lock<std::mutex> lock(m);
        ++counter;
        changed.notify_all();
        changed.wait(lock, [&] { return !gate; });
    }
};
// The callbacks reach the log through this pointer because the queue is created with a null header
// log. It must be set before the queue exists and stay valid until the queue has been destroyed.
gated_log *gated = nullptr;

zr_errstack_t *gated_make_entry(vd_cluster_header_log_t *, zr_log_t *, vd_cluster_t *cluster,
                                uint8_t **entry) {
    *entry = static_cast<uint8_t *>(zr_mem_alloc(8));
    // The entry is the pair of cluster number and version, read back in the same order by
    // gated_append and gated_convert.
    const uint32_t words[2] = {vd_cluster_get_number(cluster), gated->version};
    memcpy(*entry, words, 8);
    return nullptr;
}
zr_errstack_t *gated_append(vd_cluster_header_log_t *, zr_log_t *,
                            vd_cluster_header_log_item_t *items, uint32_t count) {
    // The gate comes before the lock below: pass locks the same mutex itself, and a std::mutex
    // must not be locked twice by one thread.
    gated->pass(gated->hold_append, gated->appending);
    std::lock_guard<std::mutex> lock(gated->m);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t words[2];
        memcpy(words, items[i].entry, 8);
        gated->logged.emplace_back(words[0], words[1]);
    }
    return nullptr;
}
zr_errstack_t *gated_convert(vd_cluster_header_log_t *, zr_log_t *, uint32_t number,
                             const uint8_t *entry, vd_cluster_t **out) {
    gated->pass(gated->hold_convert, gated->converting);
    uint32_t words[2];
    memcpy(words, entry, 8);
    // Keeps the version of the entry the queue chose to answer with. The result stays null since
    // the test asks only which entry was used, not what cluster it makes.
    gated->converted = words[1];
    *out = nullptr;
    (void)number;
    return nullptr;
}
const vd_cluster_queue_header_io_t GATED = {gated_make_entry, free_entry, gated_append, no_read,
                                            gated_convert};

// A header queued while an older queued one is lent to a reader goes into an entry of its own;
// reads of it and the order of the log must still follow the order of the writes.
TEST(VdClusterQueueConcurrency, NewerHeaderWinsOverOneHeldByAReader) {
    korvane_test::TempDir dir("cluster_queue_headers");
    // With one worker, stopping a single append stops all writing, so the test decides exactly
    // what is queued.
    pool_setup pool({{VD_SETTING_CLUSTER_QUEUE_THREAD_COUNT, 1}});
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    vd_cluster_body_tree_t *tree = make_tree(dir, log, stats, pool);
    ASSERT_NE(tree, nullptr);
    gated_log g;
    gated = &g;
    vd_cluster_queue_t *queue = nullptr;
    ASSERT_ZR_OK(vd_cluster_queue_create(&queue, log.log(), tree, nullptr, &GATED, stats.s,
                                         pool.settings, pool.states));
    std::array<vd_cluster_t *, 4> c{};
    for (uint32_t n = 1; n < c.size(); ++n)
        c[n] = vd_cluster_create(n, true, pool.settings, pool.states);
    auto write = [&](uint32_t n, uint32_t version) {
        g.version = version;
        EXPECT_ZR_OK(vd_cluster_queue_write_header(queue, c[n]));
    };
    // The only worker is held inside the write of cluster 3, so what follows stays queued.
    g.set(g.hold_append, true);
    write(3, 1);
    // Waits until the worker has taken cluster 3's entry. Without this the next headers could join
    // that entry and be stopped inside the append with it.
    g.wait_for(g.appending, 1);
    write(1, 1);
    write(2, 1);
    // A reader of cluster 2 holds the entry that also has cluster 1's first header.
    g.set(g.hold_convert, true);
    std::thread reader([&] {
        vd_cluster_t *out = nullptr;
        EXPECT_ZR_OK(vd_cluster_queue_read_header(queue, nullptr, 2, &out));
    });
    g.wait_for(g.converting, 1);
    // The reader is stopped in the conversion, so cluster 1's second header arrives while the
    // entry with its first one is in use.
    write(1, 2);
    g.set(g.hold_convert, false);
    reader.join();

    vd_cluster_t *out = nullptr;
    EXPECT_ZR_OK(vd_cluster_queue_read_header(queue, nullptr, 1, &out));
    // Cluster 1 is now queued with versions 1 and 2. Converting the older entry would leave 1
    // here.
    EXPECT_EQ(g.converted, 2u);
    g.set(g.hold_append, false);
    EXPECT_ZR_OK(vd_cluster_queue_wait_idle(queue));
    // Log order matters as the last record of a cluster is the one that counts. If the entry
    // holding version 1 were appended after the newer one, last would end as 1.
    uint32_t last = 0;
    for (const auto &[n, version] : g.logged)
        if (n == 1)
            last = version;
    EXPECT_EQ(last, 2u);
    EXPECT_ZR_OK(vd_cluster_queue_destroy(queue));
    for (uint32_t n = 1; n < c.size(); ++n)
        vd_cluster_destroy(c[n]);
    gated = nullptr;
    EXPECT_ZR_OK(vd_cluster_body_tree_destroy(tree, log.log(), true));
}

// Called by the worker at each header append of NAMED.
std::function<void()> on_named_append;
zr_errstack_t *named_append(vd_cluster_header_log_t *, zr_log_t *, vd_cluster_header_log_item_t *,
                            uint32_t) {
    on_named_append();
    return nullptr;
}
const vd_cluster_queue_header_io_t NAMED = {make_entry, free_entry, named_append, no_read,
                                            no_entry};

// The names of new body files reach the disk before any header that follows them, with one
// directory sync for all the bodies of a list: a crash at the first header append loses none of
// them.
TEST(VdClusterQueueConcurrency, NewBodiesAreNamedBeforeTheirHeaders) {
    namespace ffs = korvane_test::fault_fs;
    korvane_test::TempDir dir("cluster_queue_names");
    pool_setup pool({{VD_SETTING_CLUSTER_QUEUE_THREAD_COUNT, 3}});
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    vd_cluster_body_tree_t *tree = make_tree(dir, log, stats, pool);
    ASSERT_NE(tree, nullptr);
    // Done before the fault layer starts to count, so that making the directories adds no
    // directory sync to the number checked below.
    ASSERT_ZR_OK(vd_cluster_body_tree_ensure_directories(tree, log.log(), 1));
    std::atomic<uint64_t> syncs_at_append{0};
    std::atomic<bool> crashed{false};
    std::vector<vd_cluster_t *> c;
    {
        ffs::layer fs(dir.path());
        on_named_append = [&] {
            // Headers may reach the log in more than one append. The exchange lets only the first
            // one record the sync count and crash the disk, and the count is taken before the
            // crash.
            if (!crashed.exchange(true)) {
                syncs_at_append = fs.calls(ffs::kind::dir_sync);
                fs.crash_now();
            }
        };
        vd_cluster_queue_t *queue = nullptr;
        ASSERT_ZR_OK(vd_cluster_queue_create(&queue, log.log(), tree, nullptr, &NAMED, stats.s,
                                             pool.settings, pool.states));
        const uint32_t list[] = {1, 2, 3, 4};
        for (uint32_t n : list) {
            c.push_back(vd_cluster_create(n, true, pool.settings, pool.states));
            vd_cluster_set_body_length(c.back(), BODY);
            vd_cluster_body_t *body = nullptr;
            ASSERT_ZR_OK(vd_cluster_body_create_sized(nullptr, "00000000", BODY, &body));
            const auto bytes = bytes_of(n, 1, BODY);
            memcpy(vd_cluster_body_get_buffer(body), bytes.data(), BODY);
            ASSERT_ZR_OK(
                vd_cluster_queue_write_body(queue, log.log(), c.back(), body, false, false));
        }
        // All four bodies must be done before the headers are queued, so that the first append
        // really comes after the whole list.
        vd_cluster_queue_wait_bodies(queue, list, 4);
        for (vd_cluster_t *cluster : c)
            ASSERT_ZR_OK(vd_cluster_queue_write_header(queue, cluster));
        // Waits up to 600 * 100 ms, one minute, for the worker to reach the append, then fails
        // instead of hanging.
        for (int i = 0; i < 600 && !fs.crashed(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(fs.crashed());
        // Four new files but one directory sync: two or more would mean a sync per body, and zero
        // would mean a header went ahead of the names.
        EXPECT_EQ(syncs_at_append.load(), 1u);
        // The headers after the first make no file calls: the crash ends nothing they need.
        fs.recover(ffs::crash_mode::drop_unsynced);
        for (uint32_t n : list) {
            vd_cluster_body_t *body = vd_cluster_body_create();
            EXPECT_ZR_OK(vd_cluster_body_tree_read(tree, log.log(), n, body));
            EXPECT_EQ(vd_cluster_body_get_size(body), BODY);
            // The size is compared first so that memcmp never runs past the end of a body that
            // came back short.
            EXPECT_TRUE(
                vd_cluster_body_get_size(body) == BODY &&
                memcmp(vd_cluster_body_get_buffer(body), bytes_of(n, 1, BODY).data(), BODY) == 0)
                << n;
            vd_cluster_body_destroy(body);
        }
        EXPECT_ZR_OK(vd_cluster_queue_wait_idle(queue));
        EXPECT_ZR_OK(vd_cluster_queue_destroy(queue));
    }
    on_named_append = nullptr;
    for (vd_cluster_t *cluster : c)
        vd_cluster_destroy(cluster);
    EXPECT_ZR_OK(vd_cluster_body_tree_destroy(tree, log.log(), true));
}

} // namespace
