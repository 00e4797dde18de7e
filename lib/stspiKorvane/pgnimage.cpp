// The image family of bodies. They arrive with the OST transport and the data paths; until then
// each answers "operation not supported" after the common entry conventions.
#include "lib/stspiKorvane/pgnimage.h"

#include "lib/stspiKorvane/pgnentry.h"

const char *pgn_io_path_name(int32_t io_path) {
    switch (io_path) {
    case 1:
        return "DM";
    case 2:
        return "NAS";
    case 3:
        return "DM-NAS";
    case 4:
        return "PARVEL";
    default:
        return "UNKNOWN";
    }
}

sts_t pgn_create_image(const stspi_lsu_t *lsu, const stspi_image_def_t *, uint32_t,
                       pgn_image_handle_t **) {
    return pgn_unbuilt_body("pgn_create_image", pgn_server_host_context(lsu->sh));
}

sts_t pgn_open_image(const stspi_lsu_t *lsu, const stspi_image_def_t *, int32_t,
                     pgn_image_handle_t **) {
    return pgn_unbuilt_body("pgn_open_image", pgn_server_host_context(lsu->sh));
}

sts_t pgn_delete_image(const stspi_lsu_t *lsu, const stspi_image_def_t *) {
    return pgn_unbuilt_body("pgn_delete_image", pgn_server_host_context(lsu->sh));
}

sts_t pgn_close_image(pgn_image_handle_t *, uint32_t) {
    return pgn_unbuilt_body("pgn_close_image", nullptr);
}

sts_t pgn_read_image(pgn_image_handle_t *, void *, uint64_t, uint64_t, uint64_t *) {
    return pgn_unbuilt_body("pgn_read_image", nullptr);
}

sts_t pgn_write_image(pgn_image_handle_t *, const void *, uint64_t, uint64_t, uint64_t *) {
    return pgn_unbuilt_body("pgn_write_image", nullptr);
}

sts_t pgn_open_image_list(const stspi_lsu_t *lsu, uint32_t, pgn_image_list_handle_t **) {
    return pgn_unbuilt_body("pgn_open_image_list", pgn_server_host_context(lsu->sh));
}

sts_t pgn_close_image_list(pgn_image_list_handle_t *) {
    return pgn_unbuilt_body("pgn_close_image_list", nullptr);
}

sts_t pgn_list_image(pgn_image_list_handle_t *, stspi_image_def_t *) {
    return pgn_unbuilt_body("pgn_list_image", nullptr);
}

sts_t pgn_get_image_prop(pgn_image_handle_t *, stspi_image_info_t *) {
    return pgn_unbuilt_body("pgn_get_image_prop", nullptr);
}

sts_t pgn_get_image_prop_byname(const stspi_lsu_t *lsu, const stspi_image_def_t *,
                                stspi_image_info_t *) {
    return pgn_unbuilt_body("pgn_get_image_prop_byname", pgn_server_host_context(lsu->sh));
}
