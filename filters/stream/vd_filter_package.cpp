// The filter package's start and stop: the built-in registrations and the magic scanners.
#include "filters/stream/vd_filter_package.h"

#include "filters/stream/vfst_filter.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_block.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_scanner.h"

#include <vector>

namespace {

// The built-in filters in registration order; this is also the order of the magics in the
// combined scanner.
constexpr vd_filter_describe_t built_ins[] = {
    vfst_filter_tar_describe,     vfst_filter_commvault_describe, vfst_filter_networker_describe,
    vfst_filter_tsm_describe,     vfst_filter_hpdp_describe,      vfst_filter_rman2k_describe,
    vfst_filter_rman4k_describe,  vfst_filter_rman8k_describe,    vfst_filter_rman16k_describe,
    vfst_filter_rman32k_describe, vfst_filter_cpio_newc_describe, vfst_filter_netappdump_describe,
    vfst_filter_mtf_describe,     vfst_filter_luminex_describe,   nullptr,
};

// Read by each walk, so a table set for a test takes effect at the next one. Only the pointer is
// kept; the table must end with nullptr and stay alive while in use.
const vd_filter_describe_t *table = built_ins;
// Null until a start has registered at least one filter, and null again after the stop.
vd_filter_scanners_t *scanners = nullptr;

zr_scanner_t *scanner_over(const zr_block_t *needles, uint32_t count) {
    return zr_scanner_create_default(needles, count);
}

} // namespace

void vd_filter_package_set_table_for_test(const vd_filter_describe_t *test_table) {
    table = test_table != nullptr ? test_table : built_ins;
}

// One record serves the whole walk and is overwritten by the next description, so an accept
// function must copy what it wants to keep. A field that a description leaves alone still holds
// the previous one's value.
void vd_filter_registrar_walk(vd_filter_accept_t accept) {
    vd_filter_registration_t record{};
    for (const vd_filter_describe_t *describe = table; *describe != nullptr; ++describe) {
        (*describe)(&record);
        accept(&record);
    }
}

void vd_filter_registration_accept(const vd_filter_registration_t *registration) {
    vd_filter_registration_check(registration);
    vd_filter_registrar_add(registration);
}

void vd_filter_package_initialise() {
    if (scanners != nullptr) {
        ZR_ASSERT_FAIL("Filter scanner non-NULL.");
        return;
    }
    if (vd_filter_reference_list_check() == 0)
        ZR_ASSERT_FAIL("Failed to verify filter reference list.");
    // Asked before vd_filter_initialise, since afterwards the answer would no longer tell whether
    // the registrar was there already. If it was, the walk is left out and nothing is registered
    // twice.
    const bool existed = vd_filter_registrar_exists();
    vd_filter_initialise(); // asserts when a start without scanners was not stopped
    if (existed)
        return;
    vd_filter_registrar_walk(vd_filter_registration_accept);
    const uint32_t count = vd_filter_registrar_count();
    // With nothing registered, scanners stays null and vd_filter_find_next answers 0.
    if (count == 0)
        return;

    auto *set = static_cast<vd_filter_scanners_t *>(zr_mem_alloc(sizeof(vd_filter_scanners_t)));
    *set = vd_filter_scanners_t{};
    set->registrations = count;
    set->own = static_cast<zr_scanner_t **>(zr_mem_alloc(count * sizeof(zr_scanner_t *)));
    // Sized for the case that every registration has a magic; only the first needle_count entries
    // are filled.
    set->needle_map = static_cast<uint32_t *>(zr_mem_alloc(count * sizeof(uint32_t)));
    std::vector<zr_block_t> needles;
    for (uint32_t i = 0; i < count; ++i) {
        const vd_filter_registration_t *r = vd_filter_registrar_get(i);
        zr_block_t needle{};
        if (r->magic_length != 0) {
            zr_block_set(&needle, const_cast<uint8_t *>(r->magic), r->magic_length);
            // Registrations without a magic leave gaps. If the second of three has none, the map
            // holds 0 and 2, so a match on magic 1 leads to registration 2.
            set->needle_map[needles.size()] = i;
            needles.push_back(needle);
        }
        // Made even for an empty magic, so that own can be indexed by registrar index as bind
        // does.
        set->own[i] = scanner_over(&needle, 1);
    }
    set->needle_count = static_cast<uint32_t>(needles.size());
    if (!needles.empty())
        set->combined = scanner_over(needles.data(), set->needle_count);
    // Published last, when the set is complete.
    scanners = set;
}

// Filter objects borrow their scanner from own and call their bound registration when destroyed,
// so they must be gone before this runs. The registrar is finalised even when there are no
// scanners, which covers a start that registered nothing.
void vd_filter_package_finalise() {
    if (scanners != nullptr) {
        for (uint32_t i = 0; i < scanners->registrations; ++i)
            zr_scanner_destroy(scanners->own[i]);
        if (scanners->combined != nullptr)
            zr_scanner_destroy(scanners->combined);
        zr_mem_free(scanners->own);
        zr_mem_free(scanners->needle_map);
        zr_mem_free(scanners);
        scanners = nullptr;
    }
    vd_filter_finalise();
}

// Asks the registrar and not the scanners, since those stay null after a start with nothing
// registered.
bool vd_filter_package_is_started() {
    return vd_filter_registrar_exists();
}

const vd_filter_scanners_t *vd_filter_package_scanners() {
    return scanners;
}
