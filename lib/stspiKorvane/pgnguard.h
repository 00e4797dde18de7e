// The edge of the plugin: no exception leaves an entry point for the host. Exhausted memory (the
// utility library's raise, or a refused allocation) answers 2060002, anything else 2060022, each
// after an ERROR line.
#pragma once

#include "lib/stspiKorvane/sts.h"

#include <exception>

// The answer and ERROR line of an entry point that the exception e ended.
sts_t pgn_entry_failed(const char *entry, std::exception_ptr e) noexcept;

template <class Body> sts_t pgn_guarded(const char *entry, Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        return pgn_entry_failed(entry, std::current_exception());
    }
}
