// Services of layers built above the utility library core that its start, stop, threads, hash
// workers and error reporters call: the secure sockets of the networking layer, the random
// signature function and the signature functions of the data filters, and the BLOB tag text of
// the BLOB store. Each higher layer registers its own at start; until then the defaults below
// serve.
#pragma once

#include <cstdint>

// Secure sockets. Defaults do nothing.
struct zr_secure_socket_hooks_t {
    void (*initialise)();     // called last by the library start; cannot fail it
    void (*finalise)();       // called first by the library stop and by the start's unwind
    void (*thread_cleanup)(); // called by a library thread before it ends
};

// NULL restores the defaults; a NULL member keeps that member's default.
void zr_hooks_set_secure_socket(const zr_secure_socket_hooks_t *hooks);
void zr_hooks_secure_socket_initialise();
void zr_hooks_secure_socket_finalise();
void zr_hooks_secure_socket_thread_cleanup();

// The random signature function's start; false fails the library start. Default: true.
using zr_random_initialise_hook_t = bool (*)();
void zr_hooks_set_random_initialise(zr_random_initialise_hook_t hook);
bool zr_hooks_random_initialise();

// Signature functions (hashes and checksums) by id. The default provider knows none: create
// answers NULL.
struct zr_signature_hooks_t {
    void *(*create)(uint32_t id); // NULL for an id the provider does not know
    int (*add)(void *signature, const void *data, uint32_t length);
    int (*answer_into)(void *signature, uint8_t *digest);
    void (*destroy)(void *signature);
};

void zr_hooks_set_signature(const zr_signature_hooks_t *hooks);
const zr_signature_hooks_t *zr_hooks_signature();

// Writes a BLOB tag as NUL-terminated hexadecimal text into at least 65 bytes. The default
// writes "<unknown tag>" (the tag's layout belongs to the BLOB store).
using zr_blob_tag_text_hook_t = void (*)(const void *tag, char *text);
void zr_hooks_set_blob_tag_text(zr_blob_tag_text_hook_t hook);
void zr_hooks_blob_tag_text(const void *tag, char *text);
