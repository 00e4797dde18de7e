// The signature functions as the utility library core's hash workers reach them.
#include "filters/signature/sgf_hooks.h"

#include "filters/signature/sf_checksum.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_service_hooks.h"

namespace {

// An id the registry does not know, or a member this build does not carry, answers NULL,
// which the worker reports as an error instead of asserting.
void *create(uint32_t id) {
    if (id >= static_cast<uint32_t>(SGF_COUNT) || !sgf_is_built(static_cast<int32_t>(id)))
        return nullptr;
    return sgf_create(static_cast<int32_t>(id));
}

int add(void *signature, const void *data, uint32_t length) {
    sgf_add(static_cast<sgf_t *>(signature), data, length);
    return 0;
}

int answer_into(void *signature, uint8_t *digest) {
    sgf_answer_into(static_cast<sgf_t *>(signature), digest);
    return 0;
}

void destroy(void *signature) {
    sgf_destroy(static_cast<sgf_t *>(signature));
}

const zr_signature_hooks_t hooks = {create, add, answer_into, destroy};

} // namespace

void sgf_register_library_hooks() {
    zr_hooks_set_signature(&hooks);
    zr_hooks_set_random_initialise(sf_random_initialise);
}
