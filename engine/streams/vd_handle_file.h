// Whole files, or ranges of them, stored as one BLOB or written back from one, through the
// handle-level store and retrieve streams. A read thread fills one buffer while the other is
// stored; a write thread (and, for a checked whole BLOB under a hash tag, a hash thread) works on
// one buffer while the stream fills the other.
#pragma once

#include "engine/settings/vd_operation_statistics.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_handle_stream.h"
#include "engine/streams/vd_store_format.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_observe.h"

#include <cstdint>

struct vd_session_handle_t;

// The file to store: "-" is the console's input; length 0 reads to the end of the file.
struct vd_store_file_request_t {
    const char *file_name;
    uint64_t offset;
    uint64_t length;
    uint32_t block_size; // the read granularity; 0 is refused
    uint32_t direct_io;  // honoured only when offset and length are multiples of 512
    uint32_t open_hint;  // adds the open flag 0x2000
    // Not NULL: file_name lies beneath this directory and is opened so that nothing leads
    // out of it at the open (a name a client gave, checked before).
    const char *file_root = nullptr;
};

// The file a retrieve writes: "-" is the console's output.
struct vd_retrieve_file_request_t {
    const char *file_name;
    uint64_t file_offset; // where the BLOB's first byte goes
    uint32_t block_size;  // the transfer unit; 0 is refused
    uint32_t direct_io;   // honoured only when file offset and length are multiples of 512
    uint32_t file_hint;   // adds the open flag 0x2000
    uint32_t truncate;    // a longer file is cut after the last byte written
    const char *file_root = nullptr; // as for a store
};

inline constexpr uint32_t VD_FILE_OPEN_HINT = 0x2000;

// A file that ends before the length asked for is stored up to its end, with a Warning that
// names both lengths. Adds "Error storing file \"%s\"." to a failure. The tag buffer receives
// the session's tag length bytes; link (when not NULL) the link statistics of a remote store;
// statistics the operation statistics, left not valid where the store keeps none.
zr_errstack_t *vd_handle_store_file(vd_session_handle_t *session, zr_log_t *log,
                                    vd_statistics_t *file_statistics,
                                    const vd_store_file_request_t *request,
                                    const vd_store_format_t *format,
                                    const vd_store_options_t *options, bool skip_source_compression,
                                    bool colocated, bool vnp, zr_observe_t *observe, uint8_t *tag,
                                    uint64_t *stored, vd_link_statistics_t *link,
                                    vd_operation_statistics_t *statistics);

// The whole BLOB. With the integrity flag a BLOB under a hash tag is hashed on the way and
// checked, one under a hash of hashes is checked against its blocklets' hashes; a sequence tag
// cannot be checked. Adds "Error retrieving BLOB to file \"%s\"." to a failure.
zr_errstack_t *vd_handle_retrieve_to_file(vd_session_handle_t *session, zr_log_t *log,
                                          vd_statistics_t *file_statistics, const uint8_t *tag,
                                          uint32_t tag_length,
                                          const vd_retrieve_file_request_t *request, bool integrity,
                                          zr_observe_t *observe);
// length bytes of the BLOB from offset, fewer at its end.
zr_errstack_t *vd_handle_retrieve_range_to_file(vd_session_handle_t *session, zr_log_t *log,
                                                vd_statistics_t *file_statistics,
                                                const uint8_t *tag, uint32_t tag_length,
                                                const vd_retrieve_file_request_t *request,
                                                uint64_t offset, uint64_t length,
                                                zr_observe_t *observe);
