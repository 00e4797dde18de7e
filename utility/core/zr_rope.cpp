// Ropes. Growth zero-fills: no heap bytes reach a text that is later written out.
#include "utility/core/zr_rope.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Guards of a finalised or moved-from rope, so that its record can be told from a live one.
constexpr uint32_t dead_head = 0x5D4A62E0;
constexpr uint32_t dead_tail = 0x4474E87C;

// The one place the length changes: exact reallocation, new bytes zero, NUL after.
void resize(zr_rope_t *rope, uint32_t n) {
    // A rope without text still goes on when n is 0, so after any resize the text is a real block
    // ending in NUL.
    if (rope->text != nullptr && n == rope->length)
        return;
    uint32_t old = rope->text != nullptr ? rope->length : 0;
    void *text = rope->text;
    // The block can move, so every pointer into the old text is invalid from here on. Callers that
    // take bytes from the rope itself keep an offset instead.
    zr_mem_realloc(&text, n + 1);
    rope->text = static_cast<char *>(text);
    if (n > old)
        memset(rope->text + old, 0, n - old);
    rope->text[n] = '\0';
    rope->length = n;
}

// Meant for raw memory: it drops the text pointer without freeing it, so running it on a rope that
// holds text would leak that text.
void start(zr_rope_t *rope) {
    rope->head_guard = ZR_ROPE_HEAD;
    rope->text = nullptr;
    rope->length = 0;
    rope->tail_guard = ZR_ROPE_TAIL;
}

// The record has no text yet; each creator gives it one before handing it out.
zr_rope_t *new_record() {
    auto *rope = static_cast<zr_rope_t *>(zr_mem_alloc(sizeof(zr_rope_t)));
    start(rope);
    return rope;
}

// Maps the ASCII letters only, whatever the locale, and leaves bytes above 0x7F as they are.
uint8_t upper(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - ('a' - 'A')) : c;
}

// Naive search for a text in the content; -1 when absent. An empty text matches at 0.
int64_t search(const zr_rope_t *rope, const char *find) {
    // The length test comes first, and the loop then compares only windows that lie fully inside
    // the content. Zero bytes in the rope do not stop the search.
    size_t n = strlen(find);
    if (n > rope->length)
        return -1;
    for (size_t i = 0; i + n <= rope->length; ++i)
        if (memcmp(rope->text + i, find, n) == 0)
            return static_cast<int64_t>(i);
    return -1;
}

int32_t measure(const char *format, va_list args) {
    // Works on a copy because vsnprintf uses up its argument list, and format_at needs the
    // arguments a second time.
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0)
        ZR_ASSERT_FAIL("Failed to get string length.");
    return length;
}

// Formats into a new text of exactly offset + the formatted length, keeping the first offset
// bytes; the arguments may point into the rope's own text, which stays valid until the end.
int32_t format_at(zr_rope_t *rope, uint32_t offset, const char *format, va_list args) {
    int32_t length = measure(format, args);
    if (length < 0)
        return length;
    // With an offset of 3 and "42" to format, the length is 2, the total 5 and the block 6 bytes
    // with its NUL.
    uint32_t total = offset + static_cast<uint32_t>(length);
    auto *text = static_cast<char *>(zr_mem_alloc(total + 1));
    if (offset > 0)
        memcpy(text, rope->text, offset);
    va_list copy;
    va_copy(copy, args);
    int written = vsnprintf(text + offset, static_cast<size_t>(length) + 1, format, copy);
    va_end(copy);
    if (written != length)
        ZR_ASSERT_FAIL("Incorrect length.");
    text[total] = '\0';
    // The old text is freed only now, after the formatting that may have read from it.
    zr_mem_free(rope->text);
    rope->text = text;
    rope->length = total;
    return length;
}

// Where bytes handed to a rope lie inside its own text, their offset there (a resize can move
// the text); -1 otherwise.
ptrdiff_t offset_inside(const zr_rope_t *rope, const void *bytes) {
    auto *p = static_cast<const char *>(bytes);
    // The position of the closing NUL counts as inside too, because it belongs to the same block
    // and moves with it.
    if (rope->text == nullptr || p < rope->text || p > rope->text + rope->length)
        return -1;
    return p - rope->text;
}

} // namespace

char *zr_rope_initialise_size(zr_rope_t *rope, uint32_t n) {
    start(rope);
    resize(rope, n);
    return rope->text;
}

// The rope must not hold text yet. With n = 0 the bytes are not read and may be NULL.
void zr_rope_initialise_bytes(zr_rope_t *rope, const void *bytes, uint32_t n) {
    start(rope);
    resize(rope, n);
    if (n > 0)
        memcpy(rope->text, bytes, n);
}

void zr_rope_initialise(zr_rope_t *rope, const char *text) {
    zr_rope_initialise_bytes(rope, text, text != nullptr ? static_cast<uint32_t>(strlen(text)) : 0);
}

zr_rope_t *zr_rope_create_size(uint32_t n) {
    zr_rope_t *rope = new_record();
    resize(rope, n);
    return rope;
}

zr_rope_t *zr_rope_create_bytes(const void *bytes, uint32_t n) {
    zr_rope_t *rope = new_record();
    zr_rope_initialise_bytes(rope, bytes, n);
    return rope;
}

zr_rope_t *zr_rope_create(const char *text) {
    zr_rope_t *rope = new_record();
    zr_rope_initialise(rope, text);
    return rope;
}

zr_rope_t *zr_rope_create_printf(const char *format, ...) {
    zr_rope_t *rope = new_record();
    va_list args;
    va_start(args, format);
    // A failed format leaves the rope without text, so it is given an empty one.
    if (format_at(rope, 0, format, args) < 0)
        resize(rope, 0);
    va_end(args);
    return rope;
}

zr_rope_t *zr_rope_duplicate(const zr_rope_t *rope) {
    return zr_rope_create_bytes(rope->text, rope->length);
}

zr_rope_t *zr_rope_substring(const zr_rope_t *rope, uint32_t start_at, uint32_t n) {
    // A start equal to the length is refused even for n = 0, so an empty rope has no valid
    // substring.
    if (start_at >= rope->length) {
        ZR_ASSERT_FAIL("Index is too large.");
        return zr_rope_create(nullptr);
    }
    // Added in 64 bits so that a large n cannot wrap. For a length of 10 and a start of 4, n = 6
    // passes and n = 7 does not.
    if (static_cast<uint64_t>(start_at) + n > rope->length) {
        ZR_ASSERT_FAIL("Length too long.");
        return zr_rope_create(nullptr);
    }
    return zr_rope_create_bytes(rope->text + start_at, n);
}

// Frees the text but not the record, which suits ropes on the stack or inside other structures;
// zr_rope_destroy frees both.
void zr_rope_finalise(zr_rope_t *rope) {
    zr_mem_free(rope->text);
    rope->text = nullptr;
    rope->length = 0;
    rope->head_guard = dead_head;
    rope->tail_guard = dead_tail;
}

void zr_rope_destroy(zr_rope_t *rope) {
    if (rope == nullptr)
        return;
    zr_rope_finalise(rope);
    zr_mem_free(rope);
}

// Hands the text over without copying and frees the source record, so the source must be a
// separate heap rope and its pointer is dead afterwards. The target must already be initialised,
// as its old text is freed.
void zr_rope_move(zr_rope_t *source, zr_rope_t *target) {
    zr_mem_free(target->text);
    target->text = source->text;
    target->length = source->length;
    source->text = nullptr;
    source->head_guard = dead_head;
    source->tail_guard = dead_tail;
    zr_mem_free(source);
}

void zr_rope_set_bytes(zr_rope_t *rope, const void *bytes, uint32_t n) {
    // Resizing first could cut off or move the bytes. Taking 3 bytes at offset 2 of "abcdef" first
    // gives "cdedef", and the resize to 3 leaves "cde".
    if (n > 0 && offset_inside(rope, bytes) >= 0) {
        // From its own content: move first, then fit.
        memmove(rope->text, bytes, n);
        resize(rope, n);
        return;
    }
    resize(rope, n);
    if (n > 0)
        memcpy(rope->text, bytes, n);
}

void zr_rope_set(zr_rope_t *rope, const char *text) {
    zr_rope_set_bytes(rope, text, text != nullptr ? static_cast<uint32_t>(strlen(text)) : 0);
}

// Setting a rope to itself changes nothing, so it is skipped.
void zr_rope_set_rope(zr_rope_t *rope, const zr_rope_t *other) {
    if (rope != other)
        zr_rope_set_bytes(rope, other->text, other->length);
}

void zr_rope_vprintf(zr_rope_t *rope, const char *format, va_list args) {
    if (format_at(rope, 0, format, args) >= 0)
        zr_rope_sync_length(rope); // output holding a zero byte ends there
}

void zr_rope_printf(zr_rope_t *rope, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_rope_vprintf(rope, format, args);
    va_end(args);
}

// Writes into the room the rope already has and does not change its length. The result is the full
// formatted length, so a value above length - offset means the output was cut: length 10 and
// offset 6 leave room for 4 characters and the NUL.
int32_t zr_rope_vformat_at(zr_rope_t *rope, uint32_t offset, const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int32_t length;
    // Without text, or with an offset past the end, it only measures.
    if (rope->text == nullptr || offset > rope->length)
        length = vsnprintf(nullptr, 0, format, copy);
    else
        length = vsnprintf(rope->text + offset, rope->length - offset + 1, format, copy);
    va_end(copy);
    return length;
}

void zr_rope_write_at(zr_rope_t *rope, uint32_t offset, const void *bytes, uint32_t n) {
    // Taken before the resize, which may move the text the bytes lie in.
    ptrdiff_t inside = offset_inside(rope, bytes);
    uint64_t end = static_cast<uint64_t>(offset) + n;
    // Writing past the end leaves a zero-filled gap: with length 3, offset 5 and n = 2 the rope
    // grows to 7, and bytes 3 and 4 are zero.
    if (end > rope->length)
        resize(rope, static_cast<uint32_t>(end));
    // Source and target may overlap when the bytes are the rope's own, hence memmove.
    if (n > 0)
        memmove(rope->text + offset, inside >= 0 ? rope->text + inside : bytes, n);
}

void zr_rope_append_bytes(zr_rope_t *rope, const void *bytes, uint32_t n) {
    if (n == 0)
        return;
    // Makes it possible to append a rope to itself: "ab" becomes "abab" even if the text moves
    // while growing.
    ptrdiff_t inside = offset_inside(rope, bytes);
    uint32_t old = rope->length;
    resize(rope, old + n);
    memcpy(rope->text + old, inside >= 0 ? rope->text + inside : bytes, n);
}

void zr_rope_append(zr_rope_t *rope, const char *text) {
    if (text != nullptr)
        zr_rope_append_bytes(rope, text, static_cast<uint32_t>(strlen(text)));
}

void zr_rope_append_rope(zr_rope_t *rope, const zr_rope_t *other) {
    zr_rope_append_bytes(rope, other->text, other->length);
}

void zr_rope_append_char(zr_rope_t *rope, char byte) {
    zr_rope_append_bytes(rope, &byte, 1);
}

void zr_rope_append_vprintf(zr_rope_t *rope, const char *format, va_list args) {
    // Unlike zr_rope_vprintf, this does not cut at a zero byte in the output; the length counts
    // everything formatted.
    format_at(rope, rope->length, format, args);
}

void zr_rope_append_printf(zr_rope_t *rope, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_rope_append_vprintf(rope, format, args);
    va_end(args);
}

void zr_rope_prepend_bytes(zr_rope_t *rope, const void *bytes, uint32_t n) {
    if (n == 0)
        return;
    zr_rope_t copy;
    zr_rope_initialise_bytes(&copy, bytes, n); // the bytes may be the rope's own
    uint32_t old = rope->length;
    resize(rope, old + n);
    // The old content shifts up by n and can overlap its new place. The copy taken above keeps the
    // new bytes intact through the resize and this move.
    memmove(rope->text + n, rope->text, old);
    memcpy(rope->text, copy.text, n);
    zr_rope_finalise(&copy);
}

void zr_rope_prepend(zr_rope_t *rope, const char *text) {
    if (text != nullptr)
        zr_rope_prepend_bytes(rope, text, static_cast<uint32_t>(strlen(text)));
}

void zr_rope_prepend_rope(zr_rope_t *rope, const zr_rope_t *other) {
    zr_rope_prepend_bytes(rope, other->text, other->length);
}

void zr_rope_insert_gap(zr_rope_t *rope, uint32_t position, uint32_t n) {
    if (n == 0)
        return;
    // A position equal to the length is allowed and adds the gap at the end.
    if (position > rope->length) {
        ZR_ASSERT_FAIL("Out of bounds.");
        return;
    }
    uint32_t old = rope->length;
    resize(rope, old + n);
    // For "abcd", position 1 and n = 2, the 3 bytes "bcd" move to offset 3. Offsets 1 and 2 still
    // hold old bytes or growth zeros, so the gap is cleared next.
    memmove(rope->text + position + n, rope->text + position, old - position);
    memset(rope->text + position, 0, n);
}

void zr_rope_delete(zr_rope_t *rope, uint32_t position, uint32_t n) {
    if (n == 0)
        return;
    if (static_cast<uint64_t>(position) + n > rope->length) {
        ZR_ASSERT_FAIL("Out of bounds.");
        return;
    }
    // Closes the hole before shrinking, since the resize cuts from the end. Deleting 2 bytes at 1
    // from "abcdef" moves "def" to offset 1 and leaves "adef".
    memmove(rope->text + position, rope->text + position + n, rope->length - position - n);
    resize(rope, rope->length - n);
}

void zr_rope_remove_head(zr_rope_t *rope, uint32_t n) {
    if (n > rope->length) {
        ZR_ASSERT_FAIL("Not enough bytes.");
        return;
    }
    zr_rope_delete(rope, 0, n);
}

// Only shortens; a larger n leaves the rope alone, whereas zr_rope_set_length would grow it with
// zeros.
void zr_rope_truncate(zr_rope_t *rope, uint32_t n) {
    if (rope->length > n)
        resize(rope, n);
}

void zr_rope_set_length(zr_rope_t *rope, uint32_t n) {
    resize(rope, n);
}

void zr_rope_extend(zr_rope_t *rope, uint32_t n) {
    resize(rope, rope->length + n);
}

char *zr_rope_clear(zr_rope_t *rope) {
    // Keeps a one-byte block holding the NUL, so the returned pointer is a valid empty string.
    resize(rope, 0);
    return rope->text;
}

void zr_rope_sync_length(zr_rope_t *rope) {
    // Ends the rope at its first zero byte, for use after its buffer was written directly. The
    // rope must have text.
    resize(rope, static_cast<uint32_t>(strlen(rope->text)));
}

void zr_rope_remove_char(zr_rope_t *rope, char byte) {
    char *out = rope->text;
    bool removed = false;
    // Compacts in place, with out never ahead of in. The scan ends at the first zero byte; if
    // something was removed, the rope ends there as well, otherwise it stays unchanged.
    for (char *in = rope->text; *in != '\0'; ++in) {
        if (*in == byte) {
            removed = true;
            continue;
        }
        *out++ = *in;
    }
    if (removed) {
        *out = '\0';
        zr_rope_sync_length(rope);
    }
}

int zr_rope_replace_first(zr_rope_t *rope, const char *find, const char *replacement) {
    int64_t at = search(rope, find);
    if (at < 0)
        return 0;
    size_t find_length = strlen(find);
    // The result is built in a separate rope, so find and replacement may point into this rope's
    // text. "a-b-c" with "-" and "+" becomes "a+b-c"; a NULL replacement just deletes the match.
    zr_rope_t result;
    zr_rope_initialise_bytes(&result, rope->text, static_cast<uint32_t>(at));
    zr_rope_append(&result, replacement);
    zr_rope_append_bytes(&result, rope->text + at + find_length,
                         static_cast<uint32_t>(rope->length - at - find_length));
    zr_rope_set_rope(rope, &result);
    zr_rope_finalise(&result);
    return 1;
}

// The pointer is good until the next call that resizes or replaces the text.
char *zr_rope_text(const zr_rope_t *rope) {
    return rope->text;
}

char *zr_rope_end(const zr_rope_t *rope) {
    return rope->text + rope->length;
}

uint32_t zr_rope_length(const zr_rope_t *rope) {
    return rope->length;
}

bool zr_rope_is_empty(const zr_rope_t *rope) {
    return rope->length == 0;
}

// The index is not checked. The length itself is still readable and gives the closing NUL.
char zr_rope_char_at(const zr_rope_t *rope, uint32_t index) {
    return rope->text[index];
}

bool zr_rope_equal(const zr_rope_t *a, const zr_rope_t *b, int ignore_case) {
    if (a->length != b->length)
        return false;
    // Compares by length, so zero bytes inside the content take part in the comparison.
    if (ignore_case == 0)
        return a->length == 0 || memcmp(a->text, b->text, a->length) == 0;
    for (uint32_t i = 0; i < a->length; ++i)
        if (upper(static_cast<uint8_t>(a->text[i])) != upper(static_cast<uint8_t>(b->text[i])))
            return false;
    return true;
}

bool zr_rope_equal_text(const zr_rope_t *rope, const char *text) {
    size_t n = strlen(text);
    return n == rope->length && memcmp(rope->text, text, n) == 0;
}

// Tells only whether the text occurs, as 1 or 0, and not where.
int zr_rope_find(const zr_rope_t *rope, const char *text) {
    return search(rope, text) >= 0 ? 1 : 0;
}

bool zr_rope_contains_nul(const zr_rope_t *rope) {
    // Looks at the counted bytes only, so the closing NUL is not reported.
    return rope->length > 0 && memchr(rope->text, 0, rope->length) != nullptr;
}

int32_t zr_rope_find_char(const zr_rope_t *rope, char byte) {
    return zr_rope_find_char_from(rope, 0, byte);
}

int32_t zr_rope_find_char_from(const zr_rope_t *rope, uint32_t position, char byte) {
    if (position >= rope->length)
        return -1;
    auto *found =
        static_cast<const char *>(memchr(rope->text + position, byte, rope->length - position));
    // The result counts from the start of the text, not from the position where the search began.
    return found != nullptr ? static_cast<int32_t>(found - rope->text) : -1;
}

int32_t zr_rope_find_last_char(const zr_rope_t *rope, char byte) {
    // The counter runs one above the index, so the unsigned value can reach 0 without wrapping,
    // and an empty rope skips the loop.
    for (uint32_t i = rope->length; i > 0; --i)
        if (rope->text[i - 1] == byte)
            return static_cast<int32_t>(i - 1);
    return -1;
}

void zr_rope_ot_dump(const void *object, char *report) {
    auto *rope = static_cast<const zr_rope_t *>(object);
    zr_assert_append(report, "   \"");
    // At most 65 bytes are looked at, which bounds what goes into the report. Bytes outside
    // printable ASCII are left out without a placeholder, so fewer characters may appear.
    uint32_t shown = rope->length < 65 ? rope->length : 65;
    for (uint32_t i = 0; i < shown; ++i) {
        unsigned char c = static_cast<unsigned char>(rope->text[i]);
        if (c >= 0x20 && c <= 0x7E)
            zr_assert_append(report, "%c", c);
    }
    zr_assert_append(report, "\".\n");
}
