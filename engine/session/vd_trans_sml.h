// SML: the optional set-up transaction in which client and server agree whether the
// connection's byte stream moves from its plain socket to a bundle of SML data strands.
#pragma once

#include "engine/session/vd_credential.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/net/transact.h"
#include "utility/net/zr_sml.h"

// The client asks for SML when its multi-link socket's configuration calls for it, unless its
// credential's method is TLS (a TLS session cannot run over a bundle; the credential may be
// NULL). It switches only when it asked and the server agreed; a failed switch is logged and
// the connection stays plain.
zr_errstack_t *vd_trans_sml_client(transact_t *transaction, zr_sml_t *sml,
                                   const vd_credential_t *credential, zr_log_t *log);
// The server agrees when the client asked and its own multi-link socket calls for SML; 0.
int vd_trans_sml_server(transact_t *transaction, zr_log_t *log);
