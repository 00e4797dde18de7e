// Authentication of an engine connection, client and server halves: the two sides agree one of
// the eight security methods, prove that both know the password (or let the server check a
// system account's password, or switch the connection to TLS) and, for the enciphering methods,
// encipher every later parcel with a key that each side derives on its own.
#pragma once

#include "engine/session/vd_credential.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"
#include "utility/net/transact.h"
#include "utility/net/zr_secure_socket.h"

#include <cstdint>

inline constexpr uint32_t VD_AUTH_WRONG_PASSWORD = 10027;
inline constexpr uint32_t VD_AUTH_METHOD_MISMATCH = 10028;

// Appended to a 20-byte SHA-1 digest it makes a 24-byte DES3 key. Both halves must use the same
// four characters; a peer from another maker needs that maker's value here, which is not known
// to this program, so SHA-DES and System only pair with our own halves until it is set.
inline constexpr char VD_AUTH_KEY_SUFFIX[] = "Krvn";
inline constexpr uint32_t VD_AUTH_KEY_SUFFIX_LENGTH = 4;
static_assert(sizeof VD_AUTH_KEY_SUFFIX == VD_AUTH_KEY_SUFFIX_LENGTH + 1);

// System sends the password itself, enciphered under a key that anyone who sees the two clear
// nonces can compute: it discloses the password to an eavesdropper. The longest it sends:
inline constexpr uint32_t VD_AUTH_SYSTEM_PASSWORD_MAX = 127;

// One security method a virtual server accepts, as its configuration builds them.
struct vd_auth_method_t {
    uint32_t method;
    zr_rope_t *credential_text; // the configured text after the method name (wiped after load)
    // Challenge methods: K = H(H(P)) in binary. System: the account whose password the client
    // must give (the caller fills it in). None and TLS: unused.
    zr_rope_t *text;
    zr_secure_socket_credential_t *tls_context; // TLS: the server's side of the handshake
};

// How System checks an account: by default the system's own accounts (the account looked up
// by name, the password by a logon through the "login" service). Tests put theirs in place.
enum vd_auth_account_state : int {
    VD_AUTH_ACCOUNT_FOUND = 0,
    VD_AUTH_ACCOUNT_MISSING = 1,
    VD_AUTH_ACCOUNT_UNREADABLE = 2, // this process may not check the account's password
};
struct vd_auth_accounts_t {
    int (*find)(const char *account);
    bool (*logon)(const char *account, const char *password);
};
// NULL restores the system's accounts.
void vd_auth_set_accounts(const vd_auth_accounts_t *accounts);

// Appends "A, B, ..." of the entries to the empty rope; the number of entries.
uint32_t vd_security_method_list(const zr_array_t *methods, zr_rope_t *text);
// The client's own method when the server prefers it or lists it, else 0.
uint32_t vd_security_method_choose(const char *preferred, const char *list, const char *own);

// Client half. After success the connection's later parcels are protected as the method says.
zr_errstack_t *vd_trans_authenticate(transact_t *transaction, const vd_credential_t *credential);
// Server half over an array of vd_auth_method_t: 0 when the client has authenticated, 2 when
// the connection is to be dropped; the reasons go to the log.
int vd_trans_authenticate_server(transact_t *transaction, zr_log_t *log, const zr_array_t *methods,
                                 const char *virtual_server_name);
