// Verify scrub types and the text form of their mask.
#include "engine/maintenance/vd_verify_scrub.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_string.h"

#include <cctype>
#include <string>

namespace {

constexpr const char *type_names[VD_VERIFY_SCRUB_TYPES] = {"ClustersFast", "BLOBsFast"};

bool is_space(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

const char *vd_verify_scrub_type_name(uint32_t type) {
    if (type >= VD_VERIFY_SCRUB_TYPES) {
        ZR_ASSERT_FAIL("Invalid scrub type.");
        return "";
    }
    return type_names[type];
}

bool vd_verify_scrub_types_valid(uint64_t mask) {
    return mask <= VD_VERIFY_SCRUB_MASK_ALL;
}

zr_errstack_t *vd_verify_scrub_check_types_setting(uint64_t mask) {
    if (vd_verify_scrub_types_valid(mask))
        return nullptr;
    return zr_errstack_create(9, "The verify scrub type is invalid.");
}

zr_rope_t *vd_verify_scrub_types_text(uint64_t mask) {
    if (!vd_verify_scrub_types_valid(mask)) {
        ZR_ASSERT_FAIL("Invalid verify scrub type mask.");
        mask &= VD_VERIFY_SCRUB_MASK_ALL;
    }
    if (mask == 0)
        return zr_rope_create("None");
    zr_rope_t *text = zr_rope_create(nullptr);
    for (uint32_t type = 0; type < VD_VERIFY_SCRUB_TYPES; ++type) {
        if ((mask & (uint64_t{1} << type)) == 0)
            continue;
        if (!zr_rope_is_empty(text))
            zr_rope_append(text, ",");
        zr_rope_append(text, type_names[type]);
    }
    return text;
}

zr_errstack_t *vd_verify_scrub_parse_types(const char *text, uint64_t *mask) {
    if (zr_string_equal(text, "None", ZR_CASE_INSENSITIVE)) {
        *mask = 0;
        return nullptr;
    }
    if (text[0] == '\0')
        return zr_errstack_create(9, "Empty verify scrub type.");
    uint64_t found = 0;
    const char *p = text;
    for (;;) {
        while (*p != '\0' && is_space(*p))
            ++p;
        const char *start = p;
        while (*p != '\0' && *p != ',' && !is_space(*p))
            ++p;
        if (p == start)
            return zr_errstack_create(9, "Missing verify scrub type in \"%s\".", text);
        std::string token(start, p);
        bool known = false;
        for (uint32_t type = 0; type < VD_VERIFY_SCRUB_TYPES && !known; ++type)
            if (zr_string_equal(token.c_str(), type_names[type], ZR_CASE_INSENSITIVE)) {
                found |= uint64_t{1} << type;
                known = true;
            }
        if (!known)
            return zr_errstack_create(9, "\"%s\" is not the name of a verify scrub type.",
                                      token.c_str());
        while (*p != '\0' && is_space(*p))
            ++p;
        if (*p == '\0')
            break;
        ++p; // the separator
        if (*p == '\0')
            return zr_errstack_create(9, "Missing verify scrub type after ',' in \"%s\".", text);
    }
    *mask = found;
    return nullptr;
}

// No scheduler exists in this build: nothing to stop or tell.
void vd_verify_scrub_destroy(vd_verify_scrub_t *) {}

void vd_verify_scrub_settings_changed(vd_verify_scrub_t *, zr_log_t *) {}
