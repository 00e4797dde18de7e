// The LSU family of bodies. They arrive with the OST transport; until then each answers
// "operation not supported" after the common entry conventions.
#include "lib/stspiKorvane/pgnlsu.h"

#include "lib/stspiKorvane/pgnentry.h"

sts_t pgn_open_lsu_list(pgn_server_handle_t *sh, const stspi_lsu_def_t *,
                        pgn_lsu_list_handle_t **) {
    return pgn_unbuilt_body("pgn_open_lsu_list", pgn_server_host_context(sh));
}

sts_t pgn_close_lsu_list(pgn_lsu_list_handle_t *) {
    return pgn_unbuilt_body("pgn_close_lsu_list", nullptr);
}

sts_t pgn_list_lsu(pgn_lsu_list_handle_t *, char *) {
    return pgn_unbuilt_body("pgn_list_lsu", nullptr);
}

sts_t pgn_label_lsu(const stspi_lsu_t *lsu, const char *) {
    return pgn_unbuilt_body("pgn_label_lsu", pgn_server_host_context(lsu->sh));
}

sts_t pgn_get_lsu_prop_byname(const stspi_lsu_t *lsu, stspi_lsu_prop_t *) {
    return pgn_unbuilt_body("pgn_get_lsu_prop_byname", pgn_server_host_context(lsu->sh));
}

sts_t pgn_get_lsu_prop_byname_v11(const stspi_lsu_t *lsu, stspi_lsu_prop_v11_t *) {
    return pgn_unbuilt_body("pgn_get_lsu_prop_byname_v11", pgn_server_host_context(lsu->sh));
}

sts_t pgn_get_lsu_replication_prop_v11(const stspi_lsu_t *lsu, uint32_t, stspi_lsu_repl_prop_t *,
                                       uint32_t, stspi_lsu_repl_prop_t *) {
    return pgn_unbuilt_body("pgn_get_lsu_replication_prop_v11", pgn_server_host_context(lsu->sh));
}
