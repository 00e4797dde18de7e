// The md5 signature function (RFC 1321) over the system's one MD5 transform, whose steps the
// utility library core defines (utility/core/zr_md5.h); other members run the same steps.
#pragma once

#include "filters/signature/signature.h"
#include "utility/core/zr_md5.h"

using sf_md5_context_t = sf_md5_state_t;
// The compression over whole 64-byte blocks, adding into the chaining words.
inline constexpr auto &sf_md5_transform = korvane_md5_blocks;
inline constexpr auto &sf_md5_buffer_verify = sf_md5_verify;

const char *sf_md5_answer(uint32_t test);

extern const sgf_implementation_t sf_md5_implementation;
