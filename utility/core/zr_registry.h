// Registry value writes of the engine log's event-source registration. This platform keeps no
// registry and nothing reads the values back, so the writes succeed without storing anything;
// the root-key names remain for messages.
#pragma once

#include <cstdint>

struct zr_errstack_t;

// Predefined root keys; any other value is a key the caller opened.
using zr_registry_key_t = uintptr_t;
inline constexpr zr_registry_key_t ZR_HKEY_CLASSES_ROOT = 1;
inline constexpr zr_registry_key_t ZR_HKEY_CURRENT_USER = 2;
inline constexpr zr_registry_key_t ZR_HKEY_LOCAL_MACHINE = 3;
inline constexpr zr_registry_key_t ZR_HKEY_USERS = 4;
inline constexpr zr_registry_key_t ZR_HKEY_PERFORMANCE_DATA = 5;
inline constexpr zr_registry_key_t ZR_HKEY_CURRENT_CONFIG = 6;
inline constexpr zr_registry_key_t ZR_HKEY_DYN_DATA = 7;
inline constexpr zr_registry_key_t ZR_HKEY_PERFORMANCE_TEXT = 8;
inline constexpr zr_registry_key_t ZR_HKEY_PERFORMANCE_NLSTEXT = 9;

// "Unknown" for a key that is not predefined.
const char *zr_registry_root_name(zr_registry_key_t root);
// NULL on success (always, on this platform).
zr_errstack_t *zr_registry_delete_key(zr_registry_key_t root, const char *sub_key);
zr_errstack_t *zr_registry_set_string(zr_registry_key_t root, const char *sub_key,
                                      const char *value_name, const char *text);
zr_errstack_t *zr_registry_set_dword(zr_registry_key_t root, const char *sub_key,
                                     const char *value_name, uint32_t value);
