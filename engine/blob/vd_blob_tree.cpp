// The BLOB tree as an open pool holds it: none exists in this build.
#include "engine/blob/vd_blob_tree.h"

void vd_blob_tree_close(vd_blob_tree_t *) {}
