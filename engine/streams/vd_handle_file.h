// Whole files, or ranges of them, stored as one BLOB or written back from one, through the
// handle-level store and retrieve streams.
#pragma once

#include "engine/settings/vd_operation_statistics.h"
#include "engine/streams/vd_store_format.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_session_handle_t;

// The file an engine store or retrieve reads or writes: for a store the range (offset and
// length, both 0 for the whole file); for a retrieve the file offset at which writing starts,
// and no_position when none was given (the file is then cut after the data).
struct vd_blob_file_t {
    const char *path;
    uint64_t offset;
    uint64_t length;
    uint32_t block_size;
    uint32_t direct;
    uint32_t file_option;
    uint32_t no_position;
};

// Adds "Error storing file \"%s\"." to a failure; tag receives the session's tag length bytes.
zr_errstack_t *vd_handle_store_file(vd_session_handle_t *session, zr_log_t *log,
                                    const vd_blob_file_t *file, const vd_store_format_t *format,
                                    const vd_store_options_t *options,
                                    bool skip_source_compression, bool colocated, bool vnp,
                                    uint8_t *tag, uint64_t *stored,
                                    vd_operation_statistics_t *statistics);
// The whole BLOB; adds "Error retrieving BLOB to file \"%s\"." to a failure.
zr_errstack_t *vd_handle_retrieve_file(vd_session_handle_t *session, zr_log_t *log,
                                       const uint8_t *tag, uint32_t tag_length,
                                       const vd_blob_file_t *file, bool verify);
// length bytes of the BLOB from offset (fewer at its end).
zr_errstack_t *vd_handle_retrieve_file_range(vd_session_handle_t *session, zr_log_t *log,
                                             const uint8_t *tag, uint32_t tag_length,
                                             const vd_blob_file_t *file, uint64_t offset,
                                             uint64_t length);
