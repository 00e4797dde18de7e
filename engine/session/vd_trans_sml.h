// The SML transaction: client and server agree whether the connection moves from its plain
// socket to an SML bundle of several data strands.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/net/transact.h"

struct zr_sml_t;

// Asks for SML when the connection's multi-link socket calls for it.
zr_errstack_t *vd_trans_sml_client(transact_t *transaction, zr_sml_t *sml, zr_log_t *log);
// The same with what the client asks for given by the caller (a TLS connection cannot run over
// a bundle, so a client with a TLS credential asks for none).
zr_errstack_t *vd_trans_sml_client_asking(transact_t *transaction, zr_sml_t *sml, zr_log_t *log,
                                          bool wanted);
int vd_trans_sml_server(transact_t *transaction, zr_log_t *log);
