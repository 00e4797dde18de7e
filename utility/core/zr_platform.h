// Names of the platforms the engine knows, by their codes 1 to 16.
#pragma once

#include <cstdint>

inline constexpr uint32_t ZR_PLATFORM_WIN32 = 8;
inline constexpr uint32_t ZR_PLATFORM_LINUX = 10;

// A code of 0 or above 16 asserts and gives an empty text.
const char *pl_str(uint32_t code);
