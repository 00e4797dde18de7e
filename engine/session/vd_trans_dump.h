// "Dump": a client asks an engine server for a text dump of one of its structures (a cluster,
// a cycle, the BLOB tree, the queues, the multi-link connections, ...) by type name and up to
// seven arguments; the server writes the text back on channel 0, either side may cancel, and
// the server ends with a status and the counters of what it wrote as a diagnostic tuple.
#pragma once

#include "engine/session/vd_session_handle.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_o_stream.h"
#include "utility/net/transact.h"
#include "utility/net/zr_sml.h"

#include <cstdint>

inline constexpr uint32_t VD_TRANS_DUMP_ARGUMENTS_MAX = 7;
// Argument i travels on channel VD_TRANS_DUMP_FIRST_ARGUMENT + i.
inline constexpr uint16_t VD_TRANS_DUMP_FIRST_ARGUMENT = 3;
// Channels up to this one are checked for data a type does not take.
inline constexpr uint16_t VD_TRANS_DUMP_LAST_CHECKED = 10;

struct vd_dump_argument_t {
    const void *bytes;
    uint32_t length;
};

// Client: copies the dump text to the stream and adds the server's counters to the tuple (when
// one is given). The result is the server's status; a tuple that does not parse adds 10021.
// More than seven arguments is an assertion.
zr_errstack_t *vd_trans_dump_request(zr_o_stream_t *stream, zr_diag_tuple_t *tuple,
                                     transact_t *transaction, const char *type,
                                     const vd_dump_argument_t *arguments, uint32_t count);

// One requester per type; cluster lists are arrays of uint32_t.
zr_errstack_t *vd_trans_dump_blob_list(zr_o_stream_t *stream, transact_t *transaction,
                                       const zr_array_t *clusters);
zr_errstack_t *vd_trans_dump_blob_tree_free_list(zr_o_stream_t *stream, transact_t *transaction);
zr_errstack_t *vd_trans_dump_blob_tree(zr_o_stream_t *stream, transact_t *transaction, bool nodes);
zr_errstack_t *vd_trans_dump_blocklet(zr_o_stream_t *stream, zr_diag_tuple_t *tuple,
                                      transact_t *transaction, const void *hash,
                                      uint32_t hash_length, uint32_t cluster, bool dump_data,
                                      bool list_metadata);
zr_errstack_t *vd_trans_dump_all_blocklets(zr_o_stream_t *stream, zr_diag_tuple_t *tuple,
                                           transact_t *transaction, bool dump_data,
                                           bool list_metadata, uint32_t minimum_references);
zr_errstack_t *vd_trans_dump_cluster(zr_o_stream_t *stream, zr_diag_tuple_t *tuple,
                                     transact_t *transaction, uint32_t cluster, bool dump_data,
                                     bool list_metadata);
zr_errstack_t *vd_trans_dump_cluster_stats(zr_o_stream_t *stream, zr_diag_tuple_t *tuple,
                                           transact_t *transaction, bool flag);
zr_errstack_t *vd_trans_dump_cluster_queue(zr_o_stream_t *stream, transact_t *transaction);
zr_errstack_t *vd_trans_dump_cluster_cache(zr_o_stream_t *stream, transact_t *transaction,
                                           bool flag);
zr_errstack_t *vd_trans_dump_cluster_cache_index(zr_o_stream_t *stream, transact_t *transaction);
// clusters NULL: every cluster.
zr_errstack_t *vd_trans_dump_cluster_table(zr_o_stream_t *stream, transact_t *transaction,
                                           bool entire, const zr_array_t *clusters);
zr_errstack_t *vd_trans_dump_index_tree(zr_o_stream_t *stream, transact_t *transaction,
                                        bool dump_array, bool dump_graph, uint32_t number);
zr_errstack_t *vd_trans_dump_tag(zr_o_stream_t *stream, transact_t *transaction, const void *tag,
                                 uint32_t tag_length, bool list_metadata, bool cluster_info);
zr_errstack_t *vd_trans_dump_find_blocklet(zr_o_stream_t *stream, transact_t *transaction,
                                           const void *bytes, uint32_t length);
zr_errstack_t *vd_trans_dump_cycle(zr_o_stream_t *stream, zr_diag_tuple_t *tuple,
                                   transact_t *transaction, uint32_t cycle, bool list_cycle_data,
                                   bool dump_cycle_cache);
zr_errstack_t *vd_trans_dump_multilink(zr_o_stream_t *stream, transact_t *transaction);
zr_errstack_t *vd_trans_dump_cluster_header_log(zr_o_stream_t *stream, zr_diag_tuple_t *tuple,
                                                transact_t *transaction);
zr_errstack_t *vd_trans_dump_cluster_header_index(zr_o_stream_t *stream, zr_diag_tuple_t *tuple,
                                                  transact_t *transaction);
zr_errstack_t *vd_trans_dump_retrieve_queue(zr_o_stream_t *stream, transact_t *transaction);
zr_errstack_t *vd_trans_dump_work_queue(zr_o_stream_t *stream, transact_t *transaction);

// Server: answers one "Dump" whose name the dispatcher has read from channel 0. The session
// gives the engine transaction and the tag width ("Tag"); without a multi-link object
// "MultiLink" is refused. 0: the connection goes on; a transaction failure is raised again
// after the clean-up.
int vd_trans_dump_serve(transact_t *transaction, zr_log_t *log, vd_session_handle_t *session,
                        zr_sml_t *sml);

// Whether the client has sent "Cancel" (without waiting); a broken transaction counts as one.
bool vd_trans_dump_poll_cancel(transact_t *transaction);
