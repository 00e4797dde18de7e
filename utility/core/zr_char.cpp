// Characters and Unicode texts.
#include "utility/core/zr_char.h"

#include "utility/core/zr_assert.h"

namespace {

bool rope_is_empty(const zr_rope_t *out) {
    if (out->length != 0) {
        ZR_ASSERT_FAIL("Arg.");
        return false;
    }
    return true;
}

} // namespace

bool zr_char_is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool zr_char_is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool zr_char_is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

bool zr_char_is_printable(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 32 && u <= 126;
}

bool zr_char_is_blank(char c) {
    return c == ' ' || c == '\t';
}

char zr_char_to_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

char zr_char_to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

int zr_char_digit_value(char c) {
    return c - '0';
}

bool zr_char_is_hex_digit(char c, uint32_t rule) {
    bool upper = c >= 'A' && c <= 'F', lower = c >= 'a' && c <= 'f';
    switch (rule) {
    case ZR_HEX_UPPER:
        return zr_char_is_digit(c) || upper;
    case ZR_HEX_LOWER:
        return zr_char_is_digit(c) || lower;
    case ZR_HEX_MIXED:
        return zr_char_is_digit(c) || upper || lower;
    default:
        ZR_ASSERT_FAIL("Bad case options argument.");
        return false;
    }
}

char zr_char_hex_digit(uint32_t value, bool upper) {
    value &= 0xF;
    if (value < 10)
        return static_cast<char>('0' + value);
    return static_cast<char>((upper ? 'A' : 'a') + value - 10);
}

uint32_t zr_char_hex_value(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<uint32_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<uint32_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<uint32_t>(c - 'a' + 10);
    ZR_ASSERT_FAIL("Bad argument.");
    return 100;
}

void zr_unicode_from_ascii(const char *text, uint32_t length, zr_rope_t *out) {
    if (!rope_is_empty(out))
        return;
    zr_rope_set_length(out, length * 2); // zero bytes: every high byte is set already
    for (uint32_t i = 0; i < length; ++i)
        out->text[2 * i] = text[i];
}

bool zr_unicode_is_ascii(const void *bytes, uint32_t length) {
    auto *p = static_cast<const uint8_t *>(bytes);
    if (length % 2 != 0)
        return false;
    for (uint32_t i = 1; i < length; i += 2)
        if (p[i] != 0)
            return false;
    return true;
}

void zr_unicode_to_ascii(const zr_block_t *block, uint32_t length, zr_rope_t *out) {
    if (!rope_is_empty(out))
        return;
    if (length % 2 != 0) {
        ZR_ASSERT_FAIL("Arg block has odd length.");
        return;
    }
    const uint8_t *p = block->address;
    for (uint32_t i = 1; i < length; i += 2) {
        if (p[i] != 0) {
            ZR_ASSERT_FAIL("Non-ASCII Unicode.");
            return;
        }
    }
    zr_rope_set_length(out, length / 2);
    for (uint32_t i = 0; i < length / 2; ++i)
        out->text[i] = static_cast<char>(p[2 * i]);
}

void zr_unicode_rope_to_ascii(zr_rope_t *rope) {
    zr_rope_t converted;
    zr_rope_initialise(&converted, nullptr);
    zr_block_t block{reinterpret_cast<uint8_t *>(rope->text), rope->length};
    if (rope->length == 0)
        block.address = nullptr;
    zr_unicode_to_ascii(&block, rope->length, &converted);
    zr_rope_set_rope(rope, &converted);
    zr_rope_finalise(&converted);
}

void zr_unicode_rope_from_ascii(zr_rope_t *rope) {
    zr_rope_t converted;
    zr_rope_initialise(&converted, nullptr);
    zr_unicode_from_ascii(rope->text, rope->length, &converted);
    zr_rope_set_rope(rope, &converted);
    zr_rope_finalise(&converted);
}
