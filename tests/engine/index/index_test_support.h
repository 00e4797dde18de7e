// Helpers of the index tests: settings with small cycles, and a one-file index_data.dat.
#pragma once

#include "engine/index/vd_cycle.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_storage_wrapper.h"
#include "tests/support/rig.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vd_index_test {

// Settings whose cycles have the given number of buckets.
struct settings_record {
    vd_settings_t *s = vd_settings_create();
    explicit settings_record(uint32_t buckets = 1023) {
        vd_settings_set(s, VD_SETTING_INDEX_CYCLE_SIZE, int64_t{buckets} * 512 + 512);
    }
    ~settings_record() { vd_settings_destroy(s); }
    settings_record(const settings_record &) = delete;
    settings_record &operator=(const settings_record &) = delete;
};

struct cycle_deleter {
    void operator()(vd_cycle_t *c) const { vd_cycle_free(c); }
};
using cycle_ptr = std::unique_ptr<vd_cycle_t, cycle_deleter>;

inline cycle_ptr make_cycle(const vd_settings_t *settings, uint32_t number = 0, uint32_t bits = 0,
                            uint64_t prefix = 0) {
    return cycle_ptr(vd_cycle_create(settings, number, bits, prefix));
}

// index_data.dat in a directory, one block per cycle.
struct data_file {
    std::string directory;
    zr_disk_array_t *array = nullptr;
    data_file(const std::string &dir, const vd_settings_t *settings) : directory(dir) {
        uint32_t changed = 0;
        EXPECT_ZR_OK(vd_timed_disk_array_open(nullptr, nullptr, &array,
                                              (dir + "/index_data").c_str(), ".dat", 1, 0, 1,
                                              vd_cycle_size(settings), 1, 0, &changed));
    }
    // Under a simulated crash the close fails as every call does; set quiet for that.
    bool quiet = false;
    ~data_file() {
        zr_errstack_t *error = vd_timed_disk_array_close(nullptr, nullptr, array);
        if (quiet && error != nullptr)
            zr_errstack_destroy(error);
        else
            EXPECT_ZR_OK(error);
    }
    std::string path() const { return directory + "/index_data.dat"; }
};

} // namespace vd_index_test
