// Start and stop of the VFST library, its version text, and the creation of a local pool.
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "filters/signature/sgf_hooks.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_library.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mem_slab.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_usebanks.h"
#include "utility/net/zr_net_start.h"
#include "vfst/vfst2_frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// A stage says how far a start has got. finalise_internal undoes a step when the stage it is given
// is at or above that step's number, so the values must keep rising in the order of the start. A
// failure at STAGE_UTILITY (2), for example, finalises the utility library and leaves the engine
// and the handle table alone.
constexpr uint32_t STAGE_GUARD = 1;
constexpr uint32_t STAGE_UTILITY = 2;
constexpr uint32_t STAGE_ENGINE = 4;
constexpr uint32_t STAGE_TABLE = 5;
constexpr uint32_t RESERVE_BANK = 0x10000;
constexpr uint32_t VERSION_SIZE = 128;
// The engine library's "already started".
constexpr uint32_t CODE_ALREADY_STARTED = 13;

// One buffer serves the whole process: vfst2_get_version_string rewrites it on later calls, so a
// caller who keeps the text has to copy it.
char version_text[VERSION_SIZE];

// Releases with free(), so the text must come from malloc. The pointer is set to null so that a
// second drop does nothing.
void drop_message(char **message) {
    if (message != nullptr && *message != nullptr) {
        free(*message);
        *message = nullptr;
    }
}

// Undoes the start in reverse order, the handle table first and the utility library last, because
// each layer rests on those started before it. Both callers hold the API lock.
vfst2_status_t finalise_internal(char **message, uint32_t stage) {
    if (stage < STAGE_GUARD)
        return VFST2_SUCCESS;
    // Open handles stop the teardown before anything is touched, so the library stays initialised
    // and the caller can release them and finalise again.
    if (uint32_t handles = vfst2_handle_count(); handles > 0) {
        vfst2_report_error(message, "%s() failed: There are %u allocated VFST handles.",
                           "finalise_internal", handles);
        return VFST2_HANDLES_STILL_ALLOCATED;
    }
    if (stage >= STAGE_TABLE)
        vfst2_handle_table_destroy();
    if (stage >= STAGE_ENGINE)
        vd_library_finalise();
    // With the stages in use this runs for 4 and 5, after the engine is gone and before the
    // utility library goes.
    if (stage >= 3)
        zr_objtable_reset();
    if (stage >= STAGE_UTILITY && !zr_library_finalise())
        ZR_ASSERT_FAIL("Failed to finalize Tamberly C library.");
    vfst2_status_t status = VFST2_SUCCESS;
    // A recorded assertion text turns the result into an internal error even though the teardown
    // has been carried out. The flags below are cleared either way.
    if (vfst2_assertion_text()[0] != '\0') {
        vfst2_report_error(message, "%s", vfst2_assertion_text());
        status = VFST2_INTERNAL_ERROR;
    } else if (message != nullptr) {
        *message = nullptr;
    }
    vfst2_set_initialised(false);
    vfst2_clear_failed();
    return status;
}

// The start's failure exit: the trace line, the teardown of what was started, the unlock.
vfst2_status_t fail_start(vfst2_status_t status, uint32_t stage) {
    vfst2_trace("vfst2_initialize", false, status);
    // The null message keeps the teardown from replacing the text that already explains the failed
    // start. Its status is dropped for the same reason: the caller gets the first failure.
    if (stage >= STAGE_GUARD)
        finalise_internal(nullptr, stage);
    vfst2_unlock_api();
    return status;
}

} // namespace

// The entry check is read in reverse here: "not initialized" is the one answer that lets the start
// go on, and success means the library is already running. Once the start proper holds the API
// lock, its failure exits go through fail_start, which undoes the work and unlocks.
extern "C" vfst2_status_t vfst2_initialize(const char *application_name, char **message) {
    char name[VERSION_SIZE];
    snprintf(name, sizeof name, "%s", application_name != nullptr ? application_name : "VFST_API");
    vd_param_t param;
    vd_param_fill_defaults(&param);
    param.product_name = name;
    param.short_name = name;
    vd_param_apply(&param); // the first record of the process stays in force

    vfst2_status_t status = vfst2_api_enter("vfst2_initialize", message);
    if (status == VFST2_SUCCESS) {
        drop_message(message);
        vfst2_report_error(message, "%s() called when API already initialized.",
                           "vfst2_initialize");
        vfst2_lock_api();
        vfst2_trace("vfst2_initialize", false, VFST2_API_ALREADY_INITIALIZED);
        vfst2_unlock_api();
        return VFST2_API_ALREADY_INITIALIZED;
    }
    // This answer goes back as it came, without a trace line and without the API lock being taken.
    if (status == VFST2_GENERAL_ERROR)
        return status;
    if (status != VFST2_API_NOT_INITIALIZED) {
        vfst2_lock_api();
        vfst2_trace("vfst2_initialize", false, status);
        vfst2_unlock_api();
        return status;
    }
    // The entry check has just refused the call and may have left a text. The success exit only
    // sets the pointer to null, so a text still there would leak.
    drop_message(message);
    vfst2_set_application_name(name);
    zr_assert_set_handler(vfst2_assertion_hook);

    vfst2_lock_api();
    // Declared outside the try block so that the handlers can tell fail_start how much there is to
    // undo.
    uint32_t stage = STAGE_GUARD;
    vfst2_trace("vfst2_initialize", true, 0);
    vd_quiet_level = 0;
    try {
        // The layers above the utility library hand it their services before it starts.
        zr_net_register_hooks();
        sgf_register_library_hooks();
        if (!zr_library_initialise()) {
            vfst2_report_error(message, "%s() failed: %s", "vfst2_initialize",
                               "Failed to initialize Tamberly C library.");
            return fail_start(VFST2_INITIALIZATION_FAILURE, stage);
        }
        zr_usebanks_set_budget(ZR_MEM_NO_BUDGET);
        if (!zr_usebanks_set_reserve_size(RESERVE_BANK))
            ZR_ASSERT_FAIL("Unable to set reserve memory bank size.");
        stage = STAGE_UTILITY;
        if (zr_errstack_t *error = zr_huge_pool_set_size(0)) {
            vfst2_errstack_to_status(error, "vfst2_initialize", message);
            return fail_start(VFST2_INITIALIZATION_FAILURE, stage);
        }
        vd_register_object_types();
        if (zr_errstack_t *error = vd_library_initialise()) {
            // An engine that is already running is accepted: the error is destroyed and the start
            // goes on as if it had started the engine itself, so a later teardown finalises it
            // too.
            if (zr_errstack_get_code(error) == CODE_ALREADY_STARTED) {
                zr_errstack_destroy(error);
            } else {
                status = vfst2_errstack_to_status(error, "vfst2_initialize", message);
                return fail_start(status, stage);
            }
        }
        stage = STAGE_ENGINE;
        // Set before the handle table exists. If the table cannot be created, finalise_internal
        // clears the flag again.
        vfst2_set_initialised(true);
        if (!vfst2_handle_table_create())
            return fail_start(VFST2_INITIALIZATION_FAILURE, stage);
    } catch (const zr_raise_t &raised) {
        status = vfst2_raised("vfst2_initialize", message, raised.code(), raised.text());
        return fail_start(status, stage);
    } catch (...) {
        status = vfst2_raised("vfst2_initialize", message, 0, "Unexpected exception.");
        return fail_start(status, stage);
    }
    vfst2_unlock_api();
    if (message != nullptr)
        *message = nullptr;
    vfst2_lock_api();
    vfst2_trace("vfst2_initialize", false, VFST2_SUCCESS);
    vfst2_unlock_api();
    return VFST2_SUCCESS;
}

extern "C" vfst2_status_t vfst2_finalize(char **message) {
    vfst2_status_t status = vfst2_api_enter("vfst2_finalize", message);
    if (status != VFST2_SUCCESS)
        return status;
    vfst2_lock_api();
    vfst2_trace("vfst2_finalize", true, 0);
    try {
        // The highest stage asks for the full teardown. A raise becomes a status here, so the
        // trace line and the unlock below are still reached.
        status = finalise_internal(message, STAGE_TABLE);
    } catch (const zr_raise_t &raised) {
        status = vfst2_raised("vfst2_finalize", message, raised.code(), raised.text());
    } catch (...) {
        status = vfst2_raised("vfst2_finalize", message, 0, "Unexpected exception.");
    }
    vfst2_trace("vfst2_finalize", false, status);
    vfst2_unlock_api();
    return status;
}

extern "C" vfst2_status_t vfst2_is_initialized() {
    char *message = nullptr;
    vfst2_status_t status = vfst2_api_enter("vfst2_is_initialized", &message);
    // The entry check may have allocated a text, and this call has no way to hand it to the
    // caller.
    free(message);
    return status;
}

extern "C" const char *vfst2_get_version_string() {
    char *message = nullptr;
    vfst2_status_t status = vfst2_api_enter("vfst2_get_version_string", &message);
    free(message);
    if (status == VFST2_API_NOT_INITIALIZED || status == VFST2_GENERAL_ERROR)
        return "API uninitialized";
    vfst2_lock_api();
    try {
        zr_rope_t *text = zr_rope_create(nullptr);
        zr_o_stream_t *stream = zr_o_stream_create();
        if (stream != nullptr) {
            zr_o_stream_attach_rope(stream, text);
            vd_print_version_banner(stream, false);
            zr_o_stream_destroy(stream);
        }
        memset(version_text, 0, sizeof version_text);
        // Copied because the rope is destroyed next. At most 127 characters fit before the
        // terminator; a longer banner is cut.
        snprintf(version_text, sizeof version_text, "%s", zr_rope_text(text));
        zr_rope_destroy(text);
    } catch (...) {
        // After a raise the caller gets an empty string, not a null pointer.
        memset(version_text, 0, sizeof version_text);
    }
    vfst2_unlock_api();
    return version_text;
}

extern "C" vfst2_status_t vfst2_create(const char *location, const char *settings_file,
                                       uint32_t flags_low, uint32_t flags_high, char **message) {
    const char *name = "vfst2_create";
    return vfst2_call(name, message, [&]() -> vfst2_status_t {
        if (vfst2_status_t s = vfst2_check_flags(name, flags_low, flags_high, 0, message))
            return s;
        if (vfst2_status_t s = vfst2_check_not_null(name, location, "location", message))
            return s;
        if (vfst2_status_t s = vfst2_check_not_null(name, settings_file, "settings_file", message))
            return s;
        // The record and the log go whatever happens, a raise included.
        std::unique_ptr<vd_settings_t, void (*)(vd_settings_t *)> settings(vd_settings_create(),
                                                                           vd_settings_destroy);
        std::unique_ptr<zr_log_t, void (*)(zr_log_t *)> log(
            zr_log_create(nullptr, nullptr, nullptr), [](zr_log_t *l) {
                if (l != nullptr)
                    zr_log_destroy(l);
            });
        // An underscore followed by at least one character names predefined settings: "_small"
        // loads "small". A lone "_" is read as a file name, and an empty string loads nothing, so
        // the record stays as it was created.
        if (settings_file[0] == '_' && settings_file[1] != '\0') {
            if (zr_errstack_t *error =
                    vd_settings_load_predefined(settings_file + 1, settings.get())) {
                // Called for the message alone; the mapped status gives way to "invalid argument".
                vfst2_errstack_to_status(error, name, message);
                return VFST2_INVALID_ARGUMENT;
            }
        } else if (settings_file[0] != '\0') {
            if (zr_errstack_t *error = vd_settings_read_text_file(settings.get(), settings_file))
                return vfst2_errstack_to_status(error, name, message);
        }
        // Runs for all three sources, the untouched record included, before anything is created at
        // the location.
        if (zr_errstack_t *error = vd_settings_verify_all(settings.get(), nullptr))
            return vfst2_errstack_to_status(error, name, message);
        return vfst2_errstack_to_status(
            vd_vollerand_create_pool(location, settings.get(), log.get()), name, message);
    });
}
