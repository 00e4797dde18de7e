// Storage-server handles and the server family of bodies: open, close, properties,
// asynchronous operations and I/O control.
#pragma once

#include "lib/stspiKorvane/host_interface.h"

// The plugin's records behind the host's opaque handles.
typedef struct stspi_server_s pgn_server_handle_t;
typedef struct stspi_async_op_s pgn_async_op_t;

sts_t pgn_open_server(const stspi_host_context_t *ctx, const char *server_name,
                      const stspi_credential_t *cred, pgn_server_handle_t **out,
                      pgn_server_handle_t *source);
sts_t pgn_close_server(pgn_server_handle_t *sh);
sts_t pgn_get_server_prop(pgn_server_handle_t *sh, stspi_server_info_t *info);
sts_t pgn_get_server_prop_byname(const stspi_host_context_t *ctx, const char *server_name,
                                 stspi_server_info_t *info);
sts_t pgn_async_cancel_v11(const stspi_host_context_t *ctx, pgn_async_op_t *op);
sts_t pgn_async_wait_v11(stspi_async_result_t *result, const stspi_host_context_t *ctx,
                         pgn_async_op_t *op, int32_t block);
sts_t pgn_ioctl_v9(void *args, pgn_server_handle_t *sh, int32_t command);

// What the entry routines read of a handle: the host context kept in it and the appliance's
// server version.
const stspi_host_context_t *pgn_server_host_context(const pgn_server_handle_t *sh);
int32_t pgn_server_version(const pgn_server_handle_t *sh);
