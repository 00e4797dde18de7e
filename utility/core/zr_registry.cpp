// Registry access on a platform without a registry.
#include "utility/core/zr_registry.h"

const char *zr_registry_root_name(zr_registry_key_t root) {
    switch (root) {
    case ZR_HKEY_CLASSES_ROOT:
        return "HKEY_CLASSES_ROOT";
    case ZR_HKEY_CURRENT_USER:
        return "HKEY_CURRENT_USER";
    case ZR_HKEY_LOCAL_MACHINE:
        return "HKEY_LOCAL_MACHINE";
    case ZR_HKEY_USERS:
        return "HKEY_USERS";
    case ZR_HKEY_PERFORMANCE_DATA:
        return "HKEY_PERFORMANCE_DATA";
    case ZR_HKEY_CURRENT_CONFIG:
        return "HKEY_CURRENT_CONFIG";
    case ZR_HKEY_DYN_DATA:
        return "HKEY_DYN_DATA";
    case ZR_HKEY_PERFORMANCE_TEXT:
        return "HKEY_PERFORMANCE_TEXT";
    case ZR_HKEY_PERFORMANCE_NLSTEXT:
        return "HKEY_PERFORMANCE_NLSTEXT";
    default:
        return "Unknown";
    }
}

// The event log of this platform (syslog through the library's event-log hook) needs no
// registered source, so there is nothing to create, set or delete.
zr_errstack_t *zr_registry_delete_key(zr_registry_key_t, const char *) {
    return nullptr;
}

zr_errstack_t *zr_registry_set_string(zr_registry_key_t, const char *, const char *, const char *) {
    return nullptr;
}

zr_errstack_t *zr_registry_set_dword(zr_registry_key_t, const char *, const char *, uint32_t) {
    return nullptr;
}
