// Feeds arbitrary bytes to the reader of a Parvel image's extent map, as they stand and with
// their checksum made right (so that the structure behind it is reached): whatever the file
// holds, it is refused or it is a map that writes back as exactly those bytes.
#include "appliance/zulsim_extent.h"
#include "filters/signature/sf_crc32.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1) {
            if (bytes.size() < 4)
                break;
            const uint32_t crc =
                crc32_update(0, bytes.data(), static_cast<uint32_t>(bytes.size() - 4));
            for (int i = 0; i < 4; i++)
                bytes[bytes.size() - 4 + i] = uint8_t(crc >> (24 - 8 * i));
        }
        zulsim_extent_map_t map;
        std::string error;
        if (!zulsim_extent_decode(bytes.data(), bytes.size(), &map, &error)) {
            if (error.empty())
                abort();
            continue;
        }
        if (zulsim_extent_encode(map) != bytes)
            abort();
        // The look-ups stay inside the map whatever it holds.
        for (const auto &e : map.extents)
            if (zulsim_extent_find(map, e.offset) != &e ||
                !zulsim_extent_overlaps(map, e.offset, 1))
                abort();
    }
    return 0;
}
