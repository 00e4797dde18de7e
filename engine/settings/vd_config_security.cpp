// A virtual server's Security list: its entries (method and credential) and their keys: the
// password key K = H(H(P)) or a key written in hexadecimal for the challenge methods, and a TLS
// context for the TLS method.
#include "engine/session/vd_credential.h"
#include "engine/session/vd_trans_authenticate.h"
#include "engine/settings/vd_config.h"
#include "filters/encrypt/cryptmisc.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_string.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

namespace {

constexpr uint32_t MISMATCH = VD_AUTH_METHOD_MISMATCH;

// Accepts null because an entry's ropes are optional. The rope keeps its length, and only its
// bytes are overwritten.
void wipe(zr_rope_t *rope) {
    if (rope != nullptr && zr_rope_length(rope) != 0)
        OPENSSL_cleanse(zr_rope_text(rope), zr_rope_length(rope));
}

void wipe(std::string &s) {
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
}

vd_auth_method_t *entry_at(zr_array_t *entries, uint32_t i) {
    return static_cast<vd_auth_method_t *>(zr_array_get(entries, i));
}

// Describes one challenge method. The prefix marks a credential that is a written key, length is
// the key size in bytes, and hash selects the derivation from a password. The cipher name serves
// only the error messages.
struct challenge_key {
    const char *prefix;
    const char *cipher;
    uint32_t length;
    int32_t hash;
};

// The rows are indexed by the distance from VD_SECURITY_METHOD_SHA_DES, so their order must follow
// the numeric order of the methods. A number outside the range gives null.
const challenge_key *key_of(uint32_t method) {
    static const challenge_key keys[] = {{"SHA-", "DES", 20, SGF_SHA1},
                                         {"SHA-", "AES", 20, SGF_SHA1},
                                         {"SHA-", "None", 20, SGF_SHA1},
                                         {"SHA256-", "AES256", 32, SGF_SHA256},
                                         {"SHA256-", "None", 32, SGF_SHA256}};
    if (method < VD_SECURITY_METHOD_SHA_DES || method > VD_SECURITY_METHOD_SHA256_NONE)
        return nullptr;
    return &keys[method - VD_SECURITY_METHOD_SHA_DES];
}

// Turns an entry's credential text into what its method needs: nothing, a TLS context in
// tls_context, or raw key bytes in text. The credential text itself is left in place.
zr_errstack_t *build_key(vd_auth_method_t *entry) {
    const char *credential =
        entry->credential_text != nullptr ? zr_rope_text(entry->credential_text) : nullptr;
    if (entry->method == 0) {
        ZR_ASSERT_FAIL("Invalid security mode.");
        return nullptr;
    }
    // These methods take no credential, so one that was given is reported instead of being
    // silently ignored.
    if (entry->method == VD_SECURITY_METHOD_NONE || entry->method == VD_SECURITY_METHOD_SYSTEM ||
        entry->method > VD_SECURITY_METHOD_TLS_SHA256_AES256) {
        if (credential != nullptr)
            return zr_errstack_create(MISMATCH, "Security credential set when none expected.");
        return nullptr;
    }
    if (entry->method == VD_SECURITY_METHOD_TLS_SHA256_AES256) {
        // The context is assigned below without releasing an earlier one, so an entry must not be
        // built twice.
        ZR_ASSERT(entry->tls_context == nullptr, "Security context must be NULL.");
        vd_credential_t *made = nullptr;
        if (zr_errstack_t *e = vd_credential_parse_certificate_text(
                entry->method, VD_CREDENTIAL_FORMAT_FILES, credential != nullptr ? credential : "",
                false, &made))
            return e;
        entry->tls_context = made->tls_context;
        // The entry now owns the context. Clearing the pointer keeps the destruction of the
        // temporary credential from taking the context with it.
        made->tls_context = nullptr;
        vd_credential_destroy(made);
        return nullptr;
    }
    // The result is dereferenced unchecked, which relies on the branches above having taken every
    // method outside the challenge range.
    const challenge_key &k = *key_of(entry->method);
    if (credential == nullptr || credential[0] == 0)
        return zr_errstack_create(MISMATCH, "Missing password.");
    std::string key(k.length, '\0');
    size_t prefix = std::strlen(k.prefix);
    // A credential that begins with the prefix, in either case, is read as a written key and never
    // as a password. With "SHA256-" it must be 7 + 2 * 32 = 71 characters long, with "SHA-" 4 + 2
    // * 20 = 44.
    if (zr_string_is_prefix(k.prefix, credential, ZR_CASE_INSENSITIVE)) {
        if (std::strlen(credential) != prefix + 2 * k.length)
            return zr_errstack_create(MISMATCH, "%s%s:%sXX... argument is of the wrong length.",
                                      k.prefix, k.cipher, k.prefix);
        if (const char *reason =
                misc_hextobin_buffer(credential + prefix, 2 * k.length, key.data(), k.length)) {
            // Decoding may have stored some bytes before it met the bad digit. The message shows a
            // pattern of X characters, not the credential.
            wipe(key);
            return zr_errstack_create(MISMATCH, "%s Format is \"%s%s:%s%s\".", reason, k.prefix,
                                      k.cipher, k.prefix, std::string(2 * k.length, 'X').c_str());
        }
    } else {
        cryptmisc_derive_key(2, reinterpret_cast<uint8_t *>(key.data()), k.hash, credential,
                             uint32_t(std::strlen(credential)));
    }
    if (entry->text == nullptr)
        entry->text = zr_rope_create(nullptr);
    // A key from an earlier build is overwritten before the rope takes the new bytes. They are set
    // with an explicit length because a binary key may contain zero bytes.
    wipe(entry->text);
    zr_rope_set_bytes(entry->text, key.data(), k.length);
    wipe(key);
    return nullptr;
}

} // namespace

// Only splits and checks the list; keys are made later by vd_config_build_security_keys. After an
// error the entries already appended remain, and the caller has to destroy them.
zr_errstack_t *vd_config_parse_security(const char *text, zr_array_t *entries) {
    std::string all(text);
    size_t start = 0;
    zr_errstack_t *error = nullptr;
    while (error == nullptr && start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos)
            end = all.size();
        std::string item;
        // Blanks are dropped everywhere in the item, not just at its ends, so a credential "a b"
        // is stored as "ab". A comma always ends the item and cannot be part of a credential.
        for (size_t i = start; i < end; i++)
            if (all[i] != ' ' && all[i] != '\t')
                item += all[i];
        start = end + 1;
        if (item.empty())
            continue;
        size_t colon = item.find(':');
        std::string name = item.substr(0, colon);
        // A colon with nothing after it is an error here. An item with no colon passes with a null
        // credential, and build_key decides whether its method can do without one.
        if (colon != std::string::npos && colon + 1 == item.size())
            error = zr_errstack_create(MISMATCH, "Missing password.");
        uint32_t method = error == nullptr ? vd_security_method_from_name(name.c_str()) : 0;
        if (error == nullptr && method == 0)
            error =
                zr_errstack_create(MISMATCH, "Security method \"%s\" is not known.", name.c_str());
        // Compares method numbers, not spellings, and also covers entries that were in the array
        // before this call.
        for (uint32_t i = 0; error == nullptr && i < zr_array_count(entries); i++)
            if (entry_at(entries, i)->method == method)
                error = zr_errstack_create(
                    MISMATCH, "Security method \"%s\" has been defined more than once.",
                    name.c_str());
        if (error == nullptr) {
            // The key rope and the TLS context start as null and are filled in by build_key. The
            // credential is taken from item, so this must come before item is wiped.
            vd_auth_method_t entry{
                method,
                colon == std::string::npos ? nullptr : zr_rope_create(item.c_str() + colon + 1),
                nullptr, nullptr};
            zr_array_append(entries, &entry);
        }
        wipe(item);
    }
    wipe(all);
    return error;
}

// Stops at the first entry that fails. Entries before it keep their keys or contexts, which
// vd_config_security_destroy releases.
zr_errstack_t *vd_config_build_security_keys(zr_array_t *entries) {
    for (uint32_t i = 0; i < zr_array_count(entries); i++)
        if (zr_errstack_t *e = build_key(entry_at(entries, i)))
            return e;
    return nullptr;
}

void vd_config_security_destroy(zr_array_t *entries) {
    if (entries == nullptr)
        return;
    for (uint32_t i = 0; i < zr_array_count(entries); i++) {
        vd_auth_method_t *e = entry_at(entries, i);
        // Either rope may be null: the credential if the item had no colon, the key if it was
        // never built. Both can hold secrets, so each is overwritten before it is freed.
        for (zr_rope_t *rope : {e->credential_text, e->text}) {
            wipe(rope);
            if (rope != nullptr)
                zr_rope_destroy(rope);
        }
        if (e->tls_context != nullptr) {
            ZR_ASSERT(e->method == VD_SECURITY_METHOD_TLS_SHA256_AES256,
                      "Incorrect security mode.");
            zr_secure_socket_credential_destroy(e->tls_context);
        }
    }
    zr_array_destroy(entries);
}
