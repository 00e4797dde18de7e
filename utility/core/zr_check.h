// Check strengths that every record's check routine takes, and the printf attribute the
// library's formatting entries carry.
#pragma once

#include <cstdint>

// Guard words only; also the structure; everything, recounts included.
inline constexpr uint32_t ZR_CHECK_GUARDS = 0x31EC0A15;
inline constexpr uint32_t ZR_CHECK_NORMAL = 0x31EC0A16;
inline constexpr uint32_t ZR_CHECK_FULL = 0x31EC0A17;

#if defined(__GNUC__) || defined(__clang__)
#define ZR_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZR_PRINTF(fmt, args)
#endif
