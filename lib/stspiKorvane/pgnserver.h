// Storage-server handles and the server family of bodies: open, close, properties,
// asynchronous operations and I/O control.
#pragma once

#include "lib/stspiKorvane/comm.h"
#include "lib/stspiKorvane/host_interface.h"

#include <atomic>
#include <cstdint>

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
sts_t pgn_autorep_register(pgn_server_handle_t *sh, const char *t1, const char *t2, const char *t3,
                           const char *t4, const char *t5);
// Fills the host's server-property record from the appliance's: below operating version 10
// the whole capability bitmap, from 10 on only the capabilities the host knows, set ones only.
int pgn_server_prop_to_host(const ost_server_info_t *msg, uint16_t operating_version,
                            stspi_server_info_t *host);

// What the entry routines read of a handle: the host context kept in it and the appliance's
// server version.
const stspi_host_context_t *pgn_server_host_context(const pgn_server_handle_t *sh);
int32_t pgn_server_version(const pgn_server_handle_t *sh);

// Flag bits of a storage-server handle.
inline constexpr uint32_t PGN_SH_IMAGE_CREATED = 0x10;      // an image was created or ingested
inline constexpr uint32_t PGN_SH_INCLUDE_REQUESTED = 0x100; // an include-in-image was asked
inline constexpr uint32_t PGN_SH_ADMIN_ALERTS = 0x1000;     // the appliance takes admin alerts

// A storage-server handle: one appliance as the host names it, with its OST connection.
struct stspi_server_s {
    ost_connection_t *ssh_connection = nullptr; // owned; freed with the handle
    const stspi_host_context_t *host_context = nullptr;
    char host_name[512] = {};   // the address the plugin connects to
    char server_part[512] = {}; // the server's name on the appliance and its share
    // Images and asynchronous copies that use the handle; a handle in use cannot be closed.
    // Changed from any host thread: take and give back references with the two calls below.
    std::atomic<int32_t> refcnt{0};
    std::atomic<uint32_t> flags{0};
    void *dm_session = nullptr;      // the data-mover session of the image paths, null while none
    stspi_credential_t credential{}; // the host's, kept after the server was opened
    uint64_t max_blob_size = 0;      // from OST_GET_SERVER_CONFIG, 0 below server version 3
    char replication_address[512] = {};
    std::atomic<uint32_t> slow_alerts{0};
    // The I/O path of this handle: the configured IO_PATH as the appliance's version lowers it.
    // Kept here, not process-wide, so that one old appliance cannot move other servers'
    // images to another path.
    int32_t io_path = 0;
};

// A reference for an image or an asynchronous copy; false when the handle is being closed.
bool pgn_server_hold(pgn_server_handle_t *sh);
// Gives a reference back; false (and nothing changes) when none was held.
bool pgn_server_release(pgn_server_handle_t *sh);
// A handle a body can send through: STS_OK, or 2060001 after the ERROR line that says whether the
// handle or its connection is missing.
sts_t pgn_server_usable(const pgn_server_handle_t *sh, const stspi_host_context_t *ctx);
// The handle's I/O path (1 DM, 2 NAS, 3 DM-NAS, 4 PARVEL).
int32_t pgn_server_io_path(const pgn_server_handle_t *sh);

// Storage-server handles.
sts_t ostCreateServerHandle(pgn_server_handle_t **out, const stspi_host_context_t *ctx,
                            const char *server_name);
sts_t pgn_check_version(pgn_server_handle_t *sh, const stspi_host_context_t *ctx);
void pgn_auth_response(const char *secret, uint8_t out[16], const uint8_t challenge[64]);
sts_t pgn_mount_share(pgn_server_handle_t *sh);
void pgn_free_server_handle(pgn_server_handle_t *sh);
// Test seam: sees a handle just before its memory goes back, after the free has wiped it.
extern void (*pgn_server_handle_free_hook)(const pgn_server_handle_t *sh);
