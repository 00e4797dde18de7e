// The plugin's use of the VFST interface for Parvel mode: library start and stop.
#pragma once

#include "lib/stspiKorvane/host_interface.h"

// Start and stop of the VFST library, once per process (under the init mutex).
sts_t pgn_vfst_api_initialize();
sts_t pgn_vfst_api_finalize();
