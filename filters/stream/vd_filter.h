// Stream filters that recognise other backup applications' stream headers: the text form of the
// DisabledFilters setting and the filter package's start and stop. This build knows the 14
// built-in filters by name and type; the filters themselves, their registrar and scanners come
// with the data filters' stream-filter package.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t VD_FILTER_BUILT_INS = 14;

// The name and type of built-in filter i, in registration order (NULL beyond the last).
const char *vd_filter_built_in_name(uint32_t i, uint32_t *type);
// The enable mask of a DisabledFilters text: starts from all bits set; "None" keeps it, "All"
// clears every filter's bit, a comma-separated list clears the bits of the filters it names.
// Errors (code 0xFFFFFFFF, one line) leave the mask as far as the text got.
zr_errstack_t *vd_filter_options_parse(uint64_t *mask, const char *text);
// The names of the filters whose bit is clear, joined by ", "; "None" when none is, "All" when
// every one is.
zr_rope_t *vd_filter_options_text(uint64_t mask);

// The package: start once per engine library start (a second start asserts "Filter scanner
// non-NULL."), stop after the engine's pool registry.
void vd_filter_package_initialise();
void vd_filter_package_finalise();
bool vd_filter_package_is_started();
