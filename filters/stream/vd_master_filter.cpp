// The master filter over one filter object, with the settings read once at creation.
#include "filters/stream/vd_master_filter.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_rope.h"

#include <atomic>

namespace {

// Atomic, so it may be replaced while another thread creates a master filter. Only creation reads
// it; existing master filters keep the values they have.
std::atomic<vd_filter_settings_reader_t> settings_reader{nullptr};

int64_t setting(const vd_settings_t *settings, uint32_t id, int64_t fallback) {
    // Loaded once, so that the pointer tested is the pointer called even if the reader is replaced
    // in between.
    const vd_filter_settings_reader_t reader = settings_reader.load();
    return reader != nullptr && settings != nullptr ? reader(settings, id) : fallback;
}

// A setting outside 0 to 0xFFFFFFFF cannot have been verified; it is taken at its nearest bound.
uint32_t to_u32(int64_t value) {
    // For example -5 gives 0 and 0x100000005 gives 0xFFFFFFFF, where a plain cast would give 5.
    return value < 0 ? 0 : value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

} // namespace

void vd_master_filter_set_settings_reader(vd_filter_settings_reader_t reader) {
    settings_reader.store(reader);
}

vd_master_filter_t *vd_master_filter_create(const vd_settings_t *settings, uint8_t filter_type,
                                            const zr_rope_t *options, zr_log_t *log) {
    auto *m = static_cast<vd_master_filter_t *>(zr_mem_alloc(sizeof(vd_master_filter_t)));
    *m = vd_master_filter_t{};
    m->head_guard = VD_MASTER_FILTER_HEAD;
    m->tail_guard = VD_MASTER_FILTER_TAIL;
    const int64_t window =
        setting(settings, VD_FILTER_SETTING_SCAN_WINDOW, VD_FILTER_DEFAULT_SCAN_WINDOW);
    // The negative case is taken out first because to_u32 would turn it into a window of 0.
    m->scan_window = window < 0 ? VD_FILTER_UNLIMITED_WINDOW : to_u32(window);
    m->skip_length =
        to_u32(setting(settings, VD_FILTER_SETTING_SKIP_LENGTH, VD_FILTER_DEFAULT_SKIP_LENGTH));
    // The default passes through int64_t as -1 and comes back with all 64 bits set.
    m->enable_mask = static_cast<uint64_t>(
        setting(settings, VD_FILTER_SETTING_DISABLED_FILTERS, static_cast<int64_t>(UINT64_MAX)));
    m->log = log;
    m->filter_type = filter_type;
    // The master filter owns this copy until its destroy; the log above is only borrowed and must
    // outlive it.
    m->options = options != nullptr ? zr_rope_duplicate(options) : nullptr;
    vd_master_filter_check(m, ZR_CHECK_NORMAL);
    return m;
}

// The guards are the first and last fields, so an overwrite from either side shows. NULL is tested
// first because the other tests read the block. The strength is ignored.
void vd_master_filter_check(const vd_master_filter_t *m, uint32_t) {
    if (m == nullptr)
        ZR_ASSERT_FAIL("vd_master_filter_check: Master filter is NULL.");
    else if (m->head_guard != VD_MASTER_FILTER_HEAD)
        ZR_ASSERT_FAIL("vd_master_filter_check: Master filter MAG1.");
    else if (m->tail_guard != VD_MASTER_FILTER_TAIL)
        ZR_ASSERT_FAIL("vd_master_filter_check: Master filter MAG2.");
}

// A refused piece answers 0 before the filter is made or searched, and adds no location.
uint32_t vd_master_filter_find_next(vd_master_filter_t *m, const uint8_t *data, uint32_t length,
                                    zr_array_t *locations) {
    vd_master_filter_check(m, ZR_CHECK_GUARDS);
    if (length > VD_FILTER_MAXIMUM_PIECE) {
        ZR_ASSERT_FAIL("vd_master_filter_find_next: length too large.");
        return 0;
    }
    if (locations == nullptr) {
        ZR_ASSERT_FAIL("NULL locations array.");
        return 0;
    }
    // The filter is kept from piece to piece, so a search can carry on where the last piece ended.
    if (m->filter == nullptr) {
        m->filter =
            vd_filter_create(m->options, m->filter_type, m->scan_window, m->skip_length, m->log);
        // vd_filter_create does not take the mask, so it is set here, before the first search.
        m->filter->enable_mask = m->enable_mask;
    }
    return vd_filter_find_next(m->filter, data, length, locations);
}

void vd_master_filter_reset(vd_master_filter_t *m) {
    vd_master_filter_check(m, ZR_CHECK_NORMAL);
    // Before the first piece there is no filter and nothing to forget. Settings and options
    // survive a reset.
    if (m->filter != nullptr)
        vd_filter_reset(m->filter);
}

void vd_master_filter_destroy(vd_master_filter_t *m) {
    vd_master_filter_check(m, ZR_CHECK_NORMAL);
    // The filter goes before the option text it was made from.
    if (m->filter != nullptr)
        vd_filter_destroy(m->filter);
    if (m->options != nullptr)
        zr_rope_destroy(m->options);
    // Each dead value is the bitwise complement of its live guard, so a check of this block fails
    // while the freed memory still holds them.
    m->head_guard = VD_MASTER_FILTER_HEAD_DEAD;
    m->tail_guard = VD_MASTER_FILTER_TAIL_DEAD;
    zr_mem_free(m);
}
