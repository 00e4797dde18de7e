// In-place conversions between host byte order and the fixed orders of files and messages.
#pragma once

#include <cstdint>

bool en_is_big_endian();
void en_nat4_to_le4(void *value);
void en_le4_to_nat4(void *value);
void en_nat8_to_le8(void *value);
void en_le8_to_nat8(void *value);
// Lengths in bytes; a length that is not a whole number of values asserts and the trailing
// partial value is left as it is.
void en_array_nat4_to_be4(void *bytes, uint32_t length);
void en_array_be4_to_nat4(void *bytes, uint32_t length);
void en_array_nat8_to_be8(void *bytes, uint32_t length);
void en_array_be8_to_nat8(void *bytes, uint32_t length);
