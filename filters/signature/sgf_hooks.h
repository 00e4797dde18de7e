// Registers the data filters' services with the utility library core: its hash workers run
// signature functions through them, and its start seeds the random signature function. Call
// once before the library starts.
#pragma once

void sgf_register_library_hooks();
