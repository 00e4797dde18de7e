// The library's MD5 calls (RFC 1321), thin wrappers over the system's one MD5 transform. The
// data filters use these too; they are not defined a second time there.
#pragma once

#include "utility/core/md5/md5.h"

#include <cstdint>

using sf_md5_state_t = korvane_md5_ctx;

sf_md5_state_t *sf_md5_init(sf_md5_state_t *state);
void sf_md5_update(sf_md5_state_t *state, const void *data, uint32_t length);
// The digest of everything fed so far; the state is left as it was, so more bytes may follow.
void sf_md5_final(const sf_md5_state_t *state, uint8_t digest[16]);
// The MD5 digest of one buffer (a null pointer with length 0 is the empty input).
void sf_md5_buffer(const void *data, uint32_t length, uint8_t digest[16]);
// True when the MD5 digest of the data equals the expected digest byte for byte.
bool sf_md5_verify(const void *data, uint32_t length, const uint8_t expected[16]);
