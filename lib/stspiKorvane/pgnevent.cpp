// Event channels. They arrive with the OST transport; until then each body answers "operation not
// supported" after the common entry conventions.
#include "lib/stspiKorvane/pgnevent.h"

#include "lib/stspiKorvane/pgnentry.h"

sts_t pgn_open_evchannel(const stspi_host_context_t *ctx, const char *, const stspi_credential_t *,
                         uint32_t, uint32_t, uint32_t, uint64_t, pgn_event_channel_t **) {
    return pgn_unbuilt_body("pgn_open_evchannel", ctx);
}

sts_t pgn_close_evchannel(pgn_event_channel_t **) {
    return pgn_unbuilt_body("pgn_close_evchannel", nullptr);
}

sts_t pgn_get_event(pgn_event_channel_t *, stspi_event_t *) {
    return pgn_unbuilt_body("pgn_get_event", nullptr);
}

sts_t pgn_get_event_payload(pgn_server_handle_t *sh, stspi_event_payload_t *,
                            const stspi_event_t *) {
    return pgn_unbuilt_body("pgn_get_event_payload", pgn_server_host_context(sh));
}

sts_t pgn_delete_event(stspi_event_t *, pgn_server_handle_t *sh) {
    return pgn_unbuilt_body("pgn_delete_event", pgn_server_host_context(sh));
}
