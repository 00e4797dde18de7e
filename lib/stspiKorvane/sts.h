// The host's STS result numbers: 0 for success, 2060001 to 2060060 for errors. Every host entry
// point answers one of them; an appliance status word 0x21E00000 + n carries STS 2060000 + n.
#pragma once

#include <cstdint>

using sts_t = int32_t;

inline constexpr sts_t STS_OK = 0;
inline constexpr sts_t STS_ERR_FIRST = 2060001;
inline constexpr sts_t STS_ERR_INVALID_ARG = 2060001;   // one or more invalid arguments
inline constexpr sts_t STS_ERR_NOMEM = 2060002;         // memory allocation
inline constexpr sts_t STS_ERR_ASYNC_COUNT = 2060003;   // too many async reads/writes queued
inline constexpr sts_t STS_ERR_ASYNC_DATA = 2060004;    // too much async read/write data queued
inline constexpr sts_t STS_ERR_BUSY = 2060005;          // object is busy, cannot be closed
inline constexpr sts_t STS_ERR_EXISTS = 2060006;        // object already exists
inline constexpr sts_t STS_ERR_APP_VERSION = 2060007;   // app version not <= master lib version
inline constexpr sts_t STS_ERR_VERSION = 2060008;       // plug-in version not match master version
inline constexpr sts_t STS_ERR_NOT_CLAIMED = 2060009;   // object not claimed by a plug-in
inline constexpr sts_t STS_ERR_NOT_INIT = 2060010;      // not initialized
inline constexpr sts_t STS_ERR_BAD_OFFSET = 2060011;    // offset invalid for object or context
inline constexpr sts_t STS_ERR_AGAIN = 2060012;         // call should be repeated
inline constexpr sts_t STS_ERR_NO_MORE = 2060013;       // no more entries
inline constexpr sts_t STS_ERR_ABORTED = 2060014;       // operation aborted
inline constexpr sts_t STS_ERR_SAVEAS = 2060015;        // invalid save as attributes of image
inline constexpr sts_t STS_ERR_NOT_SUPPORTED = 2060016; // operation not supported
inline constexpr sts_t STS_ERR_SYSCALL = 2060017;       // system call failed
inline constexpr sts_t STS_ERR_NOT_FOUND = 2060018;     // file not found
inline constexpr sts_t STS_ERR_SOCKET = 2060019;        // error occurred on network socket
inline constexpr sts_t STS_ERR_CONN_LIMIT = 2060020;    // storage server connection limit exceeded
inline constexpr sts_t STS_ERR_PROTOCOL = 2060021;      // network protocol error
inline constexpr sts_t STS_ERR_SOFTWARE = 2060022;      // software error
inline constexpr sts_t STS_ERR_SHUT_DOWN = 2060023;     // server is shut down
inline constexpr sts_t STS_ERR_INTERFACE = 2060024;     // interface to storage server invalid
inline constexpr sts_t STS_ERR_UNAUTH_HOST = 2060025;   // unauthorized client host
inline constexpr sts_t STS_ERR_SERVER_NAME = 2060026;   // invalid server name
inline constexpr sts_t STS_ERR_START_FILE = 2060027;    // start file invalid syntax
inline constexpr sts_t STS_ERR_DNS = 2060028;           // network Domain Name Service error
inline constexpr sts_t STS_ERR_AUTH = 2060029;          // authorization failure
inline constexpr sts_t STS_ERR_OVERLAP = 2060030;       // overlapping creation of related images
inline constexpr sts_t STS_ERR_NO_SPACE = 2060031;      // out of space
inline constexpr sts_t STS_ERR_AGAIN_STAT = 2060032;    // repeat with same stat block
inline constexpr sts_t STS_ERR_HOST_33 = 2060033;       // the host's own number
inline constexpr sts_t STS_ERR_SV_OFF = 2060034;        // SnapVault is not turned on
inline constexpr sts_t STS_ERR_SV_ACCESS = 2060035;     // not in the SnapVault access list
inline constexpr sts_t STS_ERR_SAVEAS_MISMATCH = 2060036; // save as does not match previous image
inline constexpr sts_t STS_ERR_ACCESS = 2060037;          // access not allowed
inline constexpr sts_t STS_ERR_NO_DEVICE = 2060038;       // no such device
inline constexpr sts_t STS_ERR_IMAGE_STATE = 2060039;     // illegal backup image state
inline constexpr sts_t STS_ERR_SERVER_VERSION = 2060040;  // server version lacks the operation
inline constexpr sts_t STS_ERR_IMAGE_COMPLETE = 2060041;  // open for write on a complete image
inline constexpr sts_t STS_ERR_INCR_NO_FULL = 2060042;    // incremental with out full
inline constexpr sts_t STS_ERR_NO_EVENTS = 2060043;       // no events available
inline constexpr sts_t STS_ERR_DELETE_WARNING = 2060044;  // delete files not completing
inline constexpr sts_t STS_ERR_PLUGIN_BUSY = 2060045;     // plugin busy
inline constexpr sts_t STS_ERR_PLUGIN = 2060046;          // plugin error
inline constexpr sts_t STS_ERR_PLUGIN_MISMATCH = 2060047; // storage server/plugin version mismatch
inline constexpr sts_t STS_ERR_DLOPEN = 2060048;          // dlopen
inline constexpr sts_t STS_ERR_DLSYM = 2060049;           // dlsym
inline constexpr sts_t STS_ERR_THREAD_COND = 2060050;     // Thread initialize conditional
inline constexpr sts_t STS_ERR_DB = 2060051;              // NetBackup database error
inline constexpr sts_t STS_ERR_DB_CRITICAL = 2060052;     // NetBackup critical database error
inline constexpr sts_t STS_ERR_LOADLIBRARY = 2060053;     // LoadLibrary
inline constexpr sts_t STS_ERR_PROC_ADDRESS = 2060054;    // address of an exported function
inline constexpr sts_t STS_ERR_DB_CRITICAL2 = 2060055;    // NetBackup critical database error
inline constexpr sts_t STS_ERR_STREAM_HANDLER = 2060056;  // Stream Handler error
inline constexpr sts_t STS_ERR_PROXY_PLUGIN = 2060057;    // OpenStorage Proxy Plugin Error
inline constexpr sts_t STS_ERR_PROXY_SERVER = 2060058;    // OpenStorage Proxy Server Error
inline constexpr sts_t STS_ERR_PLUGIN_CRASHED = 2060059;  // plugin crashed
inline constexpr sts_t STS_ERR_INVALID_STORAGE = 2060060; // Invalid storage
inline constexpr sts_t STS_ERR_LAST = 2060060;
inline constexpr sts_t STS_ERR_END = 2060061; // end of the range, "LARGEST ERROR CODE"

// Appliance status words: 0x21E00000 + n carries STS 2060000 + n.
inline constexpr uint32_t OST_STATUS_BASE = 0x21E00000u;

// The text of an STS number, one table for the plugin's log and the host driver's messages: "OK"
// for 0, null for a number outside the host's range.
inline const char *sts_text(sts_t sts) {
    static constexpr const char *texts[] = {
        "one or more invalid arguments",
        "memory allocation",
        "too many async reads/writes queued",
        "too much async read/write data queued",
        "object is busy, cannot be closed",
        "object already exists",
        "app version not <= master lib version",
        "plug-in version not match master version",
        "object not claimed by a plug-in",
        "not initialized",
        "offset invalid for object or context",
        "call should be repeated",
        "no more entries",
        "operation aborted",
        "invalid save as attributes of image",
        "operation not supported",
        "system call failed",
        "file not found",
        "error occurred on network socket",
        "storage server connection limit exceeded",
        "network protocol error",
        "software error",
        "server is shut down",
        "interface to storage server invalid",
        "unauthorized client host",
        "invalid server name",
        "start file invalid syntax",
        "network Domain Name Service error",
        "authorization failure",
        "attempted to overlap creation of related images",
        "out of space",
        "call should be repeated with same stat block",
        "storage server error", // a number of the host's own; the plugin never answers it
        "SnapVault is not turned on on NearStore",
        "Host is not in the SnapVault access list on NearStore",
        "save as specified does not match previous image in backup set",
        "access not allowed",
        "no such device",
        "illegal backup image state, incremental with out full",
        "storage server version doesn't support operation",
        "attempted open for write on a complete image",
        "incremental with out full",
        "no events available",
        "warning error for delete files not completing successfully",
        "plugin busy",
        "plugin error",
        "storage server/plugin version mismatch",
        "dlopen",
        "dlsym",
        "Thread initialize conditional",
        "NetBackup database error",
        "NetBackup critical database error",
        "LoadLibrary",
        "obtain the address of an exported function",
        "NetBackup critical database error",
        "Stream Handler error",
        "OpenStorage Proxy Plugin Error",
        "OpenStorage Proxy Server Error",
        "plugin crashed and is no longer available within this process",
        "Invalid storage",
    };
    static_assert(sizeof texts / sizeof texts[0] == STS_ERR_LAST - STS_ERR_FIRST + 1);
    if (sts == STS_OK)
        return "OK";
    if (sts < STS_ERR_FIRST || sts > STS_ERR_LAST)
        return nullptr;
    return texts[sts - STS_ERR_FIRST];
}
