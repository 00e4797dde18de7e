// Image handles and the image family of bodies: create, open, delete, close, read, write, lists
// and properties.
#pragma once

#include "lib/stspiKorvane/pgnserver.h"

typedef struct stspi_image_s pgn_image_handle_t;
typedef struct stspi_image_list_s pgn_image_list_handle_t;

// The name of an I/O path (1 DM, 2 NAS, 3 DM-NAS, 4 PARVEL).
const char *pgn_io_path_name(int32_t io_path);

sts_t pgn_create_image(const stspi_lsu_t *lsu, const stspi_image_def_t *def, uint32_t flags,
                       pgn_image_handle_t **out);
sts_t pgn_open_image(const stspi_lsu_t *lsu, const stspi_image_def_t *def, int32_t mode,
                     pgn_image_handle_t **out);
sts_t pgn_delete_image(const stspi_lsu_t *lsu, const stspi_image_def_t *def);
sts_t pgn_close_image(pgn_image_handle_t *image, uint32_t complete);
sts_t pgn_read_image(pgn_image_handle_t *image, void *buf, uint64_t length, uint64_t offset,
                     uint64_t *count);
sts_t pgn_write_image(pgn_image_handle_t *image, const void *buf, uint64_t length, uint64_t offset,
                      uint64_t *count);
sts_t pgn_open_image_list(const stspi_lsu_t *lsu, uint32_t type, pgn_image_list_handle_t **out);
sts_t pgn_close_image_list(pgn_image_list_handle_t *list);
sts_t pgn_list_image(pgn_image_list_handle_t *list, stspi_image_def_t *def);
sts_t pgn_get_image_prop(pgn_image_handle_t *image, stspi_image_info_t *info);
sts_t pgn_get_image_prop_byname(const stspi_lsu_t *lsu, const stspi_image_def_t *def,
                                stspi_image_info_t *info);
