// Observations, the parser from settings and the data-message header of the deduplication
// protocols.
#include "engine/vnp/vd_vnp_misc.h"

#include "engine/blob/vd_blob_tag.h"
#include "engine/blob/vd_blob_lock.h"
#include "engine/settings/vd_bytes.h"
#include "engine/vnp/vd_vnp_pool.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"

#include <cinttypes>
#include <initializer_list>

namespace {

// Publishes a transfer's progress as named observations, builds a blocklet parser from settings,
// lays out a data message header and looks up a BLOB by tag. An observation's index serves both as
// its place in this table and as the hint given to the observer, so the table must keep the order
// of the header's enumeration. The look-up does its pool work between the start and finish of one
// session operation, through a table of calls.
constexpr const char *names[VD_VNP_OBSERVE_COUNT] = {
    "BLOB Tag",          "Pre-dedup size (bytes)", "Pre-dedup Tx (bytes)",
    "Actual Tx (bytes)", "Actual Rx (bytes)",      "VNP version"};

// "Start Time" follows the six, where its look-up starts.
constexpr uint32_t START_TIME_HINT = VD_VNP_OBSERVE_COUNT;

// The largest mean the fixed parser is given: the settings' bound on a fixed length.
constexpr int64_t FIXED_MAXIMUM = 1024 * 1024;

} // namespace

const char *vd_vnp_observe_name(uint32_t index) {
    // The valid indexes are 0 to 5. Where the assert returns, callers get null: publishing then
    // does nothing, and removal reports no error.
    if (index >= VD_VNP_OBSERVE_COUNT) {
        ZR_ASSERT_FAIL("Invalid observation.");
        return nullptr;
    }
    return names[index];
}

void vd_vnp_observe_value(zr_observe_t *observe, const char *text, uint32_t index) {
    const char *name = vd_vnp_observe_name(index);
    if (name != nullptr)
        zr_observe_update(observe, name, text, index);
}

zr_errstack_t *vd_vnp_observe_remove_value(zr_observe_t *observe, uint32_t index) {
    const char *name = vd_vnp_observe_name(index);
    return name != nullptr ? zr_observe_remove(observe, name, index) : nullptr;
}

zr_errstack_t *vd_vnp_observe_remove_all(zr_observe_t *observe) {
    zr_errstack_t *error = nullptr;
    // A failed removal does not stop the loop. If indexes 1 and 4 both fail, the others are still
    // removed and the error of 1 is returned.
    for (uint32_t i = 0; i < VD_VNP_OBSERVE_COUNT; i++)
        error = zr_errstack_keep_first(error, vd_vnp_observe_remove_value(observe, i));
    return zr_errstack_keep_first(
        error, zr_observe_remove(observe, VD_VNP_OBSERVE_START_TIME, START_TIME_HINT));
}

void vd_vnp_observe_start_time(zr_observe_t *observe) {
    char text[40];
    // This name is not in the table, so it is published directly, with hint 6. Removal uses the
    // same name and hint.
    zr_observe_update(observe, VD_VNP_OBSERVE_START_TIME,
                      zr_datetime_format(zr_datetime_now(), text), START_TIME_HINT);
}

void vd_vnp_observe_blob_tag(zr_observe_t *observe, const void *bytes, uint32_t width) {
    // The default text stays when there are no bytes, when the width is 0, or when the tag is too
    // wide and the assert returns. A 20-byte tag becomes 40 hexadecimal digits.
    char text[VD_BLOB_TAG_TEXT_SIZE] = "Unavailable";
    if (bytes != nullptr && width > 0) {
        ZR_ASSERT(width <= VD_BLOB_TAG_MAX_WIDTH, "Tag too wide.");
        if (width <= VD_BLOB_TAG_MAX_WIDTH)
            vd_blob_tag_data_to_ascii(bytes, width, text);
    }
    vd_vnp_observe_value(observe, text, VD_VNP_OBSERVE_BLOB_TAG);
}

zr_errstack_t *vd_vnp_blocklet_parser_from_settings(const vd_settings_t *settings,
                                                    blocklet_parser_t **parser) {
    *parser = nullptr;
    // The type is verified before it is used to choose which length rules apply. The result is
    // already null, so an early return leaves no parser behind.
    zr_errstack_t *error = vd_settings_verify(settings, VD_SETTING_BLOCKLET_PARSER);
    if (error != nullptr)
        return error;
    if (vd_settings_get(settings, VD_SETTING_BLOCKLET_PARSER) == BLOCKLET_PARSER_TYPE_FIXED) {
        // The fixed parser takes the mean alone, so only the mean must suit it; the minimum
        // and maximum rules are other parsers'.
        int64_t mean = vd_settings_get(settings, VD_SETTING_MEAN_BLOCKLET_LENGTH);
        // The upper bound is the smaller of the maximum setting and 1048576. With a maximum of
        // 32768 a mean of 65536 is refused; with a maximum of 4194304 the bound is 1048576, and a
        // mean of exactly that passes.
        int64_t top = vd_settings_get(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH);
        if (top > FIXED_MAXIMUM)
            top = FIXED_MAXIMUM;
        // The values are signed, so a negative mean is refused here too; 64 itself is accepted.
        if (mean < 64)
            return zr_errstack_create(VD_SETTINGS_INVALID,
                                      "The fixed blocklet length must be at least 64, value is "
                                      "%" PRId64 ".",
                                      mean);
        if (mean > top)
            return zr_errstack_create(VD_SETTINGS_INVALID,
                                      "The fixed blocklet length must be no more than %" PRId64
                                      ", value is %" PRId64 ".",
                                      top, mean);
    } else {
        // The lengths are verified in the order minimum, mean, maximum, and the first failure is
        // the one returned.
        for (uint32_t id : {VD_SETTING_MINIMUM_BLOCKLET_LENGTH, VD_SETTING_MEAN_BLOCKLET_LENGTH,
                            VD_SETTING_MAXIMUM_BLOCKLET_LENGTH})
            if ((error = vd_settings_verify(settings, id)) != nullptr)
                return error;
    }
    *parser = vd_settings_create_parser(settings);
    return nullptr;
}

void vd_vnp_format_data_message(uint32_t code, uint64_t value, uint8_t *message) {
    if (message == nullptr) {
        ZR_ASSERT_FAIL("p_message is NULL.");
        return;
    }
    // The message must have room for 12 bytes. Code 1 with value 258 gives 00 00 00 01, then 00 00
    // 00 00 00 00 01 02.
    vd_put_be32(message, code);
    vd_put_be64(message + 4, value);
}

zr_errstack_t *vd_vnp_query_blob_with(const vd_vnp_pool_t *pool, vd_session_handle_t *session,
                                      zr_log_t *log, const vd_blob_tag_t *tag,
                                      uint64_t *reference_count, uint64_t *length, uint32_t *flags,
                                      bool *incomplete) {
    ZR_ASSERT(reference_count != nullptr, "NULL reference count.");
    ZR_ASSERT(length != nullptr, "NULL length.");
    ZR_ASSERT(flags != nullptr, "NULL flags.");
    // The pointers are tested again for the case where the asserts return, before anything is
    // written or an operation is started.
    if (reference_count == nullptr || length == nullptr || flags == nullptr)
        return zr_errstack_create(8, "Invalid BLOB query.");
    *reference_count = 0;
    *length = 0;
    *flags = 0;
    bool lookup_incomplete = false;
    // If the operation does not start there is nothing to finish, so this returns at once: the
    // three results are 0 and *incomplete is not written.
    if (zr_errstack_t *e = pool->session_handle_start_operation(session, log))
        return e;
    vd_blob_t *blob = nullptr;
    zr_errstack_t *e = pool->session_handle_find_blob(session, tag, VD_BLOB_LOCK_READ, log, &blob,
                                                      nullptr, &lookup_incomplete);
    // The values are copied out while the BLOB is held, and it is given back before the operation
    // finishes. The look-up can succeed with a null BLOB, which leaves the zeros in place.
    if (e == nullptr && blob != nullptr) {
        *reference_count = pool->blob_get_blob_references(blob);
        *length = pool->blob_get_length(blob);
        *flags = pool->blob_get_flags(blob);
        pool->blob_destroy(blob);
    }
    // This runs after a failed look-up as well, so a started operation is always finished.
    pool->session_handle_finish_operation(session);
    if (incomplete != nullptr)
        *incomplete = lookup_incomplete;
    // One test covers both a BLOB that was not found and one that has no references. In the second
    // case the length and flags are still filled in beside error 5. A look-up's own error is
    // passed on unchanged.
    if (e == nullptr && *reference_count == 0) {
        char text[VD_BLOB_TAG_TEXT_SIZE];
        vd_blob_tag_to_ascii(tag, text);
        e = zr_errstack_create(5, "BLOB %s is not in the vollerand.", text);
    }
    return e;
}

zr_errstack_t *vd_vnp_query_blob(vd_session_handle_t *session, zr_log_t *log,
                                 const vd_blob_tag_t *tag, uint64_t *reference_count,
                                 uint64_t *length, uint32_t *flags, bool *incomplete) {
    return vd_vnp_query_blob_with(vd_vnp_pool_local(), session, log, tag, reference_count, length,
                                  flags, incomplete);
}
