// The program's getrandom in front of the C library's, failing while a test asks it to.
#include "tests/support/random_refusal.h"

#include <dlfcn.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> refusal{0};

} // namespace

void korvane_test::refuse_random(int error_number) {
    refusal.store(error_number);
}

extern "C" ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
    if (int e = refusal.load(); e != 0) {
        errno = e;
        return -1;
    }
    static auto next =
        reinterpret_cast<ssize_t (*)(void *, size_t, unsigned int)>(dlsym(RTLD_NEXT, "getrandom"));
    return next(buffer, length, flags);
}
