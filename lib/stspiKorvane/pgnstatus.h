// The appliance's detailed status of a failed message, fetched and logged after the failure.
#pragma once

#include "lib/stspiKorvane/pgnserver.h"

#include <cstdint>

// Log levels of the status lines: 1 INFO, 2 WARN, 3 DEBUG, any other ERROR.
inline constexpr int PGN_STATUS_INFO = 1;
inline constexpr int PGN_STATUS_WARN = 2;
inline constexpr int PGN_STATUS_DEBUG = 3;
inline constexpr int PGN_STATUS_ERROR = 4;

// Asks the appliance (OST_GET_STATUS_INFO) why the message failed and logs its text in lines of
// at most 254 characters. Appliances of server version 0 have no detailed status.
void pgn_log_server_status(uint32_t message_id, pgn_server_handle_t *sh, int level);
