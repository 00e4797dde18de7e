// The host's own texts of the STS numbers.
#include "tools/host/host_plugin.h"

const char *host_sts_text(sts_t sts) {
    const char *text = sts_text(sts);
    return text ? text : "unknown STS number";
}
