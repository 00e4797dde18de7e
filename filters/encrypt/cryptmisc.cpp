// Key derivation.
#include "filters/encrypt/cryptmisc.h"

#include "filters/signature/signature.h"
#include "utility/core/zr_assert.h"

#include <cstring>

// Derives a key by hashing the pass phrase, then hashing the digest again until the hash has run
// the given number of times. The two wrappers fix the function and the output size. The output
// buffer doubles as the working value between rounds, so it must hold a full digest.
void cryptmisc_derive_key(uint32_t times, uint8_t *out, int32_t signature_function,
                          const void *pass_phrase, uint32_t length) {
    if (times == 0) {
        ZR_ASSERT_FAIL("\"times\" parameter must be greater than 0.");
        return;
    }
    sgf_t *sgf = sgf_create(signature_function);
    // No hash object means that out is left unwritten, as with times 0.
    if (sgf == nullptr)
        return;
    uint32_t width = sgf_width(sgf);
    sgf_add(sgf, pass_phrase, length);
    memcpy(out, sgf_answer(sgf), width);
    // Starts at 1 because the first hash is done above: times 3 runs two more rounds.
    for (uint32_t k = 1; k < times; ++k) {
        // Without the reset, each round would also include the earlier input.
        sgf_reset(sgf);
        sgf_add(sgf, out, width);
        memcpy(out, sgf_answer(sgf), width);
    }
    sgf_destroy(sgf);
}

void cryptmisc_derive_key_sha1(const void *pass_phrase, uint32_t length, uint32_t times,
                               uint8_t out[20]) {
    cryptmisc_derive_key(times, out, SGF_SHA1, pass_phrase, length);
}

void cryptmisc_derive_key_sha256(const void *pass_phrase, uint32_t length, uint32_t times,
                                 uint8_t out[32]) {
    cryptmisc_derive_key(times, out, SGF_SHA256, pass_phrase, length);
}
