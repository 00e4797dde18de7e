// The VNP4 client's side of the configuration exchange: the client configuration it sends and
// the server configuration it reads, on channel 6 at set-up.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/net/transact.h"

#include <cstdint>

// Bit 0 of the client flags: the store option of the store's flag 0x200.
inline constexpr uint32_t VNP4_CLIENT_FLAG_STORE_OPTION = 0x1;
// The compress-header version a client presets, kept when the server sends none.
inline constexpr uint32_t VNP4_DEFAULT_COMPRESS_HEADER_VERSION = 2;

// Command 402 with the flags and the protocol version; flushes.
zr_errstack_t *vd_vnp4_write_client_configuration(transact_t *transaction, uint16_t channel,
                                                  uint32_t flags, uint16_t version);
// Command 401. The compress-header version is optional on the wire: *header_version keeps
// what the caller preset when the body ends after the menu count.
zr_errstack_t *vd_vnp4_read_server_configuration(transact_t *transaction, uint16_t channel,
                                                 uint32_t *pending_menus, uint32_t *menu_count,
                                                 uint32_t *header_version);
