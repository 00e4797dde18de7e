// A stored BLOB's blocklet list opened for retrieval: its records listed as parsed blocklets from
// one cursor, and the data of chosen blocklets read at another into the caller's buffer, at once
// or as a job started now and waited for later.
#pragma once

#include "engine/streams/vd_retrieve_queue.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_bitmap.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_blob_t;
struct vd_blob_tag_t;
struct vd_session_handle_t;

inline constexpr uint32_t VD_RETRIEVE_PARSED_HEAD = 0xD5C8FCCB;
inline constexpr uint32_t VD_RETRIEVE_PARSED_HEAD_DEAD = 0x2A370334;
inline constexpr uint32_t VD_RETRIEVE_PARSED_TAIL = 0xB4EBA61E;
inline constexpr uint32_t VD_RETRIEVE_PARSED_TAIL_DEAD = 0x4B1459E1;

struct vd_retrieve_parsed_t {
    uint32_t head_guard;
    vd_session_handle_t *session; // local; not owned
    uint32_t nested;
    uint64_t group_key;
    uint32_t patterns;
    uint32_t hash_width;
    uint32_t compression_function;
    vd_retrieve_queue_t *queue;
    vd_blob_tag_t *tag;
    vd_blob_t *blob; // held without its tag lock
    uint64_t data_cursor;
    uint64_t list_cursor;
    uint32_t failed;
    uint32_t tail_guard;
};

// A started read: job 0 is none. The entries are the job's until it has been waited for.
struct vd_retrieve_parsed_job_t {
    uint64_t job;
    vd_retrieve_blocklet_t *entries;
    uint32_t count;
};

// The arrays of parsed blocklets below hold vd_parsed_blocklet_t.
zr_errstack_t *vd_retrieve_parsed_open(vd_session_handle_t *session, const void *tag,
                                       uint32_t tag_length, uint64_t group_key, uint32_t patterns,
                                       vd_retrieve_parsed_t **out, zr_log_t *log);
// Inside the caller's running operation: starts and finishes none and counts no statistic.
zr_errstack_t *vd_retrieve_parsed_open_nested(vd_session_handle_t *session, const void *tag,
                                              uint32_t tag_length, uint64_t group_key,
                                              uint32_t patterns, vd_retrieve_parsed_t **out,
                                              zr_log_t *log);
void vd_retrieve_parsed_check(const vd_retrieve_parsed_t *retrieve, uint32_t strength);
uint64_t vd_retrieve_parsed_get_blocklet_count(vd_retrieve_parsed_t *retrieve);
uint32_t vd_retrieve_parsed_get_blob_flags(vd_retrieve_parsed_t *retrieve);
bool vd_retrieve_parsed_test_blob_flag(vd_retrieve_parsed_t *retrieve, uint32_t flag);
uint64_t vd_retrieve_parsed_get_length(vd_retrieve_parsed_t *retrieve);
const vd_blob_tag_t *vd_retrieve_parsed_get_tag(vd_retrieve_parsed_t *retrieve);
zr_errstack_t *vd_retrieve_parsed_find_meta_data_blocklets(vd_retrieve_parsed_t *retrieve,
                                                           zr_log_t *log, uint64_t number,
                                                           uint64_t *first, uint64_t *count);
bool vd_retrieve_parsed_has_more_data(vd_retrieve_parsed_t *retrieve);
zr_errstack_t *vd_retrieve_parsed_set_blob_flag(vd_retrieve_parsed_t *retrieve, zr_log_t *log,
                                                uint32_t flag, bool value);
// The list cursor (what the next listing starts at) and the data cursor (what the next data
// read concerns), as blocklet numbers.
void vd_retrieve_parsed_seek(vd_retrieve_parsed_t *retrieve, uint64_t number);
uint64_t vd_retrieve_parsed_tell(vd_retrieve_parsed_t *retrieve);
void vd_retrieve_parsed_seek_data(vd_retrieve_parsed_t *retrieve, uint64_t number);
uint64_t vd_retrieve_parsed_tell_data(vd_retrieve_parsed_t *retrieve);
// Empties the array and lists up to count blocklets from the list cursor.
zr_errstack_t *vd_retrieve_parsed_read(vd_retrieve_parsed_t *retrieve, uint32_t count,
                                       zr_array_t *blocklets, zr_log_t *log);
// The data of the given blocklets, one after another in the buffer, as many as fit; the data
// cursor moves by the number read.
zr_errstack_t *vd_retrieve_parsed_fetch_blocklet_data(vd_retrieve_parsed_t *retrieve,
                                                      uint8_t *buffer, uint32_t size,
                                                      zr_array_t *blocklets, uint32_t *read,
                                                      zr_log_t *log);
// Starts such a read with the group key; the buffer, the blocklets and the job stay untouched
// until the wait.
zr_errstack_t *vd_retrieve_parsed_read_blocklet_data(vd_retrieve_parsed_t *retrieve,
                                                     uint8_t *buffer, uint64_t size,
                                                     zr_array_t *blocklets, uint64_t group_key,
                                                     vd_retrieve_parsed_job_t *job);
zr_errstack_t *vd_retrieve_parsed_wait_read(vd_retrieve_parsed_t *retrieve,
                                            vd_retrieve_parsed_job_t *job, zr_log_t *log,
                                            uint32_t *read);
bool vd_retrieve_parsed_read_pending(vd_retrieve_parsed_t *retrieve,
                                     const vd_retrieve_parsed_job_t *job);
// The selected ones (all without a mask) of the next count blocklets at the data cursor, which
// then moves by count.
zr_errstack_t *vd_retrieve_parsed_read_data(vd_retrieve_parsed_t *retrieve, uint8_t *buffer,
                                            uint32_t size, zr_array_t *blocklets, uint32_t count,
                                            const zr_memory_bitmap_t *mask, zr_log_t *log);
// NULL does nothing; may be called on a failed retrieve.
void vd_retrieve_parsed_destroy(vd_retrieve_parsed_t *retrieve);

// The forms the VNP layer calls. Blocklets stored with an algorithm of the decompression set
// (bit c - 1 for algorithm c) are handed out decompressed; a retrieve option of 1 lists pattern
// blocklets as patterns.
zr_errstack_t *vd_retrieve_parsed_create(vd_session_handle_t *session, const void *tag,
                                         uint32_t tag_width, uint64_t decompression_set,
                                         uint32_t retrieve_option, vd_retrieve_parsed_t **retrieve,
                                         zr_log_t *log);
// Empties the array and fills it with the next n records (fewer at the BLOB's end; 0xFFFFFFFF
// for all).
zr_errstack_t *vd_retrieve_parsed_next_blocklets(vd_retrieve_parsed_t *retrieve, uint32_t n,
                                                 zr_array_t *records, zr_log_t *log);
// Moves the data cursor.
zr_errstack_t *vd_retrieve_parsed_seek_blocklet(vd_retrieve_parsed_t *retrieve, uint64_t number);
// The data of the first count records whose bit is set in wanted (bit k in byte k / 8, most
// significant first), contiguously into the buffer; their data pointers point there.
zr_errstack_t *vd_retrieve_parsed_read_blocklets(vd_retrieve_parsed_t *retrieve, uint8_t *buffer,
                                                 uint32_t size, zr_array_t *records, uint32_t count,
                                                 const uint8_t *wanted, zr_log_t *log);
