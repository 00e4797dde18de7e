// The SML configuration texts: MultiLinkConfig (per interface address and prefix, receive and
// transmit limits) and MultiLinkInterface (per interface address, a strand multiplier), their
// look-up by a connection's local address, and the plan of data strands a client opens from
// the address records of a GO.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/net/zr_sml.h"
#include "utility/net/zr_sml_wire.h"
#include "utility/net/zr_socket_addr.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t ZR_SML_CONFIG_ERROR = 50003;
// No bundle has more data strands than a poll set holds.
inline constexpr uint32_t ZR_SML_MAX_STRANDS = 64;

struct zr_sml_config_t {
    zr_socket_addr_t *address; // NULL for "*"
    uint8_t width;             // 255 when the entry gives none
    uint64_t receive_limit;    // bits per second, 0 = none
    uint64_t transmit_limit;
};

struct zr_sml_interface_t {
    zr_socket_addr_t *address; // NULL for "*"
    uint8_t multiplier;        // 0 = not given
};

// Either array may be NULL; with both NULL only the syntax is checked. After a failure both
// given arrays are emptied.
zr_errstack_t *zr_sml_parse_config(zr_array_t *configs, zr_array_t *interfaces,
                                   const char *config_text, const char *interface_text);
// Empties an array of either kind, destroying its addresses.
void zr_sml_config_clear(zr_array_t *records);

int zr_sml_lookup_config(const zr_sml_t *sml, const zr_socket_addr_t *local,
                         zr_sml_config_t *record);
int zr_sml_lookup_interface(const zr_sml_t *sml, const zr_socket_addr_t *local,
                            zr_sml_interface_t *record);

struct sml_strand_target_t {
    std::string host; // numeric
    uint32_t count;
};

// The strands to open, in order: to the control host first (its record's count, else that of
// a "::" record, else 1), then to every other listed host (0 taken as 1). At most
// ZR_SML_MAX_STRANDS in all; the rest are logged and dropped.
std::vector<sml_strand_target_t> sml_plan_strands(const zr_sml_t *sml, const zr_array_t *records,
                                                  const char *control_host);
// The numeric host of a record's address (IPv4 text for a mapped address).
std::string sml_record_host(const sml_address_record_t *record);
