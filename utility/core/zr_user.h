// User records: look an account up by name, test a password by a local logon, and read the
// account's group and home directory.
#pragma once

#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t ZR_USER_HEAD = 0x882F6A19;
inline constexpr uint32_t ZR_USER_TAIL = 0xC910AB66;

struct zr_user_t {
    uint32_t head_guard;
    zr_rope_t name;
    uint32_t user_id;
    uint32_t group_id;
    zr_rope_t group_name; // "#%u" of the group id; group names are not looked up
    zr_rope_t home_directory;
    zr_rope_t shell;
    zr_rope_t password; // "*" or "x": no password the process can use
    uint32_t tail_guard;
};

// NULL when the account does not exist or its name differs from the given one other than in
// case.
zr_user_t *zr_user_lookup(const char *name);
void us_check(const zr_user_t *user);
const char *zr_user_group_name(const zr_user_t *user);
const char *zr_user_home_directory(const zr_user_t *user);
bool zr_user_has_password(const zr_user_t *user);
// A local interactive logon (the system's "login" authentication and account checks); on
// success the logon is kept process-wide with the user's id, replacing an earlier one.
bool zr_user_logon(const zr_user_t *user, const char *password);
// The id of the last successful logon, -1 when none.
int64_t zr_user_logon_id();
void zr_user_destroy(zr_user_t *user);
// The process's user name into 256 bytes; false (buffer empty) when it cannot be found.
bool zr_user_current_name(char *buffer);
bool zr_user_exists(const char *name);
// The text between "group(" at the start and ")" at the end, or NULL.
zr_rope_t *zr_user_parse_group_name(const char *text);
