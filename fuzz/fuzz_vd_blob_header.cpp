// BLOB headers read back from a pool's files: stored forms (body, tag, MD5), bare bodies with
// their tags as the sub-tree index keeps them, and old short headers widened into new blocks.
// The first byte picks the reader and the pool's tag width; no input may reach an assertion,
// and a header that reads is written back and reads again to the same bytes.
#include "engine/blob/vd_blob_header.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_assert.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t HASH_FUNCTION = 6;

void round_trip(vd_settings_t *settings, vd_blob_header_t *header) {
    zr_block_t *stored = nullptr, *brief = nullptr;
    vd_blob_header_serialise(header, true, &stored, &brief);
    const uint8_t *cursor = zr_block_get_address(stored);
    vd_blob_header_t *again = nullptr;
    zr_errstack_t *error = vd_blob_header_deserialise(settings, nullptr, &cursor,
                                                      zr_block_get_length(stored), 1, &again);
    if (error != nullptr)
        abort(); // what was written must read
    zr_block_t *stored2 = nullptr, *brief2 = nullptr;
    vd_blob_header_serialise(again, true, &stored2, &brief2);
    if (!zr_block_equal(stored, stored2) || !zr_block_equal(brief, brief2))
        abort();
    for (zr_block_t *b : {stored, brief, stored2, brief2})
        zr_block_destroy(b);
    vd_blob_header_destroy(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 4096)
        return 0;
    zr_assert_set_handler([](const char *) -> int { abort(); });
    vd_settings_t *settings = vd_settings_create();
    vd_settings_set(settings, HASH_FUNCTION, (data[0] & 4) != 0 ? 1 : 0); // 20 or 16 bytes
    uint32_t width = vd_settings_get_blob_tag_length(settings);
    std::vector<uint8_t> rest(data + 1, data + size);
    auto n = static_cast<uint32_t>(rest.size());
    vd_blob_header_t *header = nullptr;
    zr_errstack_t *error = nullptr;
    switch (data[0] & 3) {
    case 0: {
        const uint8_t *cursor = rest.data();
        error = vd_blob_header_deserialise(settings, nullptr, &cursor, n, 5, &header);
        if (error == nullptr && cursor > rest.data() + n)
            abort();
        break;
    }
    case 1: {
        // The body, then the tag the index keeps beside it.
        uint32_t body_length = n > width ? n - width : 0;
        zr_block_t body, tag;
        zr_block_set(&body, body_length != 0 ? rest.data() : nullptr, body_length);
        zr_block_set(&tag, n - body_length != 0 ? rest.data() + body_length : nullptr,
                     n - body_length);
        if (body_length != 0)
            error = vd_blob_header_deserialise_body(settings, &body, &tag, 5, nullptr, &header);
        break;
    }
    default: {
        // Widened into 104 bytes, or into a block one byte longer when it is longer already.
        zr_block_t old_block, wide;
        zr_block_set(&old_block, n != 0 ? rest.data() : nullptr, n);
        zr_block_initialise_zeroed(&wide, n < 104 ? 104 : n + 1);
        uint8_t version = vd_blob_header_reserialise(&old_block, &wide, nullptr);
        zr_block_t tag;
        std::vector<uint8_t> tag_bytes(width, 0x5A);
        zr_block_set(&tag, tag_bytes.data(), width);
        error = vd_blob_header_deserialise_body(settings, &wide, &tag, 5, nullptr, &header);
        if (version != 0 && error != nullptr && zr_errstack_get_code(error) != 6)
            abort();
        zr_block_free_memory(&wide);
        break;
    }
    }
    if (error != nullptr)
        zr_errstack_destroy(error);
    if (header != nullptr) {
        round_trip(settings, header);
        vd_blob_header_destroy(header);
    }
    vd_settings_destroy(settings);
    return 0;
}
