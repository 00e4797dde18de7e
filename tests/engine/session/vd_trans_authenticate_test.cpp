// Authentication with both halves paired on loopback through a relay that keeps the wire
// bytes: every method, and whether the exchange after it is enciphered as the method says
// (checked with OpenSSL under keys this test derives from the password and the nonces it reads
// off the wire); and the refusals, each against one real half and one scripted peer.
#include "engine/session/vd_trans_authenticate.h"

#include "engine/session/vd_trans.h"
#include "tests/engine/session/session_rig.h"

#include <openssl/evp.h>

#include <cstring>
#include <map>

using session_rig::folded;
using session_rig::peer;
using session_rig::read_all;
using session_rig::send_text;
using session_rig::take;

namespace {

using bytes = std::vector<uint8_t>;

// The pieces are fed in one after another, so the result is the digest of their concatenation in
// the order given; swapping two nonces would give another key. The output is sized from md, 20
// bytes for SHA-1 and 32 for SHA-256.
bytes digest(const EVP_MD *md, std::initializer_list<bytes> pieces) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (const bytes &p : pieces)
        EVP_DigestUpdate(ctx, p.data(), p.size());
    bytes out(EVP_MD_size(md));
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    EVP_MD_CTX_free(ctx);
    return out;
}

bytes of(const std::string &s) {
    return bytes(s.begin(), s.end());
}

// A SHA-1 digest has 20 bytes and a three-key DES key takes 24, so the DES methods append this
// suffix to the digest. The AES methods cut a digest to the key length instead and do without it.
bytes suffix() {
    return of(VD_AUTH_KEY_SUFFIX);
}

// Takes its first argument by value and grows that copy, so the caller's K or digest stays as it
// was and can go into the next derivation.
bytes join(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The plain parcels at the start of a direction and where the first one that is not plain
// begins.
struct split {
    std::vector<parcel_codec::parcel> plain;
    // Offset of the first byte that did not decode as a plain parcel. The tests take what lies
    // from here to the end of the direction as the TLS or enciphered part, and an offset equal to
    // the wire's length means nothing was enciphered.
    size_t end = 0;
};
// Peels parcels off the front one at a time and stops at the first stretch that does not decode.
// The test thus needs no knowledge of where a method switches its cipher on: enciphered bytes
// taken for a header fail to decode, and that failure marks the border.
split plain_part(const bytes &wire) {
    split out;
    while (true) {
        bytes rest(wire.begin() + long(out.end), wire.end());
        // Prefix, header, header CRC and trailer CRC alone make 4 + 16 + 4 + 4 = 28 bytes, so less
        // cannot be a parcel. The check also keeps the read of the block length at bytes 16 to 19
        // within the buffer.
        if (rest.size() < 28)
            return out;
        std::vector<parcel_codec::parcel> one;
        // A plain parcel: a 4-byte prefix, the 16-byte header, its CRC, the block, padding to 8
        // and the trailer CRC.
        uint32_t l = parcel_codec::get32(rest.data() + 16);
        // With a block of 5 bytes, 5 + 4 = 9 is padded by 7 to 16, and the parcel takes 28 + 5 + 7
        // = 40 bytes. The minimum matters at the border, where the length is read out of
        // enciphered bytes and may point far past the end of the wire.
        size_t size = std::min<size_t>(rest.size(), 28 + size_t(l) + parcel_codec::pad(l + 4, 8));
        try {
            one = parcel_codec::decode(bytes(rest.begin(), rest.begin() + long(size)));
        } catch (const std::exception &) {
            // An exception here is the expected way out for a method that enciphers, not a failure
            // of the test; what was collected so far is the answer.
            return out;
        }
        if (one.empty())
            return out;
        // The offset moves by the size the decoder reports, so the next round starts right behind
        // this parcel.
        out.end += one[0].size;
        out.plain.push_back(one[0]);
    }
}

// The bytes a channel carried in the parcels of one transaction.
bytes channel_bytes(const std::vector<parcel_codec::parcel> &parcels, uint32_t transaction,
                    uint16_t channel) {
    // Blocks are joined in wire order, so a value that was spread over several parcels comes back
    // whole. A channel that carried nothing gives an empty result, which the size checks of the
    // callers catch.
    bytes out;
    for (const auto &p : parcels)
        if (p.transaction == transaction && p.channel == channel)
            out.insert(out.end(), p.block.begin(), p.block.end());
    return out;
}

// A plain byte search, used to show that the word "Ping" does not appear in an enciphered stretch.
bool holds(const bytes &haystack, const std::string &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// What the test needs to rebuild a method's keys by itself. The SHA-NONE and SHA256-NONE rows name
// a cipher although their later parcels stay plain, because their nonces still cross enciphered
// during the authentication.
struct method_row {
    uint32_t method;
    std::string password;
    const EVP_MD *md;         // H (none for None and TLS)
    const EVP_CIPHER *cipher; // of the exchange
    uint32_t key;             // bytes of Kx and Sx
    bool enciphered_after;    // the later parcels
};

// One virtual server's entries as the configuration makes them.
struct entries {
    // The array and the ropes in its entries belong to this struct. The TLS credential does not:
    // an entry just points at it, so its holder has to outlive the run.
    zr_array_t *array = zr_array_create(sizeof(vd_auth_method_t));
    // What the text means depends on the method: the account name for System, K for the password
    // methods, and nothing for None and TLS.
    void add(uint32_t method, const bytes &text, zr_secure_socket_credential_t *tls = nullptr) {
        vd_auth_method_t m{method, nullptr,
                           zr_rope_create_bytes(text.data(), uint32_t(text.size())), tls};
        zr_array_append(array, &m);
    }
    ~entries() {
        // Destroys the rope of each entry still counted in the array. An entry whose rope belongs
        // to another array must therefore be cut off with zr_array_set_count before this runs.
        for (uint32_t i = 0; i < zr_array_count(array); i++)
            zr_rope_destroy(static_cast<vd_auth_method_t *>(zr_array_get(array, i))->text);
        zr_array_destroy(array);
    }
};

// The system's accounts as the test knows them: one account with one password.
const vd_auth_accounts_t fake_accounts = {[](const char *account) {
                                              return std::strcmp(account, "backup") == 0
                                                         ? int(VD_AUTH_ACCOUNT_FOUND)
                                                         : int(VD_AUTH_ACCOUNT_MISSING);
                                          },
                                          [](const char *account, const char *password) {
                                              // The account's password is 127 characters long and
                                              // differs from a run of "p" in its last character
                                              // alone, so a password that lost its end on the way
                                              // would not match.
                                              return std::strcmp(account, "backup") == 0 &&
                                                     std::string(password) ==
                                                         std::string(126, 'p') + "q";
                                          }};

// A client and our server half, with the connection's later exchange (a Ping) after success.
struct pairing {
    std::string ip = korvane_test::loopback_address();
    // Port 0 lets the system pick a free port. The relay below is built from that port, so the
    // listener has to be declared before it.
    net_rig::listener_holder listener{ip, 0};
    session_rig::relay wire{ip, listener.port()};
    vd_test::log_capture server_log;
    // Stays at -1 when the server half raises or is not reached, so a test that expects 0 also
    // notices a server that got nowhere.
    int server_result = -1;
    std::string client_result;

    void run(vd_credential_t *credential, const zr_array_t *methods) {
        // The server half runs in its own thread because both halves block on each other's
        // messages. An ASSERT in here returns from the lambda alone, not from run.
        peer server([&] {
            zr_socket_t *s = listener.accept(10000, 13, 10000);
            ASSERT_NE(s, nullptr);
            cs_t *cs = nullptr;
            ASSERT_ZR_OK(cs_create_accepted(s, 10000, nullptr, &cs));
            transact_t *t = transact_create(cs);
            // A raise out of the server half ends up in the empty handler below. The transaction
            // and the connection are then still destroyed, and server_result keeps its -1.
            try {
                zr_except_scope scope;
                server_result = vd_trans_authenticate_server(t, server_log.log(), methods, "vs1");
                // After a success the same connection carries the client's Ping as its second
                // transaction. It is answered by hand with status 0, which is enough for
                // vd_trans_ping_client and puts traffic on the wire after the authentication.
                if (server_result == 0) {
                    transact_wait_eot(t);
                    EXPECT_ZR_OK(vd_trans_send_status(t, nullptr, 0, 1));
                    transact_send_eot(t);
                    transact_complete(t);
                }
            } catch (const zr_raise_t &) {
            }
            transact_destroy(t);
            net_rig::drop(cs_destroy(cs));
        });
        cs_t *cs = nullptr;
        // The client connects to the relay's port and not to the listener's, since the relay is
        // what keeps the bytes that the tests read later.
        ASSERT_ZR_OK(cs_connect(ip.c_str(), wire.port(), 10000, nullptr, nullptr, nullptr, &cs));
        transact_t *t = transact_create(cs);
        zr_errstack_t *e = vd_trans_authenticate(t, credential);
        if (e == nullptr)
            e = vd_trans_ping_client(t);
        // The one result covers both steps: it is "none" only if the authentication and the Ping
        // after it succeeded, and otherwise the text of whichever failed first.
        client_result = take(e);
        transact_destroy(t);
        net_rig::drop(cs_destroy(cs));
        // The client's end is closed before the join, so the server thread is not left waiting for
        // a client that has nothing more to send. After the join the results and the log can be
        // read without a race.
        server.join();
    }
};

// The account functions are installed for the whole process, so they are set before each test and
// taken out after it; otherwise later tests would ask the fake accounts.
struct VdTransAuthenticate : ::testing::Test {
    static void SetUpTestSuite() { session_rig::start(); }
    void SetUp() override { vd_auth_set_accounts(&fake_accounts); }
    void TearDown() override { vd_auth_set_accounts(nullptr); }
};

TEST_F(VdTransAuthenticate, EveryMethodPairedAndTheExchangeAfterIt) {
    // One character below the 128 that RefusalsOfPairedHalves shows to be refused as too long.
    const std::string system_password = std::string(126, 'p') + "q"; // 127 characters
    const method_row rows[] = {
        {VD_SECURITY_METHOD_NONE, "", nullptr, nullptr, 0, false},
        {VD_SECURITY_METHOD_SYSTEM, system_password, EVP_sha1(), EVP_des_ede3_cbc(), 24, true},
        {VD_SECURITY_METHOD_SHA_DES, "s3cret", EVP_sha1(), EVP_des_ede3_cbc(), 24, true},
        {VD_SECURITY_METHOD_SHA_AES, "s3cret", EVP_sha1(), EVP_aes_128_cbc(), 16, true},
        {VD_SECURITY_METHOD_SHA_NONE, "s3cret", EVP_sha1(), EVP_aes_128_cbc(), 16, false},
        {VD_SECURITY_METHOD_SHA256_AES256, "s3cret", EVP_sha256(), EVP_aes_256_cbc(), 32, true},
        {VD_SECURITY_METHOD_SHA256_NONE, "s3cret", EVP_sha256(), EVP_aes_256_cbc(), 32, false},
        {VD_SECURITY_METHOD_TLS_SHA256_AES256, "", nullptr, nullptr, 0, false},
    };
    korvane_test::TestPki pki;
    for (const method_row &r : rows) {
        SCOPED_TRACE(vd_security_method_name(r.method));
        pairing p;
        entries server;
        vd_credential_t *credential = nullptr;
        // Owns the server's TLS credential, to which the entry added below merely points. It lives
        // until the end of the iteration and thus past the run.
        net_rig::credential_holder server_tls;
        bytes k;
        if (r.method == VD_SECURITY_METHOD_TLS_SHA256_AES256) {
            // The server's certificate names the loopback address, which is also the address the
            // client connects to by way of the relay.
            pki.issue("server", "server", "IP:" + p.ip);
            pki.issue("client", "client");
            ASSERT_ZR_OK(net_rig::make_credential(pki, "server", &server_tls));
            ASSERT_ZR_OK(vd_credential_create_certificate_files(
                r.method, VD_CREDENTIAL_FORMAT_FILES, pki.ca_cert().c_str(),
                pki.cert("client").c_str(), pki.key("client").c_str(), nullptr, &credential));
            server.add(r.method, {}, server_tls.c);
        } else {
            ASSERT_ZR_OK(vd_credential_create_password(r.method, r.password.c_str(), &credential));
            if (r.method == VD_SECURITY_METHOD_SYSTEM) {
                server.add(r.method, of("backup"));
            } else if (r.md != nullptr) {
                // K is the digest of the digest of the password. The server's entry holds K and
                // not the password, so the test can derive the same value and follow the exchange.
                k = digest(r.md, {digest(r.md, {of(r.password)})});
                server.add(r.method, k);
            } else {
                server.add(r.method, {});
            }
        }
        // A first entry the client does not use: it chooses from the list.
        entries listed;
        // The decoy must differ from the method under test. It is SHA256-AES256, except in the row
        // that tests that very method, where SHA-DES takes its place.
        listed.add(r.method == VD_SECURITY_METHOD_SHA256_AES256 ? VD_SECURITY_METHOD_SHA_DES
                                                                : VD_SECURITY_METHOD_SHA256_AES256,
                   bytes(32, 1));
        // The copied entry carries the same rope pointer, so two arrays would now destroy one
        // rope. Cutting listed back to its decoy after the run leaves the rope to server alone.
        for (uint32_t i = 0; i < zr_array_count(server.array); i++)
            zr_array_append(listed.array, zr_array_get(server.array, i));
        p.run(credential, listed.array);
        zr_array_set_count(listed.array, 1); // the second entry is server's to free
        vd_credential_destroy(credential);
        EXPECT_EQ(p.client_result, "none");
        EXPECT_EQ(p.server_result, 0);

        bytes up = p.wire.sent_to_server();
        bytes down = p.wire.sent_to_client();
        split ups = plain_part(up);
        split downs = plain_part(down);
        ASSERT_FALSE(ups.plain.empty());
        // Transaction 1 is the authentication. Its name and the method the client picked cross in
        // plain parcels for each method, since the two sides have no common key yet.
        EXPECT_EQ(channel_bytes(ups.plain, 1, 0), of("Authenticate"));
        EXPECT_EQ(channel_bytes(ups.plain, 1, 5), of(vd_security_method_name(r.method)));
        // Everything from the first undecodable byte on. What it must look like depends on the
        // method: a TLS record, nothing, or parcels under the session key.
        bytes after(up.begin() + long(ups.end), up.end());
        if (r.method == VD_SECURITY_METHOD_TLS_SHA256_AES256) {
            ASSERT_GE(after.size(), 3u);
            EXPECT_EQ(after[0], 0x16) << "a TLS handshake record follows";
            EXPECT_FALSE(holds(after, "Ping"));
            continue;
        }
        // For None and the two -NONE methods the whole direction decodes as plain parcels, so the
        // Ping of transaction 2 can be read straight off the wire.
        if (!r.enciphered_after) {
            EXPECT_TRUE(after.empty()) << "every parcel stays plain";
            EXPECT_EQ(channel_bytes(ups.plain, 2, 0), of("Ping"));
            continue;
        }
        // The session key from what the wire showed.
        bytes key;
        // System has no K, as the server knows an account and no password. Both nonces cross in
        // the clear on channel 2, 20 bytes each way, and the key is SHA-1 over client nonce, then
        // server nonce, with the suffix appended: 20 + 4 = 24 bytes.
        if (r.method == VD_SECURITY_METHOD_SYSTEM) {
            bytes nc = channel_bytes(ups.plain, 1, 2);
            bytes ns = channel_bytes(downs.plain, 1, 2);
            ASSERT_EQ(nc.size(), 20u);
            ASSERT_EQ(ns.size(), 20u);
            key = join(digest(EVP_sha1(), {nc, ns}), suffix());
            // The password itself crossed the wire under that key.
            bytes block = parcel_codec::cbc(r.cipher, key, channel_bytes(ups.plain, 1, 3), false);
            // Compares the first 127 bytes only: 127 is no multiple of the 8-byte DES block, so
            // the deciphered block is longer than the password.
            EXPECT_EQ(std::string(block.begin(), block.begin() + 127), r.password);
        } else {
            bool des = r.method == VD_SECURITY_METHOD_SHA_DES;
            // Kx enciphers the nonces. For SHA-DES it is the 20 bytes of K plus the suffix; for
            // AES it is the front of K, 16 of its 20 bytes with SHA-1 and all 32 with SHA-256.
            bytes kx = des ? join(k, suffix()) : bytes(k.begin(), k.begin() + r.key);
            // The nonce length makes nonce and digest fill whole cipher blocks. For SHA-AES that
            // is 28 + 20 = 48 bytes, three AES blocks, the length that
            // OurServerAgainstAWrongClient misses by one on either side.
            size_t nonce = r.md == EVP_sha256() ? 32 : des ? 20 : 28;
            // The client's nonce travels on channel 2 and the server's on channel 3, both under
            // Kx. The nonce stands first in the deciphered block, so the resizes below cut off
            // what follows it.
            bytes nc = parcel_codec::cbc(r.cipher, kx, channel_bytes(ups.plain, 1, 2), false);
            bytes ns = parcel_codec::cbc(r.cipher, kx, channel_bytes(downs.plain, 1, 3), false);
            nc.resize(nonce);
            ns.resize(nonce);
            // K goes in first, then the client's nonce, then the server's. With fresh nonces the
            // session key differs from one connection to the next although K stays the same.
            bytes s = digest(r.md, {k, nc, ns});
            key = des ? join(s, suffix()) : bytes(s.begin(), s.begin() + r.key);
        }
        // 8 for triple DES and 16 for AES. Enciphered parcels are padded to this size, which is
        // why it is also handed to decode, and why a remainder here would mean that the border was
        // found in the wrong place.
        uint32_t b = uint32_t(EVP_CIPHER_block_size(r.cipher));
        ASSERT_EQ(after.size() % b, 0u);
        // The rest of the direction is deciphered as a single CBC run, so the chain has to go on
        // from parcel to parcel. A key derived wrongly would yield bytes that do not decode.
        bytes clear = parcel_codec::cbc(r.cipher, key, after, false);
        std::vector<parcel_codec::parcel> later;
        ASSERT_NO_THROW(later = parcel_codec::decode(clear, b));
        EXPECT_EQ(channel_bytes(later, 2, 0), of("Ping"));
        EXPECT_FALSE(holds(after, "Ping"));
    }
}

TEST_F(VdTransAuthenticate, RefusalsOfPairedHalves) {
    struct row {
        const char *name;
        uint32_t client_method;
        std::string client_password;
        uint32_t server_method;
        std::string server_password; // K is derived from it; System: the account
        std::string client_expected;
        std::string server_line; // at Severe
    } rows[] = {
        {"wrong password", VD_SECURITY_METHOD_SHA_AES, "wrong", VD_SECURITY_METHOD_SHA_AES, "right",
         "10027: Internal reference #AD286E52. | The server identified the password you "
         "provided as incorrect.\n(Note: The password was not disclosed to the server).",
         "In SHA-AES authentication, client provided incorrect password (X vs H(X) error)."},
        {"no common method", VD_SECURITY_METHOD_SHA256_AES256, "right", VD_SECURITY_METHOD_SHA_AES,
         "right",
         "10028: You specified the \"SHA256-AES256\" security method for this "
         "connection.\nHowever, the server uses security method(s) \"SHA-AES\".",
         "The client rejected the security method."},
        {"empty password", VD_SECURITY_METHOD_SHA_DES, "", VD_SECURITY_METHOD_SHA_DES, "right",
         "10027: Internal reference #2A8835EE. | The server uses the SHA-DES security method, "
         "which requires\na password. However, you did not provide a password, so the\n"
         "communication failed.",
         "The client rejected the security method."},
        {"None with a password", VD_SECURITY_METHOD_NONE, "x", VD_SECURITY_METHOD_NONE, "",
         "10027: Internal reference #C802D089. | You provided a password, but the server is "
         "using the None security | method and does not perform any authentication or channel "
         "encryption. | Aborting, in case you were relying on getting a secure connection. | To "
         "connect to this server, do not provide a password.",
         "The client rejected the security method."},
        {"System, wrong password", VD_SECURITY_METHOD_SYSTEM, "wrong", VD_SECURITY_METHOD_SYSTEM,
         "backup",
         "10027: Internal reference #CB6C25E5. | The server identified the password you "
         "provided as incorrect.\n(Note: The password was disclosed to the server).",
         "During System authentication for virtual server \"vs1\", which authenticates using "
         "the system account \"backup\", the password provided by the client was incorrect."},
        {"System, no such account", VD_SECURITY_METHOD_SYSTEM, "pw", VD_SECURITY_METHOD_SYSTEM,
         "nobody-here",
         "10027: Internal reference #CB6C25E5. | The server identified the password you "
         "provided as incorrect.\n(Note: The password was disclosed to the server).",
         "During System authentication, the username \"nobody-here\" associated with the "
         "selected virtual server \"vs1\" is not a valid user account on the server computer."},
        {"System, 128 characters", VD_SECURITY_METHOD_SYSTEM, std::string(128, 'p'),
         VD_SECURITY_METHOD_SYSTEM, "backup", "10027: The password is too long.", ""},
    };
    // Both halves are real here. The client's text and the server's log line are checked side by
    // side, because the two are told different things about the same refusal.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pairing p;
        entries server;
        // The entry's text takes three forms: the account for System, nothing for None, and K
        // otherwise. SHA-1 suffices for K because SHA-AES and SHA-DES are the only other server
        // methods in the table.
        if (r.server_method == VD_SECURITY_METHOD_SYSTEM)
            server.add(r.server_method, of(r.server_password));
        else if (r.server_method == VD_SECURITY_METHOD_NONE)
            server.add(r.server_method, {});
        else
            server.add(r.server_method,
                       digest(EVP_sha1(), {digest(EVP_sha1(), {of(r.server_password)})}));
        vd_credential_t *credential = nullptr;
        ASSERT_ZR_OK(
            vd_credential_create_password(r.client_method, r.client_password.c_str(), &credential));
        p.run(credential, server.array);
        vd_credential_destroy(credential);
        EXPECT_EQ(p.client_result, folded(r.client_expected));
        // Just not 0, because the server half may return a refusal code or raise and leave the -1.
        EXPECT_NE(p.server_result, 0);
        // An empty line in the table means that the server's log is not checked. Otherwise the
        // line may stand anywhere among the Severe ones, and a failure prints the last of them.
        if (!r.server_line.empty()) {
            auto severe = p.server_log.at(ZR_LOG_SEVERE);
            EXPECT_NE(std::find(severe.begin(), severe.end(), r.server_line), severe.end())
                << (severe.empty() ? "no Severe line" : severe.back());
        }
    }
}

// Our client against a server scripted here: the opening exchange of SHA-AES with K of
// "right", then what the test has the server answer.
struct scripted : session_rig::connection {
    // The same derivation as for a real entry, 20 bytes in all; the Kx of SHA-AES is their first
    // 16.
    bytes k = digest(EVP_sha1(), {digest(EVP_sha1(), {of("right")})});
    bytes kx = bytes(k.begin(), k.begin() + 16);
    // Plays the server up to the point where the client has agreed to SHA-AES. The client's
    // replies are read here, so the next thing due from it is its sealed nonce on channel 2.
    void open() {
        send_text(server_t, 5, "SHA-AES");
        send_text(server_t, 1, "SHA-AES");
        EXPECT_EQ(read_all(server_t, 1), "OK");
        EXPECT_EQ(session_rig::bytes_of(server_t, 5), "SHA-AES");
    }
    // Writes the bytes with their length, since ciphertext may contain zeros, and ends the channel
    // so that the client sees how long the block is.
    void send_raw_block(const bytes &block) {
        transact_write(server_t, 3, block.data(), uint32_t(block.size()));
        transact_end_channel(server_t, 3);
    }
    // Runs our client in the calling thread with the password that fits k. A refusal in these
    // tests therefore comes from what the script answers and not from a wrong password.
    std::string client() {
        vd_credential_t *credential = nullptr;
        EXPECT_ZR_OK(
            vd_credential_create_password(VD_SECURITY_METHOD_SHA_AES, "right", &credential));
        std::string result = take(vd_trans_authenticate(client_t, credential));
        vd_credential_destroy(credential);
        return result;
    }
};

TEST_F(VdTransAuthenticate, OurClientAgainstAWrongServer) {
    struct row {
        const char *name;
        std::function<void(scripted &, const bytes &sealed)> answer; // after "OK" on channel 2
        std::string expected;
        std::string channel3; // what the client then says on channel 3
    } rows[] = {
        {"a replaying server", [](scripted &s, const bytes &sealed) { s.send_raw_block(sealed); },
         "10021: Internal reference #7FB5A33D. | The server returned a random number identical "
         "to that provided\nby this client. This suggests that the server is a spoof server\n"
         "that is attempting a replay attack.\n(Note: The password was not disclosed to the "
         "server during all this).",
         "Bye"},
        {"a server that does not know K",
         [](scripted &s, const bytes &) {
             // 48 bytes is the right length for SHA-AES, so the block gets past the length check.
             // It is enciphered under a key that is not Kx, so what the client deciphers proves
             // nothing.
             bytes block(48, 7);
             s.send_raw_block(parcel_codec::cbc(EVP_aes_128_cbc(), bytes(16, 9), block, true));
         },
         "10021: Internal reference #BA543092. | The server could not prove that it was "
         "configured using the password | you provided, despite its claim of having just "
         "authenticated your | password. In theory, this means that the server to which you "
         "connected | could be a spoof server. Consequently, the connection was aborted. | "
         "(Note: The password was not disclosed to the server during all this).",
         "Bye"},
        {"a short channel 3",
         [](scripted &s, const bytes &sealed) {
             // 32 bytes are still two whole AES blocks, so it is the length itself that the client
             // objects to and not a broken cipher block.
             s.send_raw_block(bytes(sealed.begin(), sealed.begin() + 32));
         },
         "10021: Internal reference #CC9829D4. | The server returned an incorrect response in "
         "Auth.Chan3.",
         ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        scripted s;
        std::string said;
        peer server([&] {
            s.open();
            // The sealed nonce is taken before the "OK" goes out, and handed to the row's answer:
            // the replaying server sends it back unchanged, so the client finds its own random
            // number in it.
            bytes sealed = of(read_all(s.server_t, 2));
            send_text(s.server_t, 2, "OK");
            r.answer(s, sealed);
            // Rows with an empty channel3 skip the read, and said stays empty. In the other two
            // the client takes its leave with "Bye" on the channel where its proof would be due.
            if (!r.channel3.empty())
                said = read_all(s.server_t, 3);
        });
        EXPECT_EQ(s.client(), folded(r.expected));
        // said is written by the server thread, so it may be compared only after the join.
        server.join();
        EXPECT_EQ(said, r.channel3);
    }
}

TEST_F(VdTransAuthenticate, OurServerAgainstAWrongClient) {
    struct row {
        const char *name;
        std::string method; // named on channel 5
        size_t channel2;    // bytes sent on channel 2
        std::string line;   // at Severe
        std::string answer; // on channel 2
    } rows[] = {
        {"47 bytes", "SHA-AES", 47,
         "In SHA-AES authentication, client provided wrong length AES(X;H(X)).", "Bye"},
        {"49 bytes", "SHA-AES", 49,
         "In SHA-AES authentication, client provided wrong length AES(X;H(X)).", "Bye"},
        {"a method without an entry", "SHA-DES", 0,
         "An error occurred in the client/server transaction. In Auth.chan2, server was "
         "expecting an authentication method, received \"SHA-DES\".",
         ""},
    };
    // The roles are swapped: our server half runs in the thread, and the client is scripted in the
    // calling thread.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        session_rig::connection c;
        entries server;
        // An arbitrary 20-byte K will do, since these clients are refused over a length or a
        // method name before K could decide anything.
        server.add(VD_SECURITY_METHOD_SHA_AES, bytes(20, 3));
        vd_test::log_capture log;
        int result = -1;
        peer ours([&] {
            result = vd_trans_authenticate_server(c.server_t, log.log(), server.array, "vs1");
        });
        EXPECT_EQ(read_all(c.client_t, 5), "SHA-AES");
        EXPECT_EQ(read_all(c.client_t, 1), "SHA-AES");
        // Answers the opening in the same order as a real client would be read by scripted::open:
        // the method on channel 5 and "OK" on channel 1. The third row names SHA-DES here although
        // the server offered SHA-AES alone.
        send_text(c.client_t, 5, r.method);
        send_text(c.client_t, 1, "OK");
        // A size of 0 means the script sends nothing on channel 2 and waits for no answer, because
        // the server already gives up at the method's name. For 47 and 49 bytes the server says
        // "Bye" and ends its turn.
        if (r.channel2 != 0) {
            send_text(c.client_t, 2, std::string(r.channel2, 'x'));
            EXPECT_EQ(read_all(c.client_t, 2), r.answer);
            transact_wait_eot(c.client_t);
        }
        ours.join();
        // Both kinds of refusal come back as 2, so the log line is what tells them apart. The
        // result is read after the join because the thread writes it.
        EXPECT_EQ(result, 2);
        auto severe = log.at(ZR_LOG_SEVERE);
        ASSERT_FALSE(severe.empty());
        EXPECT_EQ(severe.back(), r.line);
    }
}

TEST_F(VdTransAuthenticate, MethodListsAndChoices) {
    entries e;
    e.add(VD_SECURITY_METHOD_SHA_AES, {});
    e.add(VD_SECURITY_METHOD_TLS_SHA256_AES256, {});
    zr_rope_t *text = zr_rope_create(nullptr);
    // The return value is the number of methods and the rope receives their names, in the order of
    // the entries and joined by a comma and a space.
    EXPECT_EQ(vd_security_method_list(e.array, text), 2u);
    EXPECT_STREQ(zr_rope_text(text), "SHA-AES, TLS-SHA256-AES256");
    zr_rope_destroy(text);
    // The rows show the rules of the choice: an own method found in the list beats the preferred
    // one, whatever its case; with an empty list the preferred one is used; an own method that is
    // not in the list gives 0.
    struct row {
        const char *preferred, *list, *own;
        uint32_t chosen;
    } rows[] = {
        {"sha-aes", "", "SHA-AES", VD_SECURITY_METHOD_SHA_AES},
        {"SHA-AES", "SHA-AES, TLS-SHA256-AES256", "tls-sha256-aes256",
         VD_SECURITY_METHOD_TLS_SHA256_AES256},
        {"SHA-AES", "SHA-AES, SHA-DES", "None", 0},
        {"SHA-DES", "", "", VD_SECURITY_METHOD_SHA_DES},
    };
    for (const row &r : rows)
        EXPECT_EQ(vd_security_method_choose(r.preferred, r.list, r.own), r.chosen) << r.own;
}

} // namespace
