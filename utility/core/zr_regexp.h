// Regular expressions on PCRE2: a pattern compiled once, matched against byte ranges, with the
// matched ranges of the whole match and of every group. PCRE2's memory comes from the library's
// memory front end.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t ZR_REGEXP_HEAD = 0xB89AA35B;
inline constexpr uint32_t ZR_REGEXP_TAIL = 0xD37F728D;
inline constexpr uint32_t ZR_REGEXP_CASELESS = 0x1;

struct zr_regexp_t {
    uint32_t head_guard;
    void *code;        // the compiled pattern
    uint32_t capacity; // the "(" characters of the pattern plus 1
    uint32_t tail_guard;
};

// One matched range, relative to the subject's start; the end is exclusive. A group that took
// no part in the match holds 0xFFFFFFFF in both.
struct zr_regexp_match_t {
    uint32_t start;
    uint32_t end;
};

void zr_regexp_install_allocator();
// Gives the allocator's own record back at the library's stop; compiled patterns keep working.
void zr_regexp_remove_allocator();
void *zr_regexp_malloc_hook(size_t size, void *data);
zr_errstack_t *zr_regexp_create(zr_regexp_t **regexp, const char *pattern, uint32_t flags);
// A maximum of 0 means the regexp's capacity. No match (or a failure of the match) empties
// the array.
void zr_regexp_matches(const zr_regexp_t *regexp, const void *subject, uint32_t length,
                       uint32_t maximum, zr_array_t *matches);
bool zr_regexp_is_match(const zr_regexp_t *regexp, const void *subject, uint32_t length,
                        bool whole);
void zr_regexp_check(const zr_regexp_t *regexp, uint32_t strength);
void zr_regexp_destroy(zr_regexp_t *regexp);
