// Reading the input of a command.
#include "tools/engine/engine_io.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

bool engine_read_input(const std::string &path, FILE *err,
                       const std::function<void(const uint8_t *data, uint32_t length)> &piece) {
    bool from_stdin = path.empty() || path == "-";
    const std::string shown = from_stdin ? "standard input" : path;
    FILE *f = from_stdin ? stdin : fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fprintf(err, "korvane-engine: cannot read %s: %s\n", shown.c_str(), strerror(errno));
        return false;
    }
    std::vector<uint8_t> buffer(1 << 20);
    bool ok = true;
    for (;;) {
        size_t n = fread(buffer.data(), 1, buffer.size(), f);
        if (n > 0)
            piece(buffer.data(), static_cast<uint32_t>(n));
        if (n < buffer.size()) {
            if (ferror(f)) {
                fprintf(err, "korvane-engine: cannot read %s: %s\n", shown.c_str(),
                        strerror(errno));
                ok = false;
            }
            break;
        }
    }
    if (!from_stdin)
        fclose(f);
    return ok;
}

std::string engine_hex(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        s[2 * i] = digits[bytes[i] >> 4];
        s[2 * i + 1] = digits[bytes[i] & 15];
    }
    return s;
}
