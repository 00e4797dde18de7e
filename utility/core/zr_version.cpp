// Version texts: the parse of the three fields and the branch word, the text form with the
// program's separator, and the field-by-field comparisons where 255 means any.
#include "utility/core/zr_version.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_hooks.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Turns version texts into one packed 32-bit number and back, and compares such numbers field by
// field. Parsing walks the text once with read_field, fills in the fields that were left out,
// looks the trailing word up in the branch table and packs the four bytes once the slots have
// passed. Formatting takes the bytes apart again and joins minor and build with the same program
// separator that parsing expects. The comparisons work on the packed bytes and treat 255 as a
// wildcard.
const char *const branch_names[ZR_VERSION_BRANCHES] = {
    "",      "Alpha",   "Beta",      "RC",     "Release", "Patch",    "Hotfix",  "Field",
    "Pilot", "Korvane", "Vollerand", "Parvel", "Zul",     "Internal", "Special",
};

// Longest first word compared against the table.
constexpr size_t branch_word_limit = 22;

char separator() {
    return zr_hooks_program_text(ZR_PROGRAM_VERSION_SEPARATOR)[0];
}

// A field: "*" (255), a single "0", or digits without a leading zero. false for no field and
// for a value that the packed byte cannot carry (255 is "*").
bool read_field(const char *&p, uint32_t *value) {
    if (*p == '*') {
        *value = ZR_VERSION_ANY;
        ++p;
        return true;
    }
    if (*p < '0' || *p > '9')
        return false;
    if (*p == '0') {
        *value = 0;
        ++p;
        // A second digit makes the field bad: "07" fails, while "0" before a dot or the end
        // passes.
        return !(*p >= '0' && *p <= '9');
    }
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint32_t>(*p - '0');
        // Tested at each digit, so v cannot overflow: "254" passes, and "255" stops here at 25 *
        // 10 + 5.
        if (v >= ZR_VERSION_ANY)
            return false;
        ++p;
    }
    *value = v;
    return true;
}

uint32_t field(uint32_t v, int shift) {
    return (v >> shift) & 0xFF;
}

} // namespace

const char *zr_version_branch_name(uint32_t branch) {
    return branch < ZR_VERSION_BRANCHES ? branch_names[branch] : "???";
}

// Compares the whole first word, ignoring case. An empty word has length 0 and matches entry 0. A
// word cut at the limit is still longer than the table's names, so it cannot match.
uint32_t zr_version_branch_from_name(const char *text) {
    size_t length = 0;
    while (text[length] != '\0' && text[length] != ' ' && length < branch_word_limit)
        ++length;
    for (uint32_t b = 0; b < ZR_VERSION_BRANCHES; ++b)
        if (strlen(branch_names[b]) == length && strncasecmp(branch_names[b], text, length) == 0)
            return b;
    return ZR_VERSION_BRANCHES;
}

// Writes the packed value only on success. "V7.12" gives 0x00070C00, and "V7.* RC" gives
// 0x0307FFFF.
const char *zr_version_parse(const char *text, uint32_t *packed) {
    if (text == nullptr || text[0] == '\0')
        return "Version string is empty.";
    if (text[0] != 'V' && text[0] != 'v')
        return "Not a version string.";
    const char *p = text + 1;
    uint32_t major, minor, build;
    if (!read_field(p, &major) || (*p != '.' && *p != ' ' && *p != '\0'))
        return "Syntax error in first slot.";
    // A wildcard spreads to omitted fields on its right: "V*" covers any minor and build, while
    // "V7" means minor 0 and build 0.
    minor = major == ZR_VERSION_ANY ? ZR_VERSION_ANY : 0;
    build = minor;
    if (*p == '.') {
        ++p;
        const char sep = separator();
        if (!read_field(p, &minor) || ((sep == '\0' || *p != sep) && *p != ' ' && *p != '\0'))
            return "Syntax error in second slot.";
        build = minor == ZR_VERSION_ANY ? ZR_VERSION_ANY : 0;
        // The build follows the program's own separator, the one the text form writes.
        if (sep != '\0' && *p == sep) {
            ++p;
            if (!read_field(p, &build) || (*p != ' ' && *p != '\0'))
                return "Syntax error in third slot.";
        }
    }
    uint32_t branch = 0;
    if (*p == ' ')
        branch = zr_version_branch_from_name(p + 1);
    *packed = zr_version_pack(branch, major, minor, build);
    return nullptr;
}

void zr_version_format(uint32_t v, char *text) {
    if (!zr_version_is_valid(v))
        ZR_ASSERT_FAIL("Invalid argument.");
    char fields[3][4];
    for (int i = 0; i < 3; ++i) {
        uint32_t f = field(v, 16 - 8 * i);
        if (f == ZR_VERSION_ANY)
            snprintf(fields[i], sizeof fields[i], "*");
        else
            snprintf(fields[i], sizeof fields[i], "%1u", f);
    }
    uint32_t branch = field(v, 24);
    const char sep = separator();
    // Without a separator (before the program parameters are applied) the text has no build.
    int n = snprintf(text, ZR_VERSION_TEXT_SIZE, "V%s.%s", fields[0], fields[1]);
    if (sep != '\0')
        n += snprintf(text + n, ZR_VERSION_TEXT_SIZE - n, "%c%s", sep, fields[2]);
    if (branch != 0)
        snprintf(text + n, ZR_VERSION_TEXT_SIZE - n, " %s", zr_version_branch_name(branch));
}

// A clear top bit keeps the branch byte at 127 or below.
bool zr_version_is_valid(uint32_t v) {
    return (v & 0x80000000u) == 0;
}

// Goes from major down to build, and the first field that differs or is a wildcard decides. 3.1 is
// at least 3.0 whatever the builds and branches are; branches count only when all three numbers
// are equal, and then two different ones answer false.
bool zr_version_at_least(uint32_t a, uint32_t b) {
    for (int shift = 16; shift >= 0; shift -= 8) {
        uint32_t fa = field(a, shift), fb = field(b, shift);
        if (fa == ZR_VERSION_ANY || fb == ZR_VERSION_ANY || fa > fb)
            return true;
        if (fa < fb)
            return false;
    }
    uint32_t ba = field(a, 24), bb = field(b, 24);
    return !(ba < 255 && bb < 255 && ba != bb);
}

// Unlike in zr_version_at_least, a wildcard settles only its own field; the other fields and the
// branch must still agree.
bool zr_version_matches(uint32_t a, uint32_t b) {
    for (int shift = 0; shift <= 16; shift += 8) {
        uint32_t fa = field(a, shift), fb = field(b, shift);
        if (fa != fb && fa != ZR_VERSION_ANY && fb != ZR_VERSION_ANY)
            return false;
    }
    uint32_t ba = field(a, 24), bb = field(b, 24);
    return !(ba < 255 && bb < 255 && ba != bb);
}
