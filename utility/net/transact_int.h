// Private to the transaction modules: the raise, the non-raising wrapper and the checks.
#pragma once

#include "utility/core/zr_assert.h"
#include "utility/core/zr_thread.h"
#include "utility/net/transact.h"

#include <cstring>

[[noreturn]] inline void transact_raise() {
    _exrai(transact_error_text);
}

inline void transact_raise_if_failed(const transact_t *t) {
    if (t->error != nullptr)
        transact_raise();
}

// Keeps the first failure as the sticky error; e is taken over.
inline void transact_keep(transact_t *t, zr_errstack_t *e) {
    if (e != nullptr)
        t->error = zr_errstack_keep_first(t->error, e);
}

inline zr_errstack_t *transact_error_copy(const transact_t *t) {
    return t->error != nullptr ? zr_errstack_copy(t->error) : nullptr;
}

inline bool transact_channel_ok(const transact_t *t, uint16_t channel) {
    if (channel < t->channel_count)
        return true;
    ZR_ASSERT_FAIL("Channel %u is out of range [0-%u].", channel, t->channel_count - 1);
    return false;
}

// Runs work inside its own exception context; a transaction failure raised inside comes back
// as a copy of the sticky error (one is made when none is set), any other raise goes on.
template <typename Work> zr_errstack_t *transact_nothrow(transact_t *t, Work work) {
    try {
        zr_except_scope scope;
        work();
    } catch (const zr_raise_t &raised) {
        if (raised.text() != transact_error_text &&
            std::strcmp(raised.text(), transact_error_text) != 0)
            zr_except_raise_further(raised);
        if (t->error == nullptr)
            t->error = zr_errstack_create(50004, "Unknown transact exception");
        return zr_errstack_copy(t->error);
    }
    return nullptr;
}
