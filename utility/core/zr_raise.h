// The engine's raise: the one C++ exception of the library and the engine, thrown where a
// failure cannot be returned and caught where an exception context was pushed. It never
// crosses an extern "C" boundary.
#pragma once

#include <cstdint>
#include <exception>

class zr_raise_t : public std::exception {
public:
    zr_raise_t(const char *text, uint32_t code) noexcept : text_(text), code_(code) {}
    // The raised text; catchers tell raises apart by its address, not its characters.
    const char *text() const noexcept { return text_; }
    // The error code a catcher reports the raise with (10008 for exhausted memory).
    uint32_t code() const noexcept { return code_; }
    const char *what() const noexcept override { return text_; }

private:
    const char *text_;
    uint32_t code_;
};

// Raised by the asserting allocations when memory stays refused after the out-of-memory
// protocol; the code is 10008 (out of memory).
extern const char zr_raise_out_of_memory_text[];
inline constexpr uint32_t ZR_RAISE_OUT_OF_MEMORY_CODE = 10008;

[[noreturn]] void zr_raise(const char *text, uint32_t code);
