// Regular expressions over PCRE2 (8-bit code units).
#define PCRE2_CODE_UNIT_WIDTH 8
#include "utility/core/zr_regexp.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <atomic>
#include <cstring>
#include <pcre2.h>

namespace {

// Bitwise complements of the live guards. zr_regexp_destroy writes them, so the record no longer
// matches what zr_regexp_check expects.
constexpr uint32_t DEAD_HEAD = 0x47655CA4;
constexpr uint32_t DEAD_TAIL = 0x2C808D72;

// Partner of zr_regexp_malloc_hook: blocks given out there must come back to the same allocator.
void free_hook(void *block, void *) {
    zr_mem_free(block);
}

// NULL until the library start installs the front end; PCRE2's own allocation serves before.
std::atomic<pcre2_general_context *> general{nullptr};

} // namespace

void *zr_regexp_malloc_hook(size_t size, void *) {
    // The refusable form: a raise must not unwind through PCRE2's frames, and PCRE2 reports a
    // refused allocation as a failure of its own.
    if (size > UINT32_MAX)
        return nullptr;
    return zr_mem_try_alloc(static_cast<uint32_t>(size));
}

// May be called again without effect once a context is in place. If creation fails, the pointer
// stays NULL and a later call tries again.
void zr_regexp_install_allocator() {
    if (general.load() != nullptr)
        return;
    pcre2_general_context *context =
        pcre2_general_context_create(zr_regexp_malloc_hook, free_hook, nullptr);
    pcre2_general_context *expected = nullptr;
    // When two threads get this far together, one publishes its context and the other frees the
    // one it made.
    if (!general.compare_exchange_strong(expected, context))
        pcre2_general_context_free(context);
}

void zr_regexp_remove_allocator() {
    // Every compiled pattern and match record carries its own copy of the memory functions.
    pcre2_general_context *context = general.exchange(nullptr);
    // The exchange hands the pointer to a single caller, so the context is freed once even if two
    // calls overlap.
    if (context != nullptr)
        pcre2_general_context_free(context);
}

// Returns NULL and a new regexp on success; on failure returns an error stack and leaves *regexp
// NULL.
zr_errstack_t *zr_regexp_create(zr_regexp_t **regexp, const char *pattern, uint32_t flags) {
    *regexp = nullptr;
    // The context is there to carry the memory functions into the compiled pattern, which keeps
    // its own copy, so it can be freed right after compiling. With no general context, PCRE2 uses
    // its default allocation.
    pcre2_compile_context *compile = pcre2_compile_context_create(general.load());
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    uint32_t options = (flags & ZR_REGEXP_CASELESS) != 0 ? PCRE2_CASELESS : 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     options, &error_code, &error_offset, compile);
    pcre2_compile_context_free(compile);
    if (code == nullptr) {
        PCRE2_UCHAR message[256];
        if (pcre2_get_error_message(error_code, message, sizeof message) < 0)
            strcpy(reinterpret_cast<char *>(message), "unknown error");
        return zr_errstack_create(
            ZR_ERRSTACK_NO_CODE, "Unable to create regexp, %s at character %i",
            reinterpret_cast<const char *>(message), static_cast<int>(error_offset));
    }
    auto *made = static_cast<zr_regexp_t *>(zr_mem_alloc(sizeof(zr_regexp_t)));
    made->head_guard = ZR_REGEXP_HEAD;
    made->code = code;
    // Counts each "(", even an escaped or non-capturing one, so the total is an upper bound on the
    // groups. "(a)(?:b)\(" gives 3 + 1 = 4, though its matches need only 2 ranges.
    uint32_t open = 0;
    for (const char *p = pattern; *p != '\0'; ++p)
        open += *p == '(' ? 1 : 0;
    made->capacity = open + 1;
    made->tail_guard = ZR_REGEXP_TAIL;
    zr_regexp_check(made, ZR_CHECK_NORMAL);
    *regexp = made;
    return nullptr;
}

// Replaces the content of the array: entry 0 is the whole match and entry i is group i. The
// element size must be that of zr_regexp_match_t, because entries are copied in as such.
void zr_regexp_matches(const zr_regexp_t *regexp, const void *subject, uint32_t length,
                       uint32_t maximum, zr_array_t *matches) {
    zr_regexp_check(regexp, ZR_CHECK_NORMAL);
    if (zr_array_element_size(matches) != sizeof(zr_regexp_match_t)) {
        ZR_ASSERT_FAIL("zr_regexp_matches: p_matches not an array of zr_regexp_match_t.");
        return;
    }
    uint32_t n = maximum != 0 ? maximum : regexp->capacity;
    pcre2_match_data *data = pcre2_match_data_create(n, general.load());
    int found = data == nullptr
                    ? 0
                    : pcre2_match(static_cast<const pcre2_code *>(regexp->code),
                                  static_cast<PCRE2_SPTR>(subject), length, 0, 0, data, nullptr);
    // 0 means that the groups outnumber the room asked for: no result, as for no match.
    if (found <= 0) {
        zr_array_set_count(matches, 0);
    } else {
        // PCRE2 returns the highest group that took part plus 1, so later groups are left out.
        // "(a)|(b)" gives 2 entries on "a" but 3 on "b", where entry 1 is unset and its
        // PCRE2_UNSET narrows to 0xFFFFFFFF.
        zr_array_set_count(matches, static_cast<uint32_t>(found));
        const PCRE2_SIZE *pairs = pcre2_get_ovector_pointer(data);
        for (int i = 0; i < found; ++i) {
            zr_regexp_match_t match = {static_cast<uint32_t>(pairs[2 * i]),
                                       static_cast<uint32_t>(pairs[2 * i + 1])};
            zr_array_set(matches, static_cast<uint32_t>(i), &match);
        }
    }
    if (data != nullptr)
        pcre2_match_data_free(data);
}

bool zr_regexp_is_match(const zr_regexp_t *regexp, const void *subject, uint32_t length,
                        bool whole) {
    zr_array_t *matches = zr_array_create(sizeof(zr_regexp_match_t));
    zr_regexp_matches(regexp, subject, length, 0, matches);
    bool result = zr_array_count(matches) > 0;
    if (result && whole) {
        auto *first = static_cast<const zr_regexp_match_t *>(zr_array_get(matches, 0));
        // Tests only the match PCRE2 found first: "a|ab" on "ab" finds "a", ends at 1 and does not
        // count as whole.
        result = first->start == 0 && first->end == length;
    }
    zr_array_destroy(matches);
    return result;
}

// Tests NULL before it reads the guards. The strength has no influence here.
void zr_regexp_check(const zr_regexp_t *regexp, uint32_t) {
    if (regexp == nullptr)
        ZR_ASSERT_FAIL("zr_regexp_check: Regexp is NULL.");
    else if (regexp->head_guard != ZR_REGEXP_HEAD)
        ZR_ASSERT_FAIL("zr_regexp_check: Regexp MAG1.");
    else if (regexp->tail_guard != ZR_REGEXP_TAIL)
        ZR_ASSERT_FAIL("zr_regexp_check: Regexp MAG2.");
}

void zr_regexp_destroy(zr_regexp_t *regexp) {
    zr_regexp_check(regexp, ZR_CHECK_NORMAL);
    // The pattern is released through the memory functions stored in it, so this works after
    // zr_regexp_remove_allocator too.
    pcre2_code_free(static_cast<pcre2_code *>(regexp->code));
    regexp->head_guard = DEAD_HEAD;
    regexp->tail_guard = DEAD_TAIL;
    zr_mem_free(regexp);
}
