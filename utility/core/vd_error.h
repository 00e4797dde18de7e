// The engine's shared error reporters: an error stack written to a log or an output stream
// with the error/severe split of the codes, code classes, and the engine's standard failure
// stacks.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct zr_o_stream_t;

void vd_error_log_stack(zr_log_t *log, zr_errstack_t *stack);
// One line "E: %s" or "S: %s" (layout 1), counted as an error or a severe in the tuple.
void vd_error_write_stack(zr_o_stream_t *stream, zr_diag_tuple_t *tuple, zr_errstack_t *stack);
// As above, then the stack is destroyed and the caller's pointer cleared.
void vd_error_write_stack_destroy(zr_o_stream_t *stream, zr_diag_tuple_t *tuple,
                                  zr_errstack_t **stack);
bool vd_error_is_severe(uint32_t code);
bool vd_error_is_connect_failure(uint32_t code);
// The codes after which a failed store rolls back what it wrote.
bool vd_error_needs_rollback(uint32_t code);
// The tag's text comes from the BLOB store's hook.
const char *vd_error_add_blob_not_in_pool(zr_errstack_t *stack, const void *tag);
zr_errstack_t *vd_error_operation_not_supported(const char *reference, const char *message);
zr_errstack_t *vd_error_out_of_memory(const char *reference, bool failure_point,
                                      uint32_t requested);
