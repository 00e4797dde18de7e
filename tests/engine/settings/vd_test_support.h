// Engine test helpers: the log capture, and a statistics record that tests count into.
#pragma once

#include "engine/settings/vd_statistics.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_log.h"

#include <mutex>
#include <string>
#include <vector>

namespace vd_test {

// The log capture of the utility core's test helpers.
using message = zr_test::log_message;
using log_capture = zr_test::log_capture;

// A new statistics record for the scope of a test.
struct statistics_record {
    vd_statistics_t *s = nullptr;
    statistics_record() { EXPECT_ZR_OK(vd_statistics_create(&s)); }
    ~statistics_record() { vd_statistics_destroy(s); }
    statistics_record(const statistics_record &) = delete;
    statistics_record &operator=(const statistics_record &) = delete;
};

} // namespace vd_test
