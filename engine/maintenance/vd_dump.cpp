// The dump context.
#include "engine/maintenance/vd_dump.h"

#include "engine/session/vd_trans_dump.h"
#include "engine/settings/vd_param.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Builds, verifies and frees the context that a dump routine carries. Both public creators go
// through one allocator that rejects inconsistent arguments, and the accessors verify the guard
// words before they read a field. Warnings go to the stream and the tuple, while the cancel check
// asks the log first and then the transaction, remembering a client's cancel in the context.
vd_dump_context_t *create(uint32_t local, zr_o_stream_t *stream, zr_diag_tuple_t *tuple,
                          zr_log_t *log, transact_t *transaction) {
    if (log == nullptr) {
        ZR_ASSERT_FAIL("Dump context does not have log object.");
        return nullptr;
    }
    // A local context must come without a transaction and a remote one with it. With local 0 and a
    // null transaction the test is false != true, so creation is refused.
    if ((local != 0) != (transaction == nullptr)) {
        ZR_ASSERT_FAIL("Dump context local/p_tr conflict.");
        return nullptr;
    }
    auto *c = static_cast<vd_dump_context_t *>(zr_mem_alloc(sizeof(vd_dump_context_t)));
    *c = {VD_DUMP_CONTEXT_HEAD, local, stream, tuple, log, transaction, 0, VD_DUMP_CONTEXT_TAIL};
    return c;
}

} // namespace

void vd_dump_context_check(const vd_dump_context_t *c) {
    ZR_ASSERT(c != nullptr, "NULL dump context.");
    if (c == nullptr)
        return;
    ZR_ASSERT(c->head_guard == VD_DUMP_CONTEXT_HEAD && c->tail_guard == VD_DUMP_CONTEXT_TAIL,
              "Dump context is corrupt.");
}

vd_dump_context_t *vd_dump_context_create_local(zr_o_stream_t *stream, zr_diag_tuple_t *tuple,
                                                zr_log_t *log) {
    return create(1, stream, tuple, log, nullptr);
}

vd_dump_context_t *vd_dump_context_create_remote(zr_o_stream_t *stream, zr_diag_tuple_t *tuple,
                                                 zr_log_t *log, transact_t *transaction) {
    return create(0, stream, tuple, log, transaction);
}

void vd_dump_context_destroy(vd_dump_context_t *c) {
    if (c == nullptr)
        return;
    vd_dump_context_check(c);
    // The dead values are the bitwise complements of the live ones, so neither guard can match
    // again while the freed memory keeps them.
    c->head_guard = VD_DUMP_CONTEXT_HEAD_DEAD;
    c->tail_guard = VD_DUMP_CONTEXT_TAIL_DEAD;
    zr_mem_free(c);
}

zr_o_stream_t *vd_dump_context_get_stream(const vd_dump_context_t *c) {
    vd_dump_context_check(c);
    return c->stream;
}

zr_log_t *vd_dump_context_get_log(const vd_dump_context_t *c) {
    vd_dump_context_check(c);
    return c->log;
}

zr_observe_t *vd_dump_context_get_observe(const vd_dump_context_t *c) {
    vd_dump_context_check(c);
    return c->local != 0 ? nullptr : transact_get_observe(c->transaction);
}

void vd_dump_context_warning(vd_dump_context_t *c, const char *format, ...) {
    vd_dump_context_check(c);
    char text[1024];
    va_list args;
    va_start(args, format);
    // Text beyond 1023 characters is cut, as the last byte holds the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Stream and tuple are independent: without a stream the warning is still counted.
    if (c->stream != nullptr)
        zr_o_stream_printf(c->stream, "W: %s\n", text);
    if (c->tuple != nullptr)
        c->tuple->warnings++;
}

zr_errstack_t *vd_dump_context_check_cancel(vd_dump_context_t *c) {
    vd_dump_context_check(c);
    if (zr_errstack_t *e = vd_check_cancel(c->log))
        return e;
    if (c->local != 0)
        return nullptr;
    // The flag is sticky: once it is set, the transaction is no longer polled and each later call
    // creates a fresh error.
    if (c->cancelled == 0 && vd_trans_dump_poll_cancel(c->transaction))
        c->cancelled = 1;
    if (c->cancelled != 0)
        return zr_errstack_create(VD_DUMP_CANCELLED, "Dump cancelled by remote client.");
    return nullptr;
}
