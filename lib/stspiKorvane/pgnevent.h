// Event channels: open, close, next event, payload and delete.
#pragma once

#include "lib/stspiKorvane/pgnserver.h"

typedef struct stspi_evchannel_s pgn_event_channel_t;

sts_t pgn_open_evchannel(const stspi_host_context_t *ctx, const char *server_name,
                         const stspi_credential_t *cred, uint32_t push_a, uint32_t push_b,
                         uint32_t flags, uint64_t seqno, pgn_event_channel_t **out);
sts_t pgn_close_evchannel(pgn_event_channel_t **channel);
sts_t pgn_get_event(pgn_event_channel_t *channel, stspi_event_t *event);
sts_t pgn_get_event_payload(pgn_server_handle_t *sh, stspi_event_payload_t *payload,
                            const stspi_event_t *event);
sts_t pgn_delete_event(stspi_event_t *event, pgn_server_handle_t *sh);
