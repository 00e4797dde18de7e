// Feeds arbitrary bytes to the reader of the Parvel password file as its text: whatever the file
// holds, a value is found only whole, within its buffer, and exactly as a line of the text
// carries it.
#include "lib/stspiKorvane/pgnvfst.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4095)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (const char *key : {"password", "password_sha256_aes256"}) {
        char value[256];
        std::memset(value, 'x', sizeof value);
        if (!pgnvfst_secret_value(text.c_str(), key, value, sizeof value))
            continue;
        const size_t n = strnlen(value, sizeof value);
        if (n == 0 || n >= sizeof value)
            abort();
        if (text.find(std::string(key) + "=" + value) == std::string::npos)
            abort();
    }
    return 0;
}
