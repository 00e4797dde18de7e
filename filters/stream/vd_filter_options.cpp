// The text form of the DisabledFilters setting over the registered filters.
#include "filters/stream/vd_filter.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <strings.h>

namespace {

// The registration's bit in the enable mask, or 0 for a type that is not an option.
uint64_t option_bit(const vd_filter_registration_t *r) {
    // A type of 64 or more gets no bit, since shifting a 64-bit value that far is undefined.
    return vd_filter_is_option(r->type) && r->type < 64 ? uint64_t{1} << r->type : 0;
}

bool is_space(char c) {
    // The cast matters: isspace is undefined for a negative char other than EOF, and text bytes
    // above 127 can be negative.
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Declared apart from its definition because GCC does not accept the attribute after the
// declarator of a definition.
zr_errstack_t *failure(const char *format, ...) ZR_PRINTF(1, 2);
zr_errstack_t *failure(const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_errstack_t *error = zr_errstack_create_v(ZR_ERRSTACK_NO_CODE, format, args);
    va_end(args);
    return error;
}

// The length must agree too, so a mere prefix of a name does not match. A registration without an
// option bit is passed over, so its name is reported as unknown.
const vd_filter_registration_t *option_named(const char *token, size_t length) {
    for (uint32_t i = 0; i < vd_filter_registrar_count(); ++i) {
        const vd_filter_registration_t *r = vd_filter_registrar_get(i);
        if (option_bit(r) != 0 && strlen(r->name) == length &&
            strncasecmp(r->name, token, length) == 0)
            return r;
    }
    return nullptr;
}

} // namespace

zr_errstack_t *vd_filter_options_parse(uint64_t *mask, const char *text) {
    *mask = UINT64_MAX;
    if (strcasecmp(text, "None") == 0)
        return nullptr;
    // Clears only bits that belong to registered options; the others stay set.
    if (strcasecmp(text, "All") == 0) {
        for (uint32_t i = 0; i < vd_filter_registrar_count(); ++i)
            *mask &= ~option_bit(vd_filter_registrar_get(i));
        return nullptr;
    }
    const char *p = text;
    for (;;) {
        while (*p != '\0' && is_space(*p))
            ++p;
        // Empty or blank text ends here without an error and disables nothing.
        if (*p == '\0')
            return nullptr;
        const char *start = p;
        // A token ends at a space as well as at a comma, so "a b" is read as "a" and then fails
        // for the missing comma.
        while (*p != '\0' && *p != ',' && !is_space(*p))
            ++p;
        const auto length = static_cast<size_t>(p - start);
        if (const vd_filter_registration_t *r = option_named(start, length)) {
            // A bit already clear means that the list named this filter before, in whatever case.
            // The bits cleared up to an error stay cleared.
            if ((*mask & option_bit(r)) == 0)
                return failure("Filter \"%s\" exists more than once in the options list.", r->name);
            *mask &= ~option_bit(r);
        } else if (length == 4 && strncasecmp(start, "None", 4) == 0) {
            return failure("\"None\" can only be used as a single option.");
        } else if (length == 3 && strncasecmp(start, "All", 3) == 0) {
            return failure("\"All\" can only be used as a single option.");
        } else {
            return failure("Unknown ISV Filter option \"%.*s\".", static_cast<int>(length), start);
        }
        while (*p != '\0' && is_space(*p))
            ++p;
        if (*p == '\0')
            return nullptr;
        if (*p != ',')
            return failure("Missing ',' delimiter.");
        ++p;
        if (*p == '\0')
            return failure("Missing ISV Filter option after ','.");
    }
}

// The caller receives the new rope. Names are collected first and then replaced when one word
// describes the whole result.
zr_rope_t *vd_filter_options_text(uint64_t mask) {
    zr_rope_t *text = zr_rope_create(nullptr);
    uint32_t options = 0, disabled = 0;
    for (uint32_t i = 0; i < vd_filter_registrar_count(); ++i) {
        const vd_filter_registration_t *r = vd_filter_registrar_get(i);
        const uint64_t bit = option_bit(r);
        if (bit == 0)
            continue;
        ++options;
        if ((mask & bit) != 0)
            continue;
        if (disabled++ != 0)
            zr_rope_append(text, ", ");
        zr_rope_append(text, r->name);
    }
    // Tested before the "All" case, because with no options registered both counts are 0 and the
    // answer has to be "None".
    if (disabled == 0)
        zr_rope_set(text, "None");
    else if (disabled == options)
        zr_rope_set(text, "All");
    return text;
}
