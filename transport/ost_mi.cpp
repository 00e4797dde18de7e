// The XCOMM-MI carrier before it is built: the appliance is taken to refuse port 10002.
#include "transport/ost_mi.h"

#include "transport/transport_errors.h"

ost_mi_client *ost_mi_session(const char *, uint16_t, void *, transport_log_fn, int, int,
                              const char *, int, int, int *error) {
    *error = XCOMM_ERR_CONNREFUSED;
    return nullptr;
}

int ost_mi_xdr_req(ost_mi_client *, const void *, int, void *, int) {
    return XCOMM_ERR_NOCONN;
}

void ost_mi_shutdown(ost_mi_client *) {}
