// Flushing a pool: the names and texts of the flush types, every chosen part attempted in
// order with the first failure returned, the queue waited for before the header index is
// synced, and the messages of a verbose flush.
#include "engine/maintenance/vd_flush.h"

#include "engine/maintenance/vd_maintenance_parts.h"
#include "engine/maintenance/vd_states.h"
#include "engine/pool/vd_vollerand.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string text_of(uint32_t types) {
    zr_rope_t *rope = vd_flush_types_text(types);
    std::string text = zr_rope_text(rope);
    zr_rope_destroy(rope);
    return text;
}

TEST(VdFlush, TypesAreNamedAndJoined) {
    const std::pair<uint32_t, const char *> names[] = {
        {0x001, "Blob Tree"},
        {0x002, "Index"},
        {0x004, "States"},
        {0x008, "Statistics"},
        {0x010, "Cluster Table"},
        {0x020, "Secondary Cluster Cache"},
        {0x040, "Cluster Header Index"},
        {0x080, "Reference Count Journal"},
        {0x100, "Cluster Cache"},
        {0x200, "Cluster Queue"},
    };
    for (const auto &[type, name] : names)
        EXPECT_STREQ(vd_flush_type_name(type), name);
    EXPECT_EQ(text_of(0x0C), "States, Statistics");
    EXPECT_EQ(text_of(863), "All");
    EXPECT_EQ(text_of(0x3FF), "Blob Tree, Index, States, Statistics, Cluster Table, Secondary "
                              "Cluster Cache, Cluster Header Index, Reference Count Journal, "
                              "Cluster Cache, Cluster Queue");
    zr_test::assert_capture asserts;
    vd_flush_type_name(0x3);
    EXPECT_EQ(asserts.only(), "Invalid flush type  3.");
}

// What the flush asked of the cache, in order.
std::vector<std::string> *calls_seen = nullptr;
bool fail_header_index = false;

vd_maintenance_cache_calls_t recording_calls() {
    vd_maintenance_cache_calls_t calls = *vd_maintenance_cache_calls();
    calls.flush = [](vd_cluster_cache_t *, zr_log_t *) -> zr_errstack_t * {
        calls_seen->push_back("cache");
        return nullptr;
    };
    calls.drop_clean = [](vd_cluster_cache_t *, zr_log_t *) -> zr_errstack_t * {
        calls_seen->push_back("drop clean");
        return nullptr;
    };
    calls.get_cluster_table = [](vd_cluster_cache_t *, zr_log_t *) -> vd_cluster_table_t * {
        return nullptr;
    };
    calls.wait_queue_idle = [](vd_cluster_cache_t *, zr_log_t *) -> zr_errstack_t * {
        calls_seen->push_back("queue");
        return nullptr;
    };
    calls.flush_header_index = [](vd_cluster_cache_t *, zr_log_t *) -> zr_errstack_t * {
        calls_seen->push_back("header index");
        return fail_header_index ? zr_errstack_create(10007, "The header index sync failed.")
                                 : nullptr;
    };
    return calls;
}

struct pool_fixture {
    korvane_test::TempDir dir{"flush"};
    vd_vollerand_t *pool = vd_vollerand_create((dir.path() + "/").c_str());
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    std::vector<std::string> seen;
    vd_maintenance_cache_calls_t calls = recording_calls();
    int cache_stand_in = 0;

    pool_fixture() {
        mkdir((dir.path() + "/admin").c_str(), 0700);
        EXPECT_ZR_OK(vd_states_create(log.log(), &pool->states));
        pool->statistics = stats.s;
        pool->cluster_cache = reinterpret_cast<vd_cluster_cache_t *>(&cache_stand_in);
        calls_seen = &seen;
        fail_header_index = false;
        vd_maintenance_set_cache_calls(&calls);
    }
    ~pool_fixture() {
        vd_maintenance_set_cache_calls(nullptr);
        vd_states_destroy(pool->states);
        pool->states = nullptr;
        pool->statistics = nullptr;
        pool->cluster_cache = nullptr;
        vd_vollerand_destroy(pool);
    }
    bool file_exists(const char *name) const {
        struct stat st {};
        return stat((dir.path() + "/admin/" + name).c_str(), &st) == 0;
    }
};

// The unsupported types fail with code 7 and do not keep the others from being written.
TEST(VdFlush, EveryChosenPartIsAttemptedAndTheFirstFailureReturned) {
    pool_fixture f;
    vd_states_set(f.pool->states, VD_STATES_INTEGRITY_TAG, 5);
    zr_errstack_t *error = vd_flush(f.pool, 0x80 | 0x04, false, f.log.log(), false);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_errstack_get_code(error), 7u);
    EXPECT_EQ(zr_test::stack_lines(error), "Reference count journal is unsupported.");
    zr_errstack_destroy(error);
    EXPECT_TRUE(f.file_exists("states.dat"));
    EXPECT_FALSE(f.file_exists("statistics.dat"));

    EXPECT_ZR_CODE(vd_flush(f.pool, 0x20, true, f.log.log(), false), 7);
    fail_header_index = true;
    EXPECT_ZR_CODE(vd_flush(f.pool, VD_FLUSH_ALL, false, f.log.log(), false), 10007);
    EXPECT_TRUE(f.file_exists("statistics.dat"));
}

// The queue is drained before the header index is synced: headers the queue still had to
// append are then in the sync. Emptying drops the clean clusters instead of writing them.
TEST(VdFlush, TheQueueIsWaitedForBeforeTheHeaderIndexSync) {
    pool_fixture f;
    ASSERT_ZR_OK(vd_flush(f.pool, VD_FLUSH_ALL, false, f.log.log(), false));
    EXPECT_EQ(f.seen, (std::vector<std::string>{"cache", "queue", "header index"}));
    f.seen.clear();
    ASSERT_ZR_OK(vd_flush(f.pool, VD_FLUSH_CLUSTER_CACHE | VD_FLUSH_CLUSTER_QUEUE, true,
                          f.log.log(), false));
    EXPECT_EQ(f.seen, (std::vector<std::string>{"drop clean", "queue"}));
}

// A verbose flush names each part it attempts (not the unsupported ones) and its outcome.
TEST(VdFlush, AVerboseFlushReportsEachPart) {
    pool_fixture f;
    fail_header_index = true;
    EXPECT_ZR_CODE(vd_flush(f.pool, 0x04 | 0x40 | 0x80, false, f.log.log(), true), 7);
    EXPECT_EQ(f.log.at(ZR_LOG_INFORMATION),
              (std::vector<std::string>{"Flushing \"States\" ...", "Flushed.",
                                        "Flushing \"Cluster Header Index\" ...", "Flush failed."}));
    ASSERT_ZR_OK(vd_flush(f.pool, 0x08, true, f.log.log(), true));
    EXPECT_EQ(f.log.at(ZR_LOG_INFORMATION).at(4), "Emptying \"Statistics\" ...");
}

} // namespace
