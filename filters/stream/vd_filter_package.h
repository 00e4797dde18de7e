// The filter package: the built-in stream filters registered at the engine library's start, and
// the scanners with which filter objects find their magics.
#pragma once

#include "filters/stream/vd_filter_registrar.h"

#include <cstdint>

struct zr_scanner_t;

// Fills one registration record completely (the record is reused from filter to filter).
using vd_filter_describe_t = void (*)(vd_filter_registration_t *registration);
using vd_filter_accept_t = void (*)(const vd_filter_registration_t *registration);

// The package scanner set: the combined scanner over every magic in registration order, one
// scanner per registration (over its own magic, or one empty needle), and the registration
// index of each needle of the combined scanner.
struct vd_filter_scanners_t {
    zr_scanner_t *combined; // absent when no registration has a magic
    uint32_t needle_count;
    zr_scanner_t **own;   // one per registration
    uint32_t *needle_map; // needle index -> registration index
    uint32_t registrations;
};

// Walks the null-terminated table of describe functions, one reused record for all.
void vd_filter_registrar_walk(vd_filter_accept_t accept);
// Checks the record and adds it to the registrar.
void vd_filter_registration_accept(const vd_filter_registration_t *registration);

// Start once per engine library start (a second start asserts "Filter scanner non-NULL."); stop
// after the engine's pool registry.
void vd_filter_package_initialise();
void vd_filter_package_finalise();
bool vd_filter_package_is_started();
// The scanner set, or NULL when the package is stopped or registered nothing.
const vd_filter_scanners_t *vd_filter_package_scanners();

// Test seam: the next package starts walk this null-terminated table instead of the built-ins
// (NULL restores them).
void vd_filter_package_set_table_for_test(const vd_filter_describe_t *table);
