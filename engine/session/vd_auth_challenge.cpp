// The challenge methods of authentication: each side proves that it holds K = H(H(P)) by
// answering the other's nonce, and the client then proves P through the session key
// S = H(K | Nc | Ns), which also enciphers the later parcels of the enciphering methods.
// K stands for the password (whoever has it can pose as either side) and the exchange has no
// forward secrecy; peers speak exactly this, so it stays as it is.
#include "engine/session/vd_auth_int.h"
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "engine/settings/vd_log.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_assert.h"

#include <cstring>
#include <string>

namespace {

// One row describes a whole method, so the client and server routines share a single flow and
// branch on suffix and encrypt_after. The sizes hang together: channel2 is nonce plus digest width
// (SHA-DES 20 + 20 = 40, SHA-AES 28 + 20 = 48, SHA256-AES256 32 + 32 = 64), and both channel sizes
// must be whole cipher blocks because vd_auth_cipher does not pad.
struct challenge_method {
    uint32_t method;
    int32_t hash;       // signature function
    uint32_t nonce;     // bytes
    // Not read by cipher_key when suffix is set; there the key is 20 digest bytes followed by the
    // suffix.
    uint32_t key;       // bytes of Kx and Sx
    bool suffix;        // Kx and Sx end in the key suffix (SHA-DES)
    bool encrypt_after; // the later parcels are enciphered
    encrypt_function_t *cipher;
    uint32_t channel2; // size of E(X;H(X))
    uint32_t channel4; // size of E(H(P) ...)
    const char *xhx;   // the server's names of its messages in log lines
    const char *xhx_reply;
    const char *hp;
    const char *link; // the cipher's name in the "encrypted from now on" line
    uint32_t link_level;
    // Internal references of the client's failures, in the order of the failure table.
    const char *const *refs;
};

// Indexed by the client alone: 0 no password, 1 "Bye" and 2 another wrong reply on channel 2, 3
// wrong length and 4 repeated nonce and 5 failed proof on channel 3, 6 "Bye" and 7 another wrong
// reply on channel 4. The AES tables below keep the same order.
const char *const des_refs[8] = {"2A8835EE", "63EB9FCF", "CA0BB701", "3C75D7F4",
                                 "C8808958", "FCF4AE5B", "A9546F39", "79C6F671"};
const char *const aes_refs[8] = {"77468D7D", "AD286E52", "50C8C140", "CC9829D4",
                                 "7FB5A33D", "BA543092", "54502071", "44C83DE9"};
const char *const aes256_refs[8] = {"AFCF5D0",  "3B8C2E19", "D3F70C8E", "B8C7A8AC",
                                    "B2E77352", "F7AD2B56", "F548076D", "B2D58CC7"};

// The None methods run the same enciphered handshake as their AES counterparts and differ in
// encrypt_after alone. The fields are filled by position, so a new field in the struct needs a
// value at the same place in each row.
const challenge_method methods[] = {
    {VD_SECURITY_METHOD_SHA_DES, SGF_SHA1, 20, 24, true, true, &ef_des3cbc, 40, 24, "DES3(X;H(X))",
     "DES3(X,H(X))", "DES3(H(P))", "DES3-CBC", ZR_LOG_SEVERE, des_refs},
    {VD_SECURITY_METHOD_SHA_AES, SGF_SHA1, 28, 16, false, true, &ef_aes128cbc, 48, 32,
     "AES(X;H(X))", "AES(X,H(X))", "AES(H(P))", "AES-CBC", ZR_LOG_INFORMATION, aes_refs},
    {VD_SECURITY_METHOD_SHA_NONE, SGF_SHA1, 28, 16, false, false, &ef_aes128cbc, 48, 32,
     "AES(X;H(X))", "AES(X,H(X))", "AES(H(P))", "AES-CBC", ZR_LOG_INFORMATION, aes_refs},
    {VD_SECURITY_METHOD_SHA256_AES256, SGF_SHA256, 32, 32, false, true, &ef_aes256cbc, 64, 32,
     "AES256(X;H(X))", "AES256(X,H(X))", "AES256(H(P))", "AES256-CBC", ZR_LOG_INFORMATION,
     aes256_refs},
    {VD_SECURITY_METHOD_SHA256_NONE, SGF_SHA256, 32, 32, false, false, &ef_aes256cbc, 64, 32,
     "AES256(X;H(X))", "AES256(X,H(X))", "AES256(H(P))", "AES256-CBC", ZR_LOG_INFORMATION,
     aes256_refs},
};

// Hands out a pointer into the static table, so there is nothing to free. Both callers dereference
// the result at once, so the method has to be one of the five in the table.
const challenge_method *method_of(uint32_t method) {
    for (const challenge_method &m : methods)
        if (m.method == method)
            return &m;
    ZR_ASSERT_FAIL("Bad security method.");
    return nullptr;
}

const std::span<const uint8_t> suffix_bytes() {
    return {reinterpret_cast<const uint8_t *>(VD_AUTH_KEY_SUFFIX), VD_AUTH_KEY_SUFFIX_LENGTH};
}

// Kx from K, Sx from S.
vd_auth_secret cipher_key(const challenge_method &m, const vd_auth_secret &digest) {
    // The digest must hold at least the bytes taken here: SHA-AES uses the first 16 of a 20-byte
    // SHA-1 digest, the SHA-256 methods all 32, and SHA-DES all 20 before the suffix. The server
    // checks the width of its stored K before it calls this.
    vd_auth_secret key;
    key.bytes.assign(digest.bytes.begin(), digest.bytes.begin() + (m.suffix ? 20 : m.key));
    if (m.suffix)
        key.append(suffix_bytes());
    return key;
}

// E(X ‖ H(X)).
zr_errstack_t *sealed_nonce(const challenge_method &m, const vd_auth_secret &kx,
                            const vd_auth_secret &nonce, vd_auth_secret *out) {
    *out = nonce;
    // The digest covers the nonce alone and lands behind it, which is the layout open_nonce splits
    // again.
    out->append(vd_auth_bytes(vd_auth_digest(m.hash, {vd_auth_bytes(nonce)})));
    // Enciphers in place, so out holds plain text until this returns. For SHA-AES that is 48
    // bytes, three AES blocks.
    return vd_auth_cipher(m.cipher, ENCRYPT_DIRECTION_ENCRYPT, kx, out->data(),
                          uint32_t(out->size()));
}

// D(block) split into the nonce and whether the claimed H(nonce) holds.
zr_errstack_t *open_nonce(const challenge_method &m, const vd_auth_secret &kx,
                          vd_auth_secret *block, vd_auth_secret *nonce, bool *proved) {
    // With no padding to check, deciphering under a wrong key still succeeds and yields noise; the
    // mismatch shows up as proved == false and not as an error.
    if (zr_errstack_t *e = vd_auth_cipher(m.cipher, ENCRYPT_DIRECTION_DECRYPT, kx, block->data(),
                                          uint32_t(block->size())))
        return e;
    // For SHA-DES the 40 bytes split into nonce 0..19 and claimed digest 20..39.
    nonce->bytes.assign(block->bytes.begin(), block->bytes.begin() + m.nonce);
    vd_auth_secret claimed;
    claimed.bytes.assign(block->bytes.begin() + m.nonce, block->bytes.end());
    *proved = claimed == vd_auth_digest(m.hash, {vd_auth_bytes(*nonce)});
    // No error does not mean that the peer passed: the caller has to test proved as well.
    return nullptr;
}

// The callers first compare transact_available with n, so exactly one whole block is waiting when
// this reads.
vd_auth_secret read_block(transact_t *t, uint16_t channel, uint32_t n) {
    vd_auth_secret block(n);
    transact_read(t, channel, block.data(), n);
    return block;
}

// The refusal used by both sides: the peer gets a word it can recognise on the channel it is
// waiting for, then the end of the transmission.
void bye_and_eot(transact_t *t, uint16_t channel) {
    vd_trans_send(t, channel, "Bye");
    transact_send_eot(t);
}

} // namespace

// Walks the channels in step with vd_auth_server_challenge: 1 accepts the method, 2 carries the
// client's nonce, 3 the server's, 4 the proof of H(P). Any change of order, size or reply word has
// to be made on both sides.
zr_errstack_t *vd_auth_client_challenge(transact_t *t, const vd_credential_t *credential,
                                        uint32_t method) {
    const challenge_method &m = *method_of(method);
    const char *name = vd_security_method_name(method);
    // A missing password becomes an empty one, and the test below refuses both alike.
    std::string password = vd_credential_get_password(credential) != nullptr
                               ? vd_credential_get_password(credential)
                               : "";
    // Holds a reference and is declared after the string, so its destructor runs first, on every
    // return path, while the characters still exist.
    struct wipe_on_exit {
        std::string &s;
        ~wipe_on_exit() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipe{password};
    if (password.empty()) {
        bye_and_eot(t, 1);
        return vd_auth_failure(VD_AUTH_WRONG_PASSWORD, m.refs[0],
                               "The server uses the %s security method, which requires\na "
                               "password. However, you did not provide a password, so the\n"
                               "communication failed.",
                               name);
    }
    vd_trans_send(t, 1, "OK");
    // One round gives H(P), which is kept back for channel 4; two rounds give K, the value the
    // server holds.
    vd_auth_secret hp = vd_auth_derive(m.hash, vd_auth_bytes(password), 1);
    vd_auth_secret k = vd_auth_derive(m.hash, vd_auth_bytes(password), 2);
    vd_auth_secret kx = cipher_key(m, k);

    vd_auth_secret nc;
    vd_auth_secret sealed;
    if (zr_errstack_t *e = vd_auth_nonce(m.nonce, &nc))
        return e;
    if (zr_errstack_t *e = sealed_nonce(m, kx, nc, &sealed))
        return e;
    // The block length tells the server whether both sides mean the same method: it refuses
    // anything but channel2 bytes.
    transact_write(t, 2, sealed.data(), uint32_t(sealed.size()));
    transact_end_channel(t, 2);
    std::string reply;
    if (zr_errstack_t *e = vd_trans_read_string(t, 2, 1023, &reply))
        return e;
    // Reported as a wrong password, the usual cause. The server sends the same word on this
    // channel when it holds no key, gets a wrong length or sees equal nonces; its log tells these
    // cases apart.
    if (reply == "Bye")
        return vd_auth_failure(VD_AUTH_WRONG_PASSWORD, m.refs[1],
                               "The server identified the password you provided as incorrect.\n"
                               "(Note: The password was not disclosed to the server).");
    if (reply != "OK")
        return vd_auth_failure(VD_TRANS_NETWORK_FAILURE, m.refs[2],
                               "The server returned an incorrect response in %s.", "Auth.Chan2");

    transact_wait_channel(t, 3);
    if (transact_available(t, 3) != m.channel2)
        return vd_auth_failure(VD_TRANS_NETWORK_FAILURE, m.refs[3],
                               "The server returned an incorrect response in %s.", "Auth.Chan3");
    // The server seals its nonce with the same Kx, so no second key is needed yet.
    vd_auth_secret block = read_block(t, 3, m.channel2);
    vd_auth_secret ns;
    bool proved = false;
    if (zr_errstack_t *e = open_nonce(m, kx, &block, &ns, &proved))
        return e;
    // Has to stand apart from the proved test: a peer that merely returned the client's own
    // channel 2 block would pass that one, since the digest inside matches its nonce.
    if (ns == nc) {
        bye_and_eot(t, 3);
        return vd_auth_failure(
            VD_TRANS_NETWORK_FAILURE, m.refs[4],
            "The server returned a random number identical to that provided\nby this client. "
            "This suggests that the server is a spoof server\nthat is attempting a replay "
            "attack.\n(Note: The password was not disclosed to the server during all this).");
    }
    if (!proved) {
        bye_and_eot(t, 3);
        return vd_auth_failure(
            VD_TRANS_NETWORK_FAILURE, m.refs[5],
            "The server could not prove that it was configured using the password\nyou "
            "provided, despite its claim of having just authenticated your\npassword. In theory, "
            "this means that the server to which you connected\ncould be a spoof server. "
            "Consequently, the connection was aborted.\n(Note: The password was not disclosed "
            "to the server during all this).");
    }
    vd_trans_send(t, 3, "OK");

    // The order K, Nc, Ns is part of the protocol; the server joins the pieces the same way, and a
    // swap would give the two sides different session keys.
    vd_auth_secret s =
        vd_auth_digest(m.hash, {vd_auth_bytes(k), vd_auth_bytes(nc), vd_auth_bytes(ns)});
    vd_auth_secret sx = cipher_key(m, s);
    // A copy, because the cipher below overwrites its buffer.
    vd_auth_secret proof = hp;
    if (m.suffix)
        proof.append(suffix_bytes());
    // Fills up with zeros to whole blocks: SHA-AES goes from 20 to 32 bytes with 12 zeros, while a
    // SHA-256 digest already has its 32.
    proof.bytes.resize(m.channel4, 0);
    if (zr_errstack_t *e =
            vd_auth_cipher(m.cipher, ENCRYPT_DIRECTION_ENCRYPT, sx, proof.data(), m.channel4))
        return e;
    transact_write(t, 4, proof.data(), m.channel4);
    transact_end_channel(t, 4);
    if (zr_errstack_t *e = vd_trans_read_string(t, 4, 1023, &reply))
        return e;
    // Not reported as a wrong password: the server has already accepted the client's proof of K on
    // channel 2.
    if (reply == "Bye")
        return vd_auth_failure(VD_TRANS_NETWORK_FAILURE, m.refs[6],
                               "The server rejected the hashed password in Auth.Chan4.\nThis "
                               "implies an error in the client or server software.\n(Note: The "
                               "password was not disclosed to the server).");
    if (reply != "OK")
        return vd_auth_failure(VD_TRANS_NETWORK_FAILURE, m.refs[7],
                               "The server returned an incorrect response in %s.", "Auth.Chan4");
    // The server sends its end first and then waits, so waiting first here cannot leave both sides
    // waiting for each other.
    transact_wait_eot(t);
    transact_send_eot(t);
    // Turned on after both ends have passed, at the same point as on the server; up to here the
    // transaction itself is not enciphered under Sx.
    if (m.encrypt_after)
        transact_encrypt(t, m.cipher, sx.data(), uint32_t(sx.size()));
    else
        VD_LOG(vd_auth_client_log(t), ZR_LOG_WARNING,
               "The %s security method authenticates but does not encrypt: this connection is "
               "unencrypted.",
               name);
    return nullptr;
}

// Returns true once the client has proved H(P). Each failure is logged here and comes back as
// false, so the caller gets no error object to destroy.
bool vd_auth_server_challenge(transact_t *t, zr_log_t *log, const vd_auth_method_t *entry) {
    const challenge_method &m = *method_of(entry->method);
    const char *name = vd_security_method_name(entry->method);
    const char *noun = vd_auth_server_noun();
    vd_auth_secret k;
    // Copied by length and not up to a terminator, since a raw digest may contain zero bytes.
    if (entry->text != nullptr)
        k.bytes.assign(zr_rope_text(entry->text),
                       zr_rope_text(entry->text) + zr_rope_length(entry->text));
    // Also catches an entry without text, whose K stays empty. A shorter K would make cipher_key
    // read past its end.
    if (k.size() != sgf_width_of(m.hash)) {
        VD_LOG(log, ZR_LOG_SEVERE, "In %s authentication, the %s holds no key for the method.",
               name, noun);
        bye_and_eot(t, 2);
        return false;
    }
    vd_auth_secret kx = cipher_key(m, k);
    // Returns false so that a failing step can log, free the error and leave in one statement.
    auto log_error = [&](zr_errstack_t *e) {
        vd_trans_log_error(log, e);
        zr_errstack_destroy(e);
        return false;
    };

    // Drawn before the client's block is read, so that it is at hand for the comparison of the
    // nonces.
    vd_auth_secret ns;
    if (zr_errstack_t *e = vd_auth_nonce(m.nonce, &ns))
        return log_error(e);
    transact_wait_channel(t, 2);
    if (transact_available(t, 2) != m.channel2) {
        VD_LOG(log, ZR_LOG_SEVERE, "In %s authentication, client provided wrong length %s.", name,
               m.xhx);
        bye_and_eot(t, 2);
        return false;
    }
    vd_auth_secret block = read_block(t, 2, m.channel2);
    vd_auth_secret nc;
    bool proved = false;
    if (zr_errstack_t *e = open_nonce(m, kx, &block, &nc, &proved))
        return log_error(e);
    if (nc == ns) {
        // Either the random source repeats itself or a client replays what it saw.
        VD_LOG(log, ZR_LOG_FATAL,
               "In a coincidence that defies the imagination, two %u-bit random numbers "
               "generated by the client and the %s are identical. This suggests very bad random "
               "number generation or some form of stored-replay attack.",
               m.nonce * 8, noun);
        bye_and_eot(t, 2);
        return false;
    }
    // Noise after deciphering means that the client's Kx, and so its password, differs from the
    // one behind K.
    if (!proved) {
        VD_LOG(log, ZR_LOG_SEVERE,
               "In %s authentication, client provided incorrect password (X vs H(X) error).", name);
        bye_and_eot(t, 2);
        return false;
    }
    vd_trans_send(t, 2, "OK");
    vd_auth_secret sealed;
    // The server's half of the proof: sealing its own nonce shows the client that it holds K too.
    if (zr_errstack_t *e = sealed_nonce(m, kx, ns, &sealed))
        return log_error(e);
    transact_write(t, 3, sealed.data(), uint32_t(sealed.size()));
    transact_end_channel(t, 3);

    std::string reply;
    if (zr_errstack_t *e = vd_trans_read_string(t, 3, 1023, &reply))
        return log_error(e);
    // No "Bye" goes back here, because the client has already sent its own together with its end
    // of transmission.
    if (reply == "Bye") {
        VD_LOG(log, ZR_LOG_SEVERE,
               "In %s authentication, the client identified the %s's Y;H(Y) as invalid. As the "
               "client had already provided a valid %s, this is unexpected and suggests an "
               "attack or a bug in the %s or client.",
               name, noun, m.xhx_reply, noun);
        return false;
    }
    if (reply != "OK") {
        VD_LOG(log, ZR_LOG_SEVERE,
               "In %s authentication, the client returned an incorrect response.", name);
        return false;
    }
    // Must match the client's order of K, Nc and Ns exactly.
    vd_auth_secret s =
        vd_auth_digest(m.hash, {vd_auth_bytes(k), vd_auth_bytes(nc), vd_auth_bytes(ns)});
    vd_auth_secret sx = cipher_key(m, s);
    transact_wait_channel(t, 4);
    if (transact_available(t, 4) != m.channel4) {
        VD_LOG(log, ZR_LOG_SEVERE, "In %s authentication, client provided wrong length %s.", name,
               m.hp);
        bye_and_eot(t, 4);
        return false;
    }
    vd_auth_secret proof = read_block(t, 4, m.channel4);
    if (zr_errstack_t *e =
            vd_auth_cipher(m.cipher, ENCRYPT_DIRECTION_DECRYPT, sx, proof.data(), m.channel4))
        return log_error(e);
    // Leaves out what follows the digest: for SHA-DES 20 of 24 bytes count, for SHA-AES 20 of 32,
    // for the SHA-256 methods all 32.
    uint32_t width = sgf_width_of(m.hash);
    // The server does not hold H(P), so it hashes what it received once more and compares that
    // with K = H(H(P)).
    if (!(vd_auth_digest(m.hash, {std::span<const uint8_t>(proof.data(), width)}) == k)) {
        VD_LOG(log, ZR_LOG_SEVERE, "In %s authentication, client provided an incorrect H(P).",
               name);
        bye_and_eot(t, 4);
        return false;
    }
    vd_trans_send(t, 4, "OK");
    // Mirror image of the client, which waits for this end before it sends its own.
    transact_send_eot(t);
    transact_wait_eot(t);
    // Sx is the key the client derived for itself; it was not sent over the connection.
    if (m.encrypt_after) {
        VD_LOG(log, m.link_level, "The connection will be encrypted using %s from now on.", m.link);
        transact_encrypt(t, m.cipher, sx.data(), uint32_t(sx.size()));
    } else {
        VD_LOG(log, ZR_LOG_WARNING,
               "The %s security method authenticates but does not encrypt: this connection is "
               "unencrypted.",
               name);
    }
    return true;
}
