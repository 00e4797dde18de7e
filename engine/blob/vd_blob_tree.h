// The BLOB tree of an open pool, as the pool object closes it. This build declares it; the BLOB
// store defines it.
#pragma once

struct vd_blob_tree_t;

// Closes the tree: its sub-trees, BLOB space and mutexes.
void vd_blob_tree_close(vd_blob_tree_t *tree);
