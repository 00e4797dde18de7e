// Numeric helpers, hexadecimal, size and time texts.
#include "utility/core/zr_misc.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_char.h"
#include "utility/core/zr_string.h"

#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Converts between numbers and their texts and does small integer arithmetic for padding,
// rounding, cyclic ranges and primes. The size and time parsers split off a unit suffix, read the
// remaining digits and check the range before multiplying; they return null on success or an error
// text, with the result left at 0. The _to_text functions write through one helper into a caller's
// buffer of at least 30 bytes and return it, or null when given null. No state is kept between
// calls.
constexpr uint32_t text_buffer = 30;

struct suffix {
    const char *text;
    uint32_t cut;
    uint64_t multiplier;
};

// Tested in this order; the first that ends the text wins.
const suffix size_suffixes[] = {
    {"K", 1, 1ull << 10}, {"KB", 2, 1ull << 10}, {"M", 1, 1ull << 20}, {"MB", 2, 1ull << 20},
    {"G", 1, 1ull << 30}, {"GB", 2, 1ull << 30}, {"T", 1, 1ull << 40}, {"TB", 2, 1ull << 40},
    {"P", 1, 1ull << 50}, {"PB", 2, 1ull << 50}, {"B", 1, 1},
};
const suffix time_suffixes[] = {
    {"s", 1, 1},    {"sec", 3, 1},   {"m", 1, 60},    {"min", 3, 60},
    {"h", 1, 3600}, {"hr", 2, 3600}, {"d", 1, 86400}, {"day", 3, 86400},
};

template <size_t N> const suffix *find_suffix(const std::string &text, const suffix (&table)[N]) {
    // At least one character must precede the suffix, so a bare "K" is left whole for the number
    // parser.
    if (text.size() < 2)
        return nullptr;
    for (const suffix &s : table)
        if (zr_string_is_suffix(s.text, text.c_str(), ZR_CASE_INSENSITIVE))
            return &s;
    return nullptr;
}

// The number of characters a size suffix takes off: two for the "xB" forms, else one.
uint32_t size_cut(const std::string &text) {
    // "10KB" ends in "KB" and loses 2 characters; "10B" and "10K" match none of these and lose 1.
    for (const char *two : {"KB", "MB", "GB", "TB", "PB"})
        if (zr_string_is_suffix(two, text.c_str(), ZR_CASE_INSENSITIVE))
            return 2;
    return 1;
}

const char *signed_with_multiplier(const std::string &number, uint64_t multiplier,
                                   const char *too_small, const char *too_large, int64_t *out) {
    int64_t value = 0;
    const char *failure = zr_string_to_int64(number.c_str(), &value);
    if (failure != nullptr)
        return failure;
    auto m = static_cast<int64_t>(multiplier);
    // Dividing the bounds avoids an overflowing product. For K the upper bound is INT64_MAX / 1024
    // = 9007199254740991, so one more is refused, while -9007199254740992 still passes.
    if (value < INT64_MIN / m)
        return too_small;
    if (value > INT64_MAX / m)
        return too_large;
    *out = value * m;
    return nullptr;
}

char *print(char *buffer, const char *format, ...) ZR_PRINTF(2, 3);
char *print(char *buffer, const char *format, ...) {
    if (buffer == nullptr)
        return nullptr;
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, text_buffer, format, args);
    va_end(args);
    return buffer;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

uint32_t calcpad(uint32_t length, uint32_t block) {
    if (block == 0) {
        ZR_ASSERT_FAIL("misc.calcpad: Arg.");
        return 0;
    }
    // For length 13 and block 8, 20 % 8 = 4 and 7 - 4 = 3, which brings 13 to 16; length 16 gives
    // 23 % 8 = 7 and a pad of 0. The 64-bit sum keeps a length near the 32-bit limit from
    // wrapping.
    uint32_t pad =
        block - 1 - static_cast<uint32_t>((static_cast<uint64_t>(length) + block - 1) % block);
    if (pad >= block)
        ZR_ASSERT_FAIL("misc.calcpad: Pad.");
    if ((static_cast<uint64_t>(length) + pad) % block != 0)
        ZR_ASSERT_FAIL("misc.calcpad: Result.");
    return pad;
}

uint32_t misc_divide_round_up(uint32_t a, uint32_t b) {
    // Adding 1 for a remainder, rather than b - 1 beforehand, cannot wrap: 7 / 2 is 3 with a
    // remainder, so 4. b must not be 0.
    return a / b + (a % b != 0 ? 1 : 0);
}

uint64_t misc_divide_round_up64(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

namespace {

template <typename T> T round_down(T value, T multiple) {
    // 13 with multiple 5 gives 13 - 3 = 10. The multiple must not be 0.
    T result = value - value % multiple;
    if (result > value)
        ZR_ASSERT_FAIL("Number larger than expected.");
    if (result % multiple != 0)
        ZR_ASSERT_FAIL("Number has not been rounded.");
    return result;
}

template <typename T> T round_up(T value, T multiple) {
    T remainder = value % multiple;
    // 13 with multiple 5 gives 13 + (5 - 3) = 15. Near the type's maximum the sum can wrap:
    // 0xFFFFFFFF in 32 bits with multiple 16 becomes 0, which the test below catches.
    T result = remainder != 0 ? static_cast<T>(value + (multiple - remainder)) : value;
    if (result < value)
        ZR_ASSERT_FAIL("Number smaller than expected.");
    else if (result % multiple != 0)
        ZR_ASSERT_FAIL("Number has not been rounded.");
    return result;
}

template <typename T> bool in_cyclic(T value, T first, T last) {
    // When first is above last the range runs through the wrap: from 10 to 3, values 12 and 2 lie
    // inside and 5 outside.
    if (first <= last)
        return first <= value && value <= last;
    return value >= first || value <= last;
}

} // namespace

uint32_t misc_round_down(uint32_t value, uint32_t multiple) {
    return round_down(value, multiple);
}

uint32_t misc_round_up(uint32_t value, uint32_t multiple) {
    return round_up(value, multiple);
}

uint64_t misc_round_down64(uint64_t value, uint64_t multiple) {
    return round_down(value, multiple);
}

uint64_t misc_round_up64(uint64_t value, uint64_t multiple) {
    return round_up(value, multiple);
}

bool misc_in_cyclic_range(uint32_t value, uint32_t first, uint32_t last) {
    return in_cyclic(value, first, last);
}

bool misc_in_cyclic_range64(uint64_t value, uint64_t first, uint64_t last) {
    return in_cyclic(value, first, last);
}

bool misc_is_power_of_two_multiple(uint64_t base, uint64_t limit, uint64_t value) {
    // Base 3 and limit 20 try 3, 6 and 12. A base of 0 matches nothing, since doubling it would
    // loop without end.
    for (uint64_t v = base; v != 0 && v <= limit; v *= 2) {
        if (v == value)
            return true;
        if (v > UINT64_MAX / 2)
            break;
    }
    return false;
}

bool misc_is_prime(uint32_t n) {
    if (n <= 3)
        return true;
    if (n % 2 == 0)
        return false;
    // A composite has a divisor no larger than its square root, and 2 is ruled out above, so odd
    // divisors suffice. For 25 the root is 5, so the root itself must be tried.
    uint32_t root = static_cast<uint32_t>(std::sqrt(static_cast<double>(n)));
    for (uint32_t d = 3; d <= root; d += 2)
        if (n % d == 0)
            return false;
    return true;
}

uint32_t misc_find_nearest_prime(uint32_t n) {
    if (misc_is_prime(n))
        return n;
    bool warned = false;
    for (uint64_t i = 1;; ++i) {
        // The higher candidate goes first, so a tie goes up: 9 yields 11, not 7. The 64-bit i
        // keeps n + i from wrapping before it is compared.
        if (n + i <= UINT32_MAX && misc_is_prime(static_cast<uint32_t>(n + i)))
            return static_cast<uint32_t>(n + i);
        if (i < n) {
            if (misc_is_prime(static_cast<uint32_t>(n - i)))
                return static_cast<uint32_t>(n - i);
        } else if (!warned) {
            ZR_ASSERT_FAIL("misc_find_nearest_prime: Can't find nearest prime.");
            warned = true;
        }
    }
}

double misc_log2(double x) {
    return std::log(x) / std::log(2.0);
}

void misc_bintohex(const void *bytes, uint32_t n, char *buffer, uint32_t size) {
    // Two digits per byte and no terminator; the 64-bit product keeps a large n from slipping past
    // the test.
    if (size < 2ull * n) {
        ZR_ASSERT_FAIL("Output buffer too short.");
        return;
    }
    auto *p = static_cast<const uint8_t *>(bytes);
    for (uint32_t i = 0; i < n; ++i) {
        buffer[2 * i] = zr_char_hex_digit(p[i] >> 4, true);
        buffer[2 * i + 1] = zr_char_hex_digit(p[i] & 0xF, true);
    }
}

void misc_bintohex_rope(const void *bytes, uint32_t n, zr_rope_t *rope) {
    zr_rope_set_length(rope, 2 * n);
    misc_bintohex(bytes, n, rope->text, 2 * n);
}

const char *misc_hextobin_buffer(const char *text, uint32_t n, void *buffer, uint32_t size) {
    if (size < n / 2)
        return "Output buffer too small.";
    if (n % 2 != 0)
        return "Expecting an even number of hexadecimal digits.";
    // The whole text is checked before any byte is written, so a bad digit leaves the buffer
    // untouched.
    for (uint32_t i = 0; i < n; ++i)
        if (hex_value(text[i]) < 0)
            return "Value must consist only of hexadecimal digits.";
    auto *out = static_cast<uint8_t *>(buffer);
    for (uint32_t i = 0; i < n / 2; ++i)
        out[i] = static_cast<uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
    return nullptr;
}

const char *misc_hextobin(const char *text, uint32_t n, zr_rope_t *rope) {
    if (rope->length != 0) {
        ZR_ASSERT_FAIL("misc_hextobin: Argument rope is not empty.");
        return nullptr;
    }
    // The decoder writes straight into the rope's text, so the room has to exist first.
    zr_rope_set_length(rope, n / 2);
    return misc_hextobin_buffer(text, n, rope->text, n / 2);
}

const char *misc_text_to_uint64_size(const char *text, uint64_t default_multiplier, uint64_t *out) {
    *out = 0;
    std::string number(text);
    uint64_t multiplier = default_multiplier;
    if (const suffix *s = find_suffix(number, size_suffixes)) {
        // A suffix replaces the default multiplier: with a default of 1048576, "10" becomes
        // 10485760 but "10B" stays 10.
        multiplier = s->multiplier;
        number.resize(number.size() - size_cut(number));
    }
    uint64_t value = 0;
    const char *failure = zr_string_to_uint64(number.c_str(), &value);
    if (failure != nullptr)
        return failure;
    // Testing for 0 first avoids dividing by it. For P the bound is 16383, so "16384P" is refused.
    if (multiplier != 0 && value > UINT64_MAX / multiplier)
        return "Size is too large after applying suffix.";
    *out = value * multiplier;
    return nullptr;
}

const char *misc_text_to_int64_size(const char *text, int64_t *out) {
    *out = 0;
    std::string number(text);
    uint64_t multiplier = 1;
    if (const suffix *s = find_suffix(number, size_suffixes)) {
        multiplier = s->multiplier;
        number.resize(number.size() - size_cut(number));
    }
    return signed_with_multiplier(number, multiplier, "Size is too small after applying suffix.",
                                  "Size is too large after applying suffix.", out);
}

const char *misc_text_to_time(const char *text, int64_t *out) {
    *out = 0;
    std::string number(text);
    uint64_t multiplier = 1;
    if (const suffix *s = find_suffix(number, time_suffixes)) {
        multiplier = s->multiplier;
        // The time table's own cut applies here: "90min" loses 3 characters, and 90 times 60 gives
        // 5400.
        number.resize(number.size() - s->cut);
    }
    return signed_with_multiplier(number, multiplier, "Time is too small after applying suffix.",
                                  "Time is too large after applying suffix.", out);
}

void misc_split_time_suffix(zr_rope_t *rope, uint64_t *multiplier) {
    std::string text(rope->text, strnlen(rope->text, rope->length));
    *multiplier = 1;
    if (const suffix *s = find_suffix(text, time_suffixes)) {
        *multiplier = s->multiplier;
        // The digits are not parsed here: "90min" leaves "90" in the rope and 60 in the
        // multiplier.
        zr_rope_truncate(rope, static_cast<uint32_t>(text.size() - s->cut));
    }
}

char *misc_size_to_text(uint64_t bytes, char *buffer) {
    struct unit {
        uint32_t shift;
        const char *text;
    };
    const unit units[] = {{50, "P"}, {40, "T"}, {30, "G"}, {20, "M"}, {10, "K"}};
    // A unit is used from 10 of it upwards, largest first, and the shift drops the fraction: 20000
    // prints as 19K, 5242880 as 5120K and 10239 as "10239 bytes".
    for (const unit &u : units)
        if (bytes >= (10ull << u.shift))
            return print(buffer, "%" PRIu64 "%s", bytes >> u.shift, u.text);
    return print(buffer, "%" PRIu64 "%s", bytes, " bytes");
}

zr_rope_t *misc_size_to_rope(uint64_t bytes) {
    char buffer[text_buffer];
    // The same bound at which K begins; below it the rope holds the bare number without " bytes".
    if (bytes < 10240)
        return zr_rope_create_printf("%" PRIu64, bytes);
    return zr_rope_create(misc_size_to_text(bytes, buffer));
}

char *misc_int64_to_text(int64_t value, char *buffer) {
    const char *units = "PTGMK";
    // Picks the largest unit that divides the value exactly, so nothing is lost: 2048 gives 2K,
    // -2048 gives -2K and 1536 stays 1536. Zero is kept out because it would print as 0P.
    for (int k = 0; k < 5 && value != 0; ++k) {
        int shift = 50 - 10 * k;
        int64_t unit = int64_t{1} << shift;
        if (value % unit == 0)
            return print(buffer, "%" PRId64 "%c", value / unit, units[k]);
    }
    return print(buffer, "%" PRId64, value);
}

char *misc_uint64_to_text(uint64_t value, char *buffer) {
    const char *units = "PTGMK";
    for (int k = 0; k < 5 && value != 0; ++k) {
        uint64_t unit = uint64_t{1} << (50 - 10 * k);
        if (value % unit == 0)
            return print(buffer, "%" PRIu64 "%c", value / unit, units[k]);
    }
    return print(buffer, "%" PRIu64, value);
}

char *misc_time_to_text(int64_t seconds, char *buffer) {
    // Zero divides evenly by 86400 and would print as "0d" without this.
    if (seconds == 0)
        return print(buffer, "%" PRId64 "s", seconds);
    // The largest exact unit wins: 86400 gives 1d, 5400 gives 90m and 90 stays 90s.
    if (seconds % 86400 == 0)
        return print(buffer, "%" PRId64 "d", seconds / 86400);
    if (seconds % 3600 == 0)
        return print(buffer, "%" PRId64 "h", seconds / 3600);
    if (seconds % 60 == 0)
        return print(buffer, "%" PRId64 "m", seconds / 60);
    return print(buffer, "%" PRId64 "s", seconds);
}
