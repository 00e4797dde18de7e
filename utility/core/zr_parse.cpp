// Field parsers of the record reader.
#include "utility/core/zr_parse.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_net_hooks.h"
#include "utility/core/zr_string.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Takes the byte as uint8_t and compares ranges directly, so the answer does not depend on the
// locale.
bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// The value of a hexadecimal digit allowed by the rule, or -1.
int hex_value(uint8_t c, uint32_t rule) {
    // Decimal digits count under every rule; the rule only decides which letters are accepted.
    if (c >= '0' && c <= '9')
        return c - '0';
    // Each letter case is shut out only by the opposite rule, so ZR_HEX_MIXED passes both tests.
    // 'B' gives 11 under the upper or mixed rule and -1 under the lower one.
    if (rule != ZR_HEX_LOWER && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (rule != ZR_HEX_UPPER && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Passes a null error through unchanged, so callers can wrap a result without testing it first.
// The line is the one the stream stands on now, not where the field began.
zr_errstack_t *with_line(zr_errstack_t *error, const zr_i_stream_t *stream, int add_line) {
    if (error != nullptr && add_line != 0)
        zr_errstack_add(error, "Parsing error on line %u.", zr_i_stream_line(stream));
    return error;
}

// The conversion reports failure as a reason text and success as null; the text becomes the
// message of a new error.
zr_errstack_t *parse_number(const zr_i_stream_t *stream, int add_line, uint32_t *out,
                            const zr_rope_t *value) {
    const char *reason = zr_string_to_uint32(zr_rope_text(value), out);
    if (reason == nullptr)
        return nullptr;
    return with_line(zr_errstack_create(ZR_ERRSTACK_NO_CODE, "%s", reason), stream, add_line);
}

// Resolves the numeric address of the family and matches it against the value as a filter: a
// filter that does not parse is refused.
zr_errstack_t *check_filter(const char *host, uint32_t family, const char *filter) {
    // The host only supplies an address of the right family to match against. Whether it matched
    // is dropped, since only the error from reading the filter counts. The address is destroyed
    // before returning, whether or not the match failed.
    void *address = nullptr;
    zr_errstack_t *error = zr_hooks_net_addr_resolve(host, family, 0, &address);
    if (error != nullptr)
        return error;
    uint32_t matched = 0;
    error = zr_hooks_net_addr_match(address, filter, &matched);
    zr_hooks_net_addr_destroy(address);
    return error;
}

} // namespace

// Returns the caller's buffer so that the call can stand directly among the arguments of an error
// message. When quiet, the suffix is empty and the message simply ends without a line number.
char *zr_parse_line_suffix(char buffer[ZR_PARSE_SUFFIX_SIZE], const zr_i_stream_t *stream,
                           int quiet) {
    if (quiet != 0)
        buffer[0] = '\0';
    else
        snprintf(buffer, ZR_PARSE_SUFFIX_SIZE, " on line %u", zr_i_stream_line(stream));
    return buffer;
}

// Returns the first significant byte without consuming it, or 1 at the end of the stream. A '#'
// hides everything up to the next newline, so "  # a\n\n x" leaves the stream on 'x'. A tab
// outside a comment is not a blank and is returned.
int zr_parse_skip_blanks(zr_i_stream_t *stream) {
    bool comment = false;
    while (!zr_i_stream_at_end(stream)) {
        uint8_t c = zr_i_stream_peek(stream);
        if (c == '\n')
            comment = false;
        else if (c == '#')
            comment = true;
        else if (c != ' ' && !comment)
            return c;
        zr_i_stream_advance(stream);
    }
    return 1;
}

// Unlike zr_parse_skip_blanks, this stops at '#', so a comment is not skipped.
void zr_parse_skip_white(zr_i_stream_t *stream) {
    while (!zr_i_stream_at_end(stream)) {
        uint8_t c = zr_i_stream_peek(stream);
        if (c != ' ' && c != '\n')
            return;
        zr_i_stream_advance(stream);
    }
}

// Consumes the keyword byte by byte and stops on the first mismatch; the bytes already matched
// stay consumed. The message shows what was still missing: for keyword "Name" and input "Nbme" it
// expects "ame" to complete "Name".
zr_errstack_t *zr_parse_expect(zr_i_stream_t *stream, const char *keyword, int quiet) {
    for (const char *k = keyword; *k != '\0'; ++k) {
        if (zr_i_stream_at_end(stream) || zr_i_stream_peek(stream) != static_cast<uint8_t>(*k)) {
            char suffix[ZR_PARSE_SUFFIX_SIZE];
            return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                      "Expecting \"%s\" (to complete \"%s\")%s.", k, keyword,
                                      zr_parse_line_suffix(suffix, stream, quiet));
        }
        zr_i_stream_advance(stream);
    }
    return nullptr;
}

zr_errstack_t *zr_parse_skip_and_expect(zr_i_stream_t *stream, const char *keyword, int quiet) {
    zr_parse_skip_blanks(stream);
    return zr_parse_expect(stream, keyword, quiet);
}

// With digits 0 the number runs as far as there are digits, but needs at least one. Otherwise
// exactly that many are read, and further digits are left in the stream: digits 2 on "1234" gives
// 12 and leaves "34". The output is written only on success.
zr_errstack_t *zr_parse_decimal(zr_i_stream_t *stream, uint32_t digits, int quiet, uint32_t *out) {
    char suffix[ZR_PARSE_SUFFIX_SIZE];
    if (zr_i_stream_at_end(stream) || !is_digit(zr_i_stream_peek(stream)))
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Expecting a decimal digit%s.",
                                  zr_parse_line_suffix(suffix, stream, quiet));
    uint64_t value = 0;
    uint32_t read = 0;
    while ((digits == 0 || read < digits) && !zr_i_stream_at_end(stream) &&
           is_digit(zr_i_stream_peek(stream))) {
        // The range check after each digit keeps the previous value within 32 bits, so this step
        // cannot overflow 64 bits however long the input is. 4294967295 is accepted; 4294967296
        // fails on its last digit.
        value = value * 10 + (zr_i_stream_read(stream) - '0');
        ++read;
        if (value > UINT32_MAX)
            return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                      "Decimal number is too large (>=2^32)%s.",
                                      zr_parse_line_suffix(suffix, stream, quiet));
    }
    // Reached when the loop met a non-digit or the end too early, as with digits 4 on "12x", where
    // read is 2.
    if (digits != 0 && read < digits)
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "Not enough decimal digits (expecting %u digits)%s.", digits,
                                  zr_parse_line_suffix(suffix, stream, quiet));
    *out = static_cast<uint32_t>(value);
    return nullptr;
}

// Works like zr_parse_decimal, with the rule choosing the accepted letters and the wording of the
// errors.
zr_errstack_t *zr_parse_hexadecimal(zr_i_stream_t *stream, uint32_t digits, uint32_t rule,
                                    int quiet, uint32_t *out) {
    const char *article, *kind;
    switch (rule) {
    case ZR_HEX_UPPER:
        article = "an upper case";
        kind = "(upper case)";
        break;
    case ZR_HEX_LOWER:
        article = "a lower case";
        kind = "(lower case)";
        break;
    case ZR_HEX_MIXED:
        article = "a mixed case";
        kind = "(mixed case)";
        break;
    // An unknown rule is refused before the stream is touched, as article and kind would have no
    // value for the messages below.
    default:
        ZR_ASSERT_FAIL("Bad case argument.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Bad case argument.");
    }
    char suffix[ZR_PARSE_SUFFIX_SIZE];
    if (zr_i_stream_at_end(stream) || hex_value(zr_i_stream_peek(stream), rule) < 0)
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Expecting %s hexadecimal digit%s.", article,
                                  zr_parse_line_suffix(suffix, stream, quiet));
    uint64_t value = 0;
    uint32_t read = 0;
    while ((digits == 0 || read < digits) && !zr_i_stream_at_end(stream) &&
           hex_value(zr_i_stream_peek(stream), rule) >= 0) {
        // The loop condition has already checked this byte under the same rule, so hex_value is
        // not -1 here and the cast is sound. "1F" under the upper rule gives 1, then 1 * 16 + 15 =
        // 31; under the lower rule the loop ends before 'F' with 1.
        value = value * 16 + static_cast<uint32_t>(hex_value(zr_i_stream_read(stream), rule));
        ++read;
        // Limits the value, not the number of digits: leading zeros are harmless, while
        // "100000000" fails on its ninth digit.
        if (value > UINT32_MAX)
            return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                      "Hexadecimal number is too large (>=2^32)%s.",
                                      zr_parse_line_suffix(suffix, stream, quiet));
    }
    if (digits != 0 && read < digits)
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "Too few hexadecimal digits. Expecting %s hexadecimal digits)%s.",
                                  kind, zr_parse_line_suffix(suffix, stream, quiet));
    *out = static_cast<uint32_t>(value);
    return nullptr;
}

void zr_parse_skip_spaces(zr_i_stream_t *stream) {
    while (!zr_i_stream_at_end(stream) && zr_i_stream_peek(stream) == ' ')
        zr_i_stream_advance(stream);
}

// Appends to what the rope already holds, so the caller clears it first if needed. The newline
// stays unread, and trailing spaces and tabs are cut off.
void zr_parse_rest_of_line(zr_i_stream_t *stream, zr_rope_t *value) {
    while (!zr_i_stream_at_end(stream) && zr_i_stream_peek(stream) != '\n')
        zr_rope_append_char(value, static_cast<char>(zr_i_stream_read(stream)));
    uint32_t n = zr_rope_length(value);
    const char *text = zr_rope_text(value);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t'))
        --n;
    zr_rope_truncate(value, n);
}

// Both ropes are emptied first, so nothing from an earlier record line remains even on failure.
// When only the value is missing, the name is still filled in.
zr_errstack_t *zr_parse_name_and_value(zr_i_stream_t *stream, int add_line, zr_rope_t *name,
                                       zr_rope_t *value) {
    zr_parse_skip_blanks(stream);
    zr_rope_clear(name);
    zr_rope_clear(value);
    zr_parse_skip_white(stream);
    zr_errstack_t *error = nullptr;
    if (zr_i_stream_at_end(stream)) {
        error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Expecting a name and a value.");
    } else {
        while (!zr_i_stream_at_separator(stream))
            zr_rope_append_char(name, static_cast<char>(zr_i_stream_read(stream)));
        zr_parse_skip_spaces(stream);
        // With the spaces gone, still standing at a separator means that no value follows the
        // name.
        if (zr_i_stream_at_separator(stream))
            error = zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                       "Expecting a value after the name on this line.");
        else
            zr_parse_rest_of_line(stream, value);
    }
    if (error != nullptr && add_line != 0)
        zr_errstack_add(error, "Error on line %u.", zr_i_stream_line(stream));
    return error;
}

// The slot doubles as the mark that the field was seen: it must be null before the first
// appearance, and a second one is an error that leaves the first value in place.
zr_errstack_t *zr_parse_field_once(zr_i_stream_t *stream, int quiet, zr_rope_t **slot,
                                   const zr_rope_t *value) {
    if (*slot != nullptr) {
        char suffix[ZR_PARSE_SUFFIX_SIZE];
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "Error%s, field has already appeared in this record.",
                                  zr_parse_line_suffix(suffix, stream, quiet));
    }
    *slot = zr_rope_duplicate(value);
    return nullptr;
}

// The slot is filled before the value is judged, so a bad value leaves the field marked as seen
// and the output unchanged. Case is ignored: "YES" gives 1 and "no" gives 0.
zr_errstack_t *zr_parse_field_yes_no(zr_i_stream_t *stream, int quiet, zr_rope_t **slot,
                                     uint32_t *out, const zr_rope_t *value) {
    zr_errstack_t *error = zr_parse_field_once(stream, quiet, slot, value);
    if (error != nullptr)
        return error;
    if (strcasecmp(zr_rope_text(value), "Yes") == 0) {
        *out = 1;
    } else if (strcasecmp(zr_rope_text(value), "No") == 0) {
        *out = 0;
    } else {
        char suffix[ZR_PARSE_SUFFIX_SIZE];
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                  "Error%s, field must have a value of either \"Yes\" or \"No\".",
                                  zr_parse_line_suffix(suffix, stream, quiet));
    }
    return nullptr;
}

// The flag has the opposite sense of quiet, hence the inversion. A repeated field carries the line
// inside its message, while a bad number gets it as an added entry.
zr_errstack_t *zr_parse_field_number(zr_i_stream_t *stream, int add_line, zr_rope_t **slot,
                                     uint32_t *out, const zr_rope_t *value) {
    zr_errstack_t *error = zr_parse_field_once(stream, add_line == 0, slot, value);
    if (error != nullptr)
        return error;
    return parse_number(stream, add_line, out, value);
}

zr_errstack_t *zr_parse_field_number_or_unlimited(zr_i_stream_t *stream, int add_line,
                                                  zr_rope_t **slot, uint32_t *out,
                                                  const zr_rope_t *value) {
    zr_errstack_t *error = zr_parse_field_once(stream, add_line == 0, slot, value);
    if (error != nullptr)
        return error;
    // Tested before the number conversion, since the word is not a number; it is stored as the
    // largest uint32_t.
    if (strcasecmp(zr_rope_text(value), "Unlimited") == 0) {
        *out = 0xFFFFFFFFu;
        return nullptr;
    }
    return parse_number(stream, add_line, out, value);
}

zr_errstack_t *zr_parse_field_ip_address(zr_i_stream_t *stream, int quiet, zr_rope_t **slot,
                                         const zr_rope_t *value) {
    zr_errstack_t *error = zr_parse_field_once(stream, quiet, slot, value);
    if (error != nullptr)
        return error;
    const char *text = zr_rope_text(value);
    // The asterisk is outside the character set below, so it has to be accepted here.
    if (strcmp(text, "*") == 0)
        return nullptr;
    if (text[strspn(text, "0123456789abcdefABCDEF:./")] != '\0') {
        char suffix[ZR_PARSE_SUFFIX_SIZE];
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Invalid IP address specification%s.",
                                  zr_parse_line_suffix(suffix, stream, quiet));
    }
    return nullptr;
}

zr_errstack_t *zr_parse_field_net_address(zr_i_stream_t *stream, int add_line, zr_rope_t **slot,
                                          const zr_rope_t *value) {
    // A repeated field returns at once, because its message already names the line and with_line
    // would add it again.
    zr_errstack_t *error = zr_parse_field_once(stream, add_line == 0, slot, value);
    if (error != nullptr)
        return error;
    const char *text = zr_rope_text(value);
    // A dot asks for the IPv4 check and a colon for the IPv6 one. A text with both must pass both,
    // the second running only if the first succeeded; a text with neither, such as "*", is
    // accepted unchecked.
    if (strchr(text, '.') != nullptr)
        error = check_filter("127.0.0.1", ZR_NET_FAMILY_IPV4, text);
    if (error == nullptr && strchr(text, ':') != nullptr)
        error = check_filter("::1", ZR_NET_FAMILY_IPV6, text);
    return with_line(error, stream, add_line);
}
