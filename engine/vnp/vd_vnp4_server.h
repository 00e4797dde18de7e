// The VNP4 server's side of the configuration exchange: the server configuration it sends and
// the client configuration it reads, on channel 6 at set-up.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/net/transact.h"

#include <cstdint>

// The compress-header version a server asks its clients to write.
inline constexpr uint32_t VNP4_SERVER_COMPRESS_HEADER_VERSION = 2;

// Command 401 with the pending-menu and menu counts and the compress-header version; flushes.
zr_errstack_t *vd_vnp4_write_server_configuration(transact_t *transaction, uint16_t channel,
                                                  uint32_t pending_menus, uint32_t menu_count,
                                                  uint32_t header_version);
// Command 402; a body that ends after the flags is protocol version 2.
zr_errstack_t *vd_vnp4_read_client_configuration(transact_t *transaction, uint16_t channel,
                                                 uint32_t *flags, uint16_t *version);
