// MD5 wrappers.
#include "utility/core/zr_md5.h"

#include <cstring>

// Runs MD5 over bytes through one korvane state: init, updates, then a digest. The buffer call
// does the whole sequence on a local state, and verify compares that result with the expected 16
// bytes.
sf_md5_state_t *sf_md5_init(sf_md5_state_t *state) {
    korvane_md5_init(state);
    return state;
}

void sf_md5_update(sf_md5_state_t *state, const void *data, uint32_t length) {
    korvane_md5_update(state, data, length);
}

void sf_md5_final(const sf_md5_state_t *state, uint8_t digest[16]) {
    sf_md5_state_t padded = *state;
    korvane_md5_final(&padded, digest);
}

void sf_md5_buffer(const void *data, uint32_t length, uint8_t digest[16]) {
    sf_md5_state_t state;
    sf_md5_init(&state);
    sf_md5_update(&state, data, length);
    // This state is local and ends here, so it is finalised directly, without the copy.
    korvane_md5_final(&state, digest);
}

bool sf_md5_verify(const void *data, uint32_t length, const uint8_t expected[16]) {
    uint8_t digest[16];
    sf_md5_buffer(data, length, digest);
    return memcmp(digest, expected, sizeof digest) == 0;
}
