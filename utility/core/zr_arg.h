// The node-argument checker: reads a network node text
// [ID][/method][:credential]@domain[:port][/path] (or domain[:port][/path]), reports every
// problem as a severe message ("S: ...") with the usage text of its mode, and hands back the
// parts.
#pragma once

#include "utility/core/zr_comline.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

struct zr_o_stream_t;

// Node modes; 4 only selects the certificate form of the usage text.
inline constexpr uint32_t ZR_ARG_NODE = 0;
inline constexpr uint32_t ZR_ARG_NODE_FILE = 1;
inline constexpr uint32_t ZR_ARG_NODE_DIRECTORY = 2;
inline constexpr uint32_t ZR_ARG_NODE_FILE_OR_DIRECTORY = 3;
inline constexpr uint32_t ZR_ARG_CERTIFICATES = 4;

// Report counts; every problem the node checks report adds 1 to the severe count.
struct zr_arg_counts_t {
    uint32_t counts[8];
};
inline constexpr uint32_t ZR_ARG_SEVERE = 2;

void zr_arg_counts_clear(zr_arg_counts_t *counts);
// 1 when the argument is acceptable (or absent), 0 when a problem was reported. Mode 0 checks
// the network argument named by the character; modes 1 to 3 check the character's value as a
// node of that mode.
int zr_arg_check_network_argument(zr_o_stream_t *report, const zr_comline_t *parser,
                                  zr_arg_counts_t *counts, zr_rope_t *server_id,
                                  zr_rope_t *security_method, zr_rope_t *domain, uint16_t *port,
                                  zr_rope_t *credential, zr_rope_t *path,
                                  uint32_t *empty_credential, uint32_t mode, char argument);
int zr_arg_parse_node(zr_o_stream_t *report, zr_arg_counts_t *counts, const char *name,
                      zr_rope_t *server_id, zr_rope_t *security_method, zr_rope_t *domain,
                      uint16_t *port, zr_rope_t *credential, zr_rope_t *path,
                      uint32_t *empty_credential, uint32_t mode, char argument, const char *text);
void zr_arg_print_usage(zr_o_stream_t *report, uint32_t mode, char argument);
