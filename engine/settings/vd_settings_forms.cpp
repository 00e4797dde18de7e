// The text forms of one setting's value: reading and printing.
#include "engine/maintenance/vd_blob_budget.h"
#include "engine/maintenance/vd_verify_scrub.h"
#include "engine/settings/vd_settings.h"
#include "filters/compress/compress.h"
#include "filters/parser/blocklet_parser.h"
#include "filters/signature/signature.h"
#include "filters/stream/vd_filter.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_cache.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_string.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Pairs a name with the number kept in the settings. The settings file stores only the number, so
// a number that is already in use must keep its meaning when a table below is changed.
struct named_value {
    const char *name;
    int64_t value;
};

// The value of the first name equal to the text (any case), or false.
template <size_t N> bool value_of(const named_value (&names)[N], const char *text, int64_t *value) {
    for (const named_value &n : names)
        if (zr_string_equal(n.name, text, ZR_CASE_INSENSITIVE)) {
            *value = n.value;
            return true;
        }
    return false;
}

// The reverse lookup goes by exact number and gives nullptr for one without an entry, leaving the
// caller to choose a fallback text.
template <size_t N> const char *name_of(const named_value (&names)[N], int64_t value) {
    for (const named_value &n : names)
        if (n.value == value)
            return n.name;
    return nullptr;
}

// Used only for reading. Printing goes through the signature function of the value instead, so a
// new hash name needs both places to agree.
constexpr named_value hash_names[] = {{"md5", 0}, {"sha1", 1}, {"tiger192", 5}, {"tiger160", 6}};
constexpr named_value blob_tag_names[] = {{"Hash", 0}, {"HashOfHashes", 1}, {"Sequence", 2}};
constexpr named_value bitmap_names[] = {{"None", 0}, {"RLC", 1}, {"Merrow", 2}, {"Null", 3}};
constexpr named_value cache_mode_names[] = {
    {"Disk", 0}, {"Hybrid", 1}, {"Memory", 2}, {"Compact", 3}, {"Extended", 4}};
constexpr named_value sift_names[] = {{"Even", 1},  {"Random", 2},     {"FIFO", 3},
                                      {"Empty", 4}, {"ClusterAge", 5}, {"LRU", 6}};
constexpr named_value pool_type_names[] = {{"Normal", 0}, {"Analysis", 1}};
// Used only for printing; reading asks the parser code for the type. A stored value without an
// entry here, such as 1, prints as "Unknown".
constexpr named_value parser_names[] = {
    {"Fixed", 0}, {"Flex5", 5}, {"MD5", 6}, {"Playback_Flex5", 7}};

// Passes the message through "%s", so a percent sign in a reason from a helper is not taken as a
// format.
zr_errstack_t *fail(const char *message) {
    return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "%s", message);
}

zr_errstack_t *read_number(const char *text, int64_t *value) {
    const char *reason = zr_string_to_int64(text, value);
    return reason != nullptr ? fail(reason) : nullptr;
}

zr_errstack_t *read_size(const char *text, int64_t *value) {
    const char *reason = misc_text_to_int64_size(text, value);
    return reason != nullptr ? fail(reason) : nullptr;
}

// "UNLIMITED" or "DISABLED" (any case) stands for the given value.
zr_errstack_t *read_keyword_or(const char *keyword, int64_t stands_for, bool size, const char *text,
                               int64_t *value) {
    if (zr_string_equal(text, keyword, ZR_CASE_INSENSITIVE)) {
        *value = stands_for;
        return nullptr;
    }
    return size ? read_size(text, value) : read_number(text, value);
}

template <size_t N>
zr_errstack_t *read_named(const named_value (&names)[N], const char *text, int64_t *value,
                          const char *message) {
    return value_of(names, text, value) ? nullptr : fail(message);
}

// A mask the value holds, from the parsers of its owners.
template <typename Parse> zr_errstack_t *read_mask(Parse parse, const char *text, int64_t *value) {
    // The mask is parsed into a local, so value stays untouched when the parser reports an error.
    uint64_t mask = 0;
    zr_errstack_t *error = parse(text, &mask);
    if (error == nullptr)
        *value = static_cast<int64_t>(mask);
    return error;
}

zr_rope_t *text_rope(const char *text) {
    return zr_rope_create(text);
}

zr_rope_t *number_rope(int64_t value) {
    return zr_rope_create_printf("%" PRId64, value);
}

zr_rope_t *size_rope(int64_t value) {
    char buffer[ZR_STRING_NUMBER_BUFFER];
    return zr_rope_create(misc_int64_to_text(value, buffer));
}

template <size_t N>
zr_rope_t *named_rope(const named_value (&names)[N], int64_t value, const char *otherwise) {
    const char *name = name_of(names, value);
    return zr_rope_create(name != nullptr ? name : otherwise);
}

} // namespace

// Falls back to a fixed text, so the result is never nullptr and can go straight into a rope. The
// next two functions work alike.
const char *vd_settings_index_cache_mode_name(int64_t mode) {
    const char *name = name_of(cache_mode_names, mode);
    return name != nullptr ? name : "Unknown";
}

const char *vd_settings_sift_method_name(int64_t method) {
    const char *name = name_of(sift_names, method);
    return name != nullptr ? name : "Unknown.";
}

const char *vd_settings_pool_type_name(int64_t type) {
    const char *name = name_of(pool_type_names, type);
    return name != nullptr ? name : "Unknown.";
}

// Turns a setting name and its text into an id and a number; storing the number is left to the
// caller. For a deprecated setting it returns nullptr with ignored true: id is set but value is
// not, so the caller must test ignored before using value. An unknown name leaves both id and
// value untouched.
zr_errstack_t *vd_settings_parse_value(const char *name, const char *text, uint32_t *id,
                                       int64_t *value, bool *ignored) {
    *ignored = false;
    int32_t found = vd_settings_id_from_name(name);
    if (found < 0)
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "%s is not a known setting.", name);
    *id = static_cast<uint32_t>(found);
    const vd_setting_row_t &row = vd_settings_table[found];
    // Either mark makes a setting deprecated. The assertion reports a row whose form says so while
    // its deprecated field is still zero.
    if (row.deprecated != 0 || row.form == VD_FORM_DEPRECATED) {
        if (row.deprecated == 0)
            ZR_ASSERT_FAIL("Setting field \"%s\" is active, should be deprecated.", row.name);
        zr_low_log_event(ZR_LOG_WARNING, zr_hooks_program_text(ZR_PROGRAM_PRODUCT_NAME),
                         "The %s setting has been deprecated. The setting no longer has an "
                         "effect.",
                         row.name);
        *ignored = true;
        return nullptr;
    }
    // The form of the row alone picks the reader, and printing switches on the same forms. A new
    // form needs a case in both, or reading refuses it and printing asserts.
    switch (row.form) {
    case VD_FORM_NUMBER:
        return read_number(text, value);
    case VD_FORM_SIZE:
        return read_size(text, value);
    case VD_FORM_SWITCH:
        if (zr_string_equal(text, "Enabled", ZR_CASE_INSENSITIVE)) {
            *value = 1;
            return nullptr;
        }
        if (zr_string_equal(text, "Disabled", ZR_CASE_INSENSITIVE)) {
            *value = 0;
            return nullptr;
        }
        return zr_errstack_create(
            ZR_ERRSTACK_NO_CODE, "Expecting either \"Enabled\" or \"Disabled\" for setting \"%s\".",
            row.name);
    // These forms differ in the number that stands for the keyword. For "unlimited" this one
    // stores 0 and the next two store -1, while the flag chooses between reading a size and a
    // plain number. The printing cases must use the same numbers to give the keyword back.
    case VD_FORM_SIZE_OR_UNLIMITED_ZERO:
        return read_keyword_or("UNLIMITED", 0, true, text, value);
    case VD_FORM_SIZE_OR_UNLIMITED_NEGATIVE:
        return read_keyword_or("UNLIMITED", -1, true, text, value);
    case VD_FORM_NUMBER_OR_UNLIMITED_NEGATIVE:
        return read_keyword_or("UNLIMITED", -1, false, text, value);
    case VD_FORM_NUMBER_OR_DISABLED:
        return read_keyword_or("DISABLED", 0, false, text, value);
    case VD_FORM_SIZE_OR_DISABLED:
        return read_keyword_or("DISABLED", 0, true, text, value);
    // Errors for time and cache aging carry VD_SETTINGS_INVALID, while those made by fail carry no
    // code.
    case VD_FORM_TIME: {
        const char *reason = misc_text_to_time(text, value);
        return reason != nullptr ? zr_errstack_create(VD_SETTINGS_INVALID, "%s", reason) : nullptr;
    }
    case VD_FORM_PARSER: {
        uint32_t type = blocklet_parser_type_from_name(text);
        // The unknown marker has the same type as a real parser number, so it must be caught
        // before the type is stored.
        if (type == BLOCKLET_PARSER_TYPE_UNKNOWN)
            return fail("Unknown blocklet parser.");
        *value = type;
        return nullptr;
    }
    case VD_FORM_COMPRESSION: {
        uint32_t method = compress_algorithm_from_name(text);
        if (method == COMPRESS_UNKNOWN)
            return fail("Unknown compression function.");
        *value = method;
        return nullptr;
    }
    case VD_FORM_HASH:
        return read_named(hash_names, text, value, "Unknown hash function.");
    case VD_FORM_BLOB_TAG:
        return read_named(blob_tag_names, text, value,
                          "Blob tag must be one of \"Hash\", \"HashOfHashes\" or \"Sequence\".");
    case VD_FORM_BITMAP_COMPRESSION:
        return read_named(bitmap_names, text, value, "Unknown bitmap compression function.");
    case VD_FORM_INDEX_CACHE_MODE:
        return read_named(cache_mode_names, text, value, "Unknown index cache mode.");
    case VD_FORM_INDEX_SIFT_METHOD:
        return read_named(sift_names, text, value, "Unknown index sift method.");
    case VD_FORM_POOL_TYPE:
        return read_named(pool_type_names, text, value,
                          "Pool type must be one of \"Normal\" or \"Analysis\".");
    case VD_FORM_CACHE_AGING: {
        uint32_t algorithm = zr_cache_algorithm_from_name(text);
        // Only algorithms 0 to 2 are accepted; a larger number from the lookup is refused.
        if (algorithm > 2)
            return zr_errstack_create(VD_SETTINGS_INVALID, "Invalid cluster cache aging algorithm");
        *value = algorithm;
        return nullptr;
    }
    case VD_FORM_FILTER_LIST:
        // This parser takes the mask first and the text second; the lambda swaps them into the
        // order in which read_mask calls.
        return read_mask([](const char *t, uint64_t *m) { return vd_filter_options_parse(m, t); },
                         text, value);
    case VD_FORM_BUDGET_OPERATIONS:
        return read_mask(vd_blob_budget_mask_from_text, text, value);
    case VD_FORM_SCRUB_TYPES:
        return read_mask(vd_verify_scrub_parse_types, text, value);
    // Fixed settings share the refusal with forms that have no case, so their values cannot be
    // given as text. Printing has no case for them either.
    case VD_FORM_FIXED:
    default:
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "%s is not a run time setting.", row.name);
    }
}

// Returns a new rope that the caller must destroy, or nullptr for an id out of range, a deprecated
// setting or a form without a case. Callers must therefore test the result before using its text.
zr_rope_t *vd_settings_format_value(uint32_t id, int64_t value) {
    if (id >= VD_SETTINGS_COUNT) {
        ZR_ASSERT_FAIL("Invalid setting requested.");
        return nullptr;
    }
    const vd_setting_row_t &row = vd_settings_table[id];
    if (row.deprecated != 0)
        return nullptr;
    switch (row.form) {
    case VD_FORM_NUMBER:
        return number_rope(value);
    case VD_FORM_SIZE:
        return size_rope(value);
    case VD_FORM_SWITCH:
        // Only 1 prints as enabled; any other number, such as 2, prints as disabled.
        return text_rope(value == 1 ? "Enabled" : "Disabled");
    case VD_FORM_SIZE_OR_UNLIMITED_ZERO:
        // Zero counts as unlimited here. In the two cases after this one, zero is printed as an
        // amount and only negative numbers are unlimited.
        return value <= 0 ? text_rope("Unlimited") : size_rope(value);
    case VD_FORM_SIZE_OR_UNLIMITED_NEGATIVE:
        return value < 0 ? text_rope("Unlimited") : size_rope(value);
    case VD_FORM_NUMBER_OR_UNLIMITED_NEGATIVE:
        return value < 0 ? text_rope("Unlimited") : number_rope(value);
    case VD_FORM_NUMBER_OR_DISABLED:
        // Only zero means disabled. A negative number is printed as it stands.
        return value == 0 ? text_rope("Disabled") : number_rope(value);
    case VD_FORM_SIZE_OR_DISABLED:
        return value == 0 ? text_rope("Disabled") : size_rope(value);
    case VD_FORM_TIME: {
        char buffer[ZR_STRING_NUMBER_BUFFER];
        return text_rope(misc_time_to_text(value, buffer));
    }
    case VD_FORM_PARSER:
        return named_rope(parser_names, value, "Unknown");
    case VD_FORM_COMPRESSION: {
        // The name lookup takes 32 bits, so the range is tested before the cast. Without the test,
        // 4294967296 would be cut to 0 and printed with the name of method 0.
        const char *name = value >= 0 && value <= UINT32_MAX
                               ? compress_algorithm_name(static_cast<uint32_t>(value))
                               : nullptr;
        return text_rope(name != nullptr ? name : "Unknown");
    }
    case VD_FORM_HASH: {
        // The stored hash number is first mapped to a signature function, and the marker for no
        // function must be caught before the nickname lookup.
        uint32_t function = vd_settings_signature_function_of_hash(value);
        return text_rope(function != VD_SETTINGS_NO_SIGNATURE
                             ? sgf_nickname_of(static_cast<int32_t>(function))
                             : "Unknown");
    }
    case VD_FORM_BLOB_TAG:
        return named_rope(blob_tag_names, value, "Unknown");
    case VD_FORM_BITMAP_COMPRESSION:
        return named_rope(bitmap_names, value, "None");
    case VD_FORM_INDEX_CACHE_MODE:
        return text_rope(vd_settings_index_cache_mode_name(value));
    case VD_FORM_INDEX_SIFT_METHOD:
        return text_rope(vd_settings_sift_method_name(value));
    case VD_FORM_POOL_TYPE:
        return text_rope(vd_settings_pool_type_name(value));
    case VD_FORM_CACHE_AGING:
        return text_rope(zr_cache_algorithm_name(static_cast<uint32_t>(value)));
    case VD_FORM_FILTER_LIST:
        return vd_filter_options_text(static_cast<uint64_t>(value));
    case VD_FORM_BUDGET_OPERATIONS:
        return vd_blob_budget_mask_to_text(static_cast<uint64_t>(value));
    case VD_FORM_SCRUB_TYPES:
        return vd_verify_scrub_types_text(static_cast<uint64_t>(value));
    default:
        ZR_ASSERT_FAIL("Unknown setting field.");
        return nullptr;
    }
}
