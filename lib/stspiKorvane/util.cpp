// STS texts and error maps, the assertion report and small text helpers of the plugin.
#include "lib/stspiKorvane/util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/stspiKorvane/pgnentry.h"
#include "lib/stspiKorvane/pgnlog.h"

namespace {

struct sts_text_t {
    sts_t number;
    const char *text;
};

// Ascending, ended by the end row.
constexpr sts_text_t sts_texts[] = {
    {0, "OK"},
    {2060001, "one or more invalid arguments"},
    {2060002, "memory allocation"},
    {2060003, "too many async reads/writes queued"},
    {2060004, "too much async read/write data queued"},
    {2060005, "object is busy, cannot be closed"},
    {2060006, "object already exists"},
    {2060007, "app version not <= master lib version"},
    {2060008, "plug-in version not match master version"},
    {2060009, "object not claimed by a plug-in"},
    {2060010, "not initialized"},
    {2060011, "offset invalid for object or context"},
    {2060012, "call should be repeated"},
    {2060013, "no more entries"},
    {2060014, "operation aborted"},
    {2060015, "invalid save as attributes of image"},
    {2060016, "operation not supported"},
    {2060017, "system call failed"},
    {2060018, "file not found"},
    {2060019, "error occurred on network socket"},
    {2060020, "storage server connection limit exceeded"},
    {2060021, "network protocol error"},
    {2060022, "software error"},
    {2060023, "server is shut down"},
    {2060024, "interface to storage server invalid"},
    {2060025, "unauthorized client host"},
    {2060026, "invalid server name"},
    {2060027, "start file invalid syntax"},
    {2060028, "network Domain Name Service error"},
    {2060029, "authorization failure"},
    {2060030, "attempted to overlap creation of related images"},
    {2060031, "out of space"},
    {2060032, "call should be repeated with same stat block"},
    {2060033, "storage server error"}, // a number of the host's own; the plugin never answers it
    {2060034, "SnapVault is not turned on on NearStore"},
    {2060035, "Host is not in the SnapVault access list on NearStore"},
    {2060036, "save as specified does not match previous image in backup set"},
    {2060037, "access not allowed"},
    {2060038, "no such device"},
    {2060039, "illegal backup image state, incremental with out full"},
    {2060040, "storage server version doesn't support operation"},
    {2060041, "attempted open for write on a complete image"},
    {2060042, "incremental with out full"},
    {2060043, "no events available"},
    {2060044, "warning error for delete files not completing successfully"},
    {2060045, "plugin busy"},
    {2060046, "plugin error"},
    {2060047, "storage server/plugin version mismatch"},
    {2060048, "dlopen"},
    {2060049, "dlsym"},
    {2060050, "Thread initialize conditional"},
    {2060051, "NetBackup database error"},
    {2060052, "NetBackup critical database error"},
    {2060053, "LoadLibrary"},
    {2060054, "obtain the address of an exported function"},
    {2060055, "NetBackup critical database error"},
    {2060056, "Stream Handler error"},
    {2060057, "OpenStorage Proxy Plugin Error"},
    {2060058, "OpenStorage Proxy Server Error"},
    {2060059, "plugin crashed and is no longer available within this process"},
    {2060060, "Invalid storage"},
    {STS_ERR_END, "LARGEST ERROR CODE"},
};

} // namespace

const char *getStsErrStr(sts_t sts) {
    for (const auto &row : sts_texts) {
        if (row.number == STS_ERR_END)
            break;
        if (row.number == sts)
            return row.text;
    }
    pgn_log_error(nullptr, "%s: Unknown Error: %d\n", "getStsErrStr", sts);
    return "Unknown Error";
}

sts_t errnoToStsErr(int err) {
    switch (err) {
    case 0:
        return STS_OK;
    case EPERM:
    case EACCES:
        return STS_ERR_ACCESS;
    case ENOENT:
    case EINVAL:
        return STS_ERR_INVALID_ARG;
    case ENXIO:
        return STS_ERR_NO_DEVICE;
    case ENOMEM:
        return STS_ERR_NOMEM;
    case EBUSY:
        return STS_ERR_BUSY;
    case EEXIST:
        return STS_ERR_EXISTS;
    default:
        return STS_ERR_SOFTWARE;
    }
}

int stsErrToErrno(sts_t sts) {
    switch (sts) {
    case STS_ERR_INVALID_ARG:
        return 56;
    case STS_ERR_ABORTED:
        return 14;
    case STS_ERR_NOT_SUPPORTED:
        return 58;
    case STS_ERR_SYSCALL:
        return 17;
    case STS_ERR_SOCKET:
        return 19;
    case STS_ERR_SHUT_DOWN:
        return 20;
    case STS_ERR_NO_SPACE:
        return 31;
    default:
        return 22;
    }
}

sts_t reqErrToStsErr(int req_err) {
    switch (req_err) {
    case 14:
        return STS_ERR_ABORTED;
    case 17:
        return STS_ERR_SYSCALL;
    case 19:
    case 57:
        return STS_ERR_SOCKET;
    case 20:
        return STS_ERR_SHUT_DOWN;
    case 31:
        return STS_ERR_NO_SPACE;
    case 56:
        return STS_ERR_INVALID_ARG;
    case 58:
        return STS_ERR_NOT_SUPPORTED;
    default:
        return STS_ERR_SOFTWARE;
    }
}

sts_t transportErrtoStsErr(int code) {
    switch (code) {
    case 0:
        return STS_OK;
    case -814:
        return STS_ERR_INVALID_ARG;
    case -803:
    case -801:
    case -701:
    case -602:
    case -601:
    case -501:
        return STS_ERR_NOMEM;
    case -726:
    case -714:
        return STS_ERR_BUSY;
    case -806:
    case -505:
        return STS_ERR_NO_MORE;
    case -813:
    case -810:
    case -809:
    case -808:
    case -807:
    case -804:
    case -802:
    case -730:
    case -725:
    case -724:
    case -723:
    case -721:
    case -720:
    case -718:
    case -717:
    case -715:
    case -713:
    case -711:
    case -710:
    case -709:
    case -708:
    case -706:
    case -703:
    case -604:
        return STS_ERR_ABORTED;
    case -716:
        return STS_ERR_NOT_SUPPORTED;
    case -719:
    case -705:
    case -704:
        return STS_ERR_SOCKET;
    case -712:
        return STS_ERR_CONN_LIMIT;
    case -702:
    case -603:
        return STS_ERR_SOFTWARE;
    case -729:
    case -707:
        return STS_ERR_SHUT_DOWN;
    case -722:
        return STS_ERR_AUTH;
    case -812:
    case -511:
        return STS_ERR_NO_SPACE;
    case -811:
        return STS_ERR_ACCESS;
    default:
        return STS_ERR_SYSCALL;
    }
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

bool pgn_count_down(std::atomic<int32_t> &count) {
    int32_t n = count.load();
    while (n > 0 && !count.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
}
