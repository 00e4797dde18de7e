// The host's own texts of the STS numbers.
#include "tools/host/host_plugin.h"

namespace {
const char *const texts[] = {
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
    "storage server error",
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
} // namespace

const char *host_sts_text(sts_t sts) {
    if (sts == STS_OK)
        return "OK";
    if (sts < STS_ERR_FIRST || sts > STS_ERR_LAST)
        return "unknown STS number";
    return texts[sts - STS_ERR_FIRST];
}
