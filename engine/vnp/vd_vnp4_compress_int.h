// The store client's compression of the blocklets one request asks for: spread over a few
// helper threads while the caller sends the replies, in the request's order.
#pragma once

#include "engine/streams/vd_parsed_blocklet.h"
#include "filters/compress/compress.h"
#include "utility/core/zr_block.h"
#include "utility/core/zr_errstack.h"

#include <cstdint>
#include <functional>

// The calling thread's compressor and buffers (the store client's own), and what helpers make
// their own compressors from.
struct vd_vnp4_compressor_t {
    compress_t *compressor; // null: nothing is compressed
    uint32_t algorithm;
    uint32_t header_version;
    zr_block_t *working; // at least the longest blocklet and its length prefix
    zr_block_t *output;  // the same and a compress header
};

// The helper threads of one client; made at its first request worth them.
struct vd_vnp4_helpers_t;
// Ends the helpers and frees them; null is nothing.
void vd_vnp4_helpers_destroy(vd_vnp4_helpers_t *helpers);

// Compresses blocklets[0..count) where worth it (pattern blocklets go as they are; one that does
// not shrink is marked incompressible) and hands each to send in order. Stops at the first
// failure, of a compression or of send, and returns it; no blocklet after it is sent. The
// blocklets' data stays valid only until send returns.
zr_errstack_t *
vd_vnp4_compress_and_send(vd_vnp4_helpers_t **helpers, const vd_vnp4_compressor_t &own,
                          vd_parsed_blocklet_t *blocklets, uint32_t count,
                          const std::function<zr_errstack_t *(vd_parsed_blocklet_t *)> &send);
