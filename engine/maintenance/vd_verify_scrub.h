// Verify scrubbing: scheduled background verification of an open pool, one scrub type per bit
// of the ScrubTypes setting. This build holds the type table and the text form of the mask; the
// scheduler comes with engine maintenance.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

struct vd_verify_scrub_t;
struct zr_log_t;

inline constexpr uint32_t VD_VERIFY_SCRUB_TYPES = 2;
inline constexpr uint64_t VD_VERIFY_SCRUB_MASK_ALL = 3;

// "ClustersFast", "BLOBsFast"; asserts "Invalid scrub type." above 1.
const char *vd_verify_scrub_type_name(uint32_t type);
bool vd_verify_scrub_types_valid(uint64_t mask);
// Code 9 "The verify scrub type is invalid." for an invalid mask.
zr_errstack_t *vd_verify_scrub_check_types_setting(uint64_t mask);
// "None" for 0, else the names of the set types joined by ","; asserts for an invalid mask.
zr_rope_t *vd_verify_scrub_types_text(uint64_t mask);
// "None" (any case) gives 0; otherwise type names (any case) separated by "," and white space.
zr_errstack_t *vd_verify_scrub_parse_types(const char *text, uint64_t *mask);

// The scheduler of an open pool: stopped and freed at close, told of settings changes.
void vd_verify_scrub_destroy(vd_verify_scrub_t *scheduler);
void vd_verify_scrub_settings_changed(vd_verify_scrub_t *scheduler, zr_log_t *log);
