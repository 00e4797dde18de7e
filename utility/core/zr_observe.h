// Observation: small tables of named values (a description of at most 80 characters, a value of
// at most 127) that other components read while work goes on, filled directly or by the
// observation functions of attached contexts; linked tables that gather another's values; and
// progress reports that log the percentage at most once a second and publish it.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_mutex_variable.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t ZR_OBSERVE_HEAD = 0x9ACC1095;
inline constexpr uint32_t ZR_OBSERVE_TAIL = 0xD2470B16;
inline constexpr uint32_t ZR_PROGRESS_HEAD = 0x956F1A43;
inline constexpr uint32_t ZR_PROGRESS_TAIL = 0xD3049ADA;
inline constexpr uint32_t ZR_OBSERVE_DESCRIPTION = 80;
inline constexpr uint32_t ZR_OBSERVE_VALUE = 127;
inline constexpr uint32_t ZR_OBSERVE_BUFFER = 128;

struct zr_observation_t {
    char description[ZR_OBSERVE_DESCRIPTION + 1];
    char value[ZR_OBSERVE_VALUE + 1];
};

// Writes the value text into a zeroed buffer of 128 bytes.
using zr_observe_function_t = zr_errstack_t *(*)(void *context, char *value);

struct zr_observe_registration_t {
    char description[ZR_OBSERVE_DESCRIPTION + 1];
    uint32_t hint; // where the value is looked for first when it is stored
    zr_observe_function_t function;
};

struct zr_observe_context_t {
    void *context;
    zr_array_t *registrations; // of zr_observe_registration_t
};

struct zr_observe_t {
    uint32_t head_guard;
    zr_mutex_t *lock;
    zr_mutex_variable_t *attached; // number of attached contexts
    uint32_t entry_count;
    zr_array_t *entries;  // of zr_observation_t; at least entry_count long
    zr_array_t *contexts; // of zr_observe_context_t
    uint32_t tail_guard;
};

zr_errstack_t *zr_observe_create(zr_observe_t **observe);
// Waits until no context is attached.
void zr_observe_destroy(zr_observe_t *observe);
uint32_t zr_observe_attach(zr_observe_t *observe, void *context);
void zr_observe_detach(zr_observe_t *observe, void *context);
zr_errstack_t *zr_observe(zr_observe_t *observe, zr_observe_function_t function, void *context,
                          const char *description, uint32_t hint);
zr_errstack_t *zr_observe_deregister(zr_observe_t *observe, void *context, const char *description,
                                     bool remove_entry, uint32_t hint);
void zr_observe_update(zr_observe_t *observe, const char *description, const char *value,
                       uint32_t hint);
void zr_observe_get(zr_observe_t *observe, const char *description, uint32_t hint,
                    zr_observation_t *entry);
zr_errstack_t *zr_observe_remove(zr_observe_t *observe, const char *description, uint32_t hint);
zr_errstack_t *zr_observe_refresh(zr_observe_t *observe);
zr_errstack_t *zr_observe_link(zr_observe_t *observed, zr_observe_t *observer);
zr_errstack_t *zr_observe_unlink(zr_observe_t *observed, zr_observe_t *observer);
zr_errstack_t *zr_observe_copy_values(zr_observe_t *source, zr_observe_t *destination);
void zr_observe_check(const zr_observe_t *observe, uint32_t strength);

struct zr_progress_t {
    uint32_t head_guard;
    zr_rope_t description;
    zr_log_t *log;
    uint32_t last_percent;
    uint64_t total;
    uint64_t start_time;  // microseconds of the monotonic clock
    uint64_t next_report; // a percentage line is written only at or after it
    zr_observe_t *observe;
    uint32_t tail_guard;
};

zr_progress_t *zr_progress_create(zr_log_t *log, const char *description, uint64_t total,
                                  zr_observe_t *observe);
zr_progress_t *zr_progress_create_format(zr_log_t *log, uint64_t total, zr_observe_t *observe,
                                         const char *format, ...) ZR_PRINTF(4, 5);
uint64_t zr_progress_set_total(zr_progress_t *progress, uint64_t total);
void zr_progress_begin(zr_progress_t *progress);
void zr_progress_update(zr_progress_t *progress, uint64_t done);
zr_errstack_t *zr_progress_update_check_cancel(zr_progress_t *progress, uint64_t done,
                                               void *context1, void *context2);
// The caller keeps the error stack.
void zr_progress_end(zr_progress_t *progress, zr_errstack_t *error);
zr_observe_t *zr_progress_get_observe(const zr_progress_t *progress);
void zr_progress_destroy(zr_progress_t *progress);
void zr_progress_check(const zr_progress_t *progress);
