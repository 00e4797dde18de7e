// Credentials and security methods.
#include "engine/session/vd_credential.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_string.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds credentials for the engine client in two shapes: a password rope for methods 1 to 7, or
// certificate file names with a TLS context for method 8. Creation by name or from certificate
// text sorts and splits its input, then ends in one of the two basic create functions, which hand
// back a record only on success. Faults come back as an error stack with the output pointer
// already null. Getters test the guards first, and those for a password or file name also test the
// method. vd_credential_destroy must be the last call on a credential.
const char *const method_names[] = {"None",        "System",           "SHA-DES",
                                    "SHA-AES",     "SHA-None",         "SHA256-AES256",
                                    "SHA256-None", "TLS-SHA256-AES256"};

// Zeroing first leaves the ropes null, so vd_credential_destroy can skip those that a create
// function did not fill in.
vd_credential_t *new_credential(uint32_t method, uint32_t format) {
    auto *c = static_cast<vd_credential_t *>(zr_mem_alloc(sizeof(vd_credential_t)));
    std::memset(c, 0, sizeof *c);
    c->head_guard = VD_CREDENTIAL_HEAD;
    c->method = method;
    c->format = format;
    c->tail_guard = VD_CREDENTIAL_TAIL;
    return c;
}

// The text goes through "%s", so a percent sign in it is not read as a format.
zr_errstack_t *text_fault(const char *text) {
    return zr_errstack_create(VD_CREDENTIAL_ERROR, "%s", text);
}

void wipe_and_destroy(zr_rope_t *rope) {
    if (rope == nullptr)
        return;
    // OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is about
    // to be freed. It has to run while the rope still exists.
    OPENSSL_cleanse(zr_rope_text(rope), zr_rope_length(rope));
    zr_rope_destroy(rope);
}

// Includes None and System, which hold an empty password when made by name, so the password rope
// exists for each method accepted here.
bool takes_password(uint32_t method) {
    return method >= 1 && method <= 7;
}

} // namespace

// Index i of method_names stands for method i + 1, so the table must keep the order of the enum:
// "SHA-AES" sits at index 3 and gives 4. The count of 8 here and in vd_security_method_name must
// follow the table.
uint32_t vd_security_method_from_name(const char *name) {
    for (uint32_t i = 0; i < 8; i++)
        if (zr_string_equal(name, method_names[i], ZR_CASE_INSENSITIVE))
            return i + 1;
    return 0;
}

const char *vd_security_method_name(uint32_t method) {
    if (method < 1 || method > 8) {
        ZR_ASSERT_FAIL("Bad security method.");
        return "";
    }
    return method_names[method - 1];
}

// A guard at each end of the record helps to catch a wrong pointer or an overrun. The early return
// keeps a null pointer from being read if the assertion returns.
void vd_credential_check(const vd_credential_t *credential) {
    if (credential == nullptr) {
        ZR_ASSERT_FAIL("Credential is NULL.");
        return;
    }
    ZR_ASSERT(credential->head_guard == VD_CREDENTIAL_HEAD, "MAG1.");
    ZR_ASSERT(credential->tail_guard == VD_CREDENTIAL_TAIL, "MAG2.");
}

// A method outside 1 to 7 both asserts and returns a fault. A null password is stored as an empty
// one, which lets the getter and vd_credential_to_text use the rope without a null test.
zr_errstack_t *vd_credential_create_password(uint32_t method, const char *password,
                                             vd_credential_t **credential) {
    *credential = nullptr;
    if (!takes_password(method)) {
        ZR_ASSERT_FAIL("Security method does not take a password.");
        return text_fault("Security method does not take a password.");
    }
    vd_credential_t *c = new_credential(method, VD_CREDENTIAL_FORMAT_PASSWORD);
    c->password = zr_rope_create(password != nullptr ? password : "");
    *credential = c;
    return nullptr;
}

zr_errstack_t *vd_credential_create_certificate_files(uint32_t method, uint32_t format,
                                                      const char *cacert_file,
                                                      const char *cert_file, const char *key_file,
                                                      const char *crl_file,
                                                      vd_credential_t **credential) {
    *credential = nullptr;
    // The tests run in this order and the first that fails names the fault: with both the
    // certificate and the key missing, the message is about the certificate. The CRL file is not
    // tested because it is optional.
    const char *fault = method != VD_SECURITY_METHOD_TLS_SHA256_AES256
                            ? "Security method does not take certificates."
                        : format != VD_CREDENTIAL_FORMAT_FILES ? "Certificate format not supported."
                        : cacert_file == nullptr               ? "cacert file cannot be NULL."
                        : cert_file == nullptr                 ? "cert file cannot be NULL."
                        : key_file == nullptr                  ? "key file cannot be NULL."
                                                               : nullptr;
    if (fault != nullptr) {
        ZR_ASSERT_FAIL("%s", fault);
        return text_fault(fault);
    }
    vd_credential_t *c = new_credential(method, format);
    c->cacert_file = zr_rope_create(cacert_file);
    c->cert_file = zr_rope_create(cert_file);
    c->key_file = zr_rope_create(key_file);
    c->crl_file = crl_file != nullptr ? zr_rope_create(crl_file) : nullptr;
    // If the TLS context cannot be made, the half-built record is destroyed and the caller gets
    // the TLS layer's own error with a null credential.
    zr_errstack_t *e = zr_secure_socket_credential_create(cacert_file, cert_file, key_file,
                                                          crl_file, &c->tls_context);
    if (e != nullptr) {
        vd_credential_destroy(c);
        return e;
    }
    *credential = c;
    return nullptr;
}

zr_errstack_t *vd_credential_parse_certificate_text(uint32_t method, uint32_t format,
                                                    const char *text, bool skip_missing_crl,
                                                    vd_credential_t **credential) {
    *credential = nullptr;
    // Non-empty pieces between colons. A one-character piece stays a file name of its own:
    // drive letters do not exist on this platform.
    std::vector<std::string> pieces;
    std::string piece;
    // The terminator is handled like a colon before the loop stops, so the last piece is stored
    // too. Empty pieces vanish: "ca.pem::c.pem:k.pem" gives three pieces, so a doubled colon does
    // not push the key into the CRL place.
    for (const char *p = text != nullptr ? text : "";; p++) {
        if (*p == ':' || *p == 0) {
            if (!piece.empty())
                pieces.push_back(piece);
            piece.clear();
            if (*p == 0)
                break;
        } else {
            piece.push_back(*p);
        }
    }
    if (pieces.size() < 3)
        return text_fault("Not enough files in the credential string.");
    // Without drive letters to join, a fifth piece is a file no field holds.
    if (pieces.size() > 4)
        return text_fault("Too many files in the credential string.");
    // Fields without a piece stay empty, so after three pieces fields[3] has size 0 and means no
    // CRL. That is why it is refused only at size 1, while the first three need at least 2:
    // "ca.pem:c:k.pem" fails on "c".
    std::string fields[4];
    for (size_t i = 0; i < pieces.size(); i++)
        fields[i] = pieces[i];
    for (int i = 0; i < 3; i++)
        if (fields[i].size() < 2)
            return text_fault("File name invalid the credential string.");
    if (fields[3].size() == 1)
        return text_fault("File name invalid the credential string.");
    bool with_crl = !fields[3].empty();
    if (with_crl && skip_missing_crl) {
        // Stays 0 for a name that ends in '/', which counts as missing without a look at the file
        // system.
        uint32_t exists = 0;
        if (fields[3].back() != '/')
            if (zr_errstack_t *e = file_exists(fields[3].c_str(), &exists))
                return e;
        if (exists == 0) {
            zr_hooks_event_log(ZR_EVENT_LEVEL_WARNING,
                               zr_hooks_program_text(ZR_PROGRAM_PRODUCT_NAME),
                               "Ignoring missing CRL file %s.", fields[3].c_str());
            with_crl = false;
        }
    }
    return vd_credential_create_certificate_files(
        method, format, fields[0].c_str(), fields[1].c_str(), fields[2].c_str(),
        with_crl ? fields[3].c_str() : nullptr, credential);
}

// Keeps skip_missing_crl off, so a CRL name is passed on without a test that the file exists, and
// making the TLS context decides the outcome.
zr_errstack_t *vd_credential_create_from_string(uint32_t method, uint32_t format, const char *text,
                                                vd_credential_t **credential) {
    return vd_credential_parse_certificate_text(method, format, text, false, credential);
}

// The method name decides how the text is read: not allowed, a password, or a list of files. A
// null name or text counts as empty.
zr_errstack_t *vd_credential_create_by_name(const char *method_name, const char *text,
                                            vd_credential_t **credential) {
    *credential = nullptr;
    const char *t = text != nullptr ? text : "";
    uint32_t method = vd_security_method_from_name(method_name != nullptr ? method_name : "");
    switch (method) {
    case VD_SECURITY_METHOD_NONE:
    case VD_SECURITY_METHOD_SYSTEM:
        // Refused rather than dropped, so the caller learns that the password would go unused.
        if (t[0] != 0)
            return text_fault("Security method does not take a password.");
        return vd_credential_create_password(method, "", credential);
    case VD_SECURITY_METHOD_SHA_DES:
    case VD_SECURITY_METHOD_SHA_AES:
    case VD_SECURITY_METHOD_SHA_NONE:
    case VD_SECURITY_METHOD_SHA256_AES256:
    case VD_SECURITY_METHOD_SHA256_NONE:
        return vd_credential_create_password(method, t, credential);
    case VD_SECURITY_METHOD_TLS_SHA256_AES256:
        return vd_credential_parse_certificate_text(method, VD_CREDENTIAL_FORMAT_FILES, t, false,
                                                    credential);
    }
    // A name that matches no method gives 0 and lands here. It means None only when name and text
    // are both empty; a password without a method name is a fault.
    if ((method_name == nullptr || method_name[0] == 0) && t[0] == 0)
        return vd_credential_create_password(VD_SECURITY_METHOD_NONE, "", credential);
    return text_fault("Invalid security method.");
}

// Null is accepted, so a caller can free without a test. Pointers taken from the getters are stale
// afterwards.
void vd_credential_destroy(vd_credential_t *credential) {
    if (credential == nullptr)
        return;
    vd_credential_check(credential);
    zr_secure_socket_credential_destroy(credential->tls_context);
    wipe_and_destroy(credential->password);
    for (zr_rope_t *rope : {credential->cacert_file, credential->cert_file, credential->key_file,
                            credential->crl_file})
        if (rope != nullptr)
            zr_rope_destroy(rope);
    // Clears the method and the stale pointers. The dead marks must come after it, or the memset
    // would wipe them; they let a later vd_credential_check fail as long as the freed memory still
    // holds them.
    std::memset(credential, 0, sizeof *credential);
    credential->head_guard = VD_CREDENTIAL_HEAD_DEAD;
    credential->tail_guard = VD_CREDENTIAL_TAIL_DEAD;
    zr_mem_free(credential);
}

uint32_t vd_credential_get_method(const vd_credential_t *credential) {
    vd_credential_check(credential);
    return credential->method;
}

const char *vd_credential_get_method_name(const vd_credential_t *credential) {
    return vd_security_method_name(vd_credential_get_method(credential));
}

uint32_t vd_credential_get_format(const vd_credential_t *credential) {
    vd_credential_check(credential);
    return credential->format;
}

zr_secure_socket_credential_t *vd_credential_get_tls_context(const vd_credential_t *credential) {
    vd_credential_check(credential);
    return credential->tls_context;
}

// The text belongs to the credential, so copy it to keep it longer. For method 8 this asserts and
// gives an empty string instead of null.
const char *vd_credential_get_password(const vd_credential_t *credential) {
    vd_credential_check(credential);
    if (!takes_password(credential->method)) {
        ZR_ASSERT_FAIL("Security method does not hold a password.");
        return "";
    }
    return zr_rope_text(credential->password);
}

namespace {

// One body for the four file getters: the member pointer picks the rope. Null comes back for a
// method without certificates, after an assertion, and for a CRL that was not given.
const char *file_of(const vd_credential_t *credential, zr_rope_t *vd_credential_t::*field) {
    vd_credential_check(credential);
    if (credential->method != VD_SECURITY_METHOD_TLS_SHA256_AES256) {
        ZR_ASSERT_FAIL("Security method does not hold certificates.");
        return nullptr;
    }
    zr_rope_t *rope = credential->*field;
    return rope != nullptr ? zr_rope_text(rope) : nullptr;
}

} // namespace

const char *vd_credential_get_cacert_file(const vd_credential_t *credential) {
    return file_of(credential, &vd_credential_t::cacert_file);
}

const char *vd_credential_get_cert_file(const vd_credential_t *credential) {
    return file_of(credential, &vd_credential_t::cert_file);
}

const char *vd_credential_get_key_file(const vd_credential_t *credential) {
    return file_of(credential, &vd_credential_t::key_file);
}

const char *vd_credential_get_crl_file(const vd_credential_t *credential) {
    return file_of(credential, &vd_credential_t::crl_file);
}

// The caller owns the result. Method 8 gives the form that vd_credential_parse_certificate_text
// reads, with a third colon only when there is a CRL: "ca.pem:c.pem:k.pem" or
// "ca.pem:c.pem:k.pem:crl.pem".
zr_rope_t *vd_credential_to_text(const vd_credential_t *credential) {
    vd_credential_check(credential);
    if (takes_password(credential->method))
        return zr_rope_duplicate(credential->password);
    const char *crl = vd_credential_get_crl_file(credential);
    return zr_rope_create_printf("%s:%s:%s%s%s", vd_credential_get_cacert_file(credential),
                                 vd_credential_get_cert_file(credential),
                                 vd_credential_get_key_file(credential), crl != nullptr ? ":" : "",
                                 crl != nullptr ? crl : "");
}
