// Packed software versions (branch, major, minor, build, most significant byte first) with
// their text form "V<major>.<minor><separator><build> <branch>", comparison and matching.
#pragma once

#include <cstdint>

// 255 in the major, minor or build byte stands for "*" (any).
inline constexpr uint32_t ZR_VERSION_ANY = 255;
// Entries of the branch-name table; zr_version_branch_from_name answers this for no match.
inline constexpr uint32_t ZR_VERSION_BRANCHES = 15;
// Room for the longest text zr_version_format writes, with its NUL.
inline constexpr uint32_t ZR_VERSION_TEXT_SIZE = 48;

inline constexpr uint32_t zr_version_pack(uint32_t branch, uint32_t major, uint32_t minor,
                                          uint32_t build) {
    return (branch & 0xFF) << 24 | (major & 0xFF) << 16 | (minor & 0xFF) << 8 | (build & 0xFF);
}

// NULL, or one of the constant texts "Version string is empty.", "Not a version string.",
// "Syntax error in first slot.", "Syntax error in second slot.", "Syntax error in third slot.".
const char *zr_version_parse(const char *text, uint32_t *packed);
// Writes at most ZR_VERSION_TEXT_SIZE bytes with the NUL.
void zr_version_format(uint32_t packed, char *text);
bool zr_version_at_least(uint32_t a, uint32_t b);
bool zr_version_matches(uint32_t a, uint32_t b);
bool zr_version_is_valid(uint32_t packed);
uint32_t zr_version_branch_from_name(const char *text);
// The branch's name ("" for 0, "???" outside the table).
const char *zr_version_branch_name(uint32_t branch);
