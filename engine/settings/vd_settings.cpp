// Settings record: defaults, get and set, and the two derived lengths the BLOB store reads.
#include "engine/settings/vd_settings.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

namespace {

constexpr uint32_t HEAD = 0xD320F02A;
constexpr uint32_t TAIL = 0xE9A6E7D6;
constexpr uint32_t HEAD_DEAD = 0x2CDF0FD5;
constexpr uint32_t TAIL_DEAD = 0x16591829;

constexpr uint32_t HASH_FUNCTION = 6;
constexpr uint32_t BLOB_TAG = 7;

struct default_value {
    uint32_t id;
    int64_t value;
};

// The defaults these callers rely on; the other values start at 0.
constexpr default_value DEFAULTS[] = {
    {1, 5}, {2, 8192},     {3, 16384},       {4, 32768}, {5, 7},   {6, 0},     {7, 1},
    {8, 1}, {54, 1048576}, {59, 4294967295}, {107, 1},   {165, 1}, {167, 256}, {168, 16},
};

bool check(const vd_settings_t *settings) {
    if (settings == nullptr) {
        ZR_ASSERT_FAIL("Settings is NULL.");
        return false;
    }
    if (settings->head_guard != HEAD) {
        ZR_ASSERT_FAIL("Magic1.");
        return false;
    }
    if (settings->tail_guard != TAIL) {
        ZR_ASSERT_FAIL("Magic2.");
        return false;
    }
    return true;
}

} // namespace

vd_settings_t *vd_settings_create() {
    auto *settings = static_cast<vd_settings_t *>(zr_mem_alloc(sizeof(vd_settings_t)));
    settings->head_guard = HEAD;
    for (int64_t &value : settings->values)
        value = 0;
    for (const default_value &d : DEFAULTS)
        settings->values[d.id] = d.value;
    settings->tail_guard = TAIL;
    return settings;
}

void vd_settings_destroy(vd_settings_t *settings) {
    if (!check(settings))
        return;
    settings->head_guard = HEAD_DEAD;
    settings->tail_guard = TAIL_DEAD;
    zr_mem_free(settings);
}

int64_t vd_settings_get(const vd_settings_t *settings, uint32_t id) {
    if (!check(settings))
        return 0;
    if (id >= VD_SETTINGS_COUNT) {
        ZR_ASSERT_FAIL("Setting out of range.");
        return 0;
    }
    return settings->values[id];
}

void vd_settings_set(vd_settings_t *settings, uint32_t id, int64_t value) {
    if (!check(settings))
        return;
    if (id >= VD_SETTINGS_COUNT) {
        ZR_ASSERT_FAIL("Setting out of range.");
        return;
    }
    settings->values[id] = value;
}

uint32_t vd_settings_get_hash_length(const vd_settings_t *settings) {
    switch (vd_settings_get(settings, HASH_FUNCTION)) {
    case 0:  // md5
    case 7:  // collision
    case 8:  // random
    case 9:  // Playback_MD5
    case 10: // partial_collision
        return 16;
    case 1: // sha1
    case 6: // tiger160
        return 20;
    case 5: // tiger192
        return 24;
    default:
        return 0;
    }
}

uint32_t vd_settings_get_blob_tag_length(const vd_settings_t *settings) {
    switch (vd_settings_get(settings, BLOB_TAG)) {
    case 0: // Hash
    case 1: // HashOfHashes
        return vd_settings_get_hash_length(settings);
    case 2: // Sequence
        return 16;
    default:
        ZR_ASSERT_FAIL("Unknown BLOB tag.");
        return 0;
    }
}
