// The cluster I/O queue over a real body tree and a recording header log: merges, batches, the
// byte limit, which entries wait for which, failed writes kept in error and retried, and the
// order in which bodies and headers reach the disk.
#include "engine/cluster/vd_cluster_queue.h"

#include "engine/settings/vd_settings.h"
#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/support/testsupport.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_rope.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;
using vd_cluster_test::pool_setup;

// The fixture also gives this value to the pool as the cluster body size, so a body of BODY bytes
// is a full one.
constexpr uint32_t BODY = 65536;

// Stands in for the header log: records each append, can hold the one that carries a chosen
// cluster until released, and can fail appends.
struct recording_log {
    // The fixture fills in both pointers before it creates the queue, because the read callbacks
    // need them to build clusters.
    vd_settings_t *settings = nullptr;
    vd_states_t *states = nullptr;
    std::mutex m;
    std::condition_variable cv;
    // The number of the cluster whose append is to stop, or 0 for none. Cluster 0 can therefore
    // never be held.
    uint32_t hold = 0;
    // True while an append is stopped. It lets a test wait until the worker has really taken the
    // entry, not merely until the entry was queued.
    bool inside = false;
    bool failing = false;
    // One list per append that succeeded, in order. An append that fails is not recorded, so an
    // empty vector means that no header reached the log.
    std::vector<std::vector<uint32_t>> appends;
    std::function<void(uint32_t)> on_append; // per cluster appended
    // Counts headers fetched from the log. It stays at 0 as long as the queue answers header reads
    // from its own entries.
    std::atomic<uint32_t> reads{0};

    void release() {
        std::lock_guard<std::mutex> g(m);
        hold = 0;
        cv.notify_all();
    }
    void wait_inside() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return inside; });
    }
};

// Undoes the cast made in the fixture. The queue only hands the pointer back to the callbacks, so
// it never has to point at a real header log.
recording_log *fake(vd_cluster_header_log_t *h) {
    return reinterpret_cast<recording_log *>(h);
}

zr_errstack_t *make_entry(vd_cluster_header_log_t *, zr_log_t *, vd_cluster_t *cluster,
                          uint8_t **entry) {
    *entry = static_cast<uint8_t *>(zr_mem_alloc(64));
    const uint32_t n = vd_cluster_get_number(cluster);
    memcpy(*entry, &n, 4);
    return nullptr;
}
void free_entry(uint8_t *entry) {
    zr_mem_free(entry);
}
zr_errstack_t *append(vd_cluster_header_log_t *h, zr_log_t *, vd_cluster_header_log_item_t *items,
                      uint32_t count) {
    recording_log *r = fake(h);
    std::vector<uint32_t> clusters;
    for (uint32_t i = 0; i < count; ++i)
        clusters.push_back(items[i].cluster);
    std::unique_lock<std::mutex> g(r->m);
    // The whole append stops if the held cluster is anywhere in the batch. The wait gives up the
    // mutex, so release can take it and set hold to 0.
    if (r->hold != 0 && std::find(clusters.begin(), clusters.end(), r->hold) != clusters.end()) {
        r->inside = true;
        r->cv.notify_all();
        r->cv.wait(g, [&] { return r->hold == 0; });
        r->inside = false;
    }
    // Tested after the hold, so an append can be stopped first and still fail once released.
    if (r->failing)
        return zr_errstack_create(10007, "Header log append failed.");
    // The callback runs with the log's mutex held, so calls from several workers come one at a
    // time. It must not lock that mutex itself, for example by calling release.
    for (uint32_t c : clusters)
        if (r->on_append)
            r->on_append(c);
    r->appends.push_back(clusters);
    return nullptr;
}
zr_errstack_t *read_cluster(vd_cluster_header_log_t *h, zr_log_t *, uint32_t number,
                            vd_cluster_t **out) {
    ++fake(h)->reads;
    *out = vd_cluster_create(number, true, fake(h)->settings, fake(h)->states);
    return nullptr;
}
zr_errstack_t *entry_to_cluster(vd_cluster_header_log_t *h, zr_log_t *, uint32_t number,
                                const uint8_t *entry, vd_cluster_t **out) {
    uint32_t n = 0;
    memcpy(&n, entry, 4);
    // Checks that the queue picked the right entry out of a batch: the number stored by make_entry
    // must be the one asked for.
    EXPECT_EQ(n, number);
    *out = vd_cluster_create(number, true, fake(h)->settings, fake(h)->states);
    return nullptr;
}
const vd_cluster_queue_header_io_t RECORDING = {make_entry, free_entry, append, read_cluster,
                                                entry_to_cluster};

// Byte i is i * 13 + seed modulo 256, so seed 3 gives 3, 16, 29. Two different seeds below 256
// differ at every position, and a shorter pattern is a prefix of a longer one with the same seed,
// which the truncate checks rely on.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(i * 13 + seed);
    return out;
}

// Owns everything a test needs. The clusters live until the queue is destroyed, and the tree goes
// last because the queue writes into it.
struct queue_fixture {
    korvane_test::TempDir dir{"cluster_queue"};
    pool_setup pool;
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    recording_log header;
    vd_cluster_body_tree_t *tree = nullptr;
    vd_cluster_queue_t *queue = nullptr;
    std::vector<vd_cluster_t *> clusters;

    explicit queue_fixture(std::initializer_list<std::pair<uint32_t, int64_t>> changes = {})
        : pool({{VD_SETTING_CLUSTER_BODY_SIZE, BODY}}) {
        // Applied over the default body size and before the tree and the queue are created, so
        // both start with the test's values.
        for (auto [id, value] : changes)
            vd_settings_set(pool.settings, id, value);
        header.settings = pool.settings;
        header.states = pool.states;
        zr_rope_t *root = zr_rope_create(dir.path().c_str());
        EXPECT_ZR_OK(vd_cluster_body_tree_create(&tree, log.log(), stats.s, root, pool.settings));
        zr_rope_destroy(root);
        EXPECT_ZR_OK(vd_cluster_queue_create(&queue, log.log(), tree,
                                             reinterpret_cast<vd_cluster_header_log_t *>(&header),
                                             &RECORDING, stats.s, pool.settings, pool.states));
    }
    ~queue_fixture() {
        // A worker still stopped in an append would never finish, so it is let go before the queue
        // is destroyed. This also covers tests that return early from a failed assertion. The
        // queue is null if a test has already destroyed it.
        header.release();
        if (queue != nullptr) {
            EXPECT_ZR_OK(vd_cluster_queue_destroy(queue));
        }
        for (vd_cluster_t *c : clusters)
            vd_cluster_destroy(c);
        EXPECT_ZR_OK(vd_cluster_body_tree_destroy(tree, log.log(), true));
    }
    // Returns the one cluster object kept for this number, making it on first use. The length is
    // set on every call, and leaving it out sets it to 0, so a caller that cares about the body
    // length must pass it again. The fixture keeps ownership.
    vd_cluster_t *cluster(uint32_t n, uint32_t body_length = 0) {
        for (vd_cluster_t *c : clusters)
            if (vd_cluster_get_number(c) == n) {
                vd_cluster_set_body_length(c, body_length);
                return c;
            }
        clusters.push_back(vd_cluster_create(n, true, pool.settings, pool.states));
        vd_cluster_set_body_length(clusters.back(), body_length);
        return clusters.back();
    }
    // Copies the bytes into a new body, sets the cluster's length to match and queues the write.
    // The queue owns the body after success, while a refused body is destroyed here. Success means
    // only that the write was accepted, since a disk error shows up later in a wait.
    zr_errstack_t *write(uint32_t n, const std::vector<uint8_t> &bytes, bool shrink = false) {
        vd_cluster_body_t *body = nullptr;
        zr_errstack_t *error =
            vd_cluster_body_create_sized(nullptr, "00000000", uint32_t(bytes.size()), &body);
        if (error != nullptr)
            return error;
        memcpy(vd_cluster_body_get_buffer(body), bytes.data(), bytes.size());
        error = vd_cluster_queue_write_body(queue, log.log(), cluster(n, uint32_t(bytes.size())),
                                            body, shrink, false);
        if (error != nullptr)
            vd_cluster_body_destroy(body);
        return error;
    }
    // Reads through the tree and not the queue, so it shows what has been written so far even
    // while a newer body is queued.
    std::vector<uint8_t> on_disk(uint32_t n) {
        vd_cluster_body_t *body = vd_cluster_body_create();
        EXPECT_ZR_OK(vd_cluster_body_tree_read(tree, log.log(), n, body));
        const uint8_t *b = vd_cluster_body_get_buffer(body);
        std::vector<uint8_t> out(b, b + vd_cluster_body_get_size(body));
        vd_cluster_body_destroy(body);
        return out;
    }
    bool body_file_exists(uint32_t n) {
        zr_rope_t *p = vd_cluster_body_tree_path_text(tree, n);
        struct stat st;
        const bool there = stat(zr_rope_text(p), &st) == 0;
        zr_rope_destroy(p);
        return there;
    }
    // The single worker is held inside a header append of cluster 999.
    void hold_worker() {
        header.hold = 999;
        ASSERT_ZR_OK(vd_cluster_queue_write_header(queue, cluster(999)));
        header.wait_inside();
    }
    int64_t count(uint32_t id) { return vd_statistics_get(stats.s, id); }
    uint32_t entries() {
        zr_mutex_hold hold(queue->mutex);
        return queue->all;
    }
    // Walks the list from its oldest entry without taking the queue's mutex, so it is meant for
    // times when the worker is held and no other call is changing the list. The index must be
    // below entries(). The cast needs the link to be the first member of an entry.
    vd_cluster_queue_entry_t *entry(uint32_t i) {
        zr_link_t *l = queue->entries.next;
        while (i-- > 0)
            l = l->next;
        return reinterpret_cast<vd_cluster_queue_entry_t *>(l);
    }
    bool logged(uint32_t level, const std::string &part) const {
        for (const std::string &t : log.at(level))
            if (t.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// Runs the call on its own thread and tells whether it went in at once or waited on the queue
// (its full or conflict count rose); then lets the queue drain and joins it.
struct attempt {
    std::thread thread;
    std::atomic<bool> done{false};
    zr_errstack_t *error = nullptr;
    bool waited = false;
    // The counts are read before the thread starts, so a wait that begins at once is not missed.
    // The verdict is reliable while the worker is held, because a waiting call cannot then finish
    // between the loop and the test of done.
    attempt(queue_fixture &f, std::function<zr_errstack_t *()> call) {
        const int64_t before = f.count(VD_STAT_CLUSTER_QUEUE_FULL_COUNT) +
                               f.count(VD_STAT_CLUSTER_QUEUE_CONFLICT_COUNT);
        thread = std::thread([this, call] {
            error = call();
            done = true;
        });
        while (!done && f.count(VD_STAT_CLUSTER_QUEUE_FULL_COUNT) +
                                f.count(VD_STAT_CLUSTER_QUEUE_CONFLICT_COUNT) ==
                            before)
            std::this_thread::yield();
        waited = !done;
    }
    // The caller must release the worker first if the call waited, or the join never returns. It
    // has to be called once for each attempt: destroying a std::thread that was not joined ends
    // the program. The error is read only after the join.
    zr_errstack_t *finish() {
        thread.join();
        return error;
    }
};

TEST(VdClusterQueue, MergesBatchesAndTheByteLimit) {
    struct row {
        const char *name;
        std::function<void(queue_fixture &)> run;
    };
    const std::vector<row> rows = {
        {"two body writes of a cluster leave one entry with the second body",
         [](queue_fixture &f) {
             f.hold_worker();
             ASSERT_ZR_OK(f.write(5, pattern(BODY, 1)));
             ASSERT_ZR_OK(f.write(5, pattern(BODY / 2, 2)));
             // The held header is one entry and the two body writes share the other. Separate
             // entries for the writes would make three.
             EXPECT_EQ(f.entries(), 2u);
             vd_cluster_queue_entry_t *e = f.entry(1);
             EXPECT_EQ(vd_cluster_body_get_size(e->body), BODY / 2);
             // The change is a running sum over the merged writes: 65536 for the first body, then
             // 32768 - 65536 = -32768 for the second, leaving 32768.
             EXPECT_EQ(e->disk_change, int64_t(BODY / 2)); // BODY, then -BODY/2
             EXPECT_EQ(f.count(VD_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK), 1);
             f.header.release();
             ASSERT_ZR_OK(vd_cluster_queue_wait_idle(f.queue));
             EXPECT_EQ(f.on_disk(5), pattern(BODY / 2, 2));
         }},
        {"a truncate shortens the queued body instead of queuing",
         [](queue_fixture &f) {
             f.hold_worker();
             ASSERT_ZR_OK(f.write(5, pattern(BODY, 3)));
             ASSERT_ZR_OK(vd_cluster_queue_truncate_body(f.queue, f.cluster(5, 1000)));
             EXPECT_EQ(f.entries(), 2u);
             EXPECT_EQ(f.entry(1)->size, 1000u);
             EXPECT_EQ(f.count(VD_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK), 1);
             // The queue's byte count has to follow the cut as well. If it still counted the full
             // 65536, the limit would be charged for bytes that are no longer queued.
             EXPECT_EQ(vd_cluster_queue_get_queued_bytes(f.queue), 1000u + f.entry(0)->size);
             f.header.release();
             ASSERT_ZR_OK(vd_cluster_queue_wait_idle(f.queue));
             auto want = pattern(BODY, 3);
             want.resize(1000);
             EXPECT_EQ(f.on_disk(5), want);
         }},
        {"a truncate leaves a body the cache shares as it is and follows its write",
         [](queue_fixture &f) {
             f.hold_worker();
             vd_cluster_body_t *body = nullptr;
             ASSERT_ZR_OK(vd_cluster_body_create_sized(nullptr, "00000000", BODY, &body));
             memcpy(vd_cluster_body_get_buffer(body), pattern(BODY, 3).data(), BODY);
             // The queue gets a share and the test keeps its own reference, as a cache would.
             // Shortening the queued body in place would change the bytes under that other holder,
             // so here the truncate has to wait for the write.
             ASSERT_ZR_OK(vd_cluster_queue_write_body(f.queue, f.log.log(), f.cluster(5, BODY),
                                                      vd_cluster_body_share(body), false, false));
             attempt cut(f, [&f] {
                 return vd_cluster_queue_truncate_body(f.queue, f.cluster(5, 1000));
             });
             EXPECT_TRUE(cut.waited);
             EXPECT_EQ(vd_cluster_body_get_size(body), BODY);
             f.header.release();
             ASSERT_ZR_OK(cut.finish());
             ASSERT_ZR_OK(vd_cluster_queue_wait_idle(f.queue));
             // Once the write is done the queue has given up its share, which leaves this test as
             // the only owner and the one that must destroy the body.
             EXPECT_FALSE(vd_cluster_body_is_shared(body));
             EXPECT_EQ(0, memcmp(vd_cluster_body_get_buffer(body), pattern(BODY, 3).data(), BODY));
             vd_cluster_body_destroy(body);
             auto want = pattern(BODY, 3);
             want.resize(1000);
             EXPECT_EQ(f.on_disk(5), want);
         }},
        {"reads of a queued body are answered from the queue",
         [](queue_fixture &f) {
             // Puts pattern 3 on disk before pattern 4 is queued, so the bytes that come back tell
             // which of the two places answered.
             ASSERT_ZR_OK(f.write(5, pattern(BODY, 3)));
             ASSERT_ZR_OK(vd_cluster_queue_wait_idle(f.queue));
             f.hold_worker();
             ASSERT_ZR_OK(f.write(5, pattern(BODY, 4)));
             vd_cluster_body_t *body = vd_cluster_body_create();
             ASSERT_ZR_OK(
                 vd_cluster_queue_read_body(f.queue, f.log.log(), f.cluster(5, BODY), body));
             EXPECT_EQ(0, memcmp(vd_cluster_body_get_buffer(body), pattern(BODY, 4).data(), BODY));
             vd_cluster_body_destroy(body);
             // A range reaching past the queued body: the rest reads as past a body on disk.
             std::vector<uint8_t> range(300);
             uint32_t got = 0;
             // The range starts at 65436 and asks for 300 bytes, of which only 100 lie in the
             // body. Those are the ones counted in got, and the remaining 200 are filled with
             // 0xFE.
             ASSERT_ZR_OK(vd_cluster_queue_read_range(f.queue, f.log.log(), 5, BODY - 100, 300,
                                                      range.data(), &got));
             EXPECT_EQ(got, 100u);
             EXPECT_EQ(0, memcmp(range.data(), pattern(BODY, 4).data() + BODY - 100, 100));
             EXPECT_EQ(std::vector<uint8_t>(range.begin() + 100, range.end()),
                       std::vector<uint8_t>(200, 0xFE));
             EXPECT_EQ(f.on_disk(5), pattern(BODY, 3));
             EXPECT_EQ(f.count(VD_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK), 1);
             EXPECT_EQ(f.count(VD_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK), 1);
             f.header.release();
         }},
        {"header writes join a queued one, 1920 to an append",
         [](queue_fixture &f) {
             f.hold_worker();
             // Cluster 999 is among these numbers, but its first header is already in the worker's
             // hands, so its second one joins the new entry like the others. The 1921st header
             // finds that entry full and starts the next.
             for (uint32_t n = 1; n <= 1921; ++n)
                 ASSERT_ZR_OK(vd_cluster_queue_write_header(f.queue, f.cluster(n)));
             EXPECT_EQ(f.entries(), 3u);
             EXPECT_EQ(f.entry(1)->count, 1920u);
             EXPECT_EQ(f.entry(1)->first, 1u);
             EXPECT_EQ(f.entry(1)->last, 1920u);
             EXPECT_EQ(f.entry(2)->count, 1u);
             // The newest header of a queued cluster comes from the queue.
             vd_cluster_t *read = nullptr;
             ASSERT_ZR_OK(vd_cluster_queue_read_header(f.queue, f.log.log(), 1500, &read));
             EXPECT_EQ(vd_cluster_get_number(read), 1500u);
             vd_cluster_destroy(read);
             EXPECT_EQ(f.header.reads.load(), 0u);
             f.header.release();
             ASSERT_ZR_OK(vd_cluster_queue_wait_idle(f.queue));
             // One append for the held header, one for the 1920 and one for the last. Appends are
             // read without the lock, which is fine once the queue is idle.
             ASSERT_EQ(f.header.appends.size(), 3u);
             EXPECT_EQ(f.header.appends[1].size(), 1920u);
             EXPECT_EQ(f.header.appends[2].size(), 1u);
         }},
        {"a write waits for room; one larger than the limit goes into an empty queue",
         [](queue_fixture &f) {
             // A body of 2 * 65536 bytes is over the limit by itself. Waiting for room would never
             // end, so an empty queue has to take it, and the full count stays 0.
             ASSERT_ZR_OK(f.write(6, pattern(2 * BODY, 5)));
             ASSERT_ZR_OK(vd_cluster_queue_wait_idle(f.queue));
             EXPECT_EQ(f.count(VD_STAT_CLUSTER_QUEUE_FULL_COUNT), 0);
             // The held header counts E bytes: with the limit at BODY + E one body fits.
             f.hold_worker();
             ASSERT_ZR_OK(f.write(5, pattern(BODY, 6)));
             // The held header and the first body already add up to exactly the limit, so a second
             // body must wait until the worker frees some room.
             attempt second(f, [&f] { return f.write(7, pattern(BODY, 7)); });
             EXPECT_TRUE(second.waited);
             f.header.release();
             EXPECT_ZR_OK(second.finish());
             ASSERT_ZR_OK(vd_cluster_queue_wait_idle(f.queue));
             EXPECT_EQ(f.on_disk(7), pattern(BODY, 7));
         }},
        {"a write asking to shrink queues the shrink once written",
         [](queue_fixture &f) {
             ASSERT_ZR_OK(f.write(5, pattern(BODY, 8), true));
             ASSERT_ZR_OK(vd_cluster_queue_wait_idle(f.queue));
             // The queue is idle only when the follow-up shrink has ended too, so nothing of
             // cluster 5 is left, and the shrink must not have changed the body's bytes.
             EXPECT_EQ(vd_cluster_queue_holds(f.queue, 5), 0);
             EXPECT_EQ(f.on_disk(5), pattern(BODY, 8));
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Taken from a pool of its own because the fixture, whose limit needs this size, does not
        // exist yet.
        const uint32_t entry_size = [] {
            pool_setup p({{VD_SETTING_CLUSTER_BODY_SIZE, BODY}});
            return vd_cluster_header_log_entry_size(p.settings, p.states);
        }();
        // The row whose name contains "room" gets a limit of one body plus one header entry, and
        // the others get 2^34 bytes, which they never reach. Renaming a row can therefore change
        // the limit it runs with.
        queue_fixture f(
            {{VD_SETTING_CLUSTER_QUEUE_THREAD_COUNT, 1},
             {VD_SETTING_CLUSTER_QUEUE_SIZE, std::string(r.name).find("room") != std::string::npos
                                                 ? int64_t(BODY) + entry_size
                                                 : int64_t(1) << 34}});
        r.run(f);
    }
}

// Which older entry of its cluster a new one waits for. An older body write is held pending
// behind the busy worker; calls that merge with it or read from it do not wait.
TEST(VdClusterQueue, WhoWaitsForWhom) {
    enum op { body_write, truncate, shrink, temp_delete, header_write, header_read, body_read };
    // Each operation is aimed at cluster 5, so any wait comes from the older entry of that cluster
    // and not from another one.
    auto run = [](queue_fixture &f, op o) -> zr_errstack_t * {
        switch (o) {
        case body_write:
            return f.write(5, pattern(BODY, 9));
        case truncate:
            return vd_cluster_queue_truncate_body(f.queue, f.cluster(5, 512));
        case shrink:
            return vd_cluster_queue_shrink_body(f.queue, 5);
        case temp_delete:
            return vd_cluster_queue_delete_temp_body(f.queue, 5);
        case header_write:
            return vd_cluster_queue_write_header(f.queue, f.cluster(5));
        case header_read: {
            vd_cluster_t *c = nullptr;
            zr_errstack_t *e = vd_cluster_queue_read_header(f.queue, f.log.log(), 5, &c);
            // A header that was read belongs to the caller, so it is destroyed here. It is null if
            // the read failed.
            if (c != nullptr)
                vd_cluster_destroy(c);
            return e;
        }
        case body_read: {
            std::vector<uint8_t> bytes(512);
            uint32_t got = 0;
            return vd_cluster_queue_read_range(f.queue, f.log.log(), 5, 0, 512, bytes.data(), &got);
        }
        }
        return nullptr;
    };
    struct row {
        op old, young;
        bool waits;
    };
    // In these rows body work waits for an older truncate, shrink or temp delete, except that a
    // read passes a shrink. A header waits for an older body write or truncate but not for a
    // shrink, and nothing listed waits for an older header.
    const std::vector<row> rows = {
        {body_write, header_write, true}, // the body before its header
        {body_write, shrink, true},
        {body_write, temp_delete, true},
        {body_write, header_read, false},
        {body_write, body_write, false}, // merges
        {body_write, truncate, false},
        {body_write, body_read, false}, // from the queue
        {truncate, body_write, true},
        {truncate, truncate, true},
        {truncate, shrink, true},
        {truncate, body_read, true},
        {truncate, header_write, true},
        {shrink, body_write, true},
        {shrink, shrink, true},
        {shrink, temp_delete, true},
        {shrink, body_read, false},
        {shrink, header_write, false},
        {temp_delete, truncate, true},
        {header_write, body_write, false},
        {header_write, header_write, false},
        {header_write, header_read, false},
        {header_write, shrink, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "old " << r.old << ", new " << r.young);
        queue_fixture f({{VD_SETTING_CLUSTER_QUEUE_THREAD_COUNT, 1}});
        // This first body must be idle on disk before the worker is held, or the older operation
        // of the row would itself meet an entry of cluster 5.
        ASSERT_ZR_OK(f.write(5, pattern(BODY, 1))); // a body on disk to truncate and shrink
        ASSERT_ZR_OK(vd_cluster_queue_wait_idle(f.queue));
        f.hold_worker();
        // Runs on the test's own thread, so it must not wait: only the held header is queued at
        // this point, and nothing could release the worker.
        ASSERT_ZR_OK(run(f, r.old));
        attempt young(f, [&] { return run(f, r.young); });
        EXPECT_EQ(young.waited, r.waits);
        // A call that waits can end only after the worker goes on, so the release has to come
        // before finish. Calls that did not wait have already ended.
        f.header.release();
        EXPECT_ZR_OK(young.finish());
        EXPECT_ZR_OK(vd_cluster_queue_wait_idle(f.queue));
    }
}

// With workers free to take headers first, every header still reaches the log after its body
// is on disk.
TEST(VdClusterQueue, AHeaderFollowsItsBody) {
    queue_fixture f({{VD_SETTING_CLUSTER_QUEUE_THREAD_COUNT, 4}});
    std::atomic<uint32_t> early{0};
    // Runs inside the append, so the file is looked for at the very moment the header goes into
    // the log. Counting is left to the atomic, and the test checks it once the queue is idle.
    f.header.on_append = [&](uint32_t n) {
        if (!f.body_file_exists(n))
            ++early;
    };
    for (uint32_t n = 1; n <= 40; ++n) {
        ASSERT_ZR_OK(f.write(n, pattern(BODY, uint8_t(n))));
        // The length is passed again because cluster would otherwise set it back to 0 before the
        // header is made.
        ASSERT_ZR_OK(vd_cluster_queue_write_header(f.queue, f.cluster(n, BODY)));
    }
    ASSERT_ZR_OK(vd_cluster_queue_wait_idle(f.queue));
    EXPECT_EQ(early.load(), 0u);
    uint32_t appended = 0;
    // How many headers share an append depends on timing, so the sizes are added up instead of
    // counting appends.
    for (const auto &a : f.header.appends)
        appended += uint32_t(a.size());
    EXPECT_EQ(appended, 40u);
}

// A failing disk: the write stays queued in error, reads are answered from it, writes that
// must follow it get its error, a queue full of failures says so, and everything is written
// once the disk is back.
TEST(VdClusterQueue, FailedWritesStayQueued) {
    for (int errno_value : {EIO, ENOSPC}) {
        SCOPED_TRACE(errno_value);
        // The limit is two bodies, 131072 bytes, so the failed writes of clusters 5 and 6 fill the
        // queue completely.
        queue_fixture f({{VD_SETTING_CLUSTER_QUEUE_THREAD_COUNT, 2},
                         {VD_SETTING_CLUSTER_QUEUE_SIZE, 2 * BODY}});
        // Declared after the fixture and so destroyed before it, which means the faults are gone
        // by the time the fixture closes the queue.
        ffs::layer fs(f.dir.path());
        fs.inject({ffs::kind::write, 1, errno_value, 0, UINT64_MAX, ""});
        // The write is accepted although the disk fails, because the error arises later in a
        // worker. It is the waits below that report it.
        ASSERT_ZR_OK(f.write(5, pattern(BODY, 1)));
        for (int wait = 0; wait < 2; ++wait) { // the write fails, then its retry does
            zr_errstack_t *error = vd_cluster_queue_wait_cluster(f.queue, 5);
            EXPECT_NE(error, nullptr);
            if (error != nullptr)
                zr_errstack_destroy(error);
        }
        EXPECT_TRUE(f.logged(ZR_LOG_WARNING, "Retrying a write entry of type \"body write\" for 1 "
                                             "clusters in range [5, 5] due to cluster flush."));
        EXPECT_EQ(vd_cluster_queue_holds(f.queue, 5), 1);

        vd_cluster_body_t *body = vd_cluster_body_create();
        // The cluster has no body on disk, so this read can succeed only from the entry in error.
        EXPECT_ZR_OK(vd_cluster_queue_read_body(f.queue, f.log.log(), f.cluster(5, BODY), body));
        EXPECT_EQ(0, memcmp(vd_cluster_body_get_buffer(body), pattern(BODY, 1).data(), BODY));
        vd_cluster_body_destroy(body);

        // With its body in error the header is refused at once and not queued. A header in the log
        // without its body would describe data that is not on disk.
        zr_errstack_t *header = vd_cluster_queue_write_header(f.queue, f.cluster(5, BODY));
        EXPECT_NE(header, nullptr);
        if (header != nullptr)
            zr_errstack_destroy(header);
        zr_errstack_t *shrink = vd_cluster_queue_shrink_body(f.queue, 5);
        EXPECT_NE(shrink, nullptr);
        if (shrink != nullptr)
            zr_errstack_destroy(shrink);
        EXPECT_TRUE(f.header.appends.empty());

        ASSERT_ZR_OK(f.write(6, pattern(BODY, 2)));
        // Waits for cluster 6 to fail as well. Until then the queue still has an entry that might
        // succeed and make room, and the next write could wait instead of failing.
        zr_errstack_t *idle = vd_cluster_queue_wait_idle(f.queue);
        ASSERT_NE(idle, nullptr);
        zr_errstack_destroy(idle);
        zr_errstack_t *full = f.write(7, pattern(BODY, 3));
        ASSERT_NE(full, nullptr);
        EXPECT_NE(
            zr_test::stack_lines(full).find("Cluster queue is full with all entries in error."),
            std::string::npos);
        zr_errstack_destroy(full);

        fs.clear_faults();
        // The same write that was just refused now has to be accepted: the failed entries can be
        // written again, and that frees the room it needs.
        ASSERT_ZR_OK(f.write(7, pattern(BODY, 3)));
        ASSERT_ZR_OK(vd_cluster_queue_write_header(f.queue, f.cluster(5, BODY)));
        EXPECT_ZR_OK(vd_cluster_queue_wait_idle(f.queue));
        EXPECT_EQ(f.on_disk(5), pattern(BODY, 1));
        EXPECT_EQ(f.on_disk(6), pattern(BODY, 2));
        EXPECT_EQ(f.on_disk(7), pattern(BODY, 3));
        // Zero bytes shows that the entries which had been in error were taken off the count when
        // they were finally written.
        EXPECT_EQ(vd_cluster_queue_get_queued_bytes(f.queue), 0u);
    }
}

// Writes still failing at close are named in the log, and their error is what close answers.
TEST(VdClusterQueue, CloseReportsWhatItDiscards) {
    queue_fixture f({{VD_SETTING_CLUSTER_QUEUE_THREAD_COUNT, 1}});
    // Set before anything is queued, so the first append of the only worker already fails.
    f.header.failing = true;
    ASSERT_ZR_OK(vd_cluster_queue_write_header(f.queue, f.cluster(8)));
    // Makes sure the header has failed before the close begins. The error of this wait is owned by
    // the test and is separate from the one that close returns.
    zr_errstack_t *idle = vd_cluster_queue_wait_idle(f.queue);
    ASSERT_NE(idle, nullptr);
    zr_errstack_destroy(idle);
    zr_errstack_t *error = vd_cluster_queue_destroy(f.queue);
    // The queue is gone even though destroy returned an error. Clearing the pointer keeps the
    // fixture's destructor from destroying it a second time.
    f.queue = nullptr;
    ASSERT_NE(error, nullptr);
    EXPECT_NE(zr_test::stack_lines(error).find("Header log append failed."), std::string::npos);
    zr_errstack_destroy(error);
    EXPECT_TRUE(f.logged(ZR_LOG_ERROR, "\"header write\" for 1 clusters in range [8, 8]"));
}

} // namespace
