// VFST retrieve contexts: one stored BLOB read back by its tag into the caller's buffers, on a
// started session that is "in operation" while the context lives.
#pragma once

#include "engine/streams/vd_handle_stream.h"
#include "vfst/vfst2_buffer.h"
#include "vfst/vfst2_session.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

inline constexpr uint32_t VFST2_RETRIEVE_HEAD = 0xBF218ADF;
inline constexpr uint32_t VFST2_RETRIEVE_TAIL = 0xCA5A7887;
inline constexpr uint32_t VFST2_RETRIEVE_HEAD_DEAD = 0x40DE7520;
inline constexpr uint32_t VFST2_RETRIEVE_TAIL_DEAD = 0x35A58778;

inline constexpr vfst2_status_t VFST2_OPERATION_IN_ERROR = 0x06CA3268;
inline constexpr vfst2_status_t VFST2_ALREADY_STARTED = 0x088447AB;
inline constexpr vfst2_status_t VFST2_NOT_STARTED = 0x0D361465;

// States: 0 created or finished, 1 started, 2 destroyed, 3 in error, 4 finishing.
struct vfst2_retrieve_t {
    uint32_t head_guard;
    uint32_t state;
    std::mutex mutex; // "VFST Retrieve"
    vfst2_handle_t *handle;
    vfst2_session_t *session;
    vd_handle_retrieve_stream_t *stream; // between start and finish
    uint32_t colocated;
    uint32_t buffered;
    uint32_t staging_limit; // RetrieveBufferSize
    uint8_t *staging;       // for file buffers, from the huge-page pool
    uint32_t staging_size;
    uint64_t blob_length;
    uint32_t holds; // "Retrieve API hold count", under the mutex
    uint32_t users; // calls past their check, under the mutex
    std::condition_variable released;
    uint32_t tail_guard;
};

extern "C" {

vfst2_status_t vfst2_retrieve_create(vfst2_session_t *session, uint32_t flags_low,
                                     uint32_t flags_high, vfst2_retrieve_t **p_vfst_retrieve,
                                     char **message);
vfst2_status_t vfst2_retrieve_start(vfst2_retrieve_t *retrieve, const vfst2_tag_t *p_tag,
                                    uint32_t flags_low, uint32_t flags_high, char **message);
vfst2_status_t vfst2_retrieve_buffer(vfst2_retrieve_t *retrieve, vfst2_buffer_t *buffer,
                                     uint64_t length, uint32_t flags_low, uint32_t flags_high,
                                     uint64_t *bytes_retrieved, uint64_t *bytes_remaining,
                                     char **message);
vfst2_status_t vfst2_retrieve_seek(vfst2_retrieve_t *retrieve, uint64_t offset, uint32_t flags_low,
                                   uint32_t flags_high, uint64_t *bytes_remaining, char **message);
vfst2_status_t vfst2_retrieve_get_length(vfst2_retrieve_t *retrieve, uint32_t flags_low,
                                         uint32_t flags_high, uint64_t *blob_length,
                                         char **message);
vfst2_status_t vfst2_retrieve_tell(vfst2_retrieve_t *retrieve, uint32_t flags_low,
                                   uint32_t flags_high, uint64_t *blob_offset, char **message);
vfst2_status_t vfst2_retrieve_finish(vfst2_retrieve_t *retrieve, uint32_t flags_low,
                                     uint32_t flags_high, char **message);
vfst2_status_t vfst2_retrieve_destroy(vfst2_retrieve_t *retrieve, uint32_t flags_low,
                                      uint32_t flags_high, char **message);

// The range is (offset, length) or NULL; the file position (file offset in, bytes to write out)
// or NULL, in which case the file is cut after the data.
vfst2_status_t vfst2_retrieve_file(vfst2_retrieve_t *retrieve, const vfst2_tag_t *p_tag,
                                   const uint64_t *range, const char *file_path_name,
                                   uint64_t *position, uint32_t block_size, uint32_t flags_low,
                                   uint32_t flags_high, char **message);

} // extern "C"

vfst2_status_t vfst2_check_retrieve(const vfst2_retrieve_t *retrieve, char **message);
// The tag must be there and exactly as long as the handle's BLOB tags.
zr_errstack_t *vfst2_check_tag(const vfst2_tag_t *tag, vfst2_handle_t *handle);
