// VFST credentials and handles: the road to Open against a zulsim serving the engine on its own
// loopback address, the master connection limit, the refusals of the state machine and of bad
// arguments, and a credential that a handle still borrows.
#include "vfst/vfst2_handle.h"

#include "tests/e2e/engine_rig.h"
#include "tests/vfst/vfst2_test_support.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using engine_rig::configuration;
using vfst2_test::outcome;
using vfst2_test::run;
using vfst2_test::take;

// A zulsim serving the engine; the VFST start sets up the libraries of this process.
struct engine_zulsim : engine_rig::engine_zulsim {
    // Tests read the address to connect to back from z.address, whether or not they gave one. Only
    // the TLS test passes `at`, because its server certificate is issued for an address chosen
    // beforehand.
    explicit engine_zulsim(const std::string &config, const std::string &at = "")
        : engine_rig::engine_zulsim(config, {}, at, false) {}
};

// Makes a handle that borrows the credential, so a caller destroys the handle first and the
// credential after it. The id has to be one the server's configuration names: "vs1" matches "ID
// vs1", and the TLS test passes "tls" for its own entry. Nothing is connected yet; the road test
// reads state 0 from a handle fresh from here.
vfst2_handle_t *remote(const engine_zulsim &z, vfst2_credential_t *credential,
                       const char *id = "vs1") {
    vfst2_handle_t *h = nullptr;
    // EXPECT and not ASSERT, since the ASSERT macros of GoogleTest return without a value and so
    // cannot stand in a function that returns a handle. After a failure the test goes on with
    // whatever h holds.
    EXPECT_EQ(vfst2_handle_create_remote_with_credential(z.address.c_str(), 1062, 60, id,
                                                         credential, 0, 0, &h, nullptr),
              VFST2_SUCCESS);
    return h;
}

// One handle is taken through connect, refusals, disconnect and reconnects, and the rows run in
// order, each from the state the one before left. The handle is connected before the table starts,
// which is why the first row is refused as a second connect. The engine refuses the open because
// the root holds no pool, so the handle never gets past connected, and the session, tag length and
// close rows all rest on that.
TEST(Vfst2Handle, TheRoadToOpenThroughZulsim) {
    // The status of engine code 10003.
    constexpr vfst2_status_t NO_DIRECTORY = 0x056D2D9F;
    // The server is up before vfst2_initialize and is stopped only after vfst2_finalize, so each
    // connect in the body finds it running. Its output is searched after the stop for the Ping
    // that vfst2_handle_is_valid sent while the handle was connected.
    IN_CHILD({
        engine_zulsim z(configuration({"ID vs1;Desc x"}));
        ASSERT_EQ(vfst2_initialize("VFST_OST", nullptr), VFST2_SUCCESS);
        vfst2_credential_t *password = nullptr;
        ASSERT_EQ(vfst2_credential_create_password(VFST2_SECURITY_SHA_AES, "s3cret", 0, 0,
                                                   &password, nullptr),
                  VFST2_SUCCESS);
        vfst2_handle_t *h = remote(z, password);
        uint32_t state = 9;
        EXPECT_EQ(vfst2_handle_get_state(h, &state, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(state, 0u);
        EXPECT_EQ(run([&](char **m) { return vfst2_connect(h, 0, 0, m); }).status, VFST2_SUCCESS);
        const char *identifier = nullptr;
        vfst2_status_t id_status =
            vfst2_handle_get_remote_identifier(h, 0, 0, &identifier, nullptr);
        ASSERT_NE(identifier, nullptr);
        EXPECT_EQ(id_status, std::strcmp(identifier, "Unknown") == 0 ? VFST2_FEATURE_UNSUPPORTED
                                                                     : VFST2_SUCCESS);
        EXPECT_EQ(vfst2_handle_is_valid(h, 0, 0, nullptr), VFST2_SUCCESS) << "a Ping";
        struct row {
            const char *name;
            // The calls capture h, password and state by reference, so they act on the handle as
            // it is when the loop reaches the row, not when the table is built.
            std::function<vfst2_status_t(char **)> call;
            vfst2_status_t status;
            std::string message;
            // In this table 0 is a handle without a connection and 1 a connected one. A refusal
            // must leave the number as it was: close, destroy and a second connect on a connected
            // handle all end with 1.
            uint32_t state; // afterwards
        } rows[] = {
            {"connect twice", [&](char **m) { return vfst2_connect(h, 0, 0, m); },
             VFST2_HANDLE_STILL_CONNECTED,
             "vfst2_connect() failed: The handle is already connected.", 1},
            {"open of a root that holds no pool", [&](char **m) { return vfst2_open(h, 0, 0, m); },
             NO_DIRECTORY, "No directory found at \"/srv/pool/\".", 1},
            {"a session on a handle not open",
             [&](char **m) {
                 // Can stay local to the row, because the create is refused and there is no
                 // session to destroy.
                 vfst2_session_t *session = nullptr;
                 return vfst2_session_create(h, 0, 0, &session, m);
             },
             VFST2_HANDLE_NOT_CONNECTED, "vfst2_session_create() failed: The handle is not open.",
             1},
            {"the tag length before an open",
             [&](char **m) {
                 uint32_t n = 0;
                 return vfst2_get_tag_length(h, &n, m);
             },
             VFST2_HANDLE_NOT_CONNECTED,
             "vfst2_get_tag_length() failed: The tag length is not known before the handle is "
             "opened.",
             1},
            {"close while connected", [&](char **m) { return vfst2_close(h, 0, 0, m); },
             VFST2_HANDLE_CLOSED, "Handle is closed.", 1},
            {"destroy while connected", [&](char **m) { return vfst2_handle_destroy(h, 0, 0, m); },
             VFST2_HANDLE_STILL_CONNECTED,
             "vfst2_handle_destroy() failed: The handle is still connected.", 1},
            {"destroy the borrowed credential",
             [&](char **m) { return vfst2_credential_destroy(password, 0, 0, m); }, VFST2_IN_USE,
             "vfst2_credential_destroy() failed: The credential is still used by 1 VFST handle(s).",
             1},
            {"disconnect", [&](char **m) { return vfst2_disconnect(h, 0, 0, m); }, VFST2_SUCCESS,
             "<none>", 0},
            {"open when not connected", [&](char **m) { return vfst2_open(h, 0, 0, m); },
             VFST2_HANDLE_NOT_CONNECTED, "vfst2_open() failed: The handle is not connected.", 0},
            {"disconnect when not connected",
             [&](char **m) { return vfst2_disconnect(h, 0, 0, m); }, VFST2_HANDLE_NOT_CONNECTED,
             "vfst2_disconnect() failed: The handle is not connected.", 0},
            {"the identifier when not connected",
             [&](char **m) {
                 // A pointer of its own keeps `identifier`, fetched while the handle was
                 // connected, out of this refused call.
                 const char *text = nullptr;
                 return vfst2_handle_get_remote_identifier(h, 0, 0, &text, m);
             },
             VFST2_HANDLE_NOT_CONNECTED,
             "vfst2_handle_get_remote_identifier() failed: This handle must be connected.", 0},
            {"socket options",
             [&](char **m) { return vfst2_handle_set_socket_option(h, 1, 1, 0, 0, m); },
             VFST2_FEATURE_UNSUPPORTED,
             "vfst2_handle_set_socket_option() failed: Setting socket options is not supported on "
             "this platform.",
             0},
            {"a connect with VNP3 asked strictly",
             [&](char **m) { return vfst2_connect(h, 0x800, 0, m); }, VFST2_SUCCESS, "<none>", 1},
            {"disconnect again", [&](char **m) { return vfst2_disconnect(h, 0, 0, m); },
             VFST2_SUCCESS, "<none>", 0},
            {"VNP4 asked strictly of a server that offers it",
             [&](char **m) { return vfst2_connect(h, 0x10800, 0, m); }, VFST2_SUCCESS, "<none>", 1},
            {"disconnect after VNP4", [&](char **m) { return vfst2_disconnect(h, 0, 0, m); },
             VFST2_SUCCESS, "<none>", 0},
            {"a retry without flags", [&](char **m) { return vfst2_connect(h, 0, 0, m); },
             VFST2_SUCCESS, "<none>", 1},
            {"the last disconnect", [&](char **m) { return vfst2_disconnect(h, 0, 0, m); },
             VFST2_SUCCESS, "<none>", 0},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.name);
            outcome o = run(r.call);
            EXPECT_EQ(o.status, r.status) << o.message;
            // Prints the whole answer on a mismatch, since the row holds only the part it looks
            // for.
            EXPECT_NE(o.message.find(r.message), std::string::npos) << o.message;
            // Asked after each row, refused ones included, so a call that answers correctly but
            // moves the handle to another state fails in its own row and not some rows later.
            EXPECT_EQ(vfst2_handle_get_state(h, &state, 0, 0, nullptr), VFST2_SUCCESS);
            EXPECT_EQ(state, r.state);
        }
        EXPECT_EQ(vfst2_handle_destroy(h, 0, 0, nullptr), VFST2_SUCCESS);
        outcome gone = run([&](char **m) { return vfst2_handle_get_state(h, &state, 0, 0, m); });
        EXPECT_EQ(gone.status, VFST2_INVALID_HANDLE);
        EXPECT_EQ(gone.message, "vfst2_handle_get_state() failed: Invalid handle.");
        EXPECT_EQ(vfst2_credential_destroy(password, 0, 0, nullptr), VFST2_SUCCESS)
            << "free once the handle is gone";
        EXPECT_EQ(vfst2_finalize(nullptr), VFST2_SUCCESS);
        z.z->stop();
        EXPECT_FALSE(z.z->lines_with("engine 1: Ping").empty()) << z.z->output();
    });
}

// With MaxClients 1 the first handle takes the only place, and the second gets VFST2_NETWORK_BUSY
// from its connect. That failure leaves it in state 0, so the same handle can be used for the
// retries and needs no new create. The two handles also cover two ways to name a server: separate
// arguments, and a node text of the form id/method:secret@host.
TEST(Vfst2Handle, TheMasterConnectionLimitAnswersNetworkBusyUntilARelease) {
    // The braces do not keep the commas of the body together for the preprocessor: the one between
    // `first` and `second` in their declaration splits the macro's argument. IN_CHILD therefore
    // has to take a variable number of arguments, and a preprocessor directive inside such a body
    // would be undefined behaviour.
    IN_CHILD({
        engine_zulsim z(configuration({"ID vs1;Desc x"}, "MaxClients 1\n"));
        ASSERT_EQ(vfst2_initialize("VFST_OST", nullptr), VFST2_SUCCESS);
        vfst2_handle_t *first = nullptr, *second = nullptr;
        ASSERT_EQ(vfst2_handle_create_remote(z.address.c_str(), 1062, 60, VFST2_SECURITY_SHA_AES,
                                             "vs1", "s3cret", 0, 0, &first, nullptr),
                  VFST2_SUCCESS);
        // The second from a node text, on the default port.
        const std::string node = "vs1/SHA-AES:s3cret@" + z.address;
        ASSERT_EQ(vfst2_handle_create_remote_string(node.c_str(), 60, 0, 0, &second, nullptr),
                  VFST2_SUCCESS);
        EXPECT_EQ(vfst2_connect(first, 0x10000, 0, nullptr), VFST2_SUCCESS);
        outcome busy = run([&](char **m) { return vfst2_connect(second, 0, 0, m); });
        EXPECT_EQ(busy.status, VFST2_NETWORK_BUSY) << busy.message;
        uint32_t state = 9;
        EXPECT_EQ(vfst2_handle_get_state(second, &state, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(state, 0u) << "a failed connect may be retried";
        EXPECT_EQ(vfst2_disconnect(first, 0, 0, nullptr), VFST2_SUCCESS);
        // The server counts the release when it sees the first connection end, a moment
        // after the client's disconnect returns.
        vfst2_status_t again = VFST2_NETWORK_BUSY;
        for (int i = 0; i < 200 && again == VFST2_NETWORK_BUSY; i++) {
            // Only a busy answer is tried again; success or any other status ends the loop and is
            // judged by the check below it.
            again = vfst2_connect(second, 0, 0, nullptr);
            // Sleeps only after a busy answer, so a release seen at once costs no wait. The bound
            // is 200 tries of 50000 microseconds, about 10 seconds of sleep, after which the test
            // fails with the busy status.
            if (again == VFST2_NETWORK_BUSY)
                usleep(50000);
        }
        EXPECT_EQ(again, VFST2_SUCCESS) << "after the release";
        EXPECT_EQ(vfst2_disconnect(second, 0, 0, nullptr), VFST2_SUCCESS);
        for (vfst2_handle_t *h : {first, second})
            EXPECT_EQ(vfst2_handle_destroy(h, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_finalize(nullptr), VFST2_SUCCESS);
    });
}

// Both sides prove themselves with certificates from one test authority: the server's entry joins
// the CA, certificate and key paths with colons, and the client's credential takes the same CA
// with its own pair. The CA file is therefore what each side needs to check the other.
TEST(Vfst2Handle, ACertificateCredentialConnectsByTls) {
    // The order of the first steps is fixed. The address must be known before the server
    // certificate is issued, because the certificate carries it as an IP entry, and the server
    // must then be started on that same address for the client's check to match.
    IN_CHILD({
        korvane_test::TestPki pki;
        std::string address = korvane_test::loopback_address({1062, 1063});
        pki.issue("client", "client");
        pki.issue("server", "server", "IP:" + address);
        engine_zulsim z(
            configuration({"ID tls;Desc secure;Security TLS-SHA256-AES256:" + pki.ca_cert() + ":" +
                           pki.cert("server") + ":" + pki.key("server")}),
            address);
        ASSERT_EQ(vfst2_initialize("VFST_OST", nullptr), VFST2_SUCCESS);
        vfst2_credential_t *c = nullptr;
        ASSERT_EQ(vfst2_credential_create_certificate_files(
                      VFST2_SECURITY_TLS_SHA256_AES256, VFST2_CERTIFICATE_FORMAT_PEM,
                      pki.ca_cert().c_str(), pki.cert("client").c_str(), pki.key("client").c_str(),
                      nullptr, 0, 0, &c, nullptr),
                  VFST2_SUCCESS);
        vfst2_handle_t *h = remote(z, c, "tls");
        outcome o = run([&](char **m) { return vfst2_connect(h, 0, 0, m); });
        EXPECT_EQ(o.status, VFST2_SUCCESS) << o.message << z.z->output();
        EXPECT_EQ(vfst2_disconnect(h, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_handle_destroy(h, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_credential_destroy(c, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_finalize(nullptr), VFST2_SUCCESS);
    });
}

// No server runs here, as these refusals come from the arguments alone. The creating rows share
// `c` and `h`, and both must still be NULL at the end, so no refused create may write to its
// output pointer.
TEST(Vfst2Handle, RefusedArguments) {
    IN_CHILD({
        ASSERT_EQ(vfst2_initialize("VFST_OST", nullptr), VFST2_SUCCESS);
        vfst2_credential_t *c = nullptr;
        vfst2_handle_t *h = nullptr;
        vfst2_test::expect_rows({
            {"a password for TLS",
             [&](char **m) {
                 // The mirror of the later row that gives certificate files to a password method:
                 // each credential kind accepts only the methods that can carry it.
                 return vfst2_credential_create_password(VFST2_SECURITY_TLS_SHA256_AES256, "x", 0,
                                                         0, &c, m);
             },
             VFST2_INVALID_ARGUMENT,
             "vfst2_credential_create_password() failed: The selected security method cannot "
             "contain a password."},
            {"a method code 0",
             [&](char **m) { return vfst2_credential_create_password(0, "x", 0, 0, &c, m); },
             VFST2_INVALID_ARGUMENT,
             "vfst2_credential_create_password() failed: The 'security_method' argument does not "
             "contain a valid security method."},
            {"certificate format 0, method 0 as well",
             [&](char **m) {
                 // Both codes are wrong, and the answer names the format, so the format is checked
                 // before the method.
                 return vfst2_credential_create_certificate_files(0, 0, "a", "b", "c", nullptr, 0,
                                                                  0, &c, m);
             },
             VFST2_INVALID_ARGUMENT,
             "vfst2_credential_create_certificate_files() failed: The 'certificate_format' "
             "argument does not contain a valid format."},
            {"no key file",
             [&](char **m) {
                 // The first NULL is the key file, which is required. The NULL after it is
                 // allowed: the TLS test passes one in the same place and gets its credential.
                 return vfst2_credential_create_certificate_files(
                     VFST2_SECURITY_TLS_SHA256_AES256, VFST2_CERTIFICATE_FORMAT_PEM, "a", "b",
                     nullptr, nullptr, 0, 0, &c, m);
             },
             VFST2_INVALID_ARGUMENT,
             "vfst2_credential_create_certificate_files() failed: Parameter \"key_file\" is "
             "NULL."},
            {"certificate files for a password method",
             [&](char **m) {
                 // The format is valid and all three paths are given, so only the method is left
                 // to be refused. It is the same method that the road test uses with a password.
                 return vfst2_credential_create_certificate_files(VFST2_SECURITY_SHA_AES,
                                                                  VFST2_CERTIFICATE_FORMAT_PEM, "a",
                                                                  "b", "c", nullptr, 0, 0, &c, m);
             },
             VFST2_INVALID_ARGUMENT,
             "vfst2_credential_create_certificate_files() failed: The selected security method "
             "cannot contain certificate files."},
            {"a remote handle by TLS code",
             [&](char **m) {
                 // This call takes its secret as a text, which does not suit a TLS method. Such a
                 // handle is made from a certificate credential through
                 // vfst2_handle_create_remote_with_credential, as the TLS test does.
                 return vfst2_handle_create_remote("h", 1062, 60, VFST2_SECURITY_TLS_SHA256_AES256,
                                                   "vs1", "x", 0, 0, &h, m);
             },
             VFST2_INVALID_ARGUMENT,
             "vfst2_handle_create_remote() failed: Unsupported security method."},
            {"a forged credential",
             [&](char **m) {
                 // A zeroed structure on the stack is not NULL but did not come from a credential
                 // create either. The message says "is not valid", so the call looks at more than
                 // whether the pointer is NULL.
                 vfst2_credential_t forged{};
                 return vfst2_handle_create_remote_with_credential("h", 1062, 60, "vs1", &forged, 0,
                                                                   0, &h, m);
             },
             VFST2_INVALID_ARGUMENT,
             "vfst2_handle_create_remote_with_credential() failed: Parameter \"credential\" is not "
             "valid."},
            {"a NULL handle", [&](char **m) { return vfst2_connect(nullptr, 0, 0, m); },
             VFST2_INVALID_HANDLE, "vfst2_connect() failed: Invalid NULL handle."},
            {"a foreign handle",
             [&](char **m) {
                 // The address of the local pointer `c` stands in for a handle that no create
                 // returned. It gets "Invalid handle.", the same text that a destroyed handle gets
                 // in the road test, whereas a NULL one is named as such in the row above.
                 return vfst2_connect(reinterpret_cast<vfst2_handle_t *>(&c), 0, 0, m);
             },
             VFST2_INVALID_HANDLE, "vfst2_connect() failed: Invalid handle."},
            {"a node without a host",
             [&](char **m) {
                 // Has the id, the method and the secret but no "@" and host after them.
                 return vfst2_handle_create_remote_string("vs1/SHA-AES:s3cret", 60, 0, 0, &h, m);
             },
             VFST2_INVALID_ARGUMENT,
             "vfst2_handle_create_remote_string() failed: Unable to process node argument."},
            {"a node with an unknown method",
             [&](char **m) {
                 // The host is there this time, and only the method name is unknown. The message
                 // is the same as in the row above, so a caller cannot tell from it which part of
                 // the node was wrong.
                 return vfst2_handle_create_remote_string("vs1/NOPE:s3cret@h", 60, 0, 0, &h, m);
             },
             VFST2_INVALID_ARGUMENT,
             "vfst2_handle_create_remote_string() failed: Unable to process node argument."},
            {"a local handle",
             [&](char **m) { return vfst2_handle_create_local("/p", 0, 0, &h, m); },
             VFST2_FEATURE_UNSUPPORTED,
             "vfst2_handle_create_local() failed: Vollerand feature is not supported."},
        });
        // A node the command-line parser refuses: its findings, never the node or its secret.
        outcome parsed = run([&](char **m) {
            // The tab at the end is what the parser stops at; the rest has the same form as the
            // node of the connection limit test. The call stands outside the table because its
            // message is also searched for the secret and the id.
            return vfst2_handle_create_remote_string("vs1/SHA-AES:s3cret@h\t", 60, 0, 0, &h, m);
        });
        EXPECT_EQ(parsed.status, VFST2_INVALID_ARGUMENT);
        EXPECT_EQ(parsed.message.find("s3cret"), std::string::npos) << parsed.message;
        EXPECT_EQ(parsed.message.find("vs1/"), std::string::npos) << parsed.message;
        EXPECT_EQ(parsed.message, "vfst2_handle_create_remote_string() failed: Non-printable "
                                  "character in command line.");
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(vfst2_finalize(nullptr), VFST2_SUCCESS);
    });
}

} // namespace
