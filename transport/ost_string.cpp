// Bounded text copy.
#include "transport/ost_string.h"

#include <cstring>

size_t ost_strlcpy(char *destination, size_t size, const char *source) {
    size_t length = std::strlen(source);
    if (size != 0) {
        // With size 8 and a 10-character source, n is 7, destination[7] gets the terminator, and
        // 11 is returned.
        size_t n = length < size - 1 ? length : size - 1;
        std::memcpy(destination, source, n);
        destination[n] = '\0';
    }
    return length + 1;
}
