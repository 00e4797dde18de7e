// Names of the transport result codes.
#include "transport/transport_errors.h"

#include <cstring>

namespace {

// Maps transport result codes to printable names through a constant table searched in order.
// Positive codes bypass the table and are treated as errno values, so one function serves both
// kinds of result.
struct code_name {
    int code;
    const char *name;
};

// Stringizing the enumerator keeps number and text in step: renaming a code without changing its
// entry here fails to compile.
#define NAME(c)                                                                                    \
    { c, #c }
// A new code must be added here as well as to the enum, otherwise it prints as "undefined".
constexpr code_name names[] = {
    NAME(FILE_ERR_NOMEM),       NAME(FILE_ERR_OPEN),       NAME(FILE_ERR_STAT),
    NAME(FILE_ERR_NOTFILE),     NAME(FILE_ERR_NOFILE),     NAME(FILE_ERR_AOPEN),
    NAME(FILE_ERR_IO),          NAME(FILE_ERR_AIO),        NAME(FILE_ERR_HDRIO),
    NAME(FILE_ERR_DELETE),      NAME(FILE_ERR_NOSPC),      NAME(PCACHE_ERR_NOMEM),
    NAME(PCACHE_ERR_NOPAGE),    NAME(PCACHE_ERR_PGSTATE),  NAME(XCOMM_ERR_NOMEM),
    NAME(XCOMM_ERR_ENDP),       NAME(XCOMM_ERR_SOCKET),    NAME(XCOMM_ERR_SOCKOPT),
    NAME(XCOMM_ERR_BIND),       NAME(XCOMM_ERR_NAME),      NAME(XCOMM_ERR_CONN),
    NAME(XCOMM_ERR_LISTEN),     NAME(XCOMM_ERR_BADSEL),    NAME(XCOMM_ERR_INTR),
    NAME(XCOMM_ERR_TIMEOUT),    NAME(XCOMM_ERR_NOCONN),    NAME(XCOMM_ERR_FD),
    NAME(XCOMM_ERR_BUSY),       NAME(XCOMM_ERR_BADMSG),    NAME(XCOMM_ERR_NOSUP),
    NAME(XCOMM_ERR_SEQ),        NAME(XCOMM_ERR_NOMSG),     NAME(XCOMM_ERR_ACCEPT),
    NAME(XCOMM_ERR_SEND),       NAME(XCOMM_ERR_RCV),       NAME(XCOMM_ERR_AUTH),
    NAME(XCOMM_ERR_DROPPED),    NAME(XCOMM_ERR_NEGOTIATE), NAME(XCOMM_ERR_VERSION),
    NAME(XCOMM_ERR_DOS_ATTACK), NAME(XCOMM_ERR_CLOSED),    NAME(XCOMM_ERR_RECONNECT_PENDING),
    NAME(DM_ERR_NOMEM),         NAME(DM_ERR_AIO),          NAME(DM_ERR_NOPAGE),
    NAME(DM_ERR_NOMSG),         NAME(DM_ERR_UNKNOWN),      NAME(DM_ERR_NOFILES),
    NAME(DM_ERR_BADFILE),       NAME(DM_ERR_BADMSG),       NAME(DM_ERR_PAGESZ),
    NAME(DM_ERR_NOSESS),        NAME(DM_ERR_PERM),         NAME(DM_ERR_NOSPC),
    NAME(DM_ERR_INVALID_LEN),   NAME(DM_ERR_INVALID_ARGS),
};
#undef NAME

} // namespace

const char *xcomm_err_name(int code) {
    // The text may sit in storage that a later strerror call reuses, so print or copy it at once.
    if (code > 0)
        return std::strerror(code);
    // For example, -704 finds "XCOMM_ERR_SOCKOPT", while 0 matches no entry and falls through.
    for (const code_name &n : names)
        if (n.code == code)
            return n.name;
    return "undefined";
}
