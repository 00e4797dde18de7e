// Authentication: the opening exchange in which client and server agree the security method,
// the None, System and TLS methods, and what the methods share (digests, nonces, ciphers).
#include "engine/session/vd_trans_authenticate.h"

#include "engine/session/vd_auth_int.h"
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_param.h"
#include "filters/encrypt/cryptmisc.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_miscsys.h"
#include "utility/core/zr_string.h"
#include "utility/core/zr_user.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

// ---- What the methods share ----

vd_auth_secret vd_auth_digest(int32_t function,
                              std::initializer_list<std::span<const uint8_t>> pieces) {
    // The pieces are hashed in the order given, as one run of bytes, so {nc, ns} and {ns, nc} give
    // different digests; both halves of a method must list them alike. The result is as wide as
    // the function's digest, 20 bytes for SHA-1.
    sgf_t *sgf = sgf_create(function);
    for (std::span<const uint8_t> piece : pieces)
        sgf_add(sgf, piece.data(), uint32_t(piece.size()));
    vd_auth_secret out(sgf_width(sgf));
    sgf_answer_into(sgf, out.data());
    sgf_destroy(sgf);
    return out;
}

// The result has the digest width of the chosen function, whatever the length of the input; times
// is handed on to the derivation as its repeat count, so both sides must pass the same number to
// get the same key.
vd_auth_secret vd_auth_derive(int32_t function, std::span<const uint8_t> input, uint32_t times) {
    vd_auth_secret out(sgf_width_of(function));
    cryptmisc_derive_key(times, out.data(), function, input.data(), uint32_t(input.size()));
    return out;
}

// Replaces whatever the caller's secret held with n new bytes. When an error comes back the
// contents are not usable as a nonce, and the caller owns the error.
zr_errstack_t *vd_auth_nonce(uint32_t n, vd_auth_secret *nonce) {
    *nonce = vd_auth_secret(n);
    return encrypt_random_u64(nonce->data(), n);
}

// Works in place: the result overwrites the input, so a caller that still needs the plaintext must
// copy it first. System passes a 128-byte block, which is 16 DES blocks of 8.
zr_errstack_t *vd_auth_cipher(encrypt_function_t *function, uint32_t direction,
                              const vd_auth_secret &key, uint8_t *buffer, uint32_t n) {
    return encrypt_buffer_in_place(function, direction, key.data(), uint32_t(key.size()), buffer,
                                   n);
}

const char *vd_auth_server_noun() {
    const vd_param_t *p = vd_param_current();
    return p->server_word != nullptr ? p->server_word : "server";
}

zr_log_t *vd_auth_client_log(transact_t *t) {
    return transact_get_cs(t)->log;
}

// The last step of both halves, reached only after the method has succeeded and the transaction is
// complete. A path that fails must return before it, or the connection would count as
// authenticated.
void vd_auth_authenticated(transact_t *t) {
    transact_set_authenticated(t);
    cs_set_read_timeout(transact_get_cs(t), 0);
}

// Builds the error that a failed method returns to the caller, who then owns it. With a reference,
// the reference becomes the first line and the formatted lines follow it; with NULL the formatted
// error is returned as it is.
zr_errstack_t *vd_auth_failure(uint32_t code, const char *reference, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_errstack_t *e = nullptr;
    if (reference != nullptr) {
        zr_errstack_t *text = vd_trans_error_v(code, format, args);
        e = zr_errstack_create(code, "Internal reference #%s.", reference);
        // The lines are copied through "%s" because they are already formatted: a percent sign
        // that came in with an argument must not be read as a format again. A text of two lines
        // gives a stack of three.
        for (uint32_t i = 0; i < zr_errstack_get_depth(text); i++)
            zr_errstack_add(e, "%s", zr_errstack_get_line(text, i));
        zr_errstack_destroy(text);
    } else {
        e = vd_trans_error_v(code, format, args);
    }
    va_end(args);
    return e;
}

// ---- Accounts for System ----

namespace {

// Answers only whether the name exists, so the system table reports FOUND or MISSING; UNREADABLE
// can come only from a replacement table.
int system_find(const char *account) {
    zr_user_t *user = zr_user_lookup(account);
    if (user == nullptr)
        return VD_AUTH_ACCOUNT_MISSING;
    zr_user_destroy(user);
    // The logon goes through the system's authentication service, which reads the hashed
    // passwords itself; the account record's password field ("x") tells nothing here.
    return VD_AUTH_ACCOUNT_FOUND;
}

// Looks the account up again, since the table's two functions share nothing but the name. An
// account that vanished after system_find therefore fails here like a wrong password.
bool system_logon(const char *account, const char *password) {
    zr_user_t *user = zr_user_lookup(account);
    if (user == nullptr)
        return false;
    bool ok = zr_user_logon(user, password);
    zr_user_destroy(user);
    return ok;
}

const vd_auth_accounts_t system_accounts = {system_find, system_logon};
// Holds a pointer, not a copy, so a replacement table must stay alive for as long as a server half
// may use it. It is atomic because connections may load it while another thread changes it.
std::atomic<const vd_auth_accounts_t *> accounts{&system_accounts};

} // namespace

void vd_auth_set_accounts(const vd_auth_accounts_t *replacement) {
    accounts.store(replacement != nullptr ? replacement : &system_accounts);
}

// ---- Method lists ----

uint32_t vd_security_method_list(const zr_array_t *methods, zr_rope_t *text) {
    // The separator is left out only before the first entry of this call, so text already in the
    // rope would run into the first name.
    ZR_ASSERT(zr_rope_is_empty(text), "Not empty.");
    uint32_t n = zr_array_count(methods);
    for (uint32_t i = 0; i < n; i++) {
        auto *entry = static_cast<const vd_auth_method_t *>(zr_array_get(methods, i));
        if (i > 0)
            zr_rope_append(text, ", ");
        zr_rope_append(text, vd_security_method_name(entry->method));
    }
    return n;
}

// With no method of its own the client takes the server's preference. Otherwise its own must be
// the preferred one or stand in the list: for preferred "None" and list "None, System", own
// "System" is chosen, while a name in neither gives 0.
uint32_t vd_security_method_choose(const char *preferred, const char *list, const char *own) {
    if (own == nullptr || own[0] == 0)
        return vd_security_method_from_name(preferred);
    // Tested before the list, so a server that sends an empty list can still be matched through
    // its preferred method.
    if (zr_string_equal(own, preferred, ZR_CASE_INSENSITIVE))
        return vd_security_method_from_name(own);
    zr_rope_t *items = zr_rope_create(list);
    bool listed = zr_string_list_contains(items, own, ZR_CASE_INSENSITIVE);
    zr_rope_destroy(items);
    return listed ? vd_security_method_from_name(own) : 0;
}

// ---- Client ----

namespace {

// Turns a missing password into "", so the methods need only look at the first character and treat
// NULL and empty alike.
const char *password_of(const vd_credential_t *credential) {
    const char *p = vd_credential_get_password(credential);
    return p != nullptr ? p : "";
}

// Tells the server on channel 1, where it expects "OK" or "Bye", that the client gives up. It must
// take the place of the "OK", not follow it, because the server reads that answer once.
void refuse(transact_t *t) {
    vd_trans_send(t, 1, "Bye");
    transact_send_eot(t);
}

zr_errstack_t *client_none(transact_t *t, const vd_credential_t *credential) {
    // Checked before "OK" goes out, so a client that has a password never agrees to an open
    // connection.
    if (password_of(credential)[0] != 0) {
        refuse(t);
        return vd_auth_failure(
            VD_AUTH_WRONG_PASSWORD, "C802D089",
            "You provided a password, but the server is using the None security\nmethod and "
            "does not perform any authentication or channel encryption.\nAborting, in case you "
            "were relying on getting a secure connection.\nTo connect to this server, do not "
            "provide a password.");
    }
    vd_trans_send(t, 1, "OK");
    // The client waits for the server's end before sending its own; server_none does the reverse.
    // Were both to wait first, neither would go on.
    transact_wait_eot(t);
    transact_send_eot(t);
    VD_LOG(vd_auth_client_log(t), ZR_LOG_WARNING,
           "The None security method neither authenticates nor encrypts: this connection is "
           "unencrypted.");
    return nullptr;
}

// Four steps: agree, swap nonces on channel 2, send the enciphered password on channel 3, read the
// verdict there. The channel contents and their order must match server_system exactly.
zr_errstack_t *client_system(transact_t *t, const vd_credential_t *credential) {
    const char *password = password_of(credential);
    if (password[0] == 0) {
        refuse(t);
        return vd_auth_failure(VD_AUTH_WRONG_PASSWORD, "64BD0A48",
                               "The server uses the %s security method, which requires\na "
                               "password. However, you did not provide a password, so the\n"
                               "communication failed.",
                               "System");
    }
    vd_trans_send(t, 1, "OK");
    vd_auth_secret nc;
    if (zr_errstack_t *e = vd_auth_nonce(20, &nc))
        return e;
    // Each side writes its nonce and ends the channel before it waits for the other's, so the
    // exchange cannot stall whichever side is faster.
    transact_write(t, 2, nc.data(), 20);
    transact_end_channel(t, 2);
    transact_wait_channel(t, 2);
    if (transact_available(t, 2) != 20)
        return vd_auth_failure(VD_TRANS_NETWORK_FAILURE, "01510820",
                               "The server returned an incorrect response in %s.",
                               "System:Auth.Chan2");
    vd_auth_secret ns(20);
    transact_read(t, 2, ns.data(), 20);
    // The client's nonce comes first here and in server_system; turning the pair round on one side
    // only would give two different keys, and the server would decipher nonsense.
    vd_auth_secret key = vd_auth_digest(SGF_SHA1, {vd_auth_bytes(nc), vd_auth_bytes(ns)});
    key.append({reinterpret_cast<const uint8_t *>(VD_AUTH_KEY_SUFFIX), VD_AUTH_KEY_SUFFIX_LENGTH});
    size_t length = std::strlen(password);
    // Keeps the copy inside the 128-byte block and leaves its last byte untouched: 127 characters
    // pass, 128 are turned down.
    if (length > VD_AUTH_SYSTEM_PASSWORD_MAX)
        return zr_errstack_create(VD_AUTH_WRONG_PASSWORD, "The password is too long.");
    vd_auth_secret block(128);
    std::memcpy(block.data(), password, length);
    // The whole block is enciphered, not just the password, so 128 bytes go out for a password of
    // 3 characters as for one of 127, and the size on the wire does not give its length away.
    if (zr_errstack_t *e =
            vd_auth_cipher(&ef_des3cbc, ENCRYPT_DIRECTION_ENCRYPT, key, block.data(), 128))
        return e;
    transact_write(t, 3, block.data(), 128);
    transact_end_channel(t, 3);
    std::string reply;
    if (zr_errstack_t *e = vd_trans_read_string(t, 3, 1023, &reply))
        return e;
    if (reply == "Bye")
        return vd_auth_failure(VD_AUTH_WRONG_PASSWORD, "CB6C25E5",
                               "The server identified the password you provided as incorrect.\n"
                               "(Note: The password was disclosed to the server).");
    if (reply != "OK")
        return vd_auth_failure(VD_TRANS_NETWORK_FAILURE, "23CD6FDF",
                               "The server returned an incorrect response in %s.",
                               "System:Auth.Chan3");
    // The verdict and both ends still travel unenciphered. Enciphering starts only after them and
    // at the same point in server_system; if one side began earlier, the other could not read its
    // parcels.
    transact_wait_eot(t);
    transact_send_eot(t);
    transact_encrypt(t, &ef_des3cbc, key.data(), uint32_t(key.size()));
    return nullptr;
}

// Needs a TLS context in the credential, asserted before the client commits itself with "OK".
zr_errstack_t *client_tls(transact_t *t, const vd_credential_t *credential) {
    zr_secure_socket_credential_t *context = vd_credential_get_tls_context(credential);
    ZR_ASSERT(context != nullptr, "No security context.");
    transact_write_text(t, 1, "OK");
    // Both sides finish this exchange before the handshake starts, so that no parcel of it gets
    // mixed with the handshake's bytes. Here the client ends first and the server second, the
    // reverse of None and System.
    transact_send_eot(t);
    transact_wait_eot(t);
    return transact_secure_connect(t, context);
}

} // namespace

// Reads the server's offer, picks a method, announces it and runs that method's client half.
// Errors leave through the frame's slot own; while it is null the steps go on, and only then is
// the connection marked authenticated.
zr_errstack_t *vd_trans_authenticate(transact_t *t, const vd_credential_t *credential) {
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        const char *own_name = vd_credential_get_method_name(credential);
        vd_trans_send(t, 0, "Authenticate");
        std::string preferred;
        std::string list;
        // Channel 1 carries the preferred method and channel 5 the full list. The same two
        // channels take the client's reply, the choice on 5 and "OK" or "Bye" on 1.
        own = vd_trans_read_string(t, 1, VD_TRANS_TEXT_MAX, &preferred);
        if (own == nullptr)
            own = vd_trans_read_string(t, 5, VD_TRANS_TEXT_MAX, &list);
        if (own != nullptr)
            return;
        uint32_t choice = vd_security_method_choose(preferred.c_str(), list.c_str(), own_name);
        if (choice != 0)
            transact_write_text(t, 5, vd_security_method_name(choice));
        // The choice must be sent and its channel ended before the method answers on channel 1:
        // the server reads channel 1 first and then looks at channel 5 without waiting for it.
        // With no choice the channel ends empty and "Bye" follows.
        transact_end_channel(t, 5);
        if (choice == 0) {
            refuse(t);
            own = vd_trans_error(VD_AUTH_METHOD_MISMATCH,
                                 "You specified the \"%s\" security method for this "
                                 "connection.\nHowever, the server uses security method(s) "
                                 "\"%s\".",
                                 own_name, list.empty() ? preferred.c_str() : list.c_str());
            return;
        }
        switch (choice) {
        case VD_SECURITY_METHOD_NONE:
            own = client_none(t, credential);
            break;
        case VD_SECURITY_METHOD_SYSTEM:
            own = client_system(t, credential);
            break;
        case VD_SECURITY_METHOD_TLS_SHA256_AES256:
            own = client_tls(t, credential);
            if (own != nullptr)
                return; // the transaction is not completed
            break;
        default:
            // Every method without a case of its own, the challenge methods, is told apart by the
            // number passed along.
            own = vd_auth_client_challenge(t, credential, choice);
            break;
        }
        if (own != nullptr)
            return;
        transact_complete(t);
        vd_auth_authenticated(t);
    });
}

// ---- Server ----

namespace {

// Has nothing to check, so it cannot fail; it only closes the exchange in the order client_none
// expects and leaves a warning in the log.
bool server_none(transact_t *t, zr_log_t *log) {
    transact_send_eot(t);
    transact_wait_eot(t);
    VD_LOG(log, ZR_LOG_WARNING,
           "The None security method neither authenticates nor encrypts: this connection is "
           "unencrypted.");
    return true;
}

// The server's side of client_system. The caller supplies the account name; the client sends only
// a password, so it cannot choose which account it is checked against.
bool server_system(transact_t *t, zr_log_t *log, const char *account, const char *virtual_name) {
    const char *noun = vd_auth_server_noun();
    vd_auth_secret ns;
    if (zr_errstack_t *e = vd_auth_nonce(20, &ns)) {
        vd_trans_log_error(log, e);
        zr_errstack_destroy(e);
        return false;
    }
    transact_write(t, 2, ns.data(), 20);
    transact_end_channel(t, 2);
    transact_wait_channel(t, 2);
    vd_auth_secret nc(20);
    if (transact_read(t, 2, nc.data(), 20) < 20) {
        VD_LOG(log, ZR_LOG_SEVERE,
               "In System authentication, the client returned an incorrect response (length) on "
               "channel 2 for X.");
        return false;
    }
    // Same pieces in the same order as in client_system, the client's nonce first, although here
    // the server's was made first.
    vd_auth_secret key = vd_auth_digest(SGF_SHA1, {vd_auth_bytes(nc), vd_auth_bytes(ns)});
    key.append({reinterpret_cast<const uint8_t *>(VD_AUTH_KEY_SUFFIX), VD_AUTH_KEY_SUFFIX_LENGTH});
    transact_wait_channel(t, 3);
    vd_auth_secret buffer(1024);
    uint32_t n = transact_read(t, 3, buffer.data(), 1024);
    // Starts as refused, and only the branch after a successful logon clears it, so each failure
    // ends in the same "Bye". The client cannot tell a missing account from a wrong password; the
    // difference goes to the log alone.
    bool refused = true;
    if (n % 8 != 0) {
        VD_LOG(log, ZR_LOG_SEVERE,
               "During System authentication, the client returned a DES3(P;Z+,S) on channel 3 "
               "whose length was not a multiple of 8.");
    } else if (zr_errstack_t *e = vd_auth_cipher(&ef_des3cbc, ENCRYPT_DIRECTION_DECRYPT, key,
                                                 buffer.data(), 128)) {
        vd_trans_log_error(log, e);
        zr_errstack_destroy(e);
    } else {
        // At most 127 characters reach us; a block without its zero byte is cut there.
        const char *text = reinterpret_cast<const char *>(buffer.data());
        std::string password(text, strnlen(text, 128));
        // Loaded once, so find and logon come from the same table even if vd_auth_set_accounts
        // runs in between.
        const vd_auth_accounts_t *check = accounts.load();
        int state = check->find(account);
        if (state == VD_AUTH_ACCOUNT_MISSING)
            VD_LOG(log, ZR_LOG_SEVERE,
                   "During System authentication, the username \"%s\" associated with the "
                   "selected virtual %s \"%s\" is not a valid user account on the %s computer.",
                   account, noun, virtual_name, noun);
        else if (state == VD_AUTH_ACCOUNT_UNREADABLE)
            VD_LOG(log, ZR_LOG_SEVERE,
                   "During System authentication, the %s was unable to authenticate the password "
                   "provided by the client because the server has not been installed with enough "
                   "privilege to access the hashed system passwords.",
                   noun);
        else if (!check->logon(account, password.c_str()))
            VD_LOG(log, ZR_LOG_SEVERE,
                   "During System authentication for virtual %s \"%s\", which authenticates "
                   "using the system account \"%s\", the password provided by the client was "
                   "incorrect.",
                   noun, virtual_name, account);
        else
            refused = false;
        // A std::string frees its memory without wiping it, so the deciphered password is
        // overwritten here, on success and failure alike.
        OPENSSL_cleanse(password.data(), password.size());
    }
    if (refused) {
        vd_trans_send(t, 3, "Bye");
        return false;
    }
    // "OK" and the end must leave before enciphering is switched on, since the client turns its
    // own on only after reading them.
    vd_trans_send(t, 3, "OK");
    transact_send_eot(t);
    transact_wait_eot(t);
    VD_LOG(log, ZR_LOG_INFORMATION, "The connection will be encrypted using %s from now on.",
           "DES3-CBC");
    transact_encrypt(t, &ef_des3cbc, key.data(), uint32_t(key.size()));
    return true;
}

bool server_tls(transact_t *t, zr_log_t *log, zr_secure_socket_credential_t *context) {
    transact_wait_eot(t);
    transact_send_eot(t);
    if (zr_errstack_t *e = transact_secure_accept(t, context)) {
        VD_LOG(log, ZR_LOG_ERROR, "%s", zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_LOG));
        zr_errstack_destroy(e);
        return false;
    }
    return true;
}

} // namespace

// Offers the methods, reads the client's pick and runs that method's server half. A failed method
// returns 2 before the transaction is completed or the connection marked; only the last lines
// return 0.
int vd_trans_authenticate_server(transact_t *t, zr_log_t *log, const zr_array_t *methods,
                                 const char *virtual_server_name) {
    return vd_trans_server_frame(log, [&](zr_errstack_t *&) -> int {
        const char *noun = vd_auth_server_noun();
        // Entry 0 serves below as the preferred method, so an empty array has to stop here.
        if (zr_array_count(methods) == 0) {
            ZR_ASSERT_FAIL("No security methods specified.");
            return 2;
        }
        // The entries are cast from the array's untyped storage, so another element size would
        // make each entry after the first read from the wrong place.
        ZR_ASSERT(zr_array_element_size(methods) == sizeof(vd_auth_method_t),
                  "Array elements incorrect size.");
        auto entry_at = [&](uint32_t i) {
            return static_cast<const vd_auth_method_t *>(zr_array_get(methods, i));
        };
        vd_rope_ptr list = vd_rope_new();
        vd_security_method_list(methods, list.get());
        VD_LOG(log, ZR_LOG_DEBUG, "Virtual %s's security method(s) \"%s\".", noun,
               zr_rope_text(list.get()));
        zr_errstack_t *e = transact_send_text_nothrow(t, 5, zr_rope_text(list.get()));
        // The first entry is the preference, so the order of the configured array matters: with
        // "System, None" a client that names no method gets System.
        if (e == nullptr)
            e = transact_send_text_nothrow(t, 1, vd_security_method_name(entry_at(0)->method));
        if (e != nullptr) {
            VD_LOG(log, ZR_LOG_SEVERE, "%s", zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_LOG));
            zr_errstack_destroy(e);
            return 2;
        }
        std::string answer;
        // Starts as the preferred method and is replaced only if the client put something on
        // channel 5, so a client that answers a bare "OK" accepts the preference.
        std::string name = vd_security_method_name(entry_at(0)->method);
        e = vd_trans_read_string(t, 1, VD_TRANS_TEXT_MAX, &answer);
        if (e == nullptr && transact_available(t, 5) != 0)
            e = vd_trans_read_string(t, 5, VD_TRANS_TEXT_MAX, &name);
        if (e != nullptr) {
            vd_trans_log_error(log, e);
            zr_errstack_destroy(e);
            return 2;
        }
        if (answer == "Bye") {
            VD_LOG(log, ZR_LOG_SEVERE, "The client rejected the security method.");
            return 2;
        }
        if (answer != "OK") {
            VD_LOG(log, ZR_LOG_SEVERE,
                   "An error occurred in the client/%s transaction. In Auth.chan1, %s was "
                   "expecting \"OK\" or \"Bye\", received \"%s\".",
                   noun, noun, answer.c_str());
            return 2;
        }
        // The name comes from the client, so it counts only if it matches a configured entry. An
        // unknown name gives 0, which skips the search altogether and is refused below.
        uint32_t method = vd_security_method_from_name(name.c_str());
        const vd_auth_method_t *entry = nullptr;
        for (uint32_t i = 0; i < zr_array_count(methods) && method != 0; i++)
            if (entry_at(i)->method == method)
                entry = entry_at(i);
        if (entry == nullptr) {
            VD_LOG(log, ZR_LOG_SEVERE,
                   "An error occurred in the client/%s transaction. In Auth.chan2, %s was "
                   "expecting an authentication method, received \"%s\".",
                   noun, noun, name.c_str());
            return 2;
        }
        bool ok = false;
        switch (method) {
        case VD_SECURITY_METHOD_NONE:
            ok = server_none(t, log);
            break;
        case VD_SECURITY_METHOD_SYSTEM:
            ok = server_system(t, log, entry->text != nullptr ? zr_rope_text(entry->text) : "",
                               virtual_server_name != nullptr ? virtual_server_name : "");
            break;
        case VD_SECURITY_METHOD_TLS_SHA256_AES256:
            // An entry without a TLS context fails here, before the client's end is awaited or a
            // handshake tried.
            ok = entry->tls_context != nullptr && server_tls(t, log, entry->tls_context);
            break;
        default:
            ok = vd_auth_server_challenge(t, log, entry);
            break;
        }
        if (!ok)
            return 2;
        transact_complete(t);
        vd_auth_authenticated(t);
        return 0;
    });
}
