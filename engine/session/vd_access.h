// Access control of a pool: whether an operation's access mode and kind fit beside the
// operations already running, a wait (in arrival order, so that a waiting request is not
// overtaken by later ones it conflicts with) or a refusal with code 10019, and the access lock
// that remembers what was granted.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_condition.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_mutex.h"

#include <cstdint>

inline constexpr uint32_t VD_ACCESS_HEAD = 0xD45BC68B;
inline constexpr uint32_t VD_ACCESS_TAIL = 0xEF5DE000;
inline constexpr uint32_t VD_ACCESS_HEAD_DEAD = 0x2BA43974;
inline constexpr uint32_t VD_ACCESS_TAIL_DEAD = 0x10A21FFF;
inline constexpr uint32_t VD_ACCESS_LOCK_HEAD = 0xD97D840D;
inline constexpr uint32_t VD_ACCESS_LOCK_TAIL = 0xE48347F8;
inline constexpr uint32_t VD_ACCESS_LOCK_HEAD_DEAD = 0x26827BF2;
inline constexpr uint32_t VD_ACCESS_LOCK_TAIL_DEAD = 0x1B7CB807;
// The code of a request that does not fit.
inline constexpr uint32_t VD_ACCESS_BUSY = 10019;
// How long a waiting request sleeps before it looks at the cancel state again.
inline constexpr uint32_t VD_ACCESS_CANCEL_POLL_MS = 1000;

enum vd_access_mode : uint32_t {
    VD_ACCESS_SHARED_READ = 0,
    VD_ACCESS_SHARED_WRITE = 1,
    VD_ACCESS_EXCLUSIVE_WRITE = 2,
    VD_ACCESS_EXCLUSIVE_READ = 3,
};

enum vd_operation_kind : uint32_t {
    VD_OPERATION_ORDINARY = 0,
    VD_OPERATION_COMPACT = 1,
    VD_OPERATION_VERIFY = 2,
};

// What the granted locks add up to.
struct vd_access_counts_t {
    uint32_t shared_readers; // shared-read and shared-write holders
    uint32_t shared_writers;
    uint32_t exclusive_read;
    uint32_t exclusive_write;
    uint32_t verify_running;
    uint32_t compact_running;
};

struct vd_access_t {
    uint32_t head_guard;
    void *context; // the creator's
    zr_mutex_t *mutex;
    windows_condition_t *condition;
    vd_access_counts_t counts;
    zr_array_t *waiting; // requests waiting, in arrival order
    uint64_t next_ticket;
    uint32_t tail_guard;
};

struct vd_access_lock_t {
    uint32_t head_guard;
    uint32_t mode;
    uint32_t kind;
    uint32_t tail_guard;
};

zr_errstack_t *vd_access_create(vd_access_t **out, void *context);
void vd_access_check(const vd_access_t *access);
// wait 0: waits until the request fits (and no earlier waiting request conflicts with it); the
// wait ends with code 10017 when the operation is cancelled, tested at least once a second.
// wait 1: code 10019 at once when the request does not fit.
zr_errstack_t *vd_access_acquire(vd_access_t *access, uint32_t mode, uint32_t kind, uint32_t wait,
                                 vd_access_lock_t **lock);
// The conflict error of a request against the granted locks, or none.
zr_errstack_t *vd_access_conflict(vd_access_t *access, uint32_t mode, uint32_t kind);
zr_errstack_t *vd_access_conflict_with(const vd_access_counts_t *counts, uint32_t mode,
                                       uint32_t kind);
vd_access_lock_t *vd_access_grant(vd_access_t *access, uint32_t mode, uint32_t kind);
void vd_access_release(vd_access_t *access, vd_access_lock_t *lock);
// Asserts "Access still locked." while any lock is live.
void vd_access_destroy(vd_access_t *access);
bool vd_access_is_locked(vd_access_t *access);

vd_access_lock_t *vd_access_lock_create(uint32_t mode, uint32_t kind);
uint32_t vd_access_lock_get_mode(const vd_access_lock_t *lock);
uint32_t vd_access_lock_get_kind(const vd_access_lock_t *lock);
void vd_access_lock_destroy(vd_access_lock_t *lock);
void vd_access_lock_check(const vd_access_lock_t *lock);
int vd_access_mode_is_read_only(uint32_t mode);
