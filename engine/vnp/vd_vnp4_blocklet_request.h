// The VNP4 blocklet request: the server asks, on channel 5, for the data of the blocklets of a
// menu that it lacks.
#pragma once

#include "engine/blob/vd_blob_tag.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/net/transact.h"

#include <cstdint>

inline constexpr uint32_t VNP4_BLOCKLET_REQUEST_HEAD = 0xEA2C3574;
inline constexpr uint32_t VNP4_BLOCKLET_REQUEST_TAIL = 0xBA4B5541;
// Wire flags. Flags A and B are carried into the replies; no sender here sets them.
inline constexpr uint16_t VNP4_BLOCKLET_FLAG_A = 0x01;
inline constexpr uint16_t VNP4_BLOCKLET_FLAG_B = 0x02;
inline constexpr uint16_t VNP4_BLOCKLET_FLAG_COMPRESSED = 0x04;

struct vd_vnp4_blocklet_request_t {
    uint32_t head_guard;
    uint32_t flag_b;
    uint32_t flag_a;
    uint32_t compressed; // the client compresses the data it sends
    vd_blob_tag_t *tag;  // owned
    zr_array_t *entries; // of vd_parsed_blocklet_t, owned
    uint32_t tail_guard;
};

// Takes tag and entries over.
void vd_vnp4_blocklet_request_initialise(vd_vnp4_blocklet_request_t *request, bool flag_b,
                                         bool flag_a, bool compressed, vd_blob_tag_t *tag,
                                         zr_array_t *entries);
void vd_vnp4_blocklet_request_clear(vd_vnp4_blocklet_request_t *request);
bool vd_vnp4_blocklet_request_is_clear(const vd_vnp4_blocklet_request_t *request);
void vd_vnp4_blocklet_request_check(const vd_vnp4_blocklet_request_t *request);
void vd_vnp4_blocklet_request_finalise(vd_vnp4_blocklet_request_t *request);
bool vd_vnp4_blocklet_request_get_flag_a(const vd_vnp4_blocklet_request_t *request);
bool vd_vnp4_blocklet_request_get_flag_b(const vd_vnp4_blocklet_request_t *request);

// Command 201 below protocol version 3, else 203, asking for the entries from the start index
// whose result (vd_vnp4_menu_result_t, one per entry) is not present; flushes. *count tells how
// many; with none to ask for nothing is sent, since a peer refuses an empty request.
zr_errstack_t *vd_vnp4_blocklet_request_write(const vd_vnp4_blocklet_request_t *request,
                                              uint32_t version, transact_t *transaction,
                                              uint16_t channel, uint32_t start,
                                              const zr_array_t *results, zr_log_t *log,
                                              uint32_t *count);
// Command 201 or 203 into a cleared request. The count must be at least 1, fit the body at the
// smallest entry and stay within the menu count's maximum before any entry is made.
zr_errstack_t *vd_vnp4_blocklet_request_read(transact_t *transaction, uint16_t channel,
                                             zr_log_t *log, vd_vnp4_blocklet_request_t *request);
