// The server's access registry: the pools it has open (one per virtual server root directory,
// shared by the connections that work on it) and the shared-memory segments it has mapped for
// clients on the same computer, each counted.
#pragma once

#include "engine/session/vd_handle.h"
#include "engine/settings/vd_config.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_shared_memory.h"
#include "utility/net/transact.h"

#include <cstdint>

inline constexpr uint32_t VD_SERVER_ACCESS_HEAD = 0xDC0DCEC4;
inline constexpr uint32_t VD_SERVER_ACCESS_TAIL = 0xF6841566;
inline constexpr uint32_t VD_SERVER_ACCESS_HEAD_DEAD = 0x23F2313B;
inline constexpr uint32_t VD_SERVER_ACCESS_TAIL_DEAD = 0x097BEA99;

struct vd_server_pool_t {
    vd_handle_t *handle; // a local engine handle
    uint32_t references; // TransactionStart .. TransactionFinish
    uint32_t openers;    // connections whose Open found or opened it and have not closed it
    // The root directory's identity once open: two spellings of one directory (a trailing
    // "//", a link) find the same pool instead of failing on its lock.
    uint64_t device;
    uint64_t inode;
};

struct vd_server_segment_t {
    zr_shared_memory_t *segment;
    uint32_t references;
};

struct vd_server_access_t {
    uint32_t head_guard;
    zr_mutex_t *mutex; // "vd server access"
    zr_log_t *log;
    zr_array_t *pools;    // of vd_server_pool_t pointers
    zr_array_t *segments; // of vd_server_segment_t pointers
    uint32_t tail_guard;
};

vd_server_access_t *vd_server_access_create(zr_log_t *log);
void vd_server_access_check(const vd_server_access_t *access);
// Finds or opens the virtual server's pool and counts the calling connection as one that has it
// open, until its Close.
zr_errstack_t *vd_server_access_open(vd_server_access_t *access, transact_t *transaction,
                                     const vd_config_virtual_server_t *server,
                                     uint32_t recover_mode, vd_handle_t **handle);
zr_errstack_t *vd_server_access_open_reference(vd_server_access_t *access, transact_t *transaction,
                                               const vd_config_virtual_server_t *server,
                                               vd_handle_t **handle);
void vd_server_access_release(vd_server_access_t *access, const vd_config_virtual_server_t *server);
// Gives back the calling connection's Open; the pool closes when no connection has it open and
// no transaction holds it.
zr_errstack_t *vd_server_access_close(vd_server_access_t *access, transact_t *transaction,
                                      const vd_config_virtual_server_t *server);
bool vd_server_access_is_open(vd_server_access_t *access, const vd_config_virtual_server_t *server);
// Closes every pool, also after a failed close; each failure is logged and the error returned
// names every pool that did not close cleanly (null when all did).
zr_errstack_t *vd_server_access_close_all(vd_server_access_t *access);
zr_errstack_t *vd_server_access_map_segment(vd_server_access_t *access, const char *name,
                                            uint32_t size, zr_shared_memory_t **segment);
void vd_server_access_release_segment(vd_server_access_t *access, const char *name);
zr_errstack_t *vd_server_access_forget_segment(vd_server_access_t *access, const char *name);
void vd_server_access_destroy(vd_server_access_t *access);
