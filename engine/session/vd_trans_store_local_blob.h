// "StoreLocalBLOB": a client asks the server to store a file that the server itself reads, and
// gets the BLOB's tag back. Both halves, and what the server halves of this transaction and of
// "RetrieveLocalBLOB" share: the confinement of clients' file names to the virtual server's
// FileWriteRoot and the answer to a malformed request.
#pragma once

#include "engine/settings/vd_operation_statistics.h"
#include "engine/streams/vd_handle_file.h"
#include "engine/streams/vd_store_format.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/net/transact.h"

#include <cstdint>
#include <string>

struct vd_client_t;
struct vd_session_handle_t;

// A file name longer than this is a malformed request.
inline constexpr uint32_t VD_TRANS_LOCAL_FILE_NAME_MAX = 4096;

// Client. The tag buffer receives up to tag_size bytes of the server's tag, meaningful only on
// success; the statistics are valid when the server offers its operation statistics and sent
// them. A reply without a status is the network error 10021.
zr_errstack_t *vd_trans_store_local_blob(vd_client_t *client,
                                         const vd_store_file_request_t *request,
                                         const vd_store_format_t *format,
                                         const vd_store_options_t *options, uint8_t *tag,
                                         uint32_t tag_size, vd_operation_statistics_t *statistics);

// Server, on a local session, once the dispatcher has read the name. Only files beneath
// file_write_root (NULL or empty: none) are stored. 0, or 2 for a malformed request, which is
// answered with code 8 and the line the server logs at Severe.
int vd_trans_store_local_blob_server(transact_t *transaction, zr_log_t *log,
                                     vd_session_handle_t *session, const char *file_write_root);

// The file a client's name stands for: relative names from the root, links followed, and the
// result beneath the root; "-" (the server's console), a name with no root and anything
// outside it are refused with code 8. The file may be missing (its open then says so), its
// directory may not. root receives the resolved root: the file is to be opened beneath it
// (vd_*_file_request_t's file_root), so that a link swapped in after this check leads nowhere.
zr_errstack_t *vd_trans_local_file_path(const char *file_write_root, const std::string &name,
                                        std::string *resolved, std::string *root);

// Helpers of both server halves. What a channel holds when it is at most limit bytes (nothing
// for a channel the connection does not carry).
bool vd_trans_local_channel(transact_t *transaction, uint16_t channel, uint32_t limit,
                            std::string *text);
// A decimal number of at most maximum.
bool vd_trans_local_decimal(const std::string &text, uint64_t maximum, uint64_t *value);
// Logs the line at Severe and answers it with code 8; the exchange is then over. Returns 2.
int vd_trans_local_malformed(transact_t *transaction, zr_log_t *log, const char *line);
// The direct I/O flag ("Yes" or nothing: 1, "No": 0) and the block size (decimal, not 0;
// nothing keeps 512) of either request: NULL, or the Severe line of the one that is wrong.
const char *vd_trans_local_transfer(transact_t *transaction, uint16_t direct_channel,
                                    uint16_t block_channel, uint32_t *direct_io,
                                    uint32_t *block_size);
// Sends the status of the operation on channels 0 and 1, logs a failure and destroys it.
void vd_trans_local_status(transact_t *transaction, zr_log_t *log, zr_errstack_t *error);
