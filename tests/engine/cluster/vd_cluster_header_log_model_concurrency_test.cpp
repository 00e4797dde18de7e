// The model run of the cluster header log with the read-ahead reading on its own while the
// appends go on: moves of what it read must never bring back an older header.
#include "tests/engine/cluster/vd_cluster_header_log_model_run.h"

#include <gtest/gtest.h>

namespace {

TEST(VdClusterHeaderLogModelConcurrency, AppendsAndReopensWithTheReadAheadOnItsOwn) {
    vd_chl_test::model_run(false);
}

} // namespace
