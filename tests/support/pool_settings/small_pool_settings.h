// The settings of a small local pool for tests and benchmarks: 1 MiB cluster bodies, a cluster
// header log of a few MiB, an index of one cycle and small caches and allocations, where the
// defaults would lay out and reserve gigabytes. As the text a user gives a create, and applied
// to a settings record.
//
//     vd_settings_t *settings = vd_settings_create();
//     korvane_test::set_small_pool_settings(settings);
//     ASSERT_ZR_OK(vd_vollerand_create_pool(root, settings, log));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct vd_settings_t;

namespace korvane_test {

inline constexpr uint32_t SMALL_POOL_CLUSTER_BODY = 1048576;

// Between "=====(BeginVollerandSettingsV2)=====" and "=====(EndVollerandSettingsV2)=====".
extern const char *const SMALL_POOL_SETTINGS_TEXT;

// The text's values over the record; every other setting stays as it is.
void set_small_pool_settings(vd_settings_t *settings);

// The text's values as "NAME=VALUE" pairs, as zulsim's --engine-set and korvane-engine's --set
// take them.
std::vector<std::string> small_pool_setting_pairs();

} // namespace korvane_test
