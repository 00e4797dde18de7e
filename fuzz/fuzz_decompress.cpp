// Decompression of outside blocks: the bytes as a block, and the bytes after two length bytes
// and a method byte as the body of that method under a header sealed here, so that each
// method's own decoder meets them past the CRC checks. No input may reach an assertion, read
// outside its buffers or succeed with another length than its header states.
#include "filters/compress/compress.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void check(zr_errstack_t *error, uint32_t length, uint32_t expected) {
    if (error != nullptr)
        zr_errstack_destroy(error);
    else if (length != expected)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > (1 << 20))
        return 0;
    auto n = static_cast<uint32_t>(size);
    std::vector<uint8_t> out(1 << 16);
    uint32_t length = 0;
    zr_errstack_t *error = decompress_buffer(data, n, out.data(), 1 << 16, &length);
    if (error != nullptr)
        zr_errstack_destroy(error);
    if (size < 4)
        return 0;

    uint32_t method = data[0] % 11, version = 2 + (data[0] >> 7);
    uint32_t body_length = n - 3;
    uint32_t uncompressed = body_length + (data[1] | uint32_t{data[2]} << 8);
    std::vector<uint8_t> block(COMPRESS_HEADER_SIZE + body_length);
    compress_header_t h;
    compress_header_init(&h, version, method, 0);
    compress_header_set(&h, version, method != 0, false, true, nullptr, uncompressed, data + 3,
                        body_length);
    compress_header_write(&h, block.data());
    compress_header_finish(&h);
    std::copy(data + 3, data + size, block.begin() + COMPRESS_HEADER_SIZE);
    out.resize(uncompressed);
    length = 0;
    error = decompress_buffer(block.data(), static_cast<uint32_t>(block.size()), out.data(),
                              uncompressed, &length);
    check(error, length, uncompressed);
    return 0;
}
