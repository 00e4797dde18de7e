// Registers the data filters' services with the utility library core (its hash workers run
// signature functions through them). Call once before the library starts.
#pragma once

void sgf_register_library_hooks();
