// The VFST library start and stop. The VFST interface is not part of the library yet: the start
// answers "operation not supported", so no Parvel image can run, and there is nothing to stop.
#include "lib/stspiKorvane/pgnvfst.h"

#include "lib/stspiKorvane/pgnlog.h"

sts_t pgn_vfst_api_initialize() {
    pgn_log_error(nullptr, "VFST API initialization failed.\n");
    return STS_ERR_NOT_SUPPORTED;
}

sts_t pgn_vfst_api_finalize() {
    return STS_OK;
}
