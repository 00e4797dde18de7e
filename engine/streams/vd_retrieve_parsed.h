// A stored BLOB's blocklet list opened for retrieval: its records in order, and the data of the
// wanted ones read into the caller's buffer.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_retrieve_parsed_t;
struct vd_session_handle_t;

// Blocklets stored with an algorithm of the decompression set (bit c - 1 for algorithm c) are
// handed out decompressed.
zr_errstack_t *vd_retrieve_parsed_create(vd_session_handle_t *session, const void *tag,
                                         uint32_t tag_width, uint64_t decompression_set,
                                         uint32_t retrieve_option, vd_retrieve_parsed_t **retrieve,
                                         zr_log_t *log);
uint64_t vd_retrieve_parsed_get_blocklet_count(vd_retrieve_parsed_t *retrieve);
// Empties the array of vd_parsed_blocklet_t and fills it with the next n records (fewer at the
// BLOB's end; 0xFFFFFFFF for all).
zr_errstack_t *vd_retrieve_parsed_next_blocklets(vd_retrieve_parsed_t *retrieve, uint32_t n,
                                                 zr_array_t *records, zr_log_t *log);
zr_errstack_t *vd_retrieve_parsed_seek(vd_retrieve_parsed_t *retrieve, uint64_t number);
// The data of the first count records whose bit is set in wanted (bit k in byte k / 8, most
// significant first), contiguously into the buffer; their data pointers point there.
zr_errstack_t *vd_retrieve_parsed_read_blocklets(vd_retrieve_parsed_t *retrieve, uint8_t *buffer,
                                                 uint32_t size, zr_array_t *records, uint32_t count,
                                                 const uint8_t *wanted, zr_log_t *log);
bool vd_retrieve_parsed_test_blob_flag(vd_retrieve_parsed_t *retrieve, uint32_t flag);
void vd_retrieve_parsed_destroy(vd_retrieve_parsed_t *retrieve);
