// The server family of bodies beyond open and close (pgnserver_handle.cpp): until they are built
// every body answers "operation not supported" after the common entry conventions.
#include "lib/stspiKorvane/pgnserver.h"

#include "lib/stspiKorvane/pgnentry.h"

sts_t pgn_get_server_prop(pgn_server_handle_t *, stspi_server_info_t *) {
    return pgn_unbuilt_body("pgn_get_server_prop", nullptr);
}

sts_t pgn_get_server_prop_byname(const stspi_host_context_t *ctx, const char *,
                                 stspi_server_info_t *) {
    return pgn_unbuilt_body("pgn_get_server_prop_byname", ctx);
}

sts_t pgn_async_cancel_v11(const stspi_host_context_t *ctx, pgn_async_op_t *) {
    return pgn_unbuilt_body("pgn_async_cancel_v11", ctx);
}

sts_t pgn_async_wait_v11(stspi_async_result_t *, const stspi_host_context_t *ctx, pgn_async_op_t *,
                         int32_t) {
    return pgn_unbuilt_body("pgn_async_wait_v11", ctx);
}

sts_t pgn_ioctl_v9(void *, pgn_server_handle_t *, int32_t) {
    return pgn_unbuilt_body("pgn_ioctl_v9", nullptr);
}
