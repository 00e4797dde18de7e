// What the cluster table's files share: the flag table, the run cache and the run I/O.
#pragma once

#include "engine/cluster/vd_cluster_table.h"

#include <cstdint>

struct vd_cluster_table_flag_t {
    uint8_t flag;
    const char *base_name;
    const char *name; // the cluster flag's name
    uint32_t fill;
};

extern const vd_cluster_table_flag_t vd_cluster_table_flags[VD_CLUSTER_TABLE_FLAG_COUNT];

// The index of a single flag in the table.
uint32_t vd_cluster_table_flag_index(uint8_t flag);
void vd_cluster_table_check_flags(uint8_t flags);
void vd_cluster_table_check_range(uint32_t first, uint32_t last);

inline uint32_t vd_cluster_table_run_of(const vd_cluster_table_t *table, uint32_t cluster) {
    return (cluster - 1) / table->run_bits;
}
inline uint32_t vd_cluster_table_bit_of(const vd_cluster_table_t *table, uint32_t cluster) {
    return (cluster - 1) % table->run_bits;
}
// The stored set-bit count of a run (0 for a run past the file's end).
uint32_t vd_cluster_table_stored_count(const vd_cluster_table_t *table, uint32_t index,
                                       uint32_t run);
uint64_t vd_cluster_table_run_count(const vd_cluster_table_t *table, uint32_t index);

// Under the table mutex. The cached run, or NULL, without counting or ageing.
vd_cluster_table_run_t *vd_cluster_table_peek_run(vd_cluster_table_t *table, uint8_t flag,
                                                  uint32_t run);
// The run, read into the cache when it is not there.
zr_errstack_t *vd_cluster_table_get_run(vd_cluster_table_t *table, uint8_t flag, uint32_t run,
                                        vd_cluster_table_run_t **entry);
zr_errstack_t *vd_cluster_table_write_run(vd_cluster_table_t *table, vd_cluster_table_run_t *entry);
// Sets or clears the flags of one cluster; the caller has raised the highest number to it.
// durable: a corrupt mark set reaches the disk before the call returns (else the caller sees to
// it with vd_cluster_table_corrupt_durable).
zr_errstack_t *vd_cluster_table_change(vd_cluster_table_t *table, uint32_t cluster, uint8_t flags,
                                       bool set, uint32_t tag, bool durable = true);
zr_errstack_t *vd_cluster_table_corrupt_durable(vd_cluster_table_t *table);
// The all-flags or any-flag test; cached_only answers VD_CLUSTER_TABLE_MAYBE for what is not in
// the cache.
zr_errstack_t *vd_cluster_table_test(vd_cluster_table_t *table, uint32_t cluster, uint8_t flags,
                                     uint32_t mode, bool cached_only, uint32_t *result);
