// The byte sums sum1, sum2 and sum4, the chkmb1 checksum, and two members built on MD5:
// partial_collision (leading bytes made to collide often) and Playback_MD5 (a playback record's
// own hash as its digest).
#pragma once

#include "filters/signature/sf_md5.h"
#include "filters/signature/signature.h"

#include <cstdint>

struct sf_playback_md5_context_t {
    uint8_t stored_hash[32]; // from the last playback record; the first 16 bytes used
    uint32_t from_record;    // 1 when the last block fed was a record carrying a 16-byte hash
    const sgf_implementation_t *inner_implementation; // md5
    sf_md5_context_t inner_context;                   // MD5 of everything fed
};

// The descriptor of id 20, 21 or 22; any other id asserts "Invalid case %d." and answers NULL.
const sgf_implementation_t *sf_sum_implementation(int32_t id);
const sgf_implementation_t *sf_mb1_implementation();
const sgf_implementation_t *sf_partial_collision_implementation();
const sgf_implementation_t *sf_playback_md5_implementation();

void sf_sum_update(void *context, const void *data, uint32_t length);
void sf_sum1_final(const void *context, uint8_t *digest);
void sf_sum2_final(const void *context, uint8_t *digest);
void sf_mb1_update(void *context, const void *data, uint32_t length);
void sf_mb1_final(const void *context, uint8_t *digest);
void sf_partial_collision_final(const void *context, uint8_t *digest);
void sf_playback_md5_init(void *context);
void sf_playback_md5_copy(const void *source, void *destination);
void sf_playback_md5_update(void *context, const void *data, uint32_t length);
void sf_playback_md5_final(const void *context, uint8_t *digest);
void sf_playback_md5_hash_many(sgf_hash_request_t *requests, uint32_t count);

const char *sf_sum1_answer(uint32_t test);
const char *sf_sum2_answer(uint32_t test);
const char *sf_sum4_answer(uint32_t test);
const char *sf_mb1_answer(uint32_t test);
const char *sf_partial_collision_answer(uint32_t test);

extern const sgf_implementation_t sf_sum1_descriptor;
extern const sgf_implementation_t sf_sum2_descriptor;
extern const sgf_implementation_t sf_sum4_descriptor;
extern const sgf_implementation_t sf_mb1_descriptor;
extern const sgf_implementation_t sf_partial_collision_descriptor;
extern const sgf_implementation_t sf_playback_md5_descriptor;
