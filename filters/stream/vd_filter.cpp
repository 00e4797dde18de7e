// The built-in filters by name, the DisabledFilters text and the package start and stop.
#include "filters/stream/vd_filter.h"

#include "utility/core/zr_assert.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <cctype>
#include <strings.h>

namespace {

struct built_in {
    const char *name;
    uint32_t type;
};

constexpr built_in built_ins[VD_FILTER_BUILT_INS] = {
    {"tar", 10},       {"commvault", 11},  {"networker", 12}, {"tsm", 13},     {"hpdp", 14},
    {"rman2K", 15},    {"rman4K", 16},     {"rman8K", 17},    {"rman16K", 18}, {"rman32K", 19},
    {"cpio_newc", 20}, {"netappdump", 21}, {"mtf", 22},       {"luminex", 26},
};

std::atomic<bool> started{false};

uint64_t bit_of(uint32_t type) {
    return uint64_t{1} << type;
}

bool is_space(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

zr_errstack_t *failure(const char *format, ...) ZR_PRINTF(1, 2);
zr_errstack_t *failure(const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_errstack_t *error = zr_errstack_create_v(ZR_ERRSTACK_NO_CODE, format, args);
    va_end(args);
    return error;
}

} // namespace

const char *vd_filter_built_in_name(uint32_t i, uint32_t *type) {
    if (i >= VD_FILTER_BUILT_INS)
        return nullptr;
    if (type != nullptr)
        *type = built_ins[i].type;
    return built_ins[i].name;
}

zr_errstack_t *vd_filter_options_parse(uint64_t *mask, const char *text) {
    *mask = UINT64_MAX;
    if (strcasecmp(text, "None") == 0)
        return nullptr;
    if (strcasecmp(text, "All") == 0) {
        for (const built_in &f : built_ins)
            *mask &= ~bit_of(f.type);
        return nullptr;
    }
    const char *p = text;
    for (;;) {
        while (*p != '\0' && is_space(*p))
            ++p;
        if (*p == '\0')
            return nullptr;
        const char *start = p;
        while (*p != '\0' && *p != ',' && !is_space(*p))
            ++p;
        auto length = static_cast<size_t>(p - start);
        const built_in *found = nullptr;
        for (const built_in &f : built_ins)
            if (strlen(f.name) == length && strncasecmp(f.name, start, length) == 0)
                found = &f;
        if (found != nullptr) {
            if ((*mask & bit_of(found->type)) == 0)
                return failure("Filter \"%s\" exists more than once in the options list.",
                               found->name);
            *mask &= ~bit_of(found->type);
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

zr_rope_t *vd_filter_options_text(uint64_t mask) {
    zr_rope_t *text = zr_rope_create(nullptr);
    uint32_t disabled = 0;
    for (const built_in &f : built_ins) {
        if ((mask & bit_of(f.type)) != 0)
            continue;
        if (disabled++ != 0)
            zr_rope_append(text, ", ");
        zr_rope_append(text, f.name);
    }
    if (disabled == 0)
        zr_rope_set(text, "None");
    else if (disabled == VD_FILTER_BUILT_INS)
        zr_rope_set(text, "All");
    return text;
}

void vd_filter_package_initialise() {
    if (started.exchange(true))
        ZR_ASSERT_FAIL("Filter scanner non-NULL.");
}

void vd_filter_package_finalise() {
    started.store(false);
}

bool vd_filter_package_is_started() {
    return started.load();
}
