// Server features from a name list or a version table.
#include "engine/settings/vd_server_features.h"

#include "engine/settings/vd_log.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_string.h"
#include "utility/core/zr_version.h"

#include <array>
#include <vector>

namespace {

// Decides which features a server offers, holds the answer as a bitmap, and lists what this
// program offers itself. A set is made either from the names a server sent, matched against
// feature_table, or, when there is no such text, from its version, looked up first among single
// releases and then among whole release lines. Both ways fill the same bitmap, but a set made from
// a text also keeps that text and hands it back unchanged. Bit numbers index feature_table
// directly, so its row order matters. A set from create or copy ends in destroy.
struct feature_row {
    // 0 keeps a feature out of what this program announces (bits 8 and 12), yet the name is still
    // recognised in another server's list.
    uint32_t offered;
    // Must equal the row's own index, since lookups by bit go straight to feature_table[bit].
    uint32_t bit;
    const char *name;
};

constexpr std::array<feature_row, VD_SERVER_FEATURES_COUNT> feature_table = {{
    {1, 0, "VD_SERVER_FEATURES_REPLICATE_SESSION"},
    {1, 1, "VD_SERVER_FEATURES_REPORT_SET"},
    {1, 2, "VD_SERVER_FEATURES_VNP3_V2"},
    {1, 3, "VD_SERVER_FEATURES_REPLICATE_BLOB_V2"},
    {1, 4, "VD_SERVER_FEATURES_SML"},
    {1, 5, "VD_SERVER_FEATURES_VNP4"},
    {1, 6, "VD_SERVER_FEATURES_VERIFY2"},
    {1, 7, "VD_SERVER_FEATURES_PATTERN_BLOCKLETS"},
    {0, 8, "VD_SERVER_FEATURES_STORE_READ_WRITE"},
    {1, 9, "VD_SERVER_FEATURES_TAG_AND_FINISH"},
    {1, 10, "VD_SERVER_FEATURES_STORE_FROM_TAG"},
    {1, 11, "VD_SERVER_FEATURES_COMPACT_STATISTICS"},
    {0, 12, "VD_SERVER_FEATURES_MUNGE"},
    {1, 13, "VD_SERVER_FEATURES_QUERY_BLOB_LENGTH"},
    {1, 14, "VD_SERVER_FEATURES_STORE_OPERATION_STATISTICS"},
    {1, 15, "VD_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS"},
    {1, 16, "VD_SERVER_FEATURES_DELETE_OPERATION_STATISTICS"},
    {1, 17, "VD_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE"},
}};

// A version pattern, in which parts may be ANY, and the features it stands for: bit n of the mask
// is row n of feature_table.
struct version_row {
    uint32_t version;
    uint32_t mask;
};

constexpr uint32_t ANY = ZR_VERSION_ANY;

// Turns bit numbers into a mask: {0, 1, 2, 6} gives 1 + 2 + 4 + 64 = 71. Each number must be below
// 32, the width of the mask.
constexpr uint32_t bits(std::initializer_list<uint32_t> list) {
    uint32_t mask = 0;
    for (uint32_t b : list)
        mask |= 1u << b;
    return mask;
}

constexpr uint32_t MASK_0 = bits({0});
constexpr uint32_t MASK_012 = bits({0, 1, 2});
constexpr uint32_t MASK_0126 = bits({0, 1, 2, 6});
constexpr uint32_t MASK_0_4 = bits({0, 1, 2, 3, 4});
constexpr uint32_t MASK_0_5 = bits({0, 1, 2, 3, 4, 5});
constexpr uint32_t MASK_0_7 = bits({0, 1, 2, 3, 4, 5, 6, 7});
constexpr uint32_t MASK_0_7_9 = MASK_0_7 | bits({9});
constexpr uint32_t MASK_0_7_9_11 = MASK_0_7_9 | bits({11});

constexpr uint32_t any_branch(uint32_t major, uint32_t minor, uint32_t build) {
    return zr_version_pack(ANY, major, minor, build);
}

// The known releases, searched from the top; the one release with a branch of its own comes
// before the row of the same release on any branch.
std::vector<version_row> make_primary() {
    std::vector<version_row> rows;
    auto add = [&rows](uint32_t major, uint32_t minor, uint32_t build, uint32_t mask) {
        rows.push_back({any_branch(major, minor, build), mask});
    };
    // Both ends are included: 2.12 with 3 and 11 adds nine rows.
    auto add_run = [&add](uint32_t major, uint32_t minor, uint32_t first, uint32_t last,
                          uint32_t mask) {
        for (uint32_t build = first; build <= last; ++build)
            add(major, minor, build, mask);
    };
    add(2, 10, 5, MASK_0);
    add(2, 11, 11, MASK_0);
    add(2, 11, 12, MASK_0);
    add(2, 11, 14, MASK_0);
    add(2, 12, 1, MASK_0);
    add_run(2, 12, 3, 11, MASK_0);
    add(3, 0, 0, MASK_012);
    add_run(3, 1, 0, 21, MASK_012);
    // From build 22 to 43 the 3.1 releases differ only in bit 6, and not in build order, so they
    // are listed one by one. Build 42 is in neither list because its answer depends on the branch.
    for (uint32_t build : {22, 25, 28, 30, 35, 36, 37, 39, 40, 43})
        add(3, 1, build, MASK_0126);
    for (uint32_t build : {23, 24, 26, 27, 29, 31, 32, 33, 34, 38, 41})
        add(3, 1, build, MASK_012);
    // find_row takes the first match, so behind the any-branch row this one would not be reached
    // and branch 13 would lose bit 6.
    rows.push_back({zr_version_pack(13, 3, 1, 42), MASK_0126});
    add(3, 1, 42, MASK_012);
    add_run(3, 2, 0, 3, MASK_0_4);
    add_run(3, 3, 0, 14, MASK_0_5);
    add_run(3, 4, 0, 11, MASK_0_7);
    add_run(3, 5, 0, 6, MASK_0_7_9);
    return rows;
}

const std::vector<version_row> &primary_table() {
    // Built on the first call and then shared; the language makes this initialisation happen once
    // even with several threads. Rows found in it stay valid between calls.
    static const std::vector<version_row> rows = make_primary();
    return rows;
}

// Answers for builds that make_primary does not list, by release line: 3.4.12 is past the run 0 to
// 11 and gets the 3.4 mask here. The row for major 1 has mask 0, which means known to have no
// features and is not the same as finding no row.
constexpr std::array<version_row, 9> fallback_table = {{
    {any_branch(1, ANY, ANY), 0},
    {any_branch(2, ANY, ANY), MASK_0},
    {any_branch(3, 0, ANY), MASK_012},
    {any_branch(3, 1, ANY), MASK_012},
    {any_branch(3, 2, ANY), MASK_0_4},
    {any_branch(3, 3, ANY), MASK_0_5},
    {any_branch(3, 4, ANY), MASK_0_7},
    {any_branch(3, 5, ANY), MASK_0_7_9},
    {any_branch(3, 7, ANY), MASK_0_7_9_11},
}};

// Returns the first matching row, so the order of the table decides between overlapping patterns.
// The pointer leads into the table itself, which must outlive it.
template <typename Rows> const version_row *find_row(const Rows &rows, uint32_t version) {
    for (const version_row &row : rows)
        if (zr_version_matches(row.version, version))
            return &row;
    return nullptr;
}

// Joins the names of the rows that the callback accepts, in table order. The context is passed
// through untouched, and the caller owns the new rope, which is empty when no row is accepted.
zr_rope_t *names_of(bool (*wanted)(const void *, uint32_t), const void *context) {
    zr_rope_t *text = zr_rope_create(nullptr);
    bool first = true;
    for (const feature_row &row : feature_table) {
        if (!wanted(context, row.bit))
            continue;
        if (!first)
            zr_rope_append(text, ",");
        zr_rope_append(text, row.name);
        first = false;
    }
    return text;
}

} // namespace

// The version lookup comes before any allocation, so the error return has nothing to free, and
// *out is already NULL by then.
zr_errstack_t *vd_server_features_create(zr_log_t *log, uint32_t version, const char *text,
                                         vd_server_features_t **out) {
    *out = nullptr;
    uint32_t mask = 0;
    if (text == nullptr) {
        char version_text[ZR_VERSION_TEXT_SIZE];
        zr_version_format(version, version_text);
        const version_row *row = find_row(primary_table(), version);
        if (row == nullptr) {
            VD_LOG(log, ZR_LOG_WARNING,
                   "The server features for server version \"%s\" are unknown, looking up "
                   "fallback.",
                   version_text);
            // A miss in the first table only costs a warning; the error below needs a miss in
            // both.
            row = find_row(fallback_table, version);
        }
        // Not a stop: a server of a later release that sends no list is refused, with a reason.
        if (row == nullptr)
            return zr_errstack_create(VD_SERVER_FEATURES_UNKNOWN,
                                      "Server features could not be determined for version %s.",
                                      version_text);
        mask = row->mask;
    }
    auto *set = static_cast<vd_server_features_t *>(zr_mem_alloc(sizeof(vd_server_features_t)));
    set->head_guard = VD_SERVER_FEATURES_HEAD;
    set->features = zr_bitmap_create(VD_SERVER_FEATURES_COUNT);
    set->text = nullptr;
    set->tail_guard = VD_SERVER_FEATURES_TAIL;
    // The loop runs over the known names, not over the text, so an unknown name sets no bit but
    // stays in the stored text.
    if (text != nullptr) {
        set->text = zr_rope_create(text);
        for (const feature_row &row : feature_table)
            if (zr_string_list_contains(set->text, row.name, ZR_CASE_INSENSITIVE))
                zr_bitmap_set(set->features, row.bit);
    } else {
        for (uint32_t bit = 0; bit < VD_SERVER_FEATURES_COUNT; ++bit)
            if ((mask & (1u << bit)) != 0)
                zr_bitmap_set(set->features, bit);
    }
    vd_server_features_check(set, ZR_CHECK_FULL);
    *out = set;
    return nullptr;
}

// The range test comes first, so a bit of 18 or more answers false without reaching the bitmap.
bool vd_server_features_has(const vd_server_features_t *set, uint32_t bit) {
    vd_server_features_check(set, ZR_CHECK_GUARDS);
    return bit < VD_SERVER_FEATURES_COUNT && zr_bitmap_test(set->features, bit);
}

zr_rope_t *vd_server_features_to_text(const vd_server_features_t *set) {
    vd_server_features_check(set, ZR_CHECK_GUARDS);
    // The received list goes back as it came, with its own spelling, order and unknown names; only
    // a set made from a version has its names put together from the bits.
    if (set->text != nullptr)
        return zr_rope_duplicate(set->text);
    return names_of(
        [](const void *s, uint32_t bit) {
            return zr_bitmap_test(static_cast<const vd_server_features_t *>(s)->features, bit);
        },
        set);
}

bool vd_server_features_has_text(const vd_server_features_t *set) {
    vd_server_features_check(set, ZR_CHECK_GUARDS);
    return set->text != nullptr;
}

// Copies by way of the text form: a source made from a version is written out as feature names,
// which create matches back to the same bits. The version argument of 0 plays no part, because a
// text is given.
vd_server_features_t *vd_server_features_copy(const vd_server_features_t *set, zr_log_t *log) {
    zr_rope_t *text = vd_server_features_to_text(set);
    vd_server_features_t *copy = nullptr;
    // Built from a text, which never fails.
    zr_errstack_t *error = vd_server_features_create(log, 0, zr_rope_text(text), &copy);
    if (error != nullptr)
        zr_errstack_destroy(error);
    zr_rope_destroy(text);
    return copy;
}

void vd_server_features_destroy(vd_server_features_t *set) {
    vd_server_features_check(set, ZR_CHECK_GUARDS);
    zr_bitmap_destroy(set->features);
    if (set->text != nullptr)
        zr_rope_destroy(set->text);
    // The dead values are the bitwise complements of the live ones, so a later check through a
    // stale pointer can notice the destroyed set as long as the memory has not been reused.
    set->head_guard = VD_SERVER_FEATURES_HEAD_DEAD;
    set->tail_guard = VD_SERVER_FEATURES_TAIL_DEAD;
    zr_mem_free(set);
}

// Guards are compared at either strength; the full check, used at creation, also walks
// feature_table to confirm that each row sits at its own bit number.
void vd_server_features_check(const vd_server_features_t *set, uint32_t strength) {
    if (set == nullptr) {
        ZR_ASSERT_FAIL("Server feature is NULL.");
        return;
    }
    if (set->head_guard != VD_SERVER_FEATURES_HEAD)
        ZR_ASSERT_FAIL("Server feature MAG1.");
    if (set->tail_guard != VD_SERVER_FEATURES_TAIL)
        ZR_ASSERT_FAIL("Server feature MAG2.");
    if (strength == ZR_CHECK_FULL) {
        for (uint32_t i = 0; i < feature_table.size(); ++i)
            if (feature_table[i].bit != i)
                ZR_ASSERT_FAIL("Supported_features and feature items are out of sync.");
    }
}

// Returns NULL for a bit outside the table; the string is static and must not be freed.
const char *vd_server_features_name(uint32_t bit) {
    return bit < VD_SERVER_FEATURES_COUNT ? feature_table[bit].name : nullptr;
}

zr_rope_t *vd_server_features_offered_names() {
    return names_of([](const void *, uint32_t bit) { return feature_table[bit].offered != 0; },
                    nullptr);
}

// Bits 8 and 12 are not offered, so the first byte comes out as FF and the second as 77.
void vd_server_features_offered_bitmap(uint8_t bytes[VD_SERVER_FEATURES_BITMAP_BYTES]) {
    zr_memory_bitmap_t *bitmap = zr_bitmap_create(VD_SERVER_FEATURES_COUNT);
    for (const feature_row &row : feature_table)
        if (row.offered != 0)
            zr_bitmap_set(bitmap, row.bit);
    zr_bitmap_to_bytes(bitmap, bytes, VD_SERVER_FEATURES_BITMAP_BYTES);
    zr_bitmap_destroy(bitmap);
}
