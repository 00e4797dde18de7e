// Wrappers of the decompressor.
#include "engine/settings/vd_wrapper.h"

#include "filters/compress/compress.h"
#include "utility/core/zr_assert.h"

// Expands a compressed block or verifies one without expanding it, refusing a compressor context
// with code 1 and passing the compression library's error on with its code unchanged.
zr_errstack_t *vd_wrapper_decompress_buffer(zr_log_t *log, compress_t *decompressor,
                                            const void *input, uint32_t input_length, void *output,
                                            uint32_t output_capacity, uint32_t *output_length) {
    if (compress_is_compressor(decompressor) != 0) {
        ZR_ASSERT_FAIL("Not a decompression context.");
        return zr_errstack_create(1, "Not a decompression context.");
    }
    return compress_run(decompressor, 0, input, input_length, output, output_capacity,
                        output_length, 0, log);
}

zr_errstack_t *vd_wrapper_decompress(zr_log_t *, const zr_block_t *block,
                                     uint32_t compressed_length,
                                     uint32_t expected_uncompressed_length) {
    // The smaller length wins, so verification never reads past the block: 500 claimed bytes in a
    // 300-byte block are checked as 300.
    uint32_t length = compressed_length < block->length ? compressed_length : block->length;
    return compress_verify_block(block->address, length, expected_uncompressed_length);
}
