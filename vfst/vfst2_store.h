// VFST store contexts: a stream of bytes from the caller's buffers turned into one stored BLOB
// and its tag, on a started session that is "in operation" while the context lives. One context
// stores any number of BLOBs one after another.
#pragma once

#include "engine/settings/vd_operation_statistics.h"
#include "engine/streams/vd_handle_stream.h"
#include "vfst/vfst2_buffer.h"
#include "vfst/vfst2_session.h"
#include "vfst/vfst2_store_flags.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

inline constexpr uint32_t VFST2_STORE_HEAD = 0xB8887A51;
inline constexpr uint32_t VFST2_STORE_TAIL = 0xDA297CB2;
inline constexpr uint32_t VFST2_STORE_HEAD_DEAD = 0x477785AE;
inline constexpr uint32_t VFST2_STORE_TAIL_DEAD = 0x25D6834D;

inline constexpr vfst2_status_t VFST2_OPERATION_CANCELLED = 0x09E7552D;
inline constexpr vfst2_status_t VFST2_CORRUPT_DATA = 0x0B315FAF;
inline constexpr vfst2_status_t VFST2_FILE_CHANGED = 0x096AF4AD;

// What a store moved over its connection since it started.
struct vfst2_link_statistics_t {
    uint64_t virtual_sent;
    uint64_t virtual_received;
    uint64_t actual_sent;
    uint64_t actual_received;
};

// States: 0 created, 1 started, 2 tagged with the stream open, 3 finished, 4 tagged by
// finishing, 5 cancelled, 6 destroyed, 7 in error.
struct vfst2_store_t {
    uint32_t head_guard;
    uint32_t state;
    std::mutex mutex; // "VFST Store"
    vfst2_handle_t *handle;
    vfst2_session_t *session;
    vd_handle_store_stream_t *stream; // from start to finish
    vfst2_store_options_t options;
    vfst2_filter_options_t filter;
    vfst2_tag_t *tag; // of the handle's tag length
    uint8_t *staging; // for file buffers, from the huge-page pool
    uint32_t staging_size;
    uint32_t staging_limit; // StoreBufferSize
    uint32_t vnp;
    vd_operation_statistics_t statistics;
    vfst2_link_statistics_t link;
    uint64_t link_base_sent; // the connection's counters when the stream started
    uint64_t link_base_received;
    uint32_t users; // calls past their check, under the mutex
    std::condition_variable released;
    uint32_t tail_guard;
};

extern "C" {

vfst2_status_t vfst2_store_create(vfst2_session_t *session, uint32_t flags_low, uint32_t flags_high,
                                  vfst2_store_t **p_vfst_store, char **message);
vfst2_status_t vfst2_store_start(vfst2_store_t *store, uint32_t flags_low, uint32_t flags_high,
                                 char **message);
vfst2_status_t vfst2_store_start_shift(vfst2_store_t *store, uint16_t shift, uint32_t flags_low,
                                       uint32_t flags_high, char **message);
vfst2_status_t vfst2_store_buffer(vfst2_store_t *store, vfst2_buffer_t *buffer, uint64_t length,
                                  uint32_t flags_low, uint32_t flags_high, char **message);
vfst2_status_t vfst2_store_seek(vfst2_store_t *store, uint64_t offset, uint32_t flags_low,
                                uint32_t flags_high, char **message);
vfst2_status_t vfst2_store_get_length(vfst2_store_t *store, uint32_t flags_low, uint32_t flags_high,
                                      uint64_t *blob_length, char **message);
vfst2_status_t vfst2_store_tell(vfst2_store_t *store, uint32_t flags_low, uint32_t flags_high,
                                uint64_t *blob_offset, char **message);
vfst2_status_t vfst2_store_tag(vfst2_store_t *store, uint32_t flags_low, uint32_t flags_high,
                               vfst2_tag_t *p_tag, char **message);
vfst2_status_t vfst2_store_cancel(vfst2_store_t *store, uint32_t flags_low, uint32_t flags_high,
                                  char **message);
vfst2_status_t vfst2_store_finish(vfst2_store_t *store, uint32_t flags_low, uint32_t flags_high,
                                  char **message);
vfst2_status_t vfst2_store_get_link_statistics(vfst2_store_t *store, uint32_t flags_low,
                                               uint32_t flags_high,
                                               vfst2_link_statistics_t *statistics, char **message);
// Input bytes, unique bytes before compression, unique bytes after compression.
vfst2_status_t vfst2_store_get_operation_statistics(vfst2_store_t *store, uint32_t flags_low,
                                                    uint32_t flags_high,
                                                    uint64_t p_operation_statistics[3],
                                                    char **message);
vfst2_status_t vfst2_store_increment_reference_count(vfst2_store_t *store, const vfst2_tag_t *p_tag,
                                                     uint32_t count, uint32_t flags_low,
                                                     uint32_t flags_high, char **message);
// The range is (offset, length) or NULL for the whole file.
vfst2_status_t vfst2_store_file(vfst2_store_t *store, const char *file_path_name,
                                const uint64_t *range, uint32_t block_size, uint32_t flags_low,
                                uint32_t flags_high, char **message);
vfst2_status_t vfst2_store_file_shift(vfst2_store_t *store, const char *file_path_name,
                                      const uint64_t *range, uint32_t block_size, uint16_t shift,
                                      uint32_t flags_low, uint32_t flags_high, char **message);
vfst2_status_t vfst2_store_file_mtime(vfst2_store_t *store, const char *file_path_name,
                                      int64_t file_mtime, const uint64_t *range,
                                      uint32_t block_size, uint32_t flags_low, uint32_t flags_high,
                                      char **message);
vfst2_status_t vfst2_store_read_buffer(vfst2_store_t *store, vfst2_buffer_t *buffer,
                                       uint64_t length, uint32_t flags_low, uint32_t flags_high,
                                       char **message);
vfst2_status_t vfst2_store_destroy(vfst2_store_t *store, uint32_t flags_low, uint32_t flags_high,
                                   char **message);

} // extern "C"

vfst2_status_t vfst2_check_store(const vfst2_store_t *store, char **message);
// No expected time never counts as changed; a file whose time cannot be read does.
bool vfst2_file_changed(const char *path, int64_t expected);
