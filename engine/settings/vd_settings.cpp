// The settings record: table access, creation, values, copies, comparisons and derived values.
#include "engine/settings/vd_settings.h"

#include "engine/settings/vd_param.h"
#include "filters/parser/blocklet_parser.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_miscsys.h"
#include "utility/core/zr_string.h"

#include <cinttypes>
#include <cstring>
#include <memory>

namespace {

// Manages the record that holds one 64-bit value per setting together with its version fields and
// repository id, and works out lengths, signature functions and parsers from those values. Ids
// index both vd_settings_table and the record's value array, so row order in the table is part of
// the contract. Create allocates the record and its array and fills in the defaults; accessors
// check the guards before they touch a field; destroy frees both. Derived values build on
// vd_settings_get: the hash setting selects a signature function, its width gives the hash length,
// and that feeds the tag length and the tag check.
constexpr uint32_t SERIALISED_FIXED = 184; // everything but the values
// Exactly the size with 171 values: 8 * 171 + 184 = 1552.
constexpr uint32_t SERIALISED_LEAST = 1552;

// Reports a bad id and returns false, so that each caller can give a harmless result instead of
// indexing past the table.
bool id_ok(uint32_t id, const char *message) {
    if (id < VD_SETTINGS_COUNT)
        return true;
    ZR_ASSERT_FAIL("%s", message);
    return false;
}

// A repository is named by a random 64-bit number that is never 0.
uint64_t new_repository_id() {
    // A zero draw is simply drawn again, at most 64 times.
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint64_t id = 0;
        zr_errstack_t *error = zr_miscsys_crypt_random64(&id);
        if (error != nullptr) {
            zr_errstack_destroy(error);
            // If the cryptographic source fails, the id comes from the random seed instead, so
            // creating a record does not fail for this reason.
            id = zr_miscsys_random_seed();
        }
        if (id != 0)
            return id;
    }
    // Reached only after 64 zeros in a row; a fixed 1 still keeps the rule that the id is not 0.
    return 1;
}

// Writes the first 171 values, so the array must already be that long; values beyond them in a
// longer record are left alone. It also confirms that row i has id i, on which direct indexing by
// id rests.
void fill_defaults(vd_settings_t *settings) {
    for (uint32_t i = 0; i < VD_SETTINGS_COUNT; ++i) {
        if (vd_settings_table[i].id != i)
            ZR_ASSERT_FAIL("Missing/out of order setting in SETTINGS.");
        settings->values[i] = vd_settings_table[i].default_value;
    }
}

} // namespace

const char *vd_settings_get_name(uint32_t id) {
    if (!id_ok(id, "Invalid setting field value was passed."))
        return "";
    return vd_settings_table[id].name;
}

// Linear search that returns the first match; the result is signed so that -1 can mean no such
// name.
int32_t vd_settings_id_from_name(const char *text) {
    for (uint32_t i = 0; i < VD_SETTINGS_COUNT; ++i)
        if (zr_string_equal(vd_settings_table[i].name, text, ZR_CASE_INSENSITIVE))
            return static_cast<int32_t>(i);
    return -1;
}

bool vd_settings_is_active(uint32_t id) {
    return id_ok(id, "Invalid setting requested.") && vd_settings_table[id].deprecated == 0;
}

bool vd_settings_is_create_time(uint32_t id) {
    return id_ok(id, "Invalid setting requested.") &&
           vd_settings_table[id].kind == VD_SETTING_CREATE_TIME;
}

// An id out of range fails the first test and gives false, so the second test does not report it
// again.
bool vd_settings_is_changeable(uint32_t id) {
    return vd_settings_is_active(id) && !vd_settings_is_create_time(id);
}

// An id out of range gives 0, which is also the number of VD_SETTING_CREATE_TIME, so the result
// alone does not tell the two apart.
uint32_t vd_settings_kind(uint32_t id) {
    return id_ok(id, "Invalid setting requested.") ? vd_settings_table[id].kind : 0;
}

// Compares only the two guards; the count and the values are not looked at.
void vd_settings_check(const vd_settings_t *settings) {
    if (settings == nullptr) {
        ZR_ASSERT_FAIL("Settings is NULL.");
        return;
    }
    if (settings->head_guard != VD_SETTINGS_HEAD)
        ZR_ASSERT_FAIL("Magic1.");
    if (settings->tail_guard != VD_SETTINGS_TAIL)
        ZR_ASSERT_FAIL("Magic2.");
}

vd_settings_t *vd_settings_create() {
    // The values first: a raise of the second allocation gives the first back.
    std::unique_ptr<int64_t, void (*)(void *)> values(
        static_cast<int64_t *>(zr_mem_alloc(VD_SETTINGS_COUNT * sizeof(int64_t))), zr_mem_free);
    auto *settings = static_cast<vd_settings_t *>(zr_mem_alloc(sizeof(vd_settings_t)));
    // Leaves the upgrade and previous-version fields at 0, as nothing below sets them.
    memset(static_cast<void *>(settings), 0, sizeof *settings);
    settings->head_guard = VD_SETTINGS_HEAD;
    settings->version = VD_SETTINGS_VERSION;
    settings->loaded_version = VD_SETTINGS_VERSION;
    settings->sub_version = 1;
    const vd_param_t *program = vd_param_current();
    settings->creator_version = program->version;
    settings->creator_release_date = program->release_date;
    settings->creator_revision = vd_get_program_revision();
    zr_datetime_t now = 0;
    if (zr_datetime_now_checked(&now) == nullptr)
        settings->creation_time = now;
    settings->repository_id = new_repository_id();
    settings->count = VD_SETTINGS_COUNT;
    // From here the record owns the array. This has to come before fill_defaults, which writes
    // through settings->values.
    settings->values = values.release();
    fill_defaults(settings);
    settings->tail_guard = VD_SETTINGS_TAIL;
    vd_settings_check(settings);
    return settings;
}

// The array goes first, while the record that points to it still exists. The guards then get the
// complements of their live values, so that later use of the record can be noticed.
void vd_settings_destroy(vd_settings_t *settings) {
    vd_settings_check(settings);
    zr_mem_free(settings->values);
    settings->values = nullptr;
    settings->head_guard = VD_SETTINGS_HEAD_DEAD;
    settings->tail_guard = VD_SETTINGS_TAIL_DEAD;
    zr_mem_free(settings);
}

// An id out of range reads as 0, which is also an ordinary value.
int64_t vd_settings_get(const vd_settings_t *settings, uint32_t id) {
    vd_settings_check(settings);
    if (!id_ok(id, "Setting out of range."))
        return 0;
    return settings->values[id];
}

bool vd_settings_is_set(const vd_settings_t *settings, uint32_t id) {
    return vd_settings_get(settings, id) != 0;
}

// Stores the value without judging it; whether it is allowed is a matter for verification. A
// deprecated id is passed over silently.
void vd_settings_set(vd_settings_t *settings, uint32_t id, int64_t value) {
    vd_settings_check(settings);
    if (!id_ok(id, "Setting out of range."))
        return;
    if (vd_settings_table[id].deprecated == 0)
        settings->values[id] = value;
}

// Only values change; the repository id, versions and times stay as they were.
void vd_settings_reset(vd_settings_t *settings) {
    vd_settings_check(settings);
    fill_defaults(settings);
}

// The result counts every pair in the array, including those that vd_settings_set passed over.
// When an id occurs twice, the later pair wins.
uint32_t vd_settings_apply(vd_settings_t *settings, const zr_array_t *pairs) {
    uint32_t n = zr_array_count(pairs);
    for (uint32_t i = 0; i < n; ++i) {
        auto *pair = static_cast<const vd_setting_pair_t *>(zr_array_get(pairs, i));
        vd_settings_set(settings, pair->id, pair->value);
    }
    return n;
}

// A deep copy that also takes over the source's repository id, versions and times. The destination
// must be a live record, since its array is reused or freed here.
void vd_settings_copy(const vd_settings_t *source, vd_settings_t *destination) {
    vd_settings_check(source);
    vd_settings_check(destination);
    if (source == destination) {
        ZR_ASSERT_FAIL("Attempt to copy setting to itself");
        return;
    }
    // Kept aside because the struct assignment below overwrites this pointer with the source's.
    int64_t *values = destination->values;
    // An array of the same length is reused; otherwise it is replaced by one of the source's
    // length, which can be more than 171.
    if (destination->count != source->count) {
        zr_mem_free(values);
        values = static_cast<int64_t *>(zr_mem_alloc(source->count * sizeof(int64_t)));
    }
    memcpy(values, source->values, source->count * sizeof(int64_t));
    *destination = *source;
    // Gives the destination its own array back. Without this both records would point to one
    // array, and destroying both would free it twice.
    destination->values = values;
}

// Create supplies a valid destination; its defaults and its new repository id are then replaced by
// the source's. The caller destroys the result.
vd_settings_t *vd_settings_duplicate(const vd_settings_t *source) {
    vd_settings_t *copy = vd_settings_create();
    vd_settings_copy(source, copy);
    return copy;
}

// Looks at values only, not at versions, times or repository ids. When the records are equal,
// *first_different is not written, so a caller must test the result first.
bool vd_settings_compare(const vd_settings_t *a, const vd_settings_t *b, uint32_t mode,
                         uint32_t *first_different) {
    vd_settings_check(a);
    vd_settings_check(b);
    static const uint32_t data_format[] = {
        VD_SETTING_MINIMUM_BLOCKLET_LENGTH, VD_SETTING_MEAN_BLOCKLET_LENGTH,
        VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, VD_SETTING_HASH_FUNCTION, VD_SETTING_BLOB_TAG};
    auto differs = [&](uint32_t id) {
        if (a->values[id] == b->values[id])
            return false;
        if (first_different != nullptr)
            *first_different = id;
        return true;
    };
    switch (mode) {
    case 0:
    case 2:
    case 3:
        // Stops at the 171 known ids, so extra values in a longer record do not count as a
        // difference. Mode 3 takes in the create-time and restart kinds.
        for (uint32_t id = 0; id < VD_SETTINGS_COUNT; ++id) {
            uint32_t kind = vd_settings_table[id].kind;
            bool compared = mode == 0 || (mode == 2 && kind == VD_SETTING_CREATE_TIME) ||
                            (mode == 3 && kind != VD_SETTING_RUN_TIME);
            if (compared && differs(id))
                return false;
        }
        return true;
    case 1:
        for (uint32_t id : data_format)
            if (differs(id))
                return false;
        return true;
    default:
        ZR_ASSERT_FAIL("Unknown comparison.");
        return false;
    }
}

uint64_t vd_settings_get_repository_id(const vd_settings_t *settings) {
    vd_settings_check(settings);
    return settings->repository_id;
}

void vd_settings_set_repository_id(vd_settings_t *settings, uint64_t id) {
    vd_settings_check(settings);
    settings->repository_id = id;
}

uint32_t vd_settings_get_version(const vd_settings_t *settings) {
    vd_settings_check(settings);
    return settings->version;
}

uint32_t vd_settings_get_loaded_version(const vd_settings_t *settings) {
    vd_settings_check(settings);
    return settings->loaded_version;
}

uint32_t vd_settings_get_sub_version(const vd_settings_t *settings) {
    vd_settings_check(settings);
    return settings->sub_version;
}

bool vd_settings_version_at_least(const vd_settings_t *settings, uint32_t version,
                                  uint32_t sub_version) {
    vd_settings_check(settings);
    return version < settings->version ||
           (version == settings->version && settings->sub_version >= sub_version);
}

// Tests the lower bound only: 110 passes and 109 does not.
bool vd_settings_is_readable_version(const vd_settings_t *settings) {
    vd_settings_check(settings);
    return settings->version >= VD_SETTINGS_OLDEST_VERSION;
}

// Calculated in 64 bits so that a large count cannot wrap before the comparison. 171 values give
// 1552 and 180 give 1624, while 100 would give 984 and is raised to 1552.
uint32_t vd_settings_serialised_size(const vd_settings_t *settings) {
    uint64_t size = 8ull * vd_settings_check_count(settings) + SERIALISED_FIXED;
    return size < SERIALISED_LEAST ? SERIALISED_LEAST : static_cast<uint32_t>(size);
}

uint32_t vd_settings_check_count(const vd_settings_t *settings) {
    vd_settings_check(settings);
    if (settings->count >= 0xFFFFFFFF)
        ZR_ASSERT_FAIL("Too many settings.");
    return settings->count;
}

// The array is indexed by the hash setting: 0 gives function 9 and 5 gives 23, while 2, 3 and 4
// have no function and give the same marker as a number outside 0 to 10.
uint32_t vd_settings_signature_function_of_hash(int64_t hash) {
    static const uint32_t functions[11] = {9,
                                           15,
                                           VD_SETTINGS_NO_SIGNATURE,
                                           VD_SETTINGS_NO_SIGNATURE,
                                           VD_SETTINGS_NO_SIGNATURE,
                                           23,
                                           24,
                                           3,
                                           12,
                                           11,
                                           10};
    if (hash < 0 || hash > 10)
        return VD_SETTINGS_NO_SIGNATURE;
    uint32_t function = functions[hash];
    // The marker is tested first so that no width is asked for it. A real function must give at
    // least 8 bytes, the length that vd_settings_get_blob_hash_length returns for a shortened
    // hash.
    if (function != VD_SETTINGS_NO_SIGNATURE && sgf_width_of(static_cast<int32_t>(function)) < 8)
        ZR_ASSERT_FAIL("Hash function too narrow for the Vollerand.");
    return function;
}

uint32_t vd_settings_get_signature_function(const vd_settings_t *settings) {
    return vd_settings_signature_function_of_hash(
        vd_settings_get(settings, VD_SETTING_HASH_FUNCTION));
}

// 0 means that the hash setting selects no function.
uint32_t vd_settings_get_hash_length(const vd_settings_t *settings) {
    uint32_t function = vd_settings_get_signature_function(settings);
    if (function == VD_SETTINGS_NO_SIGNATURE)
        return 0;
    return sgf_width_of(static_cast<int32_t>(function));
}

// The full length is used only when the setting is exactly 1; any other value gives 8 bytes.
uint32_t vd_settings_get_blob_hash_length(const vd_settings_t *settings) {
    if (vd_settings_get(settings, VD_SETTING_BLOB_STORES_FULL_HASH) != 1)
        return 8;
    return vd_settings_get_hash_length(settings);
}

// Tag kinds 0 and 1 are as long as the hash, so their length follows the hash setting, while kind
// 2 has 16 bytes whatever the hash. An unknown kind gives 0.
uint32_t vd_settings_get_blob_tag_length(const vd_settings_t *settings) {
    uint32_t length = 0;
    switch (vd_settings_get(settings, VD_SETTING_BLOB_TAG)) {
    case 0:
    case 1:
        length = vd_settings_get_hash_length(settings);
        break;
    case 2:
        length = 16;
        break;
    default:
        ZR_ASSERT_FAIL("Unknown BLOB tag.");
        return 0;
    }
    if (length > 255)
        ZR_ASSERT_FAIL("Enormous BLOB tags not supported.");
    return length;
}

// Folds every value outside 0 to 2 into 3, a number that vd_settings_get_blob_tag_length treats as
// unknown.
int64_t vd_settings_clamp_blob_tag(int64_t tag) {
    return tag >= 0 && tag <= 2 ? tag : 3;
}

bool vd_settings_is_playback_parser(const vd_settings_t *settings) {
    return vd_settings_get(settings, VD_SETTING_BLOCKLET_PARSER) == BLOCKLET_PARSER_TYPE_PLAYBACK;
}

// Makes a new parser from the current values, which the caller owns. Later changes to the settings
// are not passed on to it by this code.
blocklet_parser_t *vd_settings_create_parser(const vd_settings_t *settings) {
    int64_t type = vd_settings_get(settings, VD_SETTING_BLOCKLET_PARSER);
    blocklet_parser_function_t function =
        type >= 0 && type <= UINT32_MAX
            ? blocklet_parser_function_by_type(static_cast<uint32_t>(type))
            : nullptr;
    if (function == nullptr) {
        ZR_ASSERT_FAIL("Unknown parser.");
        return nullptr;
    }
    blocklet_parser_t *parser = blocklet_parser_create(function);
    auto length = [settings](uint32_t id) {
        return static_cast<uint32_t>(vd_settings_get(settings, id));
    };
    // The fixed parser is given the mean length alone; the minimum and maximum settings are not
    // passed to it.
    if (type == BLOCKLET_PARSER_TYPE_FIXED) {
        blocklet_parser_set_mean(parser, length(VD_SETTING_MEAN_BLOCKLET_LENGTH));
        return parser;
    }
    blocklet_parser_set_minimum(parser, length(VD_SETTING_MINIMUM_BLOCKLET_LENGTH));
    blocklet_parser_set_mean(parser, length(VD_SETTING_MEAN_BLOCKLET_LENGTH));
    blocklet_parser_set_maximum(parser, length(VD_SETTING_MAXIMUM_BLOCKLET_LENGTH));
    return parser;
}

// Lengths are compared in bytes but reported doubled, as two characters per byte: for an expected
// 16 bytes the message asks for 32 characters. NULL means that the length fits.
zr_errstack_t *vd_check_tag_length(uint32_t length, const vd_settings_t *settings) {
    uint32_t expected = vd_settings_get_blob_tag_length(settings);
    if (length == expected)
        return nullptr;
    zr_errstack_t *error =
        zr_errstack_create(10000,
                           "The tag argument is not the correct length.\nExpecting %" PRIu32
                           " characters, got %" PRIu32 ".",
                           2 * expected, 2 * length);
    zr_errstack_add(error, "The tag argument contained an error.");
    return error;
}
