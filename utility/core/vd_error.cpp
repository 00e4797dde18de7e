// Engine error reporters.
#include "utility/core/vd_error.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_miscsys.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_service_hooks.h"
#include "utility/core/zr_usebanks.h"

namespace {

// Sorts error codes into classes by number, writes error stacks to a log or an output stream, and
// builds the standard failure stacks. The log and the stream reporter both ask vd_error_is_severe,
// so they give a stack the same severity. The builders fix a code and then add their lines.
constexpr uint32_t FIRST_SEVERE = 10000;
constexpr uint32_t BLOB_TAG_TEXT = 76;

} // namespace

void vd_error_log_stack(zr_log_t *log, zr_errstack_t *stack) {
    if (stack == nullptr) {
        ZR_ASSERT_FAIL("vd_error_log_stack: NULL error stack passed.");
        return;
    }
    uint32_t level = vd_error_is_severe(zr_errstack_get_code(stack)) ? ZR_LOG_SEVERE : ZR_LOG_ERROR;
    zr_log_errstack(log, level, nullptr, nullptr, 0, stack);
}

void vd_error_write_stack(zr_o_stream_t *stream, zr_diag_tuple_t *tuple, zr_errstack_t *stack) {
    if (stack == nullptr) {
        ZR_ASSERT_FAIL("vd_error_write_stack: NULL error stack passed.");
        return;
    }
    bool severe = vd_error_is_severe(zr_errstack_get_code(stack));
    // A null tuple only skips the counting; the line is still written.
    if (tuple != nullptr)
        ++(severe ? tuple->severe : tuple->errors);
    zr_o_stream_write_format_line(stream, severe ? "S: %s" : "E: %s",
                                  zr_errstack_get_text(stack, ZR_ERRSTACK_LAYOUT_PEOPLE));
}

void vd_error_write_stack_destroy(zr_o_stream_t *stream, zr_diag_tuple_t *tuple,
                                  zr_errstack_t **stack) {
    if (*stack == nullptr) {
        ZR_ASSERT_FAIL("vd_error_write_stack_destroy: NULL error stack passed.");
        return;
    }
    vd_error_write_stack(stream, tuple, *stack);
    // The text written comes from this stack, so it can only be destroyed after the write.
    zr_errstack_destroy(*stack);
    *stack = nullptr;
}

bool vd_error_is_severe(uint32_t code) {
    // 9999 is still an error and 10000 the first severe.
    return code >= FIRST_SEVERE;
}

bool vd_error_is_connect_failure(uint32_t code) {
    // This code also counts as severe.
    return code == 10021;
}

bool vd_error_needs_rollback(uint32_t code) {
    // The first three are plain errors, the range is severe; 10012 and 10018 fall just outside it.
    return code == 6 || code == 11 || code == 16 || (code >= 10013 && code <= 10017);
}

const char *vd_error_add_blob_not_in_pool(zr_errstack_t *stack, const void *tag) {
    char text[BLOB_TAG_TEXT] = {};
    zr_hooks_blob_tag_text(tag, text);
    // Whatever the hook left in the buffer, the text ends within it, at 75 characters at most.
    text[BLOB_TAG_TEXT - 1] = '\0';
    return zr_errstack_add(stack, "BLOB %s is not in the vollerand.", text);
}

zr_errstack_t *vd_error_operation_not_supported(const char *reference, const char *message) {
    // Code 7 lies below FIRST_SEVERE, so this stack is reported with "E:". The message is added
    // through "%s", so a percent sign in it is not read as a format.
    zr_errstack_t *stack = zr_errstack_create(7, "Internal reference #%s.", reference);
    zr_errstack_add(stack, "%s", message);
    zr_errstack_add(stack, "This operation is not supported.");
    return stack;
}

zr_errstack_t *vd_error_out_of_memory(const char *reference, bool failure_point,
                                      uint32_t requested) {
    // Code 10008 is severe but outside the codes that need a rollback. A null reference is printed
    // as "NULL".
    zr_errstack_t *stack = zr_errstack_create(10008, "Internal reference #%s.",
                                              reference != nullptr ? reference : "NULL");
    // 64-bit totals: the process may hold and the machine offer more than 4 GiB. Before the
    // memory package runs, the front end's current bank has the figures.
    bool started = zr_usebanks_is_initialised();
    uint64_t allocated =
        started ? zr_usebanks_get_allocated() : zr_mem_bank_get_allocated(zr_mem_get_bank());
    zr_errstack_add(stack, "Requested %u Allocated %llu Available %llu (bytes).", requested,
                    static_cast<unsigned long long>(allocated),
                    static_cast<unsigned long long>(zr_miscsys_available_memory()));
    // A triggered failure point takes the place of the memory package's state text.
    if (failure_point)
        zr_errstack_add(stack, "Failure point triggered.");
    else
        zr_errstack_add(stack, "%s",
                        started ? zr_usebanks_state_text() : "The memory package is not started.");
    zr_errstack_add(stack, "Out of memory.");
    return stack;
}
