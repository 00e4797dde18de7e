// Shared by the fuzzers of on-disk formats: a scratch path per process, and files written from
// the input before the code under test opens them.
#pragma once

#include "utility/core/zr_errstack.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace file_fuzz {

inline void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

// TMPDIR (or /tmp) / NAME.PID: each fuzzing process its own files.
inline std::string scratch(const char *name) {
    const char *tmp = getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "." +
           std::to_string(getpid());
}

inline void write_all(const std::string &path, const uint8_t *data, size_t n) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        abort();
    if (n != 0 && fwrite(data, 1, n, f) != n)
        abort();
    fclose(f);
}

} // namespace file_fuzz
