// Line macros and their expansion.
#include "utility/core/zr_linemac.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_pathname.h"

namespace {

// Expands one-character macros and "$" escapes inside a text. A set is 36 ropes between two guard
// words, and the routines that take a set check the guards before they use its ropes. lm_sub scans
// the text once, left to right, into an empty rope; zr_linemac_expand gives it a temporary one, so
// that a bad text leaves the caller's rope as it was.
bool is_macro_name(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

// The slot of a name, or ZR_LINEMAC_COUNT after the assertion.
uint32_t slot_of(char name) {
    // Tested here because zr_linemac_index answers 0 for a bad name, which is also the slot of
    // "0"; a bad name would then read or overwrite that macro.
    if (!is_macro_name(name)) {
        ZR_ASSERT_FAIL("Argument character is not a macro name.");
        return ZR_LINEMAC_COUNT;
    }
    return zr_linemac_index(name);
}

} // namespace

void zr_linemac_check(const zr_linemac_t *macros) {
    if (macros == nullptr) {
        ZR_ASSERT_FAIL("p_lm==NULL!");
        return;
    }
    ZR_ASSERT(macros->head_guard == ZR_LINEMAC_HEAD, "Magic1 failed!");
    ZR_ASSERT(macros->tail_guard == ZR_LINEMAC_TAIL, "Magic2 failed!");
}

zr_linemac_t *zr_linemac_create() {
    auto *macros = static_cast<zr_linemac_t *>(zr_mem_alloc(sizeof(zr_linemac_t)));
    macros->head_guard = ZR_LINEMAC_HEAD;
    for (zr_rope_t &text : macros->texts)
        zr_rope_initialise(&text, "");
    macros->tail_guard = ZR_LINEMAC_TAIL;
    return macros;
}

zr_linemac_t *zr_linemac_duplicate(const zr_linemac_t *macros) {
    zr_linemac_check(macros);
    zr_linemac_t *copy = zr_linemac_create();
    for (uint32_t i = 0; i < ZR_LINEMAC_COUNT; ++i)
        zr_rope_set_rope(&copy->texts[i], &macros->texts[i]);
    return copy;
}

void zr_linemac_destroy(zr_linemac_t *macros) {
    zr_linemac_check(macros);
    for (zr_rope_t &text : macros->texts)
        zr_rope_finalise(&text);
    macros->head_guard = 0;
    macros->tail_guard = 0;
    zr_mem_free(macros);
}

uint32_t zr_linemac_index(char name) {
    if (name >= '0' && name <= '9')
        return static_cast<uint32_t>(name - '0');
    // Letters follow the ten digits: "B" gives 1 + 10 = 11 and "Z" gives 35, the last slot.
    if (name >= 'A' && name <= 'Z')
        return static_cast<uint32_t>(name - 'A') + 10;
    if (name >= 'a' && name <= 'z')
        ZR_ASSERT_FAIL("linemac.chin: Expecting upper case char!");
    else
        ZR_ASSERT_FAIL("linemac.chin: Argument character is not a macro name.");
    return 0;
}

void zr_linemac_set(zr_linemac_t *macros, char name, const char *text) {
    zr_linemac_check(macros);
    uint32_t slot = slot_of(name);
    if (slot < ZR_LINEMAC_COUNT)
        zr_rope_set(&macros->texts[slot], text);
}

const char *zr_linemac_get(const zr_linemac_t *macros, char name) {
    zr_linemac_check(macros);
    uint32_t slot = slot_of(name);
    return slot < ZR_LINEMAC_COUNT ? zr_rope_text(&macros->texts[slot]) : "";
}

bool lm_sub(const zr_linemac_t *macros, const char *text, zr_rope_t *out) {
    zr_linemac_check(macros);
    if (!zr_rope_is_empty(out)) {
        ZR_ASSERT_FAIL("lm_sub: Argument rope is not empty.");
        zr_rope_clear(out);
    }
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p != '$') {
            zr_rope_append_char(out, *p);
            continue;
        }
        // Steps onto the character after the dollar. When the text ends in "$" this is the
        // terminator, which matches no branch below and is refused, so the loop does not run past
        // the end.
        const char next = *++p;
        if (next == '$') {
            zr_rope_append_char(out, '$');
        } else if (next == '.' || next == '/' || next == ']') {
            // The path separator of this platform, as the path modules write it.
            zr_rope_append_char(out, ZR_PATH_SEPARATOR);
        } else if (next == '[') {
            const char here[] = {'.', ZR_PATH_SEPARATOR, '\0'};
            zr_rope_append(out, here);
        } else if (is_macro_name(next)) {
            // The macro's text goes in as it stands and is not scanned again: with "A" set to
            // "$B", the text "$A" gives "$B".
            zr_rope_append_rope(out, &macros->texts[zr_linemac_index(next)]);
        } else {
            zr_rope_clear(out);
            return true;
        }
    }
    return false;
}

bool zr_linemac_expand(const zr_linemac_t *macros, zr_rope_t *rope) {
    zr_rope_t out;
    zr_rope_initialise(&out, "");
    // The rope's own text is the input, so the result has to be built elsewhere and put back only
    // on success.
    bool bad = lm_sub(macros, zr_rope_text(rope), &out);
    if (!bad)
        zr_rope_set_rope(rope, &out);
    zr_rope_finalise(&out);
    return bad;
}
