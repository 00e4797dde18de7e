// The BLOB space: where the threads of one pool meet over the tags their open BLOBs use. Per
// tag in use it keeps a record with the count of open objects (volatile references), a tag lock
// of four types and a generation that tells an object whether the BLOB was written since it
// last looked. Records are kept for reuse; more tags in use than ever before make new ones.
#pragma once

#include "engine/blob/vd_blob_lock.h"
#include "utility/core/zr_condition.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_mutex_shared.h"
#include "utility/core/zr_object_pool.h"
#include "utility/core/zr_o_stream.h"

#include <atomic>
#include <cstdint>

inline constexpr uint32_t VD_BLOB_SPACE_HEAD = 0xFCC0D7AE;
inline constexpr uint32_t VD_BLOB_SPACE_TAIL = 0xA922DC40;
inline constexpr uint32_t VD_BLOB_SPACE_RECORD_HEAD = 0xCE33B766;
inline constexpr uint32_t VD_BLOB_SPACE_RECORD_TAIL = 0x80F03EEA;

struct vd_blob_space_record_t {
    uint32_t head_guard;
    uint32_t volatile_references;    // under the space mutex
    windows_condition_t condition;   // bound to the space mutex; deleters wait here
    uint32_t delete_requests;        // under the space mutex
    std::atomic<int32_t> lock_count; // threads holding or waiting for the tag lock
    std::atomic<uint32_t> generation;
    zr_mutex_shared_t tag_lock;
    uint32_t tail_guard;
};

struct vd_blob_space_t {
    uint32_t head_guard;
    zr_mutex_t *mutex;
    uint32_t tag_width;
    zr_hash_table_t *table; // tag bytes (zero-padded to at least 4) to record
    object_pool_t *free_records;
    uint64_t take_requests;
    uint64_t drop_requests;
    uint32_t tail_guard;
};

// NULL (everything made undone) when the mutex or a record cannot be made. The record count is
// the number of records made at once; the space makes more when more tags are in use.
vd_blob_space_t *vd_blob_space_create(uint32_t record_count, uint32_t tag_width, zr_log_t *log);
// Every reference must have been dropped.
void vd_blob_space_destroy(vd_blob_space_t *space);
void vd_blob_space_check(const vd_blob_space_t *space);
void vd_blob_space_record_check(const vd_blob_space_record_t *record);

// One more volatile reference on the tag, and its record. Code 10009 when a record for a tag
// new to the space cannot be made.
zr_errstack_t *vd_blob_space_take(vd_blob_space_t *space, const void *tag,
                                  vd_blob_space_record_t **record);
void vd_blob_space_drop(vd_blob_space_t *space, vd_blob_space_record_t *record, const void *tag);
// The tag's record without a reference, or NULL; lookup is for a caller holding the mutex.
vd_blob_space_record_t *vd_blob_space_find(vd_blob_space_t *space, const void *tag);
vd_blob_space_record_t *vd_blob_space_lookup(vd_blob_space_t *space, const void *tag);

uint32_t vd_blob_space_record_bump_generation(vd_blob_space_record_t *record);
uint32_t vd_blob_space_record_get_generation(const vd_blob_space_record_t *record);

// Tag locks. The record forms take the space the record belongs to.
void vd_blob_space_lock(vd_blob_space_t *space, const void *tag, vd_blob_lock_type_t type);
void vd_blob_space_record_lock(vd_blob_space_t *space, vd_blob_space_record_t *record,
                               vd_blob_lock_type_t type);
int vd_blob_space_try_lock(vd_blob_space_t *space, const void *tag, vd_blob_lock_type_t type);
int vd_blob_space_record_try_lock(vd_blob_space_t *space, vd_blob_space_record_t *record,
                                  vd_blob_lock_type_t type);
void vd_blob_space_unlock(vd_blob_space_t *space, const void *tag, vd_blob_lock_type_t type);
void vd_blob_space_record_unlock(vd_blob_space_t *space, vd_blob_space_record_t *record,
                                 vd_blob_lock_type_t type);
// Releases the lock on the old record and takes it on the new one, waiting.
void vd_blob_space_relock(vd_blob_space_t *space, vd_blob_space_record_t *old_record,
                          const void *old_tag, vd_blob_space_record_t *new_record,
                          const void *new_tag, vd_blob_lock_type_t type);

// The counters and every referenced tag with its count.
void vd_blob_space_dump(vd_blob_space_t *space, zr_o_stream_t *stream);
