// Telnet command lines and tagged log lines.
#include "utility/net/zr_net_misc.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Reads cleaned-up command lines from a Telnet byte stream and writes log lines with a fixed tag.
// The reader works byte by byte, building the line in the caller's rope, and touches no state
// outside its arguments.
constexpr uint8_t telnet_iac = 255;

bool negotiation(uint8_t byte) {
    return byte >= 251 && byte <= 254;
} // WILL WONT DO DONT

} // namespace

int zr_telnet_read_line(zr_i_stream_t *input, zr_rope_t *line) {
    zr_rope_set(line, "");
    while (!zr_i_stream_at_end(input)) {
        uint8_t byte = zr_i_stream_read(input);
        if (byte == telnet_iac) {
            if (zr_i_stream_at_end(input))
                break;
            // Negotiation commands take three bytes, so the option byte is swallowed too; other
            // commands end after two. IAC WILL 1 thus leaves nothing in the line.
            if (negotiation(zr_i_stream_read(input))) {
                if (zr_i_stream_at_end(input))
                    break;
                zr_i_stream_read(input);
            }
            continue;
        }
        if (byte == '\n') {
            // Only printable bytes were kept, so the blank is the only white space left.
            uint32_t n = zr_rope_length(line);
            uint32_t start = 0;
            while (start < n && zr_rope_char_at(line, start) == ' ')
                start++;
            while (n > start && zr_rope_char_at(line, n - 1) == ' ')
                n--;
            zr_rope_truncate(line, n);
            zr_rope_remove_head(line, start);
            return 1;
        }
        if (byte < 32 || byte > 126)
            continue;
        // The test precedes the append, so 1024 characters followed by a line feed still pass and
        // the 1025th printable one gives -1.
        if (zr_rope_length(line) >= ZR_TELNET_LINE_MAX) {
            zr_rope_set(line, "");
            return -1;
        }
        zr_rope_append_char(line, static_cast<char>(byte));
    }
    zr_rope_set(line, "");
    return 0;
}

void vd_log_tagged(zr_log_t *log, uint32_t level, const char *format, ...) {
    char tagged[512];
    // The caller's text stays a format here; its arguments are filled in by zr_log_vwrite.
    snprintf(tagged, sizeof tagged, "[%d] %s", 0, format);
    va_list args;
    va_start(args, format);
    zr_log_vwrite(log, level, nullptr, nullptr, 0, tagged, args);
    va_end(args);
}
