// The settings table and record: defaults, names, kinds, copies, comparisons, derived values.
#include "engine/settings/vd_settings.h"

#include "filters/parser/blocklet_parser.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// One setting as the tests expect it. The rows are written out by hand instead of being taken from
// vd_settings_table, so an unintended change to the engine's table makes the first test fail.
struct expected_row {
    uint32_t id;
    const char *name;
    // 0 is fixed when the settings are created. The comparison test treats a setting of kind 1 as
    // needing a restart and one of kind 2 as run-time.
    uint32_t kind;
    // Held as 64-bit because some defaults exceed 32 bits, such as 268435456000 for id 124; -1
    // also occurs.
    int64_t value;
    // Independent of the kind: deprecated settings occur among all three kinds.
    bool deprecated;
};

// Transcribed from the table of the 171 settings: id, name, kind, default (its stored number),
// and whether its form is "deprecated".
const expected_row expected[] = {
    {0, "DeprecatedLogLevel", 2, INT64_C(4), true},
    {1, "BlockletParser", 1, INT64_C(5), false},
    {2, "MinimumBlockletLength", 0, INT64_C(8192), false},
    {3, "MeanBlockletLength", 0, INT64_C(16384), false},
    {4, "MaximumBlockletLength", 0, INT64_C(32768), false},
    {5, "CompressionFunction", 1, INT64_C(7), false},
    {6, "HashFunction", 0, INT64_C(0), false},
    {7, "BLOBTag", 0, INT64_C(1), false},
    {8, "ReferenceCounting_", 0, INT64_C(1), false},
    {9, "BitmapBitsPerBlocklet_", 1, INT64_C(20), true},
    {10, "BitmapRunsPerCycle_", 1, INT64_C(1), false},
    {11, "BitmapSetBitCount_", 1, INT64_C(9), false},
    {12, "BitmapCompressionFunction_", 1, INT64_C(0), false},
    {13, "IndexCacheMode", 1, INT64_C(1), false},
    {14, "IndexInitialWidth", 0, INT64_C(1), true},
    {15, "IndexCycleMinSplitThreshold_", 1, INT64_C(45), false},
    {16, "IndexCycleMaxSplitThreshold_", 1, INT64_C(90), false},
    {17, "IndexReadCacheSize", 1, INT64_C(8388608), true},
    {18, "IndexReadCacheCycleCount_", 1, INT64_C(128), true},
    {19, "IndexCycleWriteCacheSize_", 1, INT64_C(16384), false},
    {20, "IndexMaxSize", 1, INT64_C(0), false},
    {21, "IndexSiftMethod_", 1, INT64_C(6), false},
    {22, "IndexSiftStrength_", 1, INT64_C(10), false},
    {23, "ClusterBodySize", 0, INT64_C(8388608), false},
    {24, "ClusterFatBlockletPercent_", 1, INT64_C(67), false},
    {25, "ClusterHeaderCacheSize", 2, INT64_C(134217728), false},
    {26, "ClusterBodyCacheSize", 1, INT64_C(134217728), false},
    {27, "ClusterQueueSize", 1, INT64_C(41943040), false},
    {28, "ClusterQueueThreadCount", 1, INT64_C(4), false},
    {29, "ClusterCacheLookupCount_", 1, INT64_C(0), true},
    {30, "ClusterTreeFurcation", 0, INT64_C(256), false},
    {31, "ClusterTreeDepth", 0, INT64_C(4), false},
    {32, "RetrieveMaxGapSize", 1, INT64_C(2097152), false},
    {33, "VerifyLastSize_", 1, INT64_C(1073741824), true},
    {34, "DeleteBufferSize_", 1, INT64_C(1048576), false},
    {35, "RetrieveBufferSize", 1, INT64_C(41943040), false},
    {36, "StoreBufferSize", 1, INT64_C(31457280), false},
    {37, "VerifyBufferSize_", 1, INT64_C(2097152), false},
    {38, "RetrieveImplementation_", 1, INT64_C(2), true},
    {39, "RetrieveThreadCount", 1, INT64_C(2), true},
    {40, "RetrieveThreadBufferSize", 1, INT64_C(1048576), true},
    {41, "MaxDisk", 2, INT64_C(0), false},
    {42, "IndexMutexCount_", 1, INT64_C(5000), false},
    {43, "IndexSweepCount_", 1, INT64_C(10), false},
    {44, "IndexSweepDelay_", 1, INT64_C(500), false},
    {45, "DuplicateThreshold", 0, INT64_C(0), false},
    {46, "DeduplicateThreshold", 0, INT64_C(0), false},
    {47, "DiskReserveSize_", 1, INT64_C(0), true},
    {48, "DeprecatedClusterTableCacheSize_", 1, INT64_C(1024), true},
    {49, "DeadlockDetection_", 1, INT64_C(0), true},
    {50, "BlockletTenureThreshold_", 1, INT64_C(4294967295), false},
    {51, "PoolType_", 0, INT64_C(0), false},
    {52, "DirectIO", 0, INT64_C(1), false},
    {53, "OptimumBlockTransferSize", 0, INT64_C(512), false},
    {54, "BlockletBufferSize", 1, INT64_C(1048576), false},
    {55, "ClusterTableSetSize_", 0, INT64_C(102400), true},
    {56, "DeprecatedClusterTableReuseThreshold_", 1, INT64_C(1984), true},
    {57, "ClusterTableReuseClusters_", 1, INT64_C(1), false},
    {58, "ClusterTableFlushThreshold_", 1, INT64_C(8), true},
    {59, "BLOBTenureThreshold_", 1, INT64_C(4294967295), false},
    {60, "MaxClusterCount", 1, INT64_C(4294967295), false},
    {61, "ClusterAllocateLowThreshold", 1, INT64_C(0), false},
    {62, "ClusterAllocateHighThreshold", 1, INT64_C(0), false},
    {63, "AutomaticRepopulateIndex_", 1, INT64_C(1), false},
    {64, "ReplicateSourceBufferSize", 1, INT64_C(73400320), false},
    {65, "ReplicateTargetBufferSize", 1, INT64_C(20971520), false},
    {66, "VNP3FirstMenuCount_", 1, INT64_C(128), false},
    {67, "VNP3NextMenuCount_", 1, INT64_C(2046), false},
    {68, "VNP3BlockletSequenceCount_", 1, INT64_C(128), false},
    {69, "ClusterCacheAgingAlgorithm_", 1, INT64_C(0), false},
    {70, "ClusterRunSize", 1, INT64_C(0), true},
    {71, "VerifyThreadCount", 1, INT64_C(8), false},
    {72, "VerifyUncleanShutdown", 1, INT64_C(1), true},
    {73, "BLOBIndexBplusNodeSize_", 0, INT64_C(8192), false},
    {74, "BLOBIndexBplusInternalCacheSize_", 1, INT64_C(90), false},
    {75, "BLOBIndexBplusLeafCacheSize_", 1, INT64_C(10), false},
    {76, "BLOBIndexDataBlockSize_", 0, INT64_C(1024), false},
    {77, "IndexCompactTarget_", 1, INT64_C(90), false},
    {78, "IndexCompactTolerance_", 1, INT64_C(5), false},
    {79, "IndexMinSize", 1, INT64_C(524288), false},
    {80, "IndexLoadBackground", 1, INT64_C(0), false},
    {81, "ClusterHeaderFileCount", 0, INT64_C(4), false},
    {82, "ClusterHeaderFileGrowth", 0, INT64_C(0), false},
    {83, "IndexFileCount", 0, INT64_C(1), false},
    {84, "IndexFileGrowth", 0, INT64_C(0), false},
    {85, "IndexDiskCache", 1, INT64_C(0), false},
    {86, "Journal", 0, INT64_C(1), true},
    {87, "JournalFileSize_", 0, INT64_C(524288), false},
    {88, "BitmapSize_", 1, INT64_C(55296), false},
    {89, "MinimumFilterBlockletLength", 1, INT64_C(16384), false},
    {90, "DisabledFilters", 2, INT64_C(-1), false},
    {91, "ClusterAllocateBatchCount_", 1, INT64_C(16), false},
    {92, "VNP3PendingMenuCount_", 1, INT64_C(18), false},
    {93, "IndexCycleSize_", 0, INT64_C(524288), false},
    {94, "ClusterTableBlockSize", 0, INT64_C(512), false},
    {95, "ClusterTableFlushPercent_", 1, INT64_C(1), false},
    {96, "ClusterTableCacheSize_", 1, INT64_C(1048576), false},
    {97, "ClusterTableReuseThreshold_", 1, INT64_C(1984), false},
    {98, "IndexDiskCacheBufferSize_", 1, INT64_C(52428800), true},
    {99, "IndexNewCacheSize", 1, INT64_C(8388608), true},
    {100, "IndexNewCacheCycleCount_", 1, INT64_C(128), true},
    {101, "DistributedDirectAccess_", 1, INT64_C(1), true},
    {102, "GuestClusterBodyCacheSize", 1, INT64_C(268435456), true},
    {103, "IndexFileCyclesPerRun", 0, INT64_C(1), false},
    {104, "ClusterHeaderFileBlocksPerRun", 0, INT64_C(32), false},
    {105, "BlockletIndexFrequency", 1, INT64_C(1), false},
    {106, "RetrieveQueueThreadCount", 1, INT64_C(4), false},
    {107, "BLOBStoresFullHash", 1, INT64_C(1), false},
    {108, "VNP3MenuBatchCount_", 1, INT64_C(3), false},
    {109, "VNP3BlockletsPerRoundCount_", 1, INT64_C(32768), false},
    {110, "BLOBBudgetOperations", 2, INT64_C(0), false},
    {111, "BLOBBudgetWindow", 2, INT64_C(1048576), false},
    {112, "BLOBBudgetReadCount", 2, INT64_C(-1), false},
    {113, "BLOBBudgetWriteCount", 2, INT64_C(-1), false},
    {114, "ClusterHeaderCache2Enabled", 0, INT64_C(0), true},
    {115, "ClusterHeaderCache2Size", 0, INT64_C(0), true},
    {116, "ClusterHeaderCache2FileCount", 0, INT64_C(1), true},
    {117, "ClusterHeaderCache2BlocksPerRun", 0, INT64_C(1), true},
    {118, "ClusterHeaderCache2BufferSize", 1, INT64_C(20971520), true},
    {119, "BLOBHeaderVersion_", 0, INT64_C(3), true},
    {120, "VNP4MenuCount_", 1, INT64_C(1024), false},
    {121, "VNP4PendingMenuCount_", 1, INT64_C(6), false},
    {122, "BLOBIndexDataMinAlloc_", 1, INT64_C(268435456), false},
    {123, "BLOBIndexDataMinAllocPercent_", 1, INT64_C(50), false},
    {124, "BLOBIndexDataMaxAlloc_", 1, INT64_C(268435456000), false},
    {125, "BLOBIndexDataGrowthBlocks_", 1, INT64_C(10240), false},
    {126, "BLOBIndexDataFreeListPrefBlocks_", 1, INT64_C(100), false},
    {127, "MaxClusterRunSize", 0, INT64_C(0), true},
    {128, "ClusterHeaderVersion_", 0, INT64_C(2), false},
    {129, "ClusterHeaderBufferSize", 1, INT64_C(41943040), false},
    {130, "ClusterHeaderRatio", 0, INT64_C(150), false},
    {131, "ClusterHeaderLowSpaceThreshold", 1, INT64_C(1073741824), false},
    {132, "ClusterHeaderCriticalSpaceThreshold", 1, INT64_C(104857600), false},
    {133, "ClusterHeaderIndexBufferSize", 1, INT64_C(10485760), false},
    {134, "ClusterHeaderMinimumCapacity", 1, INT64_C(1073741824), false},
    {135, "ClusterHeaderRoundUpSize_", 0, INT64_C(1024), false},
    {136, "ClusterHeaderExtraChecking", 2, INT64_C(0), false},
    {137, "ClusterHeaderIndexFileGrowth", 0, INT64_C(0), false},
    {138, "ClusterHeaderMinReadSize_", 1, INT64_C(2097152), false},
    {139, "ClusterHeaderLogRollOverDump_", 1, INT64_C(0), false},
    {140, "StoreMaximumBLOBsToExamine", 2, INT64_C(10), false},
    {141, "VerifyBlockletsOnRead_", 2, INT64_C(0), false},
    {142, "CompactClustersBatchCount_", 1, INT64_C(100), false},
    {143, "FilterScanWindow", 1, INT64_C(1048576), false},
    {144, "FilterSkipLength", 1, INT64_C(20971520), false},
    {145, "ReferenceCountJournalFileSize", 1, INT64_C(0), true},
    {146, "ReferenceCountJournalBufferSize", 1, INT64_C(0), true},
    {147, "ReferenceCountJournalWriteThreshold", 1, INT64_C(0), true},
    {148, "SharedMemoryModificationCheck", 2, INT64_C(0), false},
    {149, "ReferenceCountVerifyCacheSize", 2, INT64_C(1073741824), false},
    {150, "CompactThreadCount", 2, INT64_C(1), false},
    {151, "RetrieveStreamBufferSize", 1, INT64_C(41943040), false},
    {152, "IndexLoadBufferSize", 1, INT64_C(2097152), false},
    {153, "ReplicateDeferBlobTreeFlush", 2, INT64_C(0), false},
    {154, "StoreBlobReferenceCountsInHeap", 1, INT64_C(1), false},
    {155, "ClusterBodyQuarantineQuota", 1, INT64_C(1073741824), false},
    {156, "StoreCompactClusters", 1, INT64_C(1), false},
    {157, "UpdateReplicatedBlobReferenceCounts", 2, INT64_C(1), false},
    {158, "WorkQueueThreadCount", 1, INT64_C(1), false},
    {159, "WorkQueueThrottlePercent", 2, INT64_C(1), false},
    {160, "ScrubTypes", 2, INT64_C(0), false},
    {161, "ScrubInterval", 2, INT64_C(1), false},
    {162, "RetrieveStreamRequestLimit", 2, INT64_C(0), false},
    {163, "VerifyBLOBsThreadCount", 2, INT64_C(1), false},
    {164, "VerifyBLOBsBatchSize", 2, INT64_C(100), false},
    {165, "BLOBTreeMaximumSubTrees", 1, INT64_C(1), false},
    {166, "RetrieveStreamNetworkBufferSize", 2, INT64_C(-1), false},
    {167, "DeferredBLOBStitchCount", 1, INT64_C(256), false},
    {168, "DeferredBLOBStitchSources", 1, INT64_C(16), false},
    {169, "VerifyReferencesOnlineBatchSize", 2, INT64_C(100), false},
    {170, "VerifyBlockletsThreadCount", 2, INT64_C(2), false},
};

// Owns a new settings record for the length of a scope, so it is destroyed even when an ASSERT
// leaves the test early. Do not copy it, as both copies would destroy the same pointer.
struct record {
    vd_settings_t *s = vd_settings_create();
    ~record() { vd_settings_destroy(s); }
};

// Goes through every row of the expected table and checks the engine's value, name, kind and the
// answers derived from them. A setting added to the engine needs a row here and a new count.
TEST(VdSettings, DefaultsNamesAndKindsOfEverySetting) {
    // Guards the loop below: a row left out of the table would otherwise go untested without any
    // failure.
    ASSERT_EQ(sizeof expected / sizeof expected[0], 171u);
    record r;
    EXPECT_EQ(r.s->count, 171u);
    for (const expected_row &e : expected) {
        // Adds the setting's name to each failure inside the loop, which would otherwise point at
        // the same lines for all rows.
        SCOPED_TRACE(e.name);
        EXPECT_EQ(vd_settings_get(r.s, e.id), e.value);
        EXPECT_STREQ(vd_settings_get_name(e.id), e.name);
        EXPECT_EQ(vd_settings_kind(e.id), e.kind);
        EXPECT_EQ(vd_settings_is_active(e.id), !e.deprecated);
        EXPECT_EQ(vd_settings_is_create_time(e.id), e.kind == 0);
        // Changing needs both conditions: BlockletParser (kind 1, active) may be changed,
        // HashFunction (kind 0) may not, and IndexReadCacheSize (kind 1, deprecated) may not
        // either.
        EXPECT_EQ(vd_settings_is_changeable(e.id), !e.deprecated && e.kind != 0);
        // Both foldings are looked up, since a lookup that folded only its argument or only the
        // table's name to one case could pass with the other.
        std::string lower = e.name, upper = e.name;
        for (char &c : lower)
            c = static_cast<char>(tolower(c));
        for (char &c : upper)
            c = static_cast<char>(toupper(c));
        EXPECT_EQ(vd_settings_id_from_name(lower.c_str()), static_cast<int32_t>(e.id));
        EXPECT_EQ(vd_settings_id_from_name(upper.c_str()), static_cast<int32_t>(e.id));
    }
    EXPECT_EQ(vd_settings_id_from_name("NoSuchSetting"), -1);
    // A trailing underscore belongs to the name: BlockletParser has none, so adding one finds
    // nothing, whereas BitmapSize_ is spelled with it.
    EXPECT_EQ(vd_settings_id_from_name("BlockletParser_"), -1);
}

// Checks what creation sets beyond the defaults, and how the accessors behave on ids and arguments
// they cannot accept.
TEST(VdSettings, ANewRecord) {
    // Collects the repository ids, so that a repeated one makes the set smaller than the number of
    // records.
    std::set<uint64_t> ids;
    for (int i = 0; i < 8; ++i) {
        record r;
        EXPECT_NE(vd_settings_get_repository_id(r.s), 0u);
        ids.insert(vd_settings_get_repository_id(r.s));
        EXPECT_EQ(vd_settings_get_version(r.s), 127u);
        // A record that was not read from a file reports the current version as its loaded
        // version.
        EXPECT_EQ(vd_settings_get_loaded_version(r.s), 127u);
        EXPECT_EQ(vd_settings_get_sub_version(r.s), 1u);
        // Equals the size of the file for 171 values: 168 + 8 * 171 + 16.
        EXPECT_EQ(vd_settings_serialised_size(r.s), 1552u);
    }
    // Eight records created in quick succession must get eight different ids, so an id taken from
    // a coarse clock alone would not do.
    EXPECT_EQ(ids.size(), 8u);
    record r;
    // The version decides first and the sub-version only on a tie: 127.1 is at least 126.9
    // although 1 is below 9, but it is not at least 127.2.
    EXPECT_TRUE(vd_settings_version_at_least(r.s, 126, 9));
    EXPECT_TRUE(vd_settings_version_at_least(r.s, 127, 1));
    EXPECT_FALSE(vd_settings_version_at_least(r.s, 127, 2));
    EXPECT_FALSE(vd_settings_version_at_least(r.s, 128, 0));
    // A deprecated setting keeps its value.
    vd_settings_set(r.s, VD_SETTING_BITMAP_BITS_PER_BLOCKLET, 99);
    // The 99 set just above has been dropped and the default of 20 remains; the set call is
    // ignored, not refused.
    EXPECT_EQ(vd_settings_get(r.s, VD_SETTING_BITMAP_BITS_PER_BLOCKLET), 20);
    zr_test::assert_capture asserts;
    // 171 is the first id past the table; the getter raises an assertion and returns 0.
    EXPECT_EQ(vd_settings_get(r.s, 171), 0);
    EXPECT_EQ(asserts.only(), "Setting out of range.");
    // Removes the assertion already checked, so that the next check sees the one from the copy by
    // itself.
    asserts.clear();
    vd_settings_copy(r.s, r.s);
    EXPECT_EQ(asserts.only(), "Attempt to copy setting to itself");
}

// Changes one setting in a duplicate and compares it with the original in each of the four modes,
// which differ in the settings they take into account.
TEST(VdSettings, CompareModes) {
    struct row {
        uint32_t id;
        int64_t value;
        // Indexed by mode and holding the id expected in first. The rows show mode 0 seeing all
        // differences, mode 2 the create-time ones, and mode 3 those that need a restart as well;
        // mode 1 sees the hash function but passes over DirectIO.
        int64_t first_different[4]; // per mode; -1 equal
    };
    const row rows[] = {
        {VD_SETTING_MAX_DISK, 1 << 30, {41, -1, -1, -1}},                // run-time
        {VD_SETTING_HASH_FUNCTION, 1, {6, 6, 6, 6}},                     // create-time
        {VD_SETTING_DIRECT_IO, 0, {52, -1, 52, 52}},                     // create-time
        {VD_SETTING_CLUSTER_BODY_CACHE_SIZE, 1 << 28, {26, -1, -1, 26}}, // restart
        {VD_SETTING_DEPRECATED_LOG_LEVEL, 4, {-1, -1, -1, -1}},          // unchanged
    };
    for (const row &r : rows) {
        SCOPED_TRACE(vd_settings_get_name(r.id));
        record a;
        // The duplicate is a separate record owned by this loop, so changing it leaves a
        // untouched.
        vd_settings_t *b = vd_settings_duplicate(a.s);
        vd_settings_set(b, r.id, r.value);
        // Gives every row a second difference, at id 159. Since the row's own id is lower, a
        // compare that reported the last difference instead of the first would fail in mode 0.
        vd_settings_set(b, VD_SETTING_WORK_QUEUE_THROTTLE_PERCENT, 50); // a later run-time one
        for (uint32_t mode = 0; mode < 4; ++mode) {
            // Not a setting id, so a compare that finds a difference without writing first is
            // caught.
            uint32_t first = 999;
            bool equal = vd_settings_compare(a.s, b, mode, &first);
            int64_t want = r.first_different[mode];
            // The -1 in a row speaks of its own setting alone. Mode 0 also sees the run-time
            // change at 159, so a row that changes nothing itself must report that id.
            if (mode == 0 && want == -1)
                want = VD_SETTING_WORK_QUEUE_THROTTLE_PERCENT;
            EXPECT_EQ(equal, want == -1) << "mode " << mode;
            // Nothing is asked of first when the records are equal.
            if (want != -1) {
                EXPECT_EQ(first, static_cast<uint32_t>(want)) << "mode " << mode;
            }
        }
        vd_settings_destroy(b);
    }
    record a;
    zr_test::assert_capture asserts;
    // Modes end at 3, so 4 raises an assertion. The result is not examined, and no place for the
    // first id is given.
    vd_settings_compare(a.s, a.s, 4, nullptr);
    EXPECT_EQ(asserts.only(), "Unknown comparison.");
}

// Covers values computed from several settings: the signature function, the lengths of hashes and
// tags, the tag length check and the blocklet parser.
TEST(VdSettings, DerivedValues) {
    struct row {
        // The settings put into the record: hash function, BLOB tag and whether BLOBs store the
        // full hash.
        int64_t hash, tag, full;
        // The results expected from them, with lengths in bytes.
        uint32_t function, hash_length, blob_hash_length, tag_length;
    };
    // The BLOB hash takes the hash's full length, or 8 bytes when full hashes are off, as in the
    // tiger192 row with 24 and 8. The tag is as long as the hash for tags 0 and 1, and 16 for a
    // Sequence. The last row has a hash number without a signature function: both hash lengths
    // become 0, yet its Sequence tag keeps 16.
    const row rows[] = {
        {0, 1, 1, 9, 16, 16, 16},  // md5, hash of hashes
        {1, 0, 1, 15, 20, 20, 20}, // sha1, hash
        {1, 2, 1, 15, 20, 20, 16}, // Sequence: 16 whatever the hash
        {5, 1, 0, 23, 24, 8, 24},  // tiger192, no full hash in BLOBs
        {6, 1, 1, 24, 20, 20, 20},
        {9, 1, 1, 11, 16, 16, 16}, // Playback_MD5
        {2, 2, 1, VD_SETTINGS_NO_SIGNATURE, 0, 0, 16},
    };
    for (const row &r : rows) {
        // A new record per row, so that no setting carries over from the row before.
        record s;
        vd_settings_set(s.s, VD_SETTING_HASH_FUNCTION, r.hash);
        vd_settings_set(s.s, VD_SETTING_BLOB_TAG, r.tag);
        vd_settings_set(s.s, VD_SETTING_BLOB_STORES_FULL_HASH, r.full);
        EXPECT_EQ(vd_settings_get_signature_function(s.s), r.function) << r.hash;
        EXPECT_EQ(vd_settings_get_hash_length(s.s), r.hash_length) << r.hash;
        EXPECT_EQ(vd_settings_get_blob_hash_length(s.s), r.blob_hash_length) << r.hash;
        EXPECT_EQ(vd_settings_get_blob_tag_length(s.s), r.tag_length) << r.hash;
    }
    // A known tag passes through, while values below and above the range both become 3, so callers
    // get one number for an unknown tag.
    EXPECT_EQ(vd_settings_clamp_blob_tag(2), 2);
    EXPECT_EQ(vd_settings_clamp_blob_tag(-1), 3);
    EXPECT_EQ(vd_settings_clamp_blob_tag(7), 3);

    // A record with defaults: md5 and hash of hashes, hence a tag of 16 bytes.
    record s;
    EXPECT_ZR_OK(vd_check_tag_length(16, s.s));
    // The length is passed in bytes but the message counts hexadecimal characters, two per byte:
    // 16 expected bytes read as 32 and the 20 given as 40.
    zr_errstack_t *error = vd_check_tag_length(20, s.s);
    // stack_lines joins the lines of the stack with " | ", so this checks the detail first and the
    // general line after it.
    EXPECT_EQ(zr_test::stack_lines(error),
              "The tag argument is not the correct length. Expecting 32 characters, got 40. | "
              "The tag argument contained an error.");
    EXPECT_ZR_CODE(error, 10000u);

    // A Flex5 parser takes all three lengths, a Fixed one the mean alone.
    blocklet_parser_t *parser = vd_settings_create_parser(s.s);
    EXPECT_STREQ(blocklet_parser_get_name(parser), "Flex5");
    // The three lengths are the defaults of settings 2, 3 and 4, handed over in the order minimum,
    // mean, maximum.
    EXPECT_EQ(blocklet_parser_get_minimum(parser), 8192u);
    EXPECT_EQ(blocklet_parser_get_mean(parser), 16384u);
    EXPECT_EQ(blocklet_parser_get_maximum(parser), 32768u);
    // The pointer is reused for the next parser, so this one must be destroyed first. A parser is
    // built from the settings as they stand, so changing them calls for a new one.
    blocklet_parser_destroy(parser);
    // 0 selects the Fixed parser.
    vd_settings_set(s.s, VD_SETTING_BLOCKLET_PARSER, 0);
    vd_settings_set(s.s, VD_SETTING_MEAN_BLOCKLET_LENGTH, 4096);
    parser = vd_settings_create_parser(s.s);
    EXPECT_STREQ(blocklet_parser_get_name(parser), "Fixed");
    // The record's maximum length is still 32768, so a maximum of 4096 can come only from the
    // mean.
    EXPECT_EQ(blocklet_parser_get_maximum(parser), 4096u);
    // With 10000 bytes offered, the first blocklet ends at the fixed length of 4096.
    EXPECT_EQ(blocklet_parser_parse(parser, "", 10000), 4096u);
    blocklet_parser_destroy(parser);
    // The record still has parser 0 at this point; the next step selects 7, Playback_Flex5, to
    // show the other answer.
    EXPECT_FALSE(vd_settings_is_playback_parser(s.s));
    vd_settings_set(s.s, VD_SETTING_BLOCKLET_PARSER, 7);
    EXPECT_TRUE(vd_settings_is_playback_parser(s.s));
}

} // namespace
