// Event channels: the host pulls the events of work the appliance did on its own (image
// duplications), fetches a detached event's payload, deletes events it has handled, and posts
// detached events of its own through I/O control.
#pragma once

#include "lib/stspiKorvane/pgnserver.h"

// One open channel, with a storage-server handle of its own.
struct stspi_evchannel_s {
    pgn_server_handle_t *sh = nullptr;
    char server_name[512] = {}; // as the host named the server, at most 511 characters
    uint32_t flags = 0;         // from the host's open call, sent with every OST_GET_EVENT
    uint32_t mode = 0;          // always 0: the host pulls
    // The host's starting sequence number, then that of the last event received: the next
    // OST_GET_EVENT asks for the event after it.
    uint64_t seqno = 0;
};
typedef struct stspi_evchannel_s pgn_event_channel_t;

// The layout of a detached image-duplication payload in the host's buffer: a head of 520 bytes,
// then one version-10 image information record per fragment.
inline constexpr uint64_t PGN_EVENT_PAYLOAD_HEAD = sizeof(stspi_event_payload_t);
inline constexpr uint64_t PGN_EVENT_FRAGMENT = sizeof(stspi_image_info_v10_t);
inline constexpr uint64_t PGN_EVENT_PAYLOAD_MIN = PGN_EVENT_PAYLOAD_HEAD + PGN_EVENT_FRAGMENT;
static_assert(PGN_EVENT_PAYLOAD_MIN == 12568);

sts_t pgn_open_evchannel(const stspi_host_context_t *ctx, const char *server_name,
                         const stspi_credential_t *cred, uint32_t push_a, uint32_t push_b,
                         uint32_t flags, uint64_t seqno, pgn_event_channel_t **out);
sts_t pgn_close_evchannel(pgn_event_channel_t **channel);
sts_t pgn_get_event(pgn_event_channel_t *channel, stspi_event_t *event);
sts_t pgn_get_event_payload(pgn_server_handle_t *sh, stspi_event_payload_t *payload,
                            const stspi_event_t *event);
sts_t pgn_delete_event(stspi_event_t *event, pgn_server_handle_t *sh);
sts_t pgn_add_detached_event(const ost_event_payload_t *payload, pgn_server_handle_t *sh,
                             const int32_t *event_detail, uint64_t *event_id);

// Whether an event's storage-server name names the server part: the same text, or the server
// part followed by a separator of server names (':' or '_') and more.
bool pgn_event_server_matches(const char *event_server, const char *server_part);
