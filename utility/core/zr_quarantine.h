// Quarantine directories: evidence the engine keeps for an event, in a uniquely named
// sub-directory per event of a quarantine root, as files moved in (preserved) or written from
// memory (attached), each with a description file, all within one disk quota shared by every
// event of the quarantine.
#pragma once

#include "utility/core/zr_datetime.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_file_path.h"
#include "utility/core/zr_locked.h"
#include "utility/core/zr_mutex_shared.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

struct zr_log_t;

inline constexpr uint32_t ZR_QUARANTINE_HEAD = 0x6BE9A46D;
inline constexpr uint32_t ZR_QUARANTINE_TAIL = 0x982616FE;
inline constexpr uint32_t ZR_QUARANTINE_HEAD_DEAD = 0x94165B92;
inline constexpr uint32_t ZR_QUARANTINE_TAIL_DEAD = 0x67D9E901;
inline constexpr uint32_t ZR_QUARANTINE_EVENT_HEAD = 0xE9DE13D7;
inline constexpr uint32_t ZR_QUARANTINE_EVENT_TAIL = 0x3830C642;
inline constexpr uint32_t ZR_QUARANTINE_EVENT_HEAD_DEAD = 0x1621EC28;
inline constexpr uint32_t ZR_QUARANTINE_EVENT_TAIL_DEAD = 0xC7CF39BD;
// The code of an exhausted quota.
inline constexpr uint32_t ZR_QUARANTINE_QUOTA_EXCEEDED = 50007;

struct zr_quarantine_t {
    uint32_t head_guard;
    zr_file_path_t root;
    uint64_t quota;
    zr_locked_u64_t usage;   // of every event
    zr_mutex_shared_t mutex; // held shared by every capture
    uint32_t tail_guard;
};

struct zr_quarantine_event_t {
    uint32_t head_guard;
    zr_quarantine_t *quarantine;
    zr_rope_t directory_name;
    zr_rope_t event_name;
    uint32_t files;
    uint64_t usage;
    zr_file_path_t directory;
    uint32_t tail_guard;
};

// A quarantine over an existing root directory with a quota in bytes and no usage yet.
zr_errstack_t *zr_quarantine_create(const char *root, uint64_t quota, zr_quarantine_t **out);
void zr_quarantine_destroy(zr_quarantine_t *quarantine);
void zr_quarantine_check(const zr_quarantine_t *quarantine);
uint64_t zr_quarantine_usage(zr_quarantine_t *quarantine);

zr_errstack_t *zr_quarantine_event_create(zr_quarantine_t *quarantine, zr_log_t *log, void *ignored,
                                          const char *name, zr_quarantine_event_t **out);
// Moves the file at the path into the event's directory.
zr_errstack_t *zr_quarantine_event_preserve(zr_quarantine_event_t *event, zr_log_t *log,
                                            void *ignored, const char *description,
                                            const char *path);
// Writes the data into a file of the event's directory.
zr_errstack_t *zr_quarantine_event_attach(zr_quarantine_event_t *event, zr_log_t *log,
                                          void *ignored, const char *description, const void *data,
                                          uint32_t size);
// Deletes the directory of an event that captured nothing; frees the event.
void zr_quarantine_event_close(zr_quarantine_event_t *event, zr_log_t *log, uint64_t *usage);
void zr_quarantine_event_check(const zr_quarantine_event_t *event);

// The steps of a capture.
zr_errstack_t *zr_quarantine_reserve(zr_quarantine_event_t *event, uint64_t size);
void zr_quarantine_release(zr_quarantine_event_t *event, uint64_t size);
// "<program>-<pid>-<YYYYMMDDhhmmss>-<microseconds>-<attempt>" of the time in local time.
void zr_quarantine_event_directory_name(zr_rope_t *name, uint32_t attempt,
                                        const zr_time_tv_t *time);

// The clock of the directory names; NULL restores the system's. For tests of name collisions.
using zr_quarantine_clock_t = void (*)(zr_time_tv_t *now);
void zr_quarantine_set_clock(zr_quarantine_clock_t clock);
