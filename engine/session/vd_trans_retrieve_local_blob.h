// "RetrieveLocalBLOB": a client asks the server to write a BLOB, whole or a range, into a file
// that the server itself writes, so that the data never crosses the network. Both halves.
#pragma once

#include "engine/streams/vd_handle_file.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/net/transact.h"

#include <cstdint>

struct vd_session_handle_t;

// Client: the server's status; a reply without one, or a lost connection, is 10021.
zr_errstack_t *vd_trans_retrieve_local_blob(transact_t *transaction,
                                            const vd_retrieve_file_request_t *request,
                                            const uint8_t *tag, uint32_t tag_length,
                                            bool random_access, uint64_t offset, uint64_t length,
                                            bool integrity);

// Server, on a local session, once the dispatcher has read the name. Only files beneath
// file_write_root (NULL or empty: none) are written. 0, or 2 for a malformed request, which is
// answered with code 8 and the line the server logs at Severe.
int vd_trans_retrieve_local_blob_server(transact_t *transaction, zr_log_t *log,
                                        vd_session_handle_t *session, const char *file_write_root);
