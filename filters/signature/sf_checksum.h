// Signature functions that are not cryptographic hashes: the Adler-32, Fletcher and Internet
// checksums, the byte count, and two members whose digests are test material: collision (MD5
// cut to 16 meaningful bits) and random (16 random bytes whatever the input).
#pragma once

#include "filters/signature/signature.h"

#include <cstdint>

// The process-wide generator of the random member: seeded from the date and time, so nothing
// that must be unpredictable may draw from it. Called once by the utility library's start (a
// registered hook); false when its mutex cannot be made, which fails that start.
bool sf_random_initialise();

void sf_adler_init(void *context);
void sf_adler_block(void *context, const void *data, uint32_t length);
void sf_adler_retrieve(const void *context, uint8_t *digest);
void sf_collision_retrieve(const void *context, uint8_t *digest);
void sf_fletcher_init(void *context);
void sf_fletcher_block(void *context, const void *data, uint32_t length);
void sf_fletcher_retrieve(const void *context, uint8_t *digest);
void sf_ipc_init(void *context);
void sf_ipc_block(void *context, const void *data, uint32_t length);
void sf_ipc_retrieve(const void *context, uint8_t *digest);
void sf_length_init(void *context);
void sf_length_block(void *context, const void *data, uint32_t length);
void sf_length_retrieve(const void *context, uint8_t *digest);
void sf_random_retrieve(const void *context, uint8_t *digest);

const char *sf_adler_answer(uint32_t test);
const char *sf_collision_answer(uint32_t test);
const char *sf_fletcher_answer(uint32_t test);
const char *sf_ipc_answer(uint32_t test);
const char *sf_length_answer(uint32_t test);
const char *sf_random_answer(uint32_t test);

extern const sgf_implementation_t sf_adler_implementation;
extern const sgf_implementation_t sf_collision_implementation;
extern const sgf_implementation_t sf_fletcher_implementation;
extern const sgf_implementation_t sf_ipc_implementation;
extern const sgf_implementation_t sf_length_implementation;
extern const sgf_implementation_t sf_random_implementation;
