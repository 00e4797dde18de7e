// Replacing a whole file so that a crash leaves either the old or the new contents: the data
// goes to a new file beside it, which is synced and renamed over the old one, and the directory
// is synced.
#pragma once

#include "utility/core/zr_errstack.h"

#include <cstdint>

// The new file is "<path>.new"; it is removed again when the replacement fails.
zr_errstack_t *vd_file_replace(const char *path, const void *data, uint32_t length);
