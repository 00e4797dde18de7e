// The dump context: where a dump of one of the engine's structures writes its text, either to a
// local output stream or back to the client of a "Dump" transaction, with the counters of what
// it wrote and the client's cancel.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_observe.h"
#include "utility/net/transact.h"

#include <cstdint>

inline constexpr uint32_t VD_DUMP_CONTEXT_HEAD = 0xEBC33660;
inline constexpr uint32_t VD_DUMP_CONTEXT_TAIL = 0xD6B26138;
inline constexpr uint32_t VD_DUMP_CONTEXT_HEAD_DEAD = 0x143CC99F;
inline constexpr uint32_t VD_DUMP_CONTEXT_TAIL_DEAD = 0x294D9EC7;
// The code a dump routine's cancel check answers once the client has cancelled.
inline constexpr uint32_t VD_DUMP_CANCELLED = 10017;

struct vd_dump_context_t {
    uint32_t head_guard;
    uint32_t local;          // 1 local, 0 remote
    zr_o_stream_t *stream;   // where the dump text goes
    zr_diag_tuple_t *tuple;  // counts the warnings written
    zr_log_t *log;           // the operation's log
    transact_t *transaction; // remote only
    uint32_t cancelled;      // remote only: the client has cancelled
    uint32_t tail_guard;
};

// NULL (after an assertion report) when the log is missing or a remote context has no
// transaction.
vd_dump_context_t *vd_dump_context_create_local(zr_o_stream_t *stream, zr_diag_tuple_t *tuple,
                                                zr_log_t *log);
vd_dump_context_t *vd_dump_context_create_remote(zr_o_stream_t *stream, zr_diag_tuple_t *tuple,
                                                 zr_log_t *log, transact_t *transaction);
void vd_dump_context_destroy(vd_dump_context_t *context);
void vd_dump_context_check(const vd_dump_context_t *context);

zr_o_stream_t *vd_dump_context_get_stream(const vd_dump_context_t *context);
zr_log_t *vd_dump_context_get_log(const vd_dump_context_t *context);
// The transaction's observation context; NULL for a local context.
zr_observe_t *vd_dump_context_get_observe(const vd_dump_context_t *context);

// "W: ", the text and a newline on the stream; one more warning in the tuple.
void vd_dump_context_warning(vd_dump_context_t *context, const char *format, ...) ZR_PRINTF(2, 3);

// The operation's own cancel first; then, for a remote context, the client's "Cancel". Once
// the client has cancelled every check fails with 10017.
zr_errstack_t *vd_dump_context_check_cancel(vd_dump_context_t *context);
