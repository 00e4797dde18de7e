// Feeds arbitrary bytes to the states-file parser, both as they come and sealed with their
// checksum so that the values themselves are read: the record always ends with at least the
// 39 states, readable, and a failed parse leaves the defaults and refuses to write them.
#include "engine/maintenance/vd_states.h"

#include "utility/core/zr_md5.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void load(const uint8_t *bytes, uint32_t length) {
    vd_states_t *states = nullptr;
    if (zr_errstack_t *error = vd_states_create(nullptr, &states))
        abort();
    zr_errstack_t *error = vd_states_load_image(states, nullptr, nullptr, bytes, length, false);
    if (states->count < VD_STATES_COUNT ||
        vd_states_serialised_size(states) != 8 * states->count + 20)
        abort();
    for (uint32_t i = 0; i < VD_STATES_COUNT; ++i)
        (void)vd_states_get(states, i);
    if (error != nullptr) {
        uint32_t code = zr_errstack_get_code(error);
        if ((code != 10001 && code != 10007) || states->refused != code)
            abort();
        zr_errstack_destroy(error);
    }
    vd_states_destroy(states);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > VD_STATES_FILE_MAXIMUM)
        return 0;
    load(data, static_cast<uint32_t>(size));
    std::vector<uint8_t> sealed(data, data + size);
    sealed.resize(size + 16);
    sf_md5_buffer(sealed.data(), static_cast<uint32_t>(size), sealed.data() + size);
    load(sealed.data(), static_cast<uint32_t>(sealed.size()));
    return 0;
}
