// Retrieve stream requests: one asynchronous retrieve of a piece of a BLOB into a stream
// buffer, numbered when issued and completed with the bytes read or an error.
#pragma once

#include "engine/streams/vd_stream_buffer.h"
#include "utility/core/zr_errstack.h"

#include <cstdint>

inline constexpr uint32_t VD_RETRIEVE_STREAM_REQUEST_HEAD = 0xBBD6FB06;
inline constexpr uint32_t VD_RETRIEVE_STREAM_REQUEST_HEAD_DEAD = 0x442904F9;
inline constexpr uint32_t VD_RETRIEVE_STREAM_REQUEST_TAIL = 0x7F0BB463;
inline constexpr uint32_t VD_RETRIEVE_STREAM_REQUEST_TAIL_DEAD = 0x80F44B9C;

struct vd_retrieve_stream_request_t {
    uint32_t head_guard;
    vd_stream_buffer_t *buffer; // not owned
    uint64_t offset;
    uint32_t length;
    uint64_t number;      // 1 for a stream's first request
    zr_errstack_t *error; // owned
    uint32_t bytes_read;
    uint32_t user_data;
    uint32_t tail_guard;
};

void vd_retrieve_stream_request_check(const vd_retrieve_stream_request_t *request);
vd_retrieve_stream_request_t *vd_retrieve_stream_request_create();
void vd_retrieve_stream_request_set_buffer(vd_retrieve_stream_request_t *request,
                                           vd_stream_buffer_t *buffer);
vd_stream_buffer_t *
vd_retrieve_stream_request_get_buffer(const vd_retrieve_stream_request_t *request);
void vd_retrieve_stream_request_set_offset(vd_retrieve_stream_request_t *request, uint64_t offset);
uint64_t vd_retrieve_stream_request_get_offset(const vd_retrieve_stream_request_t *request);
void vd_retrieve_stream_request_set_length(vd_retrieve_stream_request_t *request, uint32_t length);
uint32_t vd_retrieve_stream_request_get_length(const vd_retrieve_stream_request_t *request);
void vd_retrieve_stream_request_set_number(vd_retrieve_stream_request_t *request, uint64_t number);
uint64_t vd_retrieve_stream_request_get_number(const vd_retrieve_stream_request_t *request);
// Takes the error; one held already is destroyed.
void vd_retrieve_stream_request_set_error(vd_retrieve_stream_request_t *request,
                                          zr_errstack_t *error);
// A copy the caller owns, or NULL; the request keeps its own.
zr_errstack_t *vd_retrieve_stream_request_get_error(const vd_retrieve_stream_request_t *request);
void vd_retrieve_stream_request_set_bytes_read(vd_retrieve_stream_request_t *request,
                                               uint32_t bytes);
uint32_t vd_retrieve_stream_request_get_bytes_read(const vd_retrieve_stream_request_t *request);
void vd_retrieve_stream_request_set_user_data(vd_retrieve_stream_request_t *request,
                                              uint32_t value);
uint32_t vd_retrieve_stream_request_get_user_data(const vd_retrieve_stream_request_t *request);
// Destroys the error; the buffer is left to its owner.
void vd_retrieve_stream_request_destroy(vd_retrieve_stream_request_t *request);
