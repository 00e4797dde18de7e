// Small companions of the sockets: the command-line reader of an interactive Telnet client and
// the log call whose lines begin with "[0] ".
#pragma once

#include "utility/core/zr_check.h"
#include "utility/core/zr_i_stream.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

// The longest line a client may send: the reader is reached before any authentication.
inline constexpr uint32_t ZR_TELNET_LINE_MAX = 1024;

// Reads one line, Telnet commands and control bytes dropped, blanks trimmed at both ends.
// 1 with a line; 0 at the end of the input (the rope emptied); -1 when the line grows past
// ZR_TELNET_LINE_MAX characters before its line feed (the rope emptied, the rest unread).
int zr_telnet_read_line(zr_i_stream_t *input, zr_rope_t *line);

void vd_log_tagged(zr_log_t *log, uint32_t level, const char *format, ...) ZR_PRINTF(3, 4);
