// Differencing protocol versions and their names.
#include "engine/vnp/vd_vnp_version.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_string.h"

#include <initializer_list>

// VD_VNP_VERSION_UNKNOWN passes as valid too; numbers between the named ones, such as 1 or 2, do
// not.
int vd_vnp_version_is_valid(vd_vnp_version_t version) {
    return version == VD_VNP_VERSION_NONE || version == VD_VNP_VERSION_3 ||
           version == VD_VNP_VERSION_4 || version == VD_VNP_VERSION_UNKNOWN;
}

const char *vd_vnp_version_name(vd_vnp_version_t version) {
    switch (version) {
    case VD_VNP_VERSION_NONE:
        return "None";
    case VD_VNP_VERSION_3:
        return "VNP3";
    case VD_VNP_VERSION_4:
        return "VNP4";
    case VD_VNP_VERSION_UNKNOWN:
        return "Unknown";
    default:
        ZR_ASSERT_FAIL("Unrecognised VNP version");
        return nullptr;
    }
}

int vd_vnp_version_from_name(const char *text, vd_vnp_version_t *version) {
    // Names come from vd_vnp_version_name, so both directions agree. "vnp4" yields
    // VD_VNP_VERSION_4 and 1, whereas "Unknown" is left out of the list and answers 0 although its
    // value is stored.
    for (vd_vnp_version_t v : {VD_VNP_VERSION_NONE, VD_VNP_VERSION_3, VD_VNP_VERSION_4}) {
        if (zr_string_equal(text, vd_vnp_version_name(v), ZR_CASE_INSENSITIVE)) {
            *version = v;
            return 1;
        }
    }
    *version = VD_VNP_VERSION_UNKNOWN;
    return 0;
}
