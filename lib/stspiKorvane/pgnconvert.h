// Conversions between the host's LSU, image and replication records (interface versions 9,
// 10 and 11) and the OST message records, and between the host's version forms. Host
// records hold their texts inline; a text copied into a field of width N keeps at most N - 1
// characters and a NUL.
#pragma once

#include "lib/stspiKorvane/host_interface.h"
#include "transport/ost_records.h"

// Directions of the two-way conversions.
enum : int { PGN_TO_MSG = 0, PGN_FROM_MSG = 1 };

// Text buffers of an outgoing message record, each of its host field's width, zero-filled.
// 0, or -1 when an allocation fails (then every pointer is null again).
int ost_lsu_def_alloc(ost_lsu_def_t *msg);
int ost_image_def_alloc(ost_image_def_t *msg);
int ost_image_def_v2_alloc(ost_image_def_v2_t *msg);
// Free the buffers that are set and null their pointers; a second call does nothing.
void ost_lsu_def_free(ost_lsu_def_t *msg);
void ost_image_def_free(ost_image_def_t *msg);
void ost_image_def_v2_free(ost_image_def_v2_t *msg);

// 0, or -1 for a direction other than PGN_TO_MSG and PGN_FROM_MSG (nothing touched), or when
// a message record going out lacks its buffers.
int pgn_convert_image_def(int direction, stspi_image_def_t *host, ost_image_def_t *msg);
int pgn_convert_image_def_v2(int direction, stspi_image_def_v10_t *host, ost_image_def_v2_t *msg);
int pgn_convert_lsu_def(int direction, stspi_lsu_def_t *host, ost_lsu_def_t *msg);

int pgn_image_info_from_msg(const ost_image_info_t *msg, stspi_image_info_t *host);
int pgn_image_info_v10_from_msg(const ost_image_info_v2_t *msg, stspi_image_info_v10_t *host);
void pgn_lsu_def_v11_from_msg(stspi_lsu_def_v11_t *host, const ost_lsu_def_v11_t *msg);
void pgn_repl_prop_from_msg(stspi_lsu_repl_prop_t *host, const ost_repl_prop_t *msg);

// Between the host's version forms.
void pgn_image_def_v10_to_v9(stspi_image_def_t *out, const stspi_image_def_v10_t *in);
void pgn_image_def_v9_to_v10(stspi_image_def_v10_t *out, const stspi_image_def_t *in);
void pgn_image_info_v9_to_v10(const stspi_image_info_t *in, stspi_image_info_v10_t *out);
void pgn_lsu_def_v11_to_v9(stspi_lsu_def_t *out, const stspi_lsu_def_v11_t *in);
void pgn_lsu_def_v9_to_v11(stspi_lsu_def_v11_t *out, const stspi_lsu_def_t *in);
void pgn_lsu_prop_v9_to_v11(const stspi_lsu_prop_t *in, stspi_lsu_prop_v11_t *out);
