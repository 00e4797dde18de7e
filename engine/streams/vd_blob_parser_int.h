// The BLOB parser's filter pass, shared by its two source files.
#pragma once

#include "engine/streams/vd_blob_parser.h"

// The piece size: no meta-data record is longer, so that one always fits a meta-data blocklet.
inline uint32_t vd_blob_parser_piece_size(const vd_blob_parser_t *parser) {
    return parser->maximum_blocklet_length - VD_META_DATA_HEADER_SIZE;
}

// Frees the bytes of the cycle's meta-data blocklets and empties their array.
void vd_blob_parser_free_meta_data_blocklets(vd_blob_parser_t *parser);
// Finds the new bytes' locations, makes the cycle's meta-data blocklets, cuts the meta-data out
// of the data and sets the boundaries.
zr_errstack_t *vd_blob_parser_filter_pass(vd_blob_parser_t *parser, uint8_t *buffer,
                                          uint32_t carried, uint32_t new_bytes);
// The span in the unfiltered stream of the next length bytes of data; walks the locations on
// from the cursor.
uint32_t vd_blob_parser_unfiltered_length(vd_blob_parser_t *parser, uint32_t length);
