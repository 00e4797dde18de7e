// The blocklet server of a VNP4 replication: on the source, it answers the target's blocklet
// requests with the data of the source BLOB's blocklets, read back in retrieve jobs into a job
// memory shared through a slab, one reply per entry in request order. It runs on the replicate
// client's thread, polled between the menu exchanges, and serves only blocklets of the menus
// the client has in flight.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/net/transact.h"

#include <cstdint>

struct vd_retrieve_parsed_t;
struct vd_session_handle_t;
struct vd_vnp_pool_t;
struct vd_vnp4_blocklet_server_t;

inline constexpr uint32_t VNP4_BLOCKLET_SERVER_HEAD = 0x4B646985;
inline constexpr uint32_t VNP4_BLOCKLET_SERVER_TAIL = 0x136B50DA;
inline constexpr uint32_t VNP4_BLOCKLET_SERVER_HEAD_DEAD = 0xB49B967A;
inline constexpr uint32_t VNP4_BLOCKLET_SERVER_TAIL_DEAD = 0xEC94AF25;
// At most this many jobs wait at once; requests beyond them stay on the channel.
inline constexpr uint32_t VNP4_BLOCKLET_SERVER_MAX_JOBS = 100;

// The job memory is max(buffer_size, 4 x the longest blocklet). compress_parameters: all ones
// when the data travels uncompressed. *out must hold NULL.
zr_errstack_t *
vd_vnp4_blocklet_server_create(const vd_vnp_pool_t *calls, vd_session_handle_t *session,
                               transact_t *transaction, uint16_t channel, zr_log_t *log,
                               uint32_t protocol_version, uint64_t compress_parameters,
                               vd_retrieve_parsed_t *retrieve, uint64_t buffer_size,
                               uint32_t maximum_blocklet_length, vd_vnp4_blocklet_server_t **out);
// Returns the error of destroying its parts, or NULL.
zr_errstack_t *vd_vnp4_blocklet_server_destroy(vd_vnp4_blocklet_server_t *server);

// The entries (vd_parsed_blocklet_t) of a menu that went out, and of one whose reply came: only
// blocklets offered and not yet answered are served. A request for any other is refused.
void vd_vnp4_blocklet_server_offer(vd_vnp4_blocklet_server_t *server, const zr_array_t *entries);
void vd_vnp4_blocklet_server_withdraw(vd_vnp4_blocklet_server_t *server, const zr_array_t *entries);

// Reads the requests waiting on the channel and starts retrieve jobs; on failure the server
// answers with the error and stops, and the first error is returned.
zr_errstack_t *vd_vnp4_blocklet_server_service(vd_vnp4_blocklet_server_t *server);
// Completes the head job (its retrieve waited for, its replies sent) and drops it.
zr_errstack_t *vd_vnp4_blocklet_server_finish_job(vd_vnp4_blocklet_server_t *server);
bool vd_vnp4_blocklet_server_has_jobs(const vd_vnp4_blocklet_server_t *server);
uint32_t vd_vnp4_blocklet_server_unstarted_jobs(const vd_vnp4_blocklet_server_t *server);
uint32_t vd_vnp4_blocklet_server_started_jobs(const vd_vnp4_blocklet_server_t *server);
uint32_t vd_vnp4_blocklet_server_replies_sent(const vd_vnp4_blocklet_server_t *server);
// Keeps a copy of the menu side's first error: every later job start fails with it, so that
// the target receives it in a blocklet reply.
void vd_vnp4_blocklet_server_set_error(vd_vnp4_blocklet_server_t *server,
                                       const zr_errstack_t *error);
