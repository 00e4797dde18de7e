// The LSU family of bodies: lists, labels and properties.
#pragma once

#include "lib/stspiKorvane/pgnserver.h"

typedef struct stspi_lsu_list_s pgn_lsu_list_handle_t;

// An open LSU list.
struct stspi_lsu_list_s {
    pgn_server_handle_t *server = nullptr;
    uint64_t list_handle = 0; // the appliance's
};

sts_t pgn_open_lsu_list(pgn_server_handle_t *sh, const stspi_lsu_def_t *def,
                        pgn_lsu_list_handle_t **out);
sts_t pgn_close_lsu_list(pgn_lsu_list_handle_t *list);
sts_t pgn_list_lsu(pgn_lsu_list_handle_t *list, char *lsu_name /* char[1024] */);
sts_t pgn_label_lsu(const stspi_lsu_t *lsu, const char *label);
sts_t pgn_get_lsu_prop_byname(const stspi_lsu_t *lsu, stspi_lsu_prop_t *prop);
sts_t pgn_get_lsu_prop_byname_v11(const stspi_lsu_t *lsu, stspi_lsu_prop_v11_t *prop);
sts_t pgn_get_lsu_replication_prop_v11(const stspi_lsu_t *lsu, uint32_t count_a,
                                       stspi_lsu_repl_prop_t *entries_a, uint32_t count_b,
                                       stspi_lsu_repl_prop_t *entries_b);
// The replication walk stores at most count_a type-1 and count_b type-2 entries (a null array
// holds none). An appliance that lists more of a type than its array holds ends the walk: the
// entries stored so far stay, the list is closed, and the call answers 2060001.
