// The pool object: names, settings changes, disk usage, memory estimate, the close, the registry
// of open pools and the engine library.
#include "engine/pool/vd_vollerand.h"

#include "engine/maintenance/vd_states.h"
#include "engine/session/vd_access.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "filters/stream/vd_filter.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Tests the pool object piece by piece, without ever opening it. A helper makes a temporary root
// with an admin directory and a bare pool object, and tests attach just the components they need,
// such as states or statistics, straight to its fields. Those must be released before the object
// goes, either by vd_vollerand_close, which clears the fields, or by hand. The registry and
// library tests at the end check the order of start and stop, capturing assertions because misuse
// there is reported that way rather than as an error.
struct pool_dir {
    korvane_test::TempDir dir;
    std::string root = dir.path() + "/";
    vd_vollerand_t *pool;
    pool_dir() : pool(nullptr) {
        // The settings and statistics files are written into admin, which would be missing under a
        // root where no pool was created.
        mkdir((root + "admin").c_str(), 0700);
        pool = vd_vollerand_create(root.c_str());
    }
    // The destructor body runs before the members are destroyed, so the pool goes before its
    // directory does.
    ~pool_dir() { vd_vollerand_destroy(pool); }
};

// Builds the array form that the update functions take. The caller destroys it.
zr_array_t *pairs(std::initializer_list<vd_setting_pair_t> list) {
    zr_array_t *array = zr_array_create(sizeof(vd_setting_pair_t));
    for (const vd_setting_pair_t &p : list)
        zr_array_append(array, &p);
    return array;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Works on names alone, so /srv/pool/ need not exist: the paths are derived from the root when the
// object is created. An object that was never opened also answers settings queries from its
// initial values, here hash function 0, a tag length of 16 and no compression.
TEST(VdVollerand, FileNamesFromTheRoot) {
    vd_vollerand_t *pool = vd_vollerand_create("/srv/pool/");
    EXPECT_STREQ(vd_vollerand_get_settings_path(pool), "/srv/pool/admin/settings.dat");
    EXPECT_STREQ(zr_rope_text(pool->blobs_directory), "/srv/pool/blobs/");
    EXPECT_STREQ(zr_rope_text(pool->clusters_directory), "/srv/pool/clusters/");
    EXPECT_STREQ(zr_rope_text(pool->index_directory), "/srv/pool/index/");
    EXPECT_STREQ(zr_rope_text(pool->statistics_file), "/srv/pool/admin/statistics.dat");
    EXPECT_STREQ(zr_rope_text(pool->states_file), "/srv/pool/admin/states.dat");
    EXPECT_STREQ(zr_rope_text(pool->lock_file), "/srv/pool/admin/file_lock.txt");
    zr_rope_t *root = zr_rope_create(nullptr);
    vd_vollerand_get_root_directory(pool, root);
    EXPECT_STREQ(zr_rope_text(root), "/srv/pool/");
    zr_rope_destroy(root);
    EXPECT_EQ(vd_vollerand_get_setting(pool, VD_SETTING_HASH_FUNCTION), 0);
    EXPECT_EQ(vd_vollerand_get_blob_tag_length(pool), 16u);
    EXPECT_FALSE(vd_vollerand_is_running(pool));
    EXPECT_FALSE(vd_vollerand_is_compressed(pool));
    vd_vollerand_destroy(pool);
}

// Sends each row's change list through one of two routes, the running pool or the local update. A
// refused change must leave memory and disk untouched; an accepted one is written to
// admin/settings.dat.
TEST(VdVollerand, SettingsChanges) {
    struct row {
        const char *what;
        bool locally;
        std::vector<vd_setting_pair_t> changes;
        int64_t sub_trees_now; // BLOBTreeMaximumSubTrees in force before the change
        uint32_t code;         // 0: accepted
        const char *lines;
    };
    // Code 7 marks a change sent by the wrong route, code 9 settings that are invalid. In the
    // header log row the low threshold must exceed the critical one by at least 32768: 104857601 +
    // 32768 = 104890369, while the row offers 104857602, only 1 above. The sub-tree maximum may
    // rise from 1 to 4 but not fall from 4 to 2. The tenure threshold goes the other way: from
    // 1000 down to 500 is accepted, an increase is not.
    const row rows[] = {
        {"a create-time setting",
         false,
         {{VD_SETTING_CLUSTER_BODY_SIZE, 4194304}},
         1,
         9,
         "Create-time settings are fixed and cannot be modified: ClusterBodySize is different. | "
         "The settings provided are invalid. | Error updating settings."},
        {"a create-time setting locally",
         true,
         {{VD_SETTING_HASH_FUNCTION, 1}},
         1,
         9,
         "Create-time settings are fixed and cannot be modified: HashFunction is different. | "
         "The settings provided are invalid. | Error updating settings."},
        {"a restart setting on a running pool",
         false,
         {{VD_SETTING_COMPRESSION_FUNCTION, 2}},
         1,
         7,
         "CompressionFunction can only be changed locally. | Error updating settings."},
        {"a restart setting locally", true, {{VD_SETTING_COMPRESSION_FUNCTION, 2}}, 1, 0, ""},
        {"a run-time setting", false, {{VD_SETTING_MAX_DISK, 1073741824}}, 1, 0, ""},
        {"an invalid value",
         false,
         {{VD_SETTING_WORK_QUEUE_THROTTLE_PERCENT, 101}},
         1,
         9,
         "Work queue throttle percent must be between 0 and 100. | The settings provided are "
         "invalid. | Error updating settings."},
        {"a higher tenure threshold",
         true,
         {{VD_SETTING_BLOCKLET_TENURE_THRESHOLD, 4294967295}},
         1,
         9,
         "Blocklet tenure threshold cannot be increased (from 1000 to 4294967295). | The "
         "settings provided are invalid. | Error updating settings."},
        {"a lower tenure threshold", true, {{VD_SETTING_BLOCKLET_TENURE_THRESHOLD, 500}}, 1, 0, ""},
        {"header log thresholds within one entry of each other",
         true,
         {{VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 104857601},
          {VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 104857602}},
         1,
         9,
         "The ClusterHeaderLowSpaceThreshold setting is too small. The minimum safe value "
         "consistent with your other settings is 104890369. | The settings provided are "
         "invalid. | Error updating settings."},
        {"more sub-trees", true, {{VD_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES, 4}}, 1, 0, ""},
        {"fewer sub-trees",
         true,
         {{VD_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES, 2}},
         4,
         9,
         "BLOBTreeMaximumSubTrees is currently set to 4. It cannot be set lower than this. | The "
         "settings provided are invalid. | Error updating settings."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        pool_dir p;
        ASSERT_ZR_OK(vd_states_create(nullptr, &p.pool->states));
        vd_settings_set(p.pool->settings, VD_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES, r.sub_trees_now);
        vd_settings_set(p.pool->settings, VD_SETTING_BLOCKLET_TENURE_THRESHOLD, 1000);
        // Copied after the two settings above are in place, so a later difference can come only
        // from the change under test.
        vd_settings_t *before = vd_settings_duplicate(p.pool->settings);
        zr_array_t *list = zr_array_create(sizeof(vd_setting_pair_t));
        for (const vd_setting_pair_t &c : r.changes)
            zr_array_append(list, &c);
        vd_test::log_capture log;
        zr_errstack_t *error = r.locally
                                   ? vd_vollerand_update_settings_locally(p.pool, list, log.log())
                                   : vd_vollerand_change_settings(p.pool, list, log.log());
        zr_array_destroy(list);
        uint32_t first = 0;
        std::string path = p.root + "admin/settings.dat";
        if (r.code != 0) {
            EXPECT_EQ(zr_test::stack_lines(error), r.lines);
            EXPECT_ZR_CODE(error, r.code);
            EXPECT_FALSE(exists(path));
            // The comparison returns true for equal settings, so the refused change did not reach
            // the pool in memory.
            EXPECT_TRUE(vd_settings_compare(before, p.pool->settings, 0, &first));
        } else {
            EXPECT_ZR_OK(error);
            EXPECT_TRUE(exists(path));
            // A running pool takes the new values at once; a local change waits for the open.
            EXPECT_EQ(vd_settings_compare(before, p.pool->settings, 0, &first), r.locally);
            // Reads the file back into fresh settings, so the check covers what was stored and not
            // what the pool holds in memory. Comparing the first change is enough because each
            // accepted row has just one.
            vd_settings_t *written = vd_settings_create();
            bool upgraded = false;
            EXPECT_ZR_OK(vd_settings_read_file(nullptr, nullptr, written, path.c_str(), &upgraded));
            EXPECT_EQ(vd_settings_get(written, r.changes[0].id), r.changes[0].value);
            vd_settings_destroy(written);
            std::vector<std::string> notices = log.at(ZR_LOG_NOTICE);
            ASSERT_FALSE(notices.empty());
            // The count is fixed at 1 for the same reason; an accepted row with two changes would
            // need another text.
            EXPECT_EQ(notices[0], "Changed 1 repository settings.");
        }
        vd_settings_destroy(before);
        vd_states_destroy(p.pool->states);
        // Cleared so that the object is not left with a pointer to freed states when pool_dir
        // destroys it.
        p.pool->states = nullptr;
    }
}

// One local update with two effects. Changing the fat blocklet percentage marks the states for a
// cluster table verify, and setting compression to 0 draws a warning, since the states record a
// nonzero initial function.
TEST(VdVollerand, ALocalFatPercentChangeAsksForATableVerify) {
    pool_dir p;
    ASSERT_ZR_OK(vd_states_create(nullptr, &p.pool->states));
    vd_states_set(p.pool->states, VD_STATES_INITIAL_COMPRESSION_FUNCTION, 7, nullptr);
    zr_array_t *list = pairs(
        {{VD_SETTING_CLUSTER_FAT_BLOCKLET_PERCENT, 80}, {VD_SETTING_COMPRESSION_FUNCTION, 0}});
    vd_test::log_capture log;
    ASSERT_ZR_OK(vd_vollerand_update_settings_locally(p.pool, list, log.log()));
    zr_array_destroy(list);
    EXPECT_EQ(vd_states_get(p.pool->states, VD_STATES_CLUSTER_TABLE_VERIFY), 678713002);
    std::vector<std::string> notices = log.at(ZR_LOG_NOTICE);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices[0], "Setting ClusterFatBlockletPercent_ has changed. An automatic cluster "
                          "table verify has been triggered.");
    std::vector<std::string> warnings = log.at(ZR_LOG_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Turning off compression in a repository created with "
                           "compression\nenabled, may cause the VFST to cache cluster headers "
                           "less efficiently.");
    EXPECT_ZR_OK(vd_vollerand_close(p.pool, false, nullptr));
}

// The limit is reached at equality: with a maximum of 1000 bytes, a usage of 999 passes and 1000
// is refused. A maximum of 0 means no limit, so 1 << 30, or 1073741824 bytes, passes.
TEST(VdVollerand, DiskUsageAgainstMaxDisk) {
    struct row {
        int64_t max_disk, disk;
        bool refused;
    };
    const row rows[] = {
        {0, 1 << 30, false}, {1000, 999, false}, {1000, 1000, true}, {1000, 5000, true}};
    for (const row &r : rows) {
        pool_dir p;
        ASSERT_ZR_OK(vd_statistics_create(&p.pool->statistics));
        vd_settings_set(p.pool->settings, VD_SETTING_MAX_DISK, r.max_disk);
        vd_statistics_add(p.pool->statistics, nullptr, VD_STAT_DISK, r.disk);
        zr_errstack_t *error = vd_vollerand_check_disk_usage(p.pool);
        if (!r.refused) {
            EXPECT_ZR_OK(error);
        } else {
            EXPECT_EQ(zr_test::stack_lines(error),
                      "Vollerand disk usage limit exceeded: Current usage = " +
                          std::to_string(r.disk) + " bytes, MaxDisk = 1000 bytes.");
            EXPECT_ZR_CODE(error, 10013u);
        }
        EXPECT_ZR_OK(vd_vollerand_close(p.pool, false, nullptr));
    }
}

// Guards the width of the sum. Five sizes of 2147483647 make 10737418235, more than 32 bits can
// hold; a 32-bit sum would wrap to 2147483643.
TEST(VdVollerand, TheMemoryEstimateWithEveryCacheAtItsMaximum) {
    pool_dir p;
    const int64_t most = 2147483647; // below 2G, the largest each may be
    for (uint32_t id : {VD_SETTING_CLUSTER_HEADER_CACHE_SIZE, VD_SETTING_CLUSTER_BODY_CACHE_SIZE,
                        VD_SETTING_CLUSTER_QUEUE_SIZE, VD_SETTING_STORE_BUFFER_SIZE,
                        VD_SETTING_BLOCKLET_BUFFER_SIZE})
        vd_settings_set(p.pool->settings, id, most);
    vd_memory_report_t report;
    vd_vollerand_estimate_memory(p.pool, &report);
    EXPECT_EQ(report.estimate, p.pool->baseline_memory + 5 * static_cast<uint64_t>(most));
    // A check that does not rest on the baseline: 1 << 33 is 8589934592, which a total cut to 32
    // bits could not exceed.
    EXPECT_GT(report.estimate, uint64_t{1} << 33);
}

// Closes a pool with three hand-attached components, once without and once with the statistics
// write. The fields must be null afterwards, which lets a repeated close find nothing to do, even
// when it is asked to write.
TEST(VdVollerand, TheCloseWritesTheStatisticsOnlyWhenAsked) {
    for (bool write : {false, true}) {
        pool_dir p;
        ASSERT_ZR_OK(vd_statistics_create(&p.pool->statistics));
        ASSERT_ZR_OK(vd_access_create(&p.pool->access, p.pool));
        ASSERT_ZR_OK(vd_states_create(nullptr, &p.pool->states));
        ASSERT_ZR_OK(vd_vollerand_close(p.pool, write, nullptr));
        EXPECT_EQ(exists(p.root + "admin/statistics.dat"), write);
        EXPECT_EQ(p.pool->statistics, nullptr);
        EXPECT_EQ(p.pool->access, nullptr);
        EXPECT_EQ(p.pool->states, nullptr);
        EXPECT_ZR_OK(vd_vollerand_close(p.pool, write, nullptr)); // nothing left to release
    }
    pool_dir p;
    ASSERT_ZR_OK(vd_access_create(&p.pool->access, p.pool));
    // Kept aside because a close that finds the lock still held leaves the access object alive.
    // The test then releases the lock and destroys the object itself. The close asserts but
    // returns no error.
    vd_access_t *held = p.pool->access;
    vd_access_lock_t *lock = nullptr;
    ASSERT_ZR_OK(vd_access_acquire(held, VD_ACCESS_SHARED_READ, VD_OPERATION_ORDINARY, 1, &lock));
    {
        // The capture lasts for this block only, so it does not absorb an assertion raised by the
        // release or the destroy below.
        zr_test::assert_capture asserts;
        EXPECT_ZR_OK(vd_vollerand_close(p.pool, false, nullptr));
        EXPECT_EQ(asserts.only(), "Access still locked.");
    }
    vd_access_release(held, lock);
    vd_access_destroy(held);
}

// A relative path gives 4, a missing directory 10003, and an existing directory without admin
// 10007. An empty admin directory is enough to pass, so success here does not mean that the pool's
// settings file exists.
TEST(VdVollerand, TheRootOfAPool) {
    korvane_test::TempDir dir;
    std::string root = dir.path() + "/";
    EXPECT_ZR_CODE(vd_vollerand_check_root("relative/"), 4u);
    EXPECT_ZR_CODE(vd_vollerand_check_root((root + "none/").c_str()), 10003u);
    zr_errstack_t *error = vd_vollerand_check_root(root.c_str());
    EXPECT_EQ(zr_test::stack_lines(error), "Critical files were not found in \"" + root + "\".");
    EXPECT_ZR_CODE(error, 10007u);
    mkdir((root + "admin").c_str(), 0700);
    EXPECT_ZR_OK(vd_vollerand_check_root(root.c_str()));
}

// Uses a registry of its own, so the library need not be running. The order is initialise, start,
// add and remove, finalise; initialise alone does not count as started.
TEST(VdVollerand, TheRegistryOfOpenPools) {
    vd_vollerand_registry_t registry;
    vd_vollerand_registry_initialise(&registry);
    EXPECT_FALSE(vd_vollerand_registry_is_started(&registry));
    ASSERT_ZR_OK(vd_vollerand_registry_start(&registry));
    pool_dir a, b;
    vd_vollerand_registry_add(&registry, a.pool);
    vd_vollerand_registry_add(&registry, b.pool);
    EXPECT_TRUE(vd_vollerand_registry_contains(&registry, a.pool));
    EXPECT_EQ(vd_vollerand_registry_release_memory(&registry), 0); // nothing to give back
    vd_vollerand_registry_remove(&registry, a.pool);
    EXPECT_FALSE(vd_vollerand_registry_contains(&registry, a.pool));
    {
        zr_test::assert_capture asserts;
        // Removing a pool twice and adding null are both reported as assertions. The capture is
        // cleared in between so that the second message is read on its own.
        vd_vollerand_registry_remove(&registry, a.pool);
        EXPECT_EQ(asserts.only(), "Vollerand not found.");
        asserts.clear();
        vd_vollerand_registry_add(&registry, nullptr);
        EXPECT_EQ(asserts.only(), "Vollerand pointer is NULL.");
    }
    vd_vollerand_registry_finalise(&registry);
    EXPECT_FALSE(vd_vollerand_registry_is_started(&registry));
    zr_test::assert_capture asserts;
    // b was never removed, so the false answer comes from the registry being stopped and not from
    // b being absent.
    EXPECT_FALSE(vd_vollerand_registry_contains(&registry, b.pool));
    EXPECT_EQ(asserts.only(), "Vollerand registry is not started.");
}

// Start and stop do not nest. A second initialise asserts but returns no error, and a single
// finalise afterwards still stops the filter package and withdraws the shared registry.
TEST(VdVollerand, TheEngineLibrary) {
    ASSERT_FALSE(vd_library_is_initialised());
    ASSERT_ZR_OK(vd_library_initialise());
    EXPECT_TRUE(vd_filter_package_is_started());
    EXPECT_NE(vd_vollerand_registry(), nullptr);
    {
        zr_test::assert_capture asserts;
        EXPECT_ZR_OK(vd_library_initialise());
        EXPECT_EQ(asserts.only(),
                  "vd_library_initialise: Vollerand library is already initialised.");
    }
    vd_library_finalise();
    EXPECT_FALSE(vd_filter_package_is_started());
    EXPECT_EQ(vd_vollerand_registry(), nullptr);
    zr_test::assert_capture asserts;
    vd_library_finalise();
    EXPECT_EQ(asserts.only(), "vd_library_finalise: Vollerand library is not initialised.");
}

} // namespace
