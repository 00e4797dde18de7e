// Blocklet-list pages read back from a BLOB sub-tree's data heap: a record count, the records and
// their MD5. The first byte picks the list's hash width and form; no input may reach an
// assertion or read past the page, and a page that reads is written back to the same bytes.
#include "engine/blob/vd_blob_blocklet.h"
#include "engine/blob/vd_blob_bplus_tree.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > (1u << 20))
        return 0;
    const uint32_t width = VD_BLOB_BLOCKLET_MIN_HASH +
                           data[0] % (VD_BLOB_BLOCKLET_MAX_HASH - VD_BLOB_BLOCKLET_MIN_HASH + 1);
    const bool non_linear = (data[0] & 0x80) != 0;
    // An exact copy, so that a read past the page shows.
    std::vector<uint8_t> page(data + 1, data + size);
    vd_blob_blocklet_list_t *list = vd_blob_blocklet_list_create(width, non_linear);
    zr_errstack_t *error =
        vd_blob_page_deserialise(page.data(), static_cast<uint32_t>(page.size()), list);
    if (error != nullptr) {
        zr_errstack_destroy(error);
    } else {
        zr_block_t *again = vd_blob_page_serialise(list);
        if (zr_block_get_length(again) != page.size() ||
            memcmp(zr_block_get_address(again), page.data(), page.size()) != 0)
            abort(); // what was read must write back as it was
        zr_block_destroy(again);
    }
    vd_blob_blocklet_list_destroy(list);
    return 0;
}
