// The small pool's settings text and its application to a record.
#include "tests/support/pool_settings/small_pool_settings.h"

#include "engine/settings/vd_settings.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_errstack.h"

#include <sstream>

namespace korvane_test {

// Keeps one settings text and offers it in two forms: applied to a settings record, or cut into
// NAME=VALUE strings for a program's command line. Both forms are read from this text, so a value
// changed here changes in both. ClusterBodySize has to stay equal to SMALL_POOL_CLUSTER_BODY in
// the header, 1M being 1048576. IndexCycleSize_, IndexMinSize and IndexMaxSize are equal, which is
// what holds the index to one cycle.
const char *const SMALL_POOL_SETTINGS_TEXT = "=====(BeginVollerandSettingsV2)=====\n"
                                             "ClusterBodySize 1M\n"
                                             "ClusterBodyCacheSize 8M\n"
                                             "RetrieveMaxGapSize 256K\n"
                                             "ClusterHeaderCacheSize 4M\n"
                                             "ClusterQueueSize 4M\n"
                                             "ClusterQueueThreadCount 1\n"
                                             "ClusterHeaderFileCount 1\n"
                                             "IndexFileCount 1\n"
                                             "ClusterHeaderMinimumCapacity 4M\n"
                                             "ClusterHeaderLowSpaceThreshold 2M\n"
                                             "ClusterHeaderCriticalSpaceThreshold 1M\n"
                                             "ClusterHeaderBufferSize 1M\n"
                                             "ClusterHeaderMinReadSize_ 64K\n"
                                             "ClusterHeaderIndexBufferSize 64K\n"
                                             "ClusterHeaderFileBlocksPerRun 1\n"
                                             "ClusterTableCacheSize_ 64K\n"
                                             "ClusterBodyQuarantineQuota 16M\n"
                                             "IndexCycleSize_ 512K\n"
                                             "IndexMinSize 512K\n"
                                             "IndexMaxSize 512K\n"
                                             "IndexLoadBufferSize 2M\n"
                                             "BLOBIndexDataMinAlloc_ 64K\n"
                                             "BLOBIndexDataGrowthBlocks_ 64\n"
                                             "BLOBIndexBplusNodeSize_ 2K\n"
                                             "RetrieveQueueThreadCount 2\n"
                                             "VerifyThreadCount 2\n"
                                             "=====(EndVollerandSettingsV2)=====\n";

void set_small_pool_settings(vd_settings_t *settings) {
    zr_array_t *pairs = zr_array_create(sizeof(vd_setting_pair_t));
    // A null error means success. When the text does not parse, nothing is applied to the record.
    zr_errstack_t *error = vd_settings_parse_text_pairs(SMALL_POOL_SETTINGS_TEXT, pairs);
    if (error == nullptr) {
        vd_settings_apply(settings, pairs);
        // The check is handed the whole record after the values are in, not the pairs alone. A
        // refusal here therefore comes when the record has already changed.
        error = vd_settings_verify_all(settings, nullptr);
    }
    zr_array_destroy(pairs);
    if (error != nullptr) {
        // The message is read out of the error stack, so the stack may be destroyed only
        // afterwards.
        ZR_ASSERT_FAIL("The small pool's settings are refused: %s", zr_errstack_get_text(error, 1));
        zr_errstack_destroy(error);
    }
}

std::vector<std::string> small_pool_setting_pairs() {
    std::vector<std::string> pairs;
    std::istringstream in(SMALL_POOL_SETTINGS_TEXT);
    // The marker lines begin with '=' and hold no blank, so they drop out. "ClusterBodySize 1M"
    // has its blank at 15 and becomes "ClusterBodySize=1M"; the value keeps its unit.
    for (std::string line; std::getline(in, line);)
        if (size_t blank = line.find(' '); blank != std::string::npos && line[0] != '=')
            pairs.push_back(line.substr(0, blank) + "=" + line.substr(blank + 1));
    return pairs;
}

} // namespace korvane_test
