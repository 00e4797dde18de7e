// The answers of entry points that an exception ended.
#include "lib/stspiKorvane/pgnguard.h"

#include "lib/stspiKorvane/pgnlog.h"
#include "utility/core/zr_raise.h"

#include <new>

sts_t pgn_entry_failed(const char *entry, std::exception_ptr e) noexcept {
    sts_t rc = STS_ERR_SOFTWARE;
    const char *what = "an unexpected exception";
    unsigned code = 0;
    try {
        std::rethrow_exception(e);
    } catch (const zr_raise_t &r) {
        code = r.code();
        if (code == ZR_RAISE_OUT_OF_MEMORY_CODE) {
            rc = STS_ERR_NOMEM;
            what = "exhausted memory";
        } else {
            what = "an error of the utility library";
        }
    } catch (const std::bad_alloc &) {
        rc = STS_ERR_NOMEM;
        what = "a refused allocation";
    } catch (...) {
    }
    // The line is written with what memory there is; a log that cannot write it stays silent.
    try {
        pgn_log_error(nullptr, "%s: ended by %s (code %u), answering %d\n", entry, what, code, rc);
    } catch (...) {
    }
    return rc;
}
