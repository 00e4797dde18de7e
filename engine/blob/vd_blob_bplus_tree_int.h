// What the sub-tree's own files share: the locking discipline, availability, the classification
// of storage-layer errors and the helpers of opening and repair. All but lock take the mutex held.
#pragma once

#include "engine/blob/vd_blob_bplus_tree.h"
#include "utility/storage/zr_disk_heap1.h"

#include <string>

inline constexpr const char *VD_BLOB_STRAND_NAME = "blob";

void vd_blob_bplus_tree_lock(vd_blob_bplus_tree_t *tree, bool changes);
// Measures (or with flush syncs) the files, accounts the size and releases the mutex. When the
// sync fails, new_strand (a record just created) is deleted again and the failure classified.
zr_errstack_t *vd_blob_bplus_tree_unlock(vd_blob_bplus_tree_t *tree, bool flush,
                                         zr_strand_t *new_strand, zr_log_t *log);
// Code 17 while the corruption code is set or the files are closed.
zr_errstack_t *vd_blob_bplus_tree_check_available(vd_blob_bplus_tree_t *tree,
                                                  const char *reference);
// The corruption code an error of a repair or reopen leaves.
void vd_blob_bplus_tree_update_corruption(vd_blob_bplus_tree_t *tree, zr_log_t *log,
                                          const zr_errstack_t *error);

zr_disk_heap1_config_t vd_blob_bplus_tree_heap_config(const vd_settings_t *settings);
// Code 332 without the data file, else 331 without the index.
zr_errstack_t *vd_blob_bplus_tree_check_files(vd_blob_bplus_tree_t *tree, zr_log_t *log);
// Opening's steps 3 to 6: missing files, the strand system, widening, the sequence counter.
zr_errstack_t *vd_blob_bplus_tree_open_files(vd_blob_bplus_tree_t *tree, zr_log_t *log);
// The BLOB root, then the sub-tree directory (logging for it only when asked).
zr_errstack_t *vd_blob_bplus_tree_ensure_directories(const std::string &directory,
                                                     vd_statistics_t *statistics, zr_log_t *log,
                                                     bool log_sub_tree);
std::string vd_blob_bplus_tree_file(const vd_blob_bplus_tree_t *tree, const char *suffix);
