// Engine handles: the engine's door to one pool, remote (through an engine client to the
// appliance) or local (a pool object of this process). Every operation dispatches on the type.
#pragma once

#include "engine/session/vd_client.h"
#include "engine/session/vd_connect_info.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_observe.h"
#include "utility/core/zr_o_stream.h"

#include <cstdint>

struct vd_vollerand_t;
struct vd_settings_t;

inline constexpr uint32_t VD_HANDLE_HEAD = 0xE289A3EC;
inline constexpr uint32_t VD_HANDLE_TAIL = 0xDF624FF1;
inline constexpr uint32_t VD_HANDLE_HEAD_DEAD = 0x1D765C13;
inline constexpr uint32_t VD_HANDLE_TAIL_DEAD = 0x209DB00E;

inline constexpr uint32_t VD_RECOVER_CHOICE_DEFAULT = 0x10C7EF12;
inline constexpr uint32_t VD_RECOVER_CHOICE_FOREGROUND = 0x35F300CD;
inline constexpr uint32_t VD_RECOVER_CHOICE_BACKGROUND = 0x7AA9221E;

struct vd_handle_t {
    uint32_t head_guard;
    uint32_t type;
    vd_vollerand_t *pool; // local, after connect
    vd_client_t *client;  // remote
    uint32_t protocol;    // agreed at connect (remote)
    zr_log_t *log;        // the handle's own
    bool log_is_child;    // of the creator's log
    uint32_t tail_guard;
};

// The handle's log is a child of parent (none: a log without sinks of its own).
vd_handle_t *vd_handle_create(uint32_t type, zr_log_t *parent, const char *source);
void vd_handle_check(const vd_handle_t *handle);
void vd_handle_destroy(vd_handle_t *handle);
zr_errstack_t *vd_handle_connect(vd_handle_t *handle, vd_connect_info_t *info, bool strict);
zr_errstack_t *vd_handle_open(vd_handle_t *handle, uint32_t recover_mode, uint32_t flags,
                              zr_log_t *log);
zr_errstack_t *vd_handle_close(vd_handle_t *handle, bool close_remote, bool write, zr_log_t *log);
zr_errstack_t *vd_handle_end(vd_handle_t *handle);
zr_errstack_t *vd_handle_abort(vd_handle_t *handle);
zr_errstack_t *vd_handle_ping(vd_handle_t *handle);
int vd_handle_set_socket_option(vd_handle_t *handle, uint32_t option, uint64_t value);
zr_errstack_t *vd_handle_attach_observe(vd_handle_t *handle, zr_observe_t *observe);
zr_errstack_t *vd_handle_detach_observe(vd_handle_t *handle, zr_observe_t *observe);
zr_errstack_t *vd_handle_connect_and_open(vd_handle_t *handle, vd_connect_info_t *info,
                                          uint32_t flags, uint32_t recover_choice, zr_log_t *log,
                                          zr_o_stream_t *console);
zr_errstack_t *vd_handle_disconnect(vd_handle_t *handle, zr_log_t *log, zr_errstack_t *earlier);

uint32_t vd_handle_get_type(const vd_handle_t *handle);
vd_vollerand_t *vd_handle_get_pool(const vd_handle_t *handle);
vd_vollerand_t *vd_handle_get_host_vollerand(const vd_handle_t *handle);
vd_client_t *vd_handle_get_client(const vd_handle_t *handle);
const char *vd_handle_get_remote_identifier(const vd_handle_t *handle);
uint32_t vd_handle_get_protocol(const vd_handle_t *handle);
vd_settings_t *vd_handle_get_settings(const vd_handle_t *handle);
uint32_t vd_handle_get_blob_tag_size(const vd_handle_t *handle);
zr_log_t *vd_handle_get_log(const vd_handle_t *handle);
