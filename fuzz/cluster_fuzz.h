// Shared by the cluster-store fuzzers: the settings and states of a pool chosen by one input
// byte (maximum blocklet length from its low two bits, compression from bit 2), and an
// assertion handler that makes any assertion a crash.
#pragma once

#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_assert.h"

#include <cstdint>
#include <cstdlib>

namespace cluster_fuzz {

struct pool {
    vd_settings_t *settings;
    vd_states_t *states = nullptr;
    explicit pool(uint8_t choice) : settings(vd_settings_create()) {
        zr_assert_set_handler([](const char *) -> int { abort(); });
        static const int64_t maxima[4] = {255, 32768, 65535, 0xFFFFFF};
        vd_settings_set(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, maxima[choice & 3]);
        vd_settings_set(settings, VD_SETTING_COMPRESSION_FUNCTION, (choice & 4) ? 7 : 0);
        if (vd_states_create(nullptr, &states) != nullptr)
            abort();
        vd_states_get_initial_compression_function(states, settings);
    }
    ~pool() {
        vd_states_destroy(states);
        vd_settings_destroy(settings);
    }
    pool(const pool &) = delete;
    pool &operator=(const pool &) = delete;
};

} // namespace cluster_fuzz
