// Start and stop of the utility library as a whole, in a fixed order of stages that a failure
// unwinds exactly; and the object table that names a record from its first word.
#pragma once

#include <cstdint>

// True when every stage started; false after unwinding a failed stage, with the library as
// it was before the call.
bool zr_library_initialise();
bool zr_library_finalise();
// Undoes every stage below the one reached (the stage numbers of the start).
void zr_library_unwind(uint32_t stage);

// For tests: the stage that fails instead of starting (0: none), and a routine told each step
// of the start and stop by name, in order.
void zr_library_set_probe(uint32_t failing_stage, void (*on_step)(const char *step));

// The object table: 1,024 rows of (head guard word, type name, dump routine or none).
inline constexpr uint32_t ZR_OBJTABLE_ROWS = 1024;
using zr_objtable_dump_t = void (*)(const void *object, char *report);

// 0 when a row was added; 1 when the word had a row already (counted as a duplicate).
int ot_add(uint32_t guard, const char *type_name, zr_objtable_dump_t dump);
bool zr_objtable_contains(uint32_t guard);
// The type name of a word, or NULL.
const char *zr_objtable_name(uint32_t guard);
uint32_t zr_objtable_count();
uint32_t zr_objtable_duplicates();
void ot_dmp(void *first_block, char *report);
void zr_objtable_reset();
void zr_objtable_register_types();
