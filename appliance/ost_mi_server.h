// The appliance's OST server on XCOMM-MI (TCP port 10002): an XCOMM server endpoint on the
// appliance's address that takes one 4108-byte request frame per OST message and answers it
// with one reply frame, served by the same handlers and fault knobs as the record stream.
// With --tls-dir it serves TLS only and asks for the client's certificate.
#pragma once

#include "appliance/zulsim.h"

#include <cstdint>
#include <string>

extern const zulsim_module_t zulsim_ost_mi_module;

// Fault knobs of the XCOMM-MI listener.
struct ost_mi_server_faults {
    uint32_t reply_size = 0; // reply frames of this many bytes instead of 4108 (0: off)
    bool set_status = false; // reply frames carry this XCOMM-MI status
    int16_t status = 0;      //
    uint64_t drop_after = 0; // after the n-th reply the connection breaks (the client may
                             // come back and have its requests sent again)
};

// Reads one --mi-fault text: ACTION[,ACTION]... with size=BYTES, status=N, drop-after=N.
bool ost_mi_server_parse_fault(const std::string &text, ost_mi_server_faults *faults,
                               std::string *error);
