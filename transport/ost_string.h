// Bounded copy of a text into a fixed-size field of a host record or an OST message.
#pragma once

#include <cstddef>

// Copies at most size-1 bytes of source and always terminates destination (when size is not
// 0). Returns strlen(source) + 1, so a result above size means the text was cut.
size_t ost_strlcpy(char *destination, size_t size, const char *source);
