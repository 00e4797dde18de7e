// The maps between the plugin's error families and the host's STS numbers that need nothing
// else (no log, no state): system errors both ways, OST request codes and transport codes. The
// appliance's status words map in util.h, which logs the words it does not know.
#pragma once

#include "lib/stspiKorvane/ost_result.h"
#include "lib/stspiKorvane/sts.h"
#include "transport/transport_errors.h"

sts_t errnoToStsErr(int err);
int stsErrToErrno(sts_t sts);
sts_t reqErrToStsErr(ost_req_t req_err);
sts_t transportErrtoStsErr(transport_err_t code);
