// Shared by the bench programs over files: one scratch folder per program under $TMPDIR (or
// /tmp), a check that ends the run with an error's text, and a log for the structures' calls.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace korvane_bench {

// The folder is made on the first call; program names it, so that runs side by side differ.
inline const std::string &scratch_directory(const char *program) {
    static const std::string dir = [program] {
        const char *t = getenv("TMPDIR");
        std::string d =
            std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/" + program + ".XXXXXX";
        if (mkdtemp(d.data()) == nullptr)
            abort();
        return d;
    }();
    return dir;
}

// The folder remove_scratch_at_end made, removed by the exit and signal handlers below.
inline std::string scratch_to_remove;

inline void remove_scratch() {
    std::error_code ignored;
    if (!scratch_to_remove.empty())
        std::filesystem::remove_all(scratch_to_remove, ignored);
}

} // namespace korvane_bench

extern "C" inline void korvane_bench_remove_scratch_and_stop(int signal_number) {
    korvane_bench::remove_scratch();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

namespace korvane_bench {

// Makes the program's scratch folder and has it removed when the run ends: at a normal exit,
// when a check fails (abort), when the run is stopped (SIGINT, SIGTERM) and on a crash. Call it
// first in main, before any thread starts.
inline void remove_scratch_at_end(const char *program) {
    scratch_to_remove = scratch_directory(program);
    std::atexit(remove_scratch);
    for (int s : {SIGABRT, SIGINT, SIGTERM, SIGSEGV, SIGBUS})
        std::signal(s, korvane_bench_remove_scratch_and_stop);
}

inline void check(zr_errstack_t *error) {
    if (error != nullptr) {
        fprintf(stderr, "%s\n", zr_errstack_get_text(error, 3));
        abort();
    }
}

inline zr_log_t *scratch_log() {
    static zr_log_t *l = zr_log_create(nullptr, "bench", nullptr);
    return l;
}

// Key n of width bytes: big-endian in its last eight bytes, so that byte order is number order.
inline std::string numbered_key(uint64_t n, uint32_t width) {
    std::string k(width, '\0');
    for (uint32_t i = 0; i < 8 && i < width; ++i)
        k[width - 1 - i] = static_cast<char>(n >> (8 * i));
    return k;
}

} // namespace korvane_bench
