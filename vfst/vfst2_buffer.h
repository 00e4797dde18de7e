// VFST buffers: where the bytes of one store or retrieve step come from or go to: the caller's
// memory, a shared-memory segment a colocated server maps itself, a file, or a range of a stored
// BLOB named by its tag. One buffer is used by one thread at a time; it has no lock.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_file.h"
#include "vfst/vfst2.h"

#include <cstdint>

inline constexpr uint32_t VFST2_BUFFER_HEAD = 0x9144E882;
inline constexpr uint32_t VFST2_BUFFER_TAIL = 0xAD2EAC20;
inline constexpr uint32_t VFST2_BUFFER_HEAD_DEAD = 0x6EBB177D;
inline constexpr uint32_t VFST2_BUFFER_TAIL_DEAD = 0x52D153DF;

inline constexpr uint32_t VFST2_BUFFER_DETACHED = 0x0E19D2D8;
inline constexpr uint32_t VFST2_BUFFER_MEMORY = 0x07C2AC78;
inline constexpr uint32_t VFST2_BUFFER_SHARED_MEMORY = 0x0C1FDAAA;
inline constexpr uint32_t VFST2_BUFFER_FILE = 0x0C2C0805;
inline constexpr uint32_t VFST2_BUFFER_TAG = 0x0CD5A1FE;

inline constexpr uint32_t VFST2_BUFFER_MODE_READ = 0x031FD954;
inline constexpr uint32_t VFST2_BUFFER_MODE_WRITE = 0x0BD4FAC9;

inline constexpr uint32_t VFST2_SHM_WINDOWS = 0x01D93ADE;
inline constexpr uint32_t VFST2_SHM_DEFAULT = 0x093A0AD8;

inline constexpr vfst2_status_t VFST2_LOCATION_EXISTS = 0x0B7AB478;
inline constexpr uint32_t VFST2_BUFFER_BLOCK_SIZE = 512;
// The file option the file attach's flag adds to the file flags.
inline constexpr uint32_t VFST2_BUFFER_FILE_OPTION = 0x2000;

struct vfst2_buffer_t {
    uint32_t head_guard;
    uint32_t type;
    const vfst2_tag_t *tag; // borrowed, tag buffers
    char *file_name;        // a copy, file buffers
    zr_file_t *file;        // NULL when attached without opening
    uint32_t file_flags;
    uint32_t block_size;
    uint32_t direct;
    uint64_t position;
    void *memory; // memory buffers
    uint64_t length;
    char *key; // a copy, shared-memory buffers
    uint32_t segment_kind;
    uint32_t file_error_class;
    int64_t expected_mtime;
    uint32_t tail_guard;
};

extern "C" {

vfst2_status_t vfst2_buffer_create(uint32_t flags_low, uint32_t flags_high,
                                   vfst2_buffer_t **p_vfst_buffer, char **message);
vfst2_status_t vfst2_buffer_attach_memory(vfst2_buffer_t *buffer, void *blk_addr, uint64_t length,
                                          uint32_t flags_low, uint32_t flags_high, char **message);
vfst2_status_t vfst2_buffer_attach_shared_memory_type(vfst2_buffer_t *buffer, const char *key,
                                                      uint32_t type, uint64_t length,
                                                      uint32_t flags_low, uint32_t flags_high,
                                                      char **message);
vfst2_status_t vfst2_buffer_attach_shared_memory(vfst2_buffer_t *buffer, const char *key,
                                                 uint64_t length, uint32_t flags_low,
                                                 uint32_t flags_high, char **message);
vfst2_status_t vfst2_buffer_attach_file(vfst2_buffer_t *buffer, const char *file_name,
                                        uint32_t mode, uint32_t block_size, uint32_t flags_low,
                                        uint32_t flags_high, char **message);
vfst2_status_t vfst2_buffer_attach_file_mtime(vfst2_buffer_t *buffer, const char *file_name,
                                              int64_t file_mtime, uint32_t mode,
                                              uint32_t block_size, uint32_t flags_low,
                                              uint32_t flags_high, char **message);
vfst2_status_t vfst2_buffer_attach_tag(vfst2_buffer_t *buffer, const vfst2_tag_t *p_tag,
                                       uint32_t flags_low, uint32_t flags_high, char **message);
vfst2_status_t vfst2_buffer_seek(vfst2_buffer_t *buffer, uint64_t offset, uint32_t flags_low,
                                 uint32_t flags_high, char **message);
vfst2_status_t vfst2_buffer_sync(vfst2_buffer_t *buffer, uint32_t flags_low, uint32_t flags_high,
                                 char **message);
vfst2_status_t vfst2_buffer_detach(vfst2_buffer_t *buffer, uint32_t flags_low, uint32_t flags_high,
                                   char **message);
vfst2_status_t vfst2_buffer_get_memory_buffer(vfst2_buffer_t *buffer, uint32_t flags_low,
                                              uint32_t flags_high, void **p_buffer, char **message);
vfst2_status_t vfst2_buffer_get_type(vfst2_buffer_t *buffer, uint32_t flags_low,
                                     uint32_t flags_high, uint32_t *p_type, char **message);
vfst2_status_t vfst2_buffer_tell(vfst2_buffer_t *buffer, uint32_t flags_low, uint32_t flags_high,
                                 uint64_t *p_offset, char **message);
vfst2_status_t vfst2_buffer_get_length(vfst2_buffer_t *buffer, uint32_t flags_low,
                                       uint32_t flags_high, uint64_t *p_length, char **message);
vfst2_status_t vfst2_buffer_destroy(vfst2_buffer_t *buffer, uint32_t flags_low, uint32_t flags_high,
                                    char **message);

} // extern "C"

// For the store and retrieve contexts.
vfst2_status_t vfst2_check_buffer(const vfst2_buffer_t *buffer, const char *name, char **message);
void vfst2_buffer_reset(vfst2_buffer_t *buffer);
zr_errstack_t *vfst2_buffer_release(vfst2_buffer_t *buffer);
// The room of a memory or shared-memory buffer from its position: never wraps.
uint64_t vfst2_buffer_room(const vfst2_buffer_t *buffer);
