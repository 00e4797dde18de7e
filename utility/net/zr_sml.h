// The SML ("MultiLink") instance as the wire layer needs it: this node's identity, the SML port
// and address table its GO announces, and the log with its level and trace mask. Bundles,
// threads and links build on it.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_log.h"

#include <cstdint>

inline constexpr uint32_t ZR_SML_HEAD = 0x3D362905;
inline constexpr uint32_t ZR_SML_TAIL = 0x1088131C;
inline constexpr uint16_t ZR_SML_DEFAULT_PORT = 1063;

struct zr_sml_t {
    uint32_t head_guard;
    uint16_t port;
    zr_array_t *configs;    // of zr_sml_config_t (MultiLinkConfig), or NULL
    zr_array_t *interfaces; // of zr_sml_interface_t (MultiLinkInterface), or NULL
    uint8_t *address_table; // GO address records in host order, 32 bytes each
    uint32_t address_table_length;
    uint32_t node_id;
    zr_log_t *log;
    uint32_t minimum_level;
    uint32_t trace_mask;
    int writer_poke; // the writer thread's poke socket, -1 while there is none
    int control_poke;
    struct zr_sml_state_t *state; // bundle list, listener and threads; NULL without them
    uint32_t tail_guard;
};

// An instance with its guards, no configuration, no poke sockets and no log.
void zr_sml_init(zr_sml_t *sml);
void zr_sml_check(const zr_sml_t *sml);
// A line of level and trace class: written when level >= minimum and (level > Debug or the
// class shares a bit with the mask).
void zr_sml_log(const zr_sml_t *sml, uint32_t level, uint32_t trace_class, const char *format, ...)
    ZR_PRINTF(4, 5);
