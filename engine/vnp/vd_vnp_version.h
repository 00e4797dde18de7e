// Differencing protocol versions: the protocol a remote store or replication runs under (none,
// VNP3 or VNP4), with their names.
#pragma once

#include <cstdint>

using vd_vnp_version_t = uint32_t;

inline constexpr vd_vnp_version_t VD_VNP_VERSION_NONE = 0;
inline constexpr vd_vnp_version_t VD_VNP_VERSION_3 = 3;
inline constexpr vd_vnp_version_t VD_VNP_VERSION_4 = 4;
inline constexpr vd_vnp_version_t VD_VNP_VERSION_UNKNOWN = 0x7FFFFFFF;

int vd_vnp_version_is_valid(vd_vnp_version_t version);
// "None", "VNP3", "VNP4" or "Unknown"; any other value asserts and answers NULL.
const char *vd_vnp_version_name(vd_vnp_version_t version);
// Any case; a text that is none of "None", "VNP3", "VNP4" stores VD_VNP_VERSION_UNKNOWN and
// answers 0.
int vd_vnp_version_from_name(const char *text, vd_vnp_version_t *version);
