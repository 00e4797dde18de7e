// System services of the library: random bits and a random seed, environment variables,
// console prompts, sleeping, process ids and liveness, the privilege of the system's own
// account, available memory, and the look-up of a user account by name; with the cancel flags
// that a long operation polls.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t ZR_ECHO_ON = 23;
inline constexpr uint32_t ZR_ECHO_OFF = 77;
inline constexpr uint32_t ZR_USER_TEXT_SIZE = 256;

struct zr_user_account_t {
    char name[ZR_USER_TEXT_SIZE];
    char password[ZR_USER_TEXT_SIZE]; // left empty
    uint32_t user_id;
    uint32_t group_id;
    char full_name[ZR_USER_TEXT_SIZE];
    char home_directory[ZR_USER_TEXT_SIZE]; // always ends in "/"
    char shell[ZR_USER_TEXT_SIZE];          // left empty
};

// 8 bytes from the system's random source; a failure is reported, never a silent 0.
zr_errstack_t *zr_miscsys_crypt_random64(uint64_t *value);
// MD5 over the random bits, the date and time, the processor clock and the process id.
uint64_t zr_miscsys_random_seed();
bool zr_miscsys_getenv(const char *name, zr_rope_t *value);
// One line from the console after the prompt (echo off: not shown, a newline written after); a
// line longer than 100 characters is dropped and the question asked again.
void zr_miscsys_prompt(const char *prompt, zr_rope_t *answer, uint32_t option);
// Goes through the product's one long-wait sleep (shortened by the test time scale).
void zr_miscsys_sleep(uint32_t milliseconds);
void zr_sleep_microseconds(uint32_t microseconds);
// Nothing to start on this platform: 0.
int32_t zr_miscsys_socket_startup();
void zr_miscsys_socket_cleanup();
bool zr_miscsys_is_windows_nt5();
uint32_t zr_miscsys_process_id();
uint32_t zr_miscsys_parent_process_id();
bool zr_miscsys_process_is_running(uint32_t process_id);
// The privilege of the system's own account: the effective user is root.
bool zr_miscsys_has_tcb_privilege();
// Available physical memory in bytes (all 64 bits); UINT64_MAX when it cannot be found.
uint64_t zr_miscsys_available_memory();
// "#" and a decimal number below 0x10000: the number; "#" and anything else: -1; else 0.
int32_t zr_parse_numeric_id(const char *text);
// The record filled in, or NULL when no account of that name exists.
zr_user_account_t *zr_user_account_lookup(const char *name, zr_user_account_t *record);
int32_t zr_user_get_id(const char *name);

// Cancel: a process-wide soft and hard flag, set once seen and never cleared.
bool zr_miscsys_poll_cancel();
bool zr_miscsys_soft_cancel_requested();
bool zr_miscsys_hard_cancel_requested();
zr_errstack_t *zr_miscsys_cancel_error();
// For tests: sets or clears the flags as a termination request of the process would.
void zr_miscsys_set_cancel_for_test(bool soft, bool hard);
// The library's cancel check for the engine (the two contexts are not used).
zr_errstack_t *zr_wrapper_check_cancel(void *context1, void *context2);
