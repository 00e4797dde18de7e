// The platform names table.
#include "utility/core/zr_platform.h"

#include "utility/core/zr_assert.h"

namespace {

// Indexed by the code itself: 8 gives "Win32", 10 gives "Linux". Entry 0 only fills the place of
// the unused code.
const char *const names[17] = {
    nullptr,   "OpenVMS VAX", "OpenVMS Alpha", "Solaris",         "Tru64 Unix", "HP-UX",
    "Ultrix",  "IRIX",        "Win32",         "BSD/OS",          "Linux",      "AIX",
    "FreeBSD", "NetBSD",      "OpenBSD",       "Non-Stop Kernel", "Darwin",
};

} // namespace

const char *pl_str(uint32_t code) {
    // Keeps the NULL entry from being returned.
    if (code == 0 || code > 16) {
        ZR_ASSERT_FAIL("pl_str: Argument.");
        return "";
    }
    return names[code];
}
