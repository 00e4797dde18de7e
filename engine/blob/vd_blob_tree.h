// The BLOB tree of an open pool: what the pool object and the local queries ask of it. This
// build declares it; the BLOB store defines it.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_blob_t;
struct vd_blob_tag_t;
struct vd_blob_tree_t;

// Closes the tree: its sub-trees, BLOB space and mutexes.
void vd_blob_tree_close(vd_blob_tree_t *tree);
// Looks the tag up and opens its BLOB under the lock type: no error and no BLOB when the tag is
// not stored.
zr_errstack_t *vd_blob_tree_open_blob(vd_blob_tree_t *tree, const uint8_t *tag, uint32_t lock_type,
                                      uint32_t reserved, uint32_t check, zr_log_t *log,
                                      uint64_t *subtree, vd_blob_t **blob);
// The references summed over the tag's stored copies, the length and flags of a copy and the
// three per-copy header statistics; counts the query in the pool's statistics.
zr_errstack_t *vd_blob_tree_query_blob(vd_blob_tree_t *tree, const vd_blob_tag_t *tag,
                                       uint32_t lock_type, uint32_t *exists, uint32_t *references,
                                       uint64_t *length, uint32_t *flags, uint32_t statistics[3]);
