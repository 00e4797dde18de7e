// Playback records and containers from outside: the record readers and the unpacking of a
// Playback LZJB body. No input may reach an assertion or read outside its buffer.
#include "filters/compress/cf_playback.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1 << 20))
        return 0;
    auto n = static_cast<uint32_t>(size);
    std::vector<uint8_t> copy(data, data + size); // a buffer of exactly the input's length
    playback_record_t record;
    playback_record_read(copy.data(), n, &record);
    bool magic = false;
    if (n > 0)
        playback_record_length(copy.data(), n, &magic);
    uint8_t hash[PLAYBACK_HASH_MAX];
    playback_record_hash(copy.data(), n, hash, n > 13 ? copy[13] % 33 : 16);
    std::vector<uint8_t> out(1 << 16);
    cf_playback_decompress(COMPRESS_PLAYBACK_METHOD, copy.data(), n, out.data(),
                           static_cast<uint32_t>(out.size()));
    return 0;
}
