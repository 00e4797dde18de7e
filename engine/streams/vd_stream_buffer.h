// Stream buffers: the destination of one asynchronous retrieve request, either plain memory
// (the caller's, or owned by the buffer) or a named shared memory segment that a server on the
// client's machine maps, so that retrieved bytes reach the client without the network.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"
#include "utility/core/zr_shared_memory.h"

#include <cstdint>

struct vd_server_access_t;

inline constexpr uint32_t VD_STREAM_BUFFER_HEAD = 0x81B94C8A;
inline constexpr uint32_t VD_STREAM_BUFFER_HEAD_DEAD = 0x7E46B375;
inline constexpr uint32_t VD_STREAM_BUFFER_TAIL = 0x8086728D;
inline constexpr uint32_t VD_STREAM_BUFFER_TAIL_DEAD = 0x7F798D72;

// Buffer types.
inline constexpr uint32_t VD_STREAM_BUFFER_MEMORY = 0x7356DDCD;
inline constexpr uint32_t VD_STREAM_BUFFER_SHARED = 0x43E5D61C;

struct vd_stream_buffer_t {
    uint32_t head_guard;
    uint32_t type;
    uint8_t *data; // memory; for a shared buffer the mapped segment, NULL until attached
    uint32_t length;
    zr_rope_t *segment_name;           // shared buffers only
    uint32_t segment_kind;             // as the client gave it
    zr_shared_memory_t *segment;       // NULL until attached
    vd_server_access_t *server_access; // NULL: the segment is attached directly
    uint32_t start_offset;             // below the length once set
    uint32_t owned;
    uint32_t tail_guard;
};

void vd_stream_buffer_check(const vd_stream_buffer_t *buffer, uint32_t strength);
// Over the caller's memory, which stays the caller's.
vd_stream_buffer_t *vd_stream_buffer_create(void *data, uint32_t length);
// Owned memory of the length, which may come from a client: a refused allocation is an error
// stack (10008) and no buffer. A length of 0 is a program error.
zr_errstack_t *vd_stream_buffer_create_owned(uint32_t length, vd_stream_buffer_t **out);
// Unattached until the first vd_stream_buffer_get_data; the name is copied.
vd_stream_buffer_t *vd_stream_buffer_create_shared(vd_server_access_t *server_access,
                                                   const zr_rope_t *segment_name,
                                                   uint32_t segment_kind, uint32_t length);
uint32_t vd_stream_buffer_get_type(const vd_stream_buffer_t *buffer);
const zr_rope_t *vd_stream_buffer_get_name(const vd_stream_buffer_t *buffer);
// The kind the buffer was created with, attached or not.
uint32_t vd_stream_buffer_get_segment_kind(const vd_stream_buffer_t *buffer);
// The usable area (data plus start offset). Attaches an unattached shared buffer first: a
// segment that cannot be opened, is shorter than the buffer, or is of a kind this platform
// cannot map is an error stack, and the buffer stays unattached (a later call tries again).
// The out address must be NULL on entry.
zr_errstack_t *vd_stream_buffer_get_data(vd_stream_buffer_t *buffer, void **out);
uint32_t vd_stream_buffer_get_usable_length(const vd_stream_buffer_t *buffer);
uint32_t vd_stream_buffer_get_offset(const vd_stream_buffer_t *buffer);
// The offset must be below the length.
void vd_stream_buffer_set_offset(vd_stream_buffer_t *buffer, uint32_t offset);
// A failed detach is written to the log (when given) as a Warning.
void vd_stream_buffer_destroy(vd_stream_buffer_t *buffer, zr_log_t *log);
