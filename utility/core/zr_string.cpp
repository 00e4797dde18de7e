// Strings and decimal numbers. Case folding is ASCII only.
#include "utility/core/zr_string.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Compares, searches, edits and splits NUL-terminated texts and converts decimals. Comparisons
// first turn the case word into a fold flag and then work byte by byte, folding ASCII letters
// only. Edits happen in place and never lengthen the text, so the caller's buffer always suffices.
// The unsigned conversions share one range parser, which differs from the signed one in what it
// accepts. These message arrays are returned by address, so a conversion result needs no freeing
// and NULL means success.
const char zr_string_empty_decimal[] = "Empty decimal constant.";
const char zr_string_bad_decimal[] = "Bad decimal constant.";
const char zr_string_decimal_too_large[] = "Decimal constant is too large.";

namespace {

// The case words are unusual constants so that a stray 0, 1 or bool is caught. An invalid word
// asserts and then counts as case-sensitive.
bool folded(uint32_t case_word) {
    if (case_word == ZR_CASE_INSENSITIVE)
        return true;
    if (case_word != ZR_CASE_SENSITIVE)
        ZR_ASSERT_FAIL("Invalid case sensitivity argument.");
    return false;
}

unsigned char upper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

bool same(char a, char b, bool fold) {
    auto x = static_cast<unsigned char>(a), y = static_cast<unsigned char>(b);
    return fold ? upper(x) == upper(y) : x == y;
}

// Asserts on NULL and reports it, so callers can return a harmless value if execution goes on.
// Only some of the routines use it; the others need a non-NULL text.
bool not_null(const char *text) {
    if (text == nullptr)
        ZR_ASSERT_FAIL("NULL string!");
    return text != nullptr;
}

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_break(char c) {
    return c == '\r' || c == '\n';
}

// value x 10 + digit over the range, bounded by the largest value of the target width.
const char *unsigned_decimal(const char *text, size_t count, uint64_t largest, uint64_t *out) {
    if (count == 0)
        return zr_string_empty_decimal;
    uint64_t value = 0;
    // All characters are checked before any arithmetic, so an overlong number with a stray letter
    // is reported as bad, not as too large.
    for (size_t i = 0; i < count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return zr_string_bad_decimal;
    for (size_t i = 0; i < count; ++i) {
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying, so value cannot wrap even for the 64-bit limit. With largest
        // 65535 and value 6553, digit 5 gives a bound of 6553 and passes, while digit 6 gives 6552
        // and is refused.
        if (value > (largest - digit) / 10)
            return zr_string_decimal_too_large;
        value = value * 10 + digit;
    }
    *out = value;
    return nullptr;
}

} // namespace

bool zr_string_equal(const char *a, const char *b, uint32_t case_word) {
    bool fold = folded(case_word);
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (!same(*a, *b, fold))
            return false;
    return *a == '\0' && *b == '\0';
}

// Returns -1, 0 or 1; a text that is a prefix of the other sorts first.
int zr_string_compare(const char *a, const char *b, uint32_t case_word) {
    bool fold = folded(case_word);
    for (;; ++a, ++b) {
        if (*a == '\0' || *b == '\0') {
            if (*a == '\0' && *b == '\0')
                return 0;
            return *a == '\0' ? -1 : 1;
        }
        if (fold) {
            // The two modes order differently. Folding compares unsigned uppercase bytes, so bytes
            // from 0x80 sort after ASCII and "a" sorts before "_". The sensitive branch compares
            // signed bytes, so bytes from 0x80 sort before ASCII and "_" sorts before "a".
            unsigned char x = upper(static_cast<unsigned char>(*a));
            unsigned char y = upper(static_cast<unsigned char>(*b));
            if (x != y)
                return x < y ? -1 : 1;
        } else {
            auto x = static_cast<signed char>(*a), y = static_cast<signed char>(*b);
            if (x != y)
                return x < y ? -1 : 1;
        }
    }
}

// An empty prefix matches every text. The test for the end of text keeps the loop from reading
// past a shorter text.
bool zr_string_is_prefix(const char *prefix, const char *text, uint32_t case_word) {
    bool fold = folded(case_word);
    for (; *prefix != '\0'; ++prefix, ++text)
        if (*text == '\0' || !same(*prefix, *text, fold))
            return false;
    return true;
}

bool zr_string_is_suffix(const char *suffix, const char *text, uint32_t case_word) {
    bool fold = folded(case_word);
    size_t n = strlen(suffix), m = strlen(text);
    // Must come before the loop, because m - n is unsigned and would wrap for a suffix longer than
    // the text.
    if (n > m)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (!same(suffix[i], text[m - n + i], fold))
            return false;
    return true;
}

// Spaces are dropped inside items as well, so "a b, c" contains "ab" and "c". The name is compared
// as given, so one with a space never matches. Empty items are skipped, so an empty name is never
// found.
bool zr_string_list_contains(const zr_rope_t *list, const char *name, uint32_t case_word) {
    std::string item; // the item between commas, its spaces removed (tabs stay)
    for (const char *p = zr_rope_text(list);; ++p) {
        // The terminator closes an item just as a comma does, so the last item is compared before
        // the loop gives up.
        if (*p == ',' || *p == '\0') {
            if (!item.empty() && zr_string_compare(item.c_str(), name, case_word) == 0)
                return true;
            item.clear();
            if (*p == '\0')
                return false;
        } else if (*p != ' ') {
            item += *p;
        }
    }
}

// True for an empty text, whatever the set.
bool zr_string_consists_of(const char *text, const char *set) {
    for (; *text != '\0'; ++text)
        if (strchr(set, *text) == nullptr)
            return false;
    return true;
}

bool zr_string_contains_char(const char *text, char c) {
    // strchr counts the terminator as part of the text and would find '\0' in any string, hence
    // the first test. zr_string_find_char has no such test and returns the terminator's address.
    return c != '\0' && strchr(text, c) != nullptr;
}

bool zr_string_is_printable(const char *text) {
    if (!not_null(text))
        return false;
    // The casts keep bytes from 0x80 from turning negative where char is signed. An empty text
    // counts as printable.
    for (; *text != '\0'; ++text)
        if (static_cast<unsigned char>(*text) < 0x20 || static_cast<unsigned char>(*text) > 0x7E)
            return false;
    return true;
}

uint32_t zr_string_length(const char *text) {
    return not_null(text) ? static_cast<uint32_t>(strlen(text)) : 0;
}

const char *zr_string_find_char(const char *text, char c) {
    return strchr(text, c);
}

const char *zr_string_find_text(const char *text, const char *find) {
    return strstr(text, find);
}

uint32_t zr_string_count_char(const char *text, char c) {
    uint32_t n = 0;
    for (; *text != '\0'; ++text)
        n += *text == c ? 1 : 0;
    return n;
}

// Returns the number of leading white characters, which is also the index of the first other
// character or of the terminator.
uint32_t zr_string_skip_space(const char *text) {
    if (!not_null(text))
        return 0;
    uint32_t n = 0;
    while (is_white(text[n]))
        ++n;
    return n;
}

// Returns an index, not a pointer; when neither c nor white space occurs it equals the text's
// length.
uint32_t zr_string_find_char_or_space(const char *text, char c) {
    if (!not_null(text))
        return 0;
    uint32_t i = 0;
    while (text[i] != '\0' && text[i] != c && !is_white(text[i]))
        ++i;
    return i;
}

void zr_string_to_upper(char *text) {
    for (; *text != '\0'; ++text)
        *text = static_cast<char>(upper(static_cast<unsigned char>(*text)));
}

void zr_string_to_lower(char *text) {
    for (; *text != '\0'; ++text)
        if (*text >= 'A' && *text <= 'Z')
            *text = static_cast<char>(*text + 32);
}

// Returns the address of the terminating NUL, not the start of the text, because text itself is
// advanced. A to of '\0' cuts the string at the first match for later readers.
char *zr_string_replace_char(char *text, char from, char to) {
    for (; *text != '\0'; ++text)
        if (*text == from)
            *text = to;
    return text;
}

void zr_string_remove_char(char *text, char c) {
    // The write position never overtakes the read position, so the text can be compacted in its
    // own buffer.
    char *out = text;
    for (; *text != '\0'; ++text)
        if (*text != c)
            *out++ = *text;
    *out = '\0';
}

// Each run of CR and LF in any mix becomes a single c: "a\r\n\nb" with a space gives "a b".
// Returns the address of the new terminator, from which the new length follows.
char *zr_string_fold_newlines(char *text, char c) {
    char *out = text;
    for (char *in = text; *in != '\0';) {
        if (is_break(*in)) {
            while (is_break(*in))
                ++in;
            *out++ = c;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
    return out;
}

void zr_string_strip_leading_blanks(char *text) {
    size_t n = 0;
    while (is_blank(text[n]))
        ++n;
    // The ranges overlap, which memmove allows and memcpy does not; the extra byte moves the
    // terminator along.
    if (n > 0)
        memmove(text, text + n, strlen(text + n) + 1);
}

void zr_string_strip_trailing_blanks(char *text) {
    size_t n = strlen(text);
    // Testing n first stops the loop at the start of a text made only of blanks, which becomes
    // empty.
    while (n > 0 && is_blank(text[n - 1]))
        --n;
    text[n] = '\0';
}

// Empty pieces are left out, so ",a,,b" split at a comma gives "a" and "b". The result is an array
// even for an empty or NULL text, so the caller always has one to destroy.
zr_array_t *zr_string_split(const char *text, char separator) {
    zr_array_t *pieces = zr_array_create(sizeof(char *));
    if (!not_null(text))
        return pieces;
    const char *p = text;
    while (true) {
        const char *end = strchr(p, separator);
        // strchr would find the terminator for a '\0' separator, and the step past it would leave
        // the text. Without a match the whole text becomes one piece.
        if (separator == '\0')
            end = nullptr;
        size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (n > 0) {
            auto *piece = static_cast<char *>(zr_mem_alloc(static_cast<uint32_t>(n) + 1));
            memcpy(piece, p, n);
            piece[n] = '\0';
            // Passes the address of the pointer because the array's elements are the char pointers
            // themselves.
            zr_array_append(pieces, &piece);
        }
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return pieces;
}

// The range need not end at a terminator, so a number inside a longer text can be read without
// copying. The offset must lie within the text; a NUL met inside the range counts as a bad
// character.
const char *zr_string_to_uint32_range(const char *text, uint32_t offset, uint32_t count,
                                      uint32_t *out) {
    uint64_t value;
    const char *failure = unsigned_decimal(text + offset, count, UINT32_MAX, &value);
    if (failure == nullptr)
        *out = static_cast<uint32_t>(value);
    return failure;
}

const char *zr_string_to_uint32(const char *text, uint32_t *out) {
    return zr_string_to_uint32_range(text, 0, static_cast<uint32_t>(strlen(text)), out);
}

const char *zr_string_to_uint16(const char *text, uint16_t *out) {
    uint64_t value;
    const char *failure = unsigned_decimal(text, strlen(text), UINT16_MAX, &value);
    if (failure == nullptr)
        *out = static_cast<uint16_t>(value);
    return failure;
}

const char *zr_string_to_uint64(const char *text, uint64_t *out) {
    return unsigned_decimal(text, strlen(text), UINT64_MAX, out);
}

// More lenient than the unsigned conversions: strtoll skips leading white space and takes a sign,
// so " -5" gives -5.
const char *zr_string_to_int64(const char *text, int64_t *out) {
    if (text[0] == '\0')
        return zr_string_empty_decimal;
    // strtoll leaves errno alone on success, so an old ERANGE would otherwise pass for an
    // overflow.
    errno = 0;
    char *end = nullptr;
    long long value = strtoll(text, &end, 10);
    // Checked before trailing characters, so an overflowing number followed by letters is reported
    // as too large, the reverse of the unsigned parser's order.
    if (errno == ERANGE)
        return zr_string_decimal_too_large;
    if (errno != 0 || end == text || *end != '\0')
        return zr_string_bad_decimal;
    *out = value;
    return nullptr;
}

// Reads the first run of digits only: "ab12cd34" gives 12, and "-5" gives 5 because the sign is
// skipped like any other character. If that run exceeds 32 bits the answer is false, without
// trying a later run.
bool zr_string_extract_uint32(const char *text, uint32_t *out) {
    const char *p = text;
    while (*p != '\0' && (*p < '0' || *p > '9'))
        ++p;
    size_t n = 0;
    while (p[n] >= '0' && p[n] <= '9')
        ++n;
    if (n == 0)
        return false;
    uint64_t value;
    if (unsigned_decimal(p, n, UINT32_MAX, &value) != nullptr)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// Returns the caller's buffer so the call can stand directly in an argument list. The longest
// 64-bit decimal takes 20 characters plus the NUL, so the 30 bytes fit all three variants.
char *zr_string_from_uint32(uint32_t value, char *buffer) {
    if (buffer != nullptr)
        snprintf(buffer, ZR_STRING_NUMBER_BUFFER, "%" PRIu32, value);
    return buffer;
}

char *zr_string_from_int64(int64_t value, char *buffer) {
    if (buffer != nullptr)
        snprintf(buffer, ZR_STRING_NUMBER_BUFFER, "%" PRId64, value);
    return buffer;
}

char *zr_string_from_uint64(uint64_t value, char *buffer) {
    if (buffer != nullptr)
        snprintf(buffer, ZR_STRING_NUMBER_BUFFER, "%" PRIu64, value);
    return buffer;
}
