// Blocklet parsers over bytes from outside (a backup stream, a playback stream with records of
// any stated length): every answer must lie in 1 to the bytes available and never pass the
// maximum; no input may reach an assertion or read outside its buffer.
#include "filters/parser/blocklet_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct lengths_t {
    uint32_t minimum, mean, maximum;
};

// Lengths the settings verification lets through.
const lengths_t lengths[] = {{512, 2048, 8192}, {64, 256, 4096}, {8192, 16384, 32768}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > (256 << 10))
        return 0;
    static const blocklet_parser_function_t functions[] = {
        pf_fixed, pf_flex5_01, pf_flex5_02, pf_flex5_ck, pf_md5, pf_playback_flex5};
    const blocklet_parser_function_t f = functions[data[0] % 6];
    const lengths_t &l = lengths[data[1] % 3];
    std::vector<uint8_t> copy(data + 2, data + size); // a buffer of exactly the stream's length
    blocklet_parser_t *p = blocklet_parser_create(f);
    if (f == pf_fixed) {
        blocklet_parser_set_mean(p, l.mean);
    } else {
        blocklet_parser_set_minimum(p, l.minimum);
        blocklet_parser_set_mean(p, l.mean);
        blocklet_parser_set_maximum(p, l.maximum);
    }
    const uint32_t maximum = blocklet_parser_get_maximum(p);
    size_t at = 0;
    while (at < copy.size()) {
        const auto left = static_cast<uint32_t>(copy.size() - at);
        const uint32_t n = blocklet_parser_parse(p, copy.data() + at, left);
        if (n == 0 || n > left || n > maximum)
            abort();
        at += n;
    }
    blocklet_parser_destroy(p);
    return 0;
}
