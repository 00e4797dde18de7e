// STS texts and error maps, the assertion report and small text helpers of the plugin.
#include "lib/stspiKorvane/util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/pgnstate.h"

const char *getStsErrStr(sts_t sts) {
    if (const char *text = sts_text(sts))
        return text;
    pgn_log_error(nullptr, "%s: Unknown Error: %d\n", "getStsErrStr", sts);
    return "Unknown Error";
}

sts_t ostServerErrortoStsErr(int32_t status) {
    uint32_t word = static_cast<uint32_t>(status);
    if (word == 2 || word == 3)
        return STS_ERR_AUTH;
    if (word == OST_STATUS_BASE + 0x400)
        return STS_ERR_AGAIN;
    // Only the distances that land inside the host's range are STS numbers; the base itself and
    // the rest of the appliance's block would reach the host as numbers it does not know.
    if (word > OST_STATUS_BASE && word - OST_STATUS_BASE <= STS_ERR_LAST - 2060000)
        return static_cast<sts_t>(2060000 + (word - OST_STATUS_BASE));
    pgn_log_error(nullptr, "%s: Unknown error=%d\n", "ostServerErrortoStsErr", status);
    return STS_ERR_SOFTWARE;
}

void pgn_assert_report(const char *file, const char *function, int line, const char *format, ...) {
    pgn_log_error(nullptr, "******** An assertion failed! ********\n");
    pgn_log_error(nullptr, "*** In %s at %s:%d\n", function, file, line);
    if (format) {
        char text[1024];
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        pgn_log_error(nullptr, "*** %s", text);
    }
    std::abort();
}

void pgn_qualify_server_name(char *name) {
    char old[512];
    memcpy(old, name, sizeof old);
    old[sizeof old - 1] = '\0';
    // The qualified name is cut to 511 characters like every 512-byte text.
    int n = snprintf(name, 512, "%s:", PGN_PREFIX);
    size_t room = 512 - static_cast<size_t>(n);
    size_t len = strnlen(old, room - 1);
    memcpy(name + n, old, len);
    name[static_cast<size_t>(n) + len] = '\0';
}

char *pgn_strtok(const char *delimiters, char **cursor) {
    if (!cursor || !*cursor)
        return nullptr;
    char *token = *cursor;
    char *p = token;
    for (; *p; p++) {
        if (std::strchr(delimiters, *p)) {
            *p = '\0';
            *cursor = p + 1;
            return token;
        }
    }
    *cursor = nullptr;
    return token;
}

void pgn_text_copy(char *dst, size_t width, const char *src, size_t src_width) {
    size_t n = src == nullptr ? 0 : strnlen(src, src_width);
    if (n > width - 1)
        n = width - 1;
    if (n != 0)
        memcpy(dst, src, n);
    dst[n] = '\0';
}

sts_t pgn_not_initialized(const char *body, const stspi_host_context_t *ctx) {
    pgn_log_error(ctx, "%s: %s is not initialized\n", body, PGN_VENDOR_VERSION);
    return STS_ERR_NOT_INIT;
}
