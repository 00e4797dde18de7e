// The appliance's detailed status of a failed message: fetched with OST_GET_STATUS_INFO and
// written to the plugin log in pieces that fit the host's message lines.
#pragma once

#include <cstdint>

#include "lib/stspiKorvane/pgnserver.h"

// Levels of the status lines: 1 INFO, 2 WARN, 3 DEBUG, anything else ERROR.
inline constexpr int PGN_STATUS_INFO = 1;
inline constexpr int PGN_STATUS_WARN = 2;
inline constexpr int PGN_STATUS_DEBUG = 3;
inline constexpr int PGN_STATUS_ERROR = 4;

// Asks the appliance what went wrong with the last message_id on this handle's connection and
// logs its answer; a failure to ask is logged and otherwise ignored.
void pgn_log_server_status(uint32_t message_id, pgn_server_handle_t *sh, int level);
