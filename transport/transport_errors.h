// The negative result codes of the transport layers (file objects, page cache, XCOMM, data
// mover) and their printable names.
#pragma once

// A transport result: 0 or one of the negative codes below (a call that counts bytes answers the
// count or a code).
using transport_err_t = int;

enum : transport_err_t {
    FILE_ERR_NOMEM = -501,
    FILE_ERR_OPEN = -502,
    FILE_ERR_STAT = -503,
    FILE_ERR_NOTFILE = -504,
    FILE_ERR_NOFILE = -505,
    FILE_ERR_AOPEN = -506,
    FILE_ERR_IO = -507,
    FILE_ERR_AIO = -508,
    FILE_ERR_HDRIO = -509,
    FILE_ERR_DELETE = -510,
    FILE_ERR_NOSPC = -511,

    PCACHE_ERR_NOMEM = -601,
    PCACHE_ERR_NOPAGE = -602,
    PCACHE_ERR_PGSTATE = -603,

    XCOMM_ERR_NOMEM = -701,
    XCOMM_ERR_ENDP = -702,
    XCOMM_ERR_SOCKET = -703,
    XCOMM_ERR_SOCKOPT = -704,
    XCOMM_ERR_BIND = -705,
    XCOMM_ERR_NAME = -706,
    XCOMM_ERR_CONN = -707,
    XCOMM_ERR_LISTEN = -708,
    XCOMM_ERR_BADSEL = -709,
    XCOMM_ERR_INTR = -710,
    XCOMM_ERR_TIMEOUT = -711,
    XCOMM_ERR_NOCONN = -712,
    XCOMM_ERR_FD = -713,
    XCOMM_ERR_BUSY = -714,
    XCOMM_ERR_BADMSG = -715,
    XCOMM_ERR_NOSUP = -716,
    XCOMM_ERR_SEQ = -717,
    XCOMM_ERR_NOMSG = -718,
    XCOMM_ERR_ACCEPT = -719,
    XCOMM_ERR_SEND = -720,
    XCOMM_ERR_RCV = -721,
    XCOMM_ERR_AUTH = -722,
    XCOMM_ERR_DROPPED = -723,
    XCOMM_ERR_NEGOTIATE = -724,
    XCOMM_ERR_VERSION = -725,
    XCOMM_ERR_DOS_ATTACK = -726,
    // These three have no printable name: xcomm_err_name gives "undefined" for them.
    XCOMM_ERR_PARTIAL_WRITE = -727, // not all of a message written yet
    XCOMM_ERR_DEFERRED = -728,      // the allocation callback asked to be tried later
    XCOMM_ERR_CONNREFUSED = -729,   // the peer refused the connection
    XCOMM_ERR_CLOSED = -730,
    XCOMM_ERR_RECONNECT_PENDING = -731,

    DM_ERR_NOMEM = -801,
    DM_ERR_AIO = -802,
    DM_ERR_NOPAGE = -803,
    DM_ERR_NOMSG = -804,
    DM_ERR_UNKNOWN = -805,
    DM_ERR_NOFILES = -806,
    DM_ERR_BADFILE = -807,
    DM_ERR_BADMSG = -808,
    DM_ERR_PAGESZ = -809,
    DM_ERR_NOSESS = -810,
    DM_ERR_PERM = -811,
    DM_ERR_NOSPC = -812,
    DM_ERR_INVALID_LEN = -813,
    DM_ERR_INVALID_ARGS = -814,
};

// The name of a transport code as constant text; "undefined" for 0 and for negative codes
// without a name; the system's error text for a positive code.
const char *xcomm_err_name(transport_err_t code);
