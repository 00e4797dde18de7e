// Engine test helpers: the log capture, and a statistics record that tests count into.
#pragma once

#include "engine/settings/vd_param.h"
#include "engine/settings/vd_statistics.h"
#include "utility/net/zr_secure_socket.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_log.h"

#include <mutex>
#include <string>
#include <vector>

namespace vd_test {

// The program parameters applied (once per process, at the quiet level 0) and the TLS package
// started: what the engine's transactions need of a test program.
inline void start_engine() {
    static bool done = false;
    if (!done) {
        vd_param_t p;
        vd_param_initialise(&p);
        vd_param_fill_defaults(&p);
        vd_param_apply(&p);
        vd_quiet_level = 0;
        if (!zr_secure_socket_is_initialised())
            zr_secure_socket_initialise();
        done = true;
    }
}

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
