// Credentials of an engine client: one of the eight security methods with a password, or the
// certificate files of the TLS method with the TLS context made from them.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_rope.h"
#include "utility/net/zr_secure_socket.h"

#include <cstdint>

enum vd_security_method : uint32_t {
    VD_SECURITY_METHOD_NONE = 1,
    VD_SECURITY_METHOD_SYSTEM = 2,
    VD_SECURITY_METHOD_SHA_DES = 3,
    VD_SECURITY_METHOD_SHA_AES = 4,
    VD_SECURITY_METHOD_SHA_NONE = 5,
    VD_SECURITY_METHOD_SHA256_AES256 = 6,
    VD_SECURITY_METHOD_SHA256_NONE = 7,
    VD_SECURITY_METHOD_TLS_SHA256_AES256 = 8,
};

inline constexpr uint32_t VD_CREDENTIAL_FORMAT_PASSWORD = 0x06E3F227;
inline constexpr uint32_t VD_CREDENTIAL_FORMAT_FILES = 0x0A5B4F12;
inline constexpr uint32_t VD_CREDENTIAL_HEAD = 0xF74366AC;
inline constexpr uint32_t VD_CREDENTIAL_TAIL = 0xEE2F3F70;
inline constexpr uint32_t VD_CREDENTIAL_HEAD_DEAD = 0x08BC9953;
inline constexpr uint32_t VD_CREDENTIAL_TAIL_DEAD = 0x11D0C08F;
// The code of every fault of a credential text or argument.
inline constexpr uint32_t VD_CREDENTIAL_ERROR = 8;

struct vd_credential_t {
    uint32_t head_guard;
    uint32_t method;
    zr_rope_t *password; // methods 1 to 7
    uint32_t format;
    zr_rope_t *cacert_file; // method 8 from here on
    zr_rope_t *cert_file;
    zr_rope_t *key_file;
    zr_rope_t *crl_file; // NULL without a revocation list
    zr_secure_socket_credential_t *tls_context;
    uint32_t tail_guard;
};

// 0 for a text that names no method (any case).
uint32_t vd_security_method_from_name(const char *name);
const char *vd_security_method_name(uint32_t method);

void vd_credential_check(const vd_credential_t *credential);

zr_errstack_t *vd_credential_create_password(uint32_t method, const char *password,
                                             vd_credential_t **credential);
zr_errstack_t *vd_credential_create_certificate_files(uint32_t method, uint32_t format,
                                                      const char *cacert_file,
                                                      const char *cert_file, const char *key_file,
                                                      const char *crl_file,
                                                      vd_credential_t **credential);
// The text joins CA certificate, certificate, key and optionally CRL file with ':'.
zr_errstack_t *vd_credential_create_from_string(uint32_t method, uint32_t format, const char *text,
                                                vd_credential_t **credential);
zr_errstack_t *vd_credential_create_by_name(const char *method_name, const char *text,
                                            vd_credential_t **credential);
// With skip_missing_crl a CRL file that does not exist is dropped with a warning to the event
// log (no caller asks for it).
zr_errstack_t *vd_credential_parse_certificate_text(uint32_t method, uint32_t format,
                                                    const char *text, bool skip_missing_crl,
                                                    vd_credential_t **credential);
// Wipes the password before freeing it.
void vd_credential_destroy(vd_credential_t *credential);

uint32_t vd_credential_get_method(const vd_credential_t *credential);
const char *vd_credential_get_method_name(const vd_credential_t *credential);
uint32_t vd_credential_get_format(const vd_credential_t *credential);
zr_secure_socket_credential_t *vd_credential_get_tls_context(const vd_credential_t *credential);
const char *vd_credential_get_password(const vd_credential_t *credential);
const char *vd_credential_get_cacert_file(const vd_credential_t *credential);
const char *vd_credential_get_cert_file(const vd_credential_t *credential);
const char *vd_credential_get_key_file(const vd_credential_t *credential);
const char *vd_credential_get_crl_file(const vd_credential_t *credential);

// A new rope: the password, or the certificate credential text.
zr_rope_t *vd_credential_to_text(const vd_credential_t *credential);
