// The engine's raise.
#include "utility/core/zr_raise.h"

// Throws the engine's exception and holds the out-of-memory text, a single array because catchers
// compare its address.
const char zr_raise_out_of_memory_text[] = "Out of memory.";

void zr_raise(const char *text, uint32_t code) {
    throw zr_raise_t(text, code);
}
