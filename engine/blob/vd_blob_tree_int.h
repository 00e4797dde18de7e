// What the files of the BLOB tree share among themselves.
#pragma once

#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"

// The next accepted header with the number of the sub-tree it lies in.
zr_errstack_t *vd_blob_tree_iterator_next_header_in(vd_blob_tree_iterator_t *iterator,
                                                    zr_log_t *log, vd_blob_header_t **header,
                                                    uint32_t *sub_tree);
