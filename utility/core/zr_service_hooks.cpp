// Defaults and registration of the higher layers' services.
#include "utility/core/zr_service_hooks.h"

#include <atomic>
#include <cstring>

namespace {

// Holds one atomic slot per service that higher layers provide, so the core can call upward
// without linking to them. The slots are constant-filled with defaults, setters swap the content,
// and the call functions load the slot and run what they find. No slot ever holds NULL, which is
// why no caller tests for it.
void nothing() {}

std::atomic<void (*)()> ss_initialise{nothing};
std::atomic<void (*)()> ss_finalise{nothing};
std::atomic<void (*)()> ss_thread_cleanup{nothing};

bool random_ok() {
    return true;
}
std::atomic<zr_random_initialise_hook_t> random_initialise{random_ok};

void *no_signature(uint32_t) {
    return nullptr;
}
int no_add(void *, const void *, uint32_t) {
    return 0;
}
int no_answer(void *, uint8_t *) {
    return 0;
}
void no_destroy(void *) {}
const zr_signature_hooks_t default_signature = {no_signature, no_add, no_answer, no_destroy};
std::atomic<const zr_signature_hooks_t *> signature{&default_signature};

void unknown_tag(const void *, char *text) {
    strcpy(text, "<unknown tag>");
}
std::atomic<zr_blob_tag_text_hook_t> blob_tag_text{unknown_tag};

} // namespace

// Copies the three function pointers, so the struct may go away after the call. The slots are
// stored one after another, so a concurrent caller can see a mix of old and new.
void zr_hooks_set_secure_socket(const zr_secure_socket_hooks_t *hooks) {
    ss_initialise.store(hooks != nullptr && hooks->initialise != nullptr ? hooks->initialise
                                                                         : nothing);
    ss_finalise.store(hooks != nullptr && hooks->finalise != nullptr ? hooks->finalise : nothing);
    ss_thread_cleanup.store(
        hooks != nullptr && hooks->thread_cleanup != nullptr ? hooks->thread_cleanup : nothing);
}

void zr_hooks_secure_socket_initialise() {
    ss_initialise.load()();
}
void zr_hooks_secure_socket_finalise() {
    ss_finalise.load()();
}
void zr_hooks_secure_socket_thread_cleanup() {
    ss_thread_cleanup.load()();
}

void zr_hooks_set_random_initialise(zr_random_initialise_hook_t hook) {
    random_initialise.store(hook != nullptr ? hook : random_ok);
}

bool zr_hooks_random_initialise() {
    return random_initialise.load()();
}

// Unlike the secure socket setter this keeps the pointer itself: the struct must outlive its
// registration, and NULL members are not replaced by defaults.
void zr_hooks_set_signature(const zr_signature_hooks_t *hooks) {
    signature.store(hooks != nullptr ? hooks : &default_signature);
}

const zr_signature_hooks_t *zr_hooks_signature() {
    return signature.load();
}

void zr_hooks_set_blob_tag_text(zr_blob_tag_text_hook_t hook) {
    blob_tag_text.store(hook != nullptr ? hook : unknown_tag);
}

void zr_hooks_blob_tag_text(const void *tag, char *text) {
    blob_tag_text.load()(tag, text);
}
