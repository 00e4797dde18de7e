// The engine server in zulsim and the engine's client connection: engine handles connecting to
// a zulsim on its own loopback address, the refusals, the road up to Open, a raw client that
// skips authentication, the fault knobs, and the example configuration of the README.
#include "tests/e2e/engine_rig.h"

#include "engine/session/vd_trans_data.h"
#include "engine/session/vd_trans_dump.h"
#include "engine/session/vd_trans_stream.h"

#include <algorithm>
#include <functional>

using engine_rig::client;
using engine_rig::configuration;
using engine_rig::engine_zulsim;
using engine_rig::take;

namespace {

// Every row starts its own zulsim with four virtual servers, connects, pings and ends, then checks
// the result from both sides: what the client agreed, and which transactions zulsim logged.
TEST(EngineServer, HandlesConnectAsTheConfigurationSays) {
    korvane_test::TestPki pki;
    pki.issue("client", "client");
    struct row {
        const char *name;
        std::string id;
        uint32_t method;
        // The link compression the client must end up with; only the gz server is configured to
        // offer one.
        uint32_t compression;
        std::string reached; // the ID of the virtual server the client reached
    } rows[] = {
        {"by ID", "vs1", VD_SECURITY_METHOD_SHA_AES, COMPRESS_NONE, "vs1"},
        {"by domain", "", VD_SECURITY_METHOD_SHA_AES, COMPRESS_NONE, "dom"},
        {"default", "", VD_SECURITY_METHOD_SHA_AES, COMPRESS_NONE, "default"},
        {"TLS", "tls", VD_SECURITY_METHOD_TLS_SHA256_AES256, COMPRESS_NONE, "tls"},
        {"GZip", "gz", VD_SECURITY_METHOD_SHA_AES, COMPRESS_GZIP, "gz"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The address is chosen before zulsim starts because the server's certificate and the
        // Domain line below both have to name it. The rig then takes it instead of picking its
        // own.
        std::string address = korvane_test::loopback_address({1062, 1063});
        std::string name = "server-" + r.reached;
        pki.issue(name, "server", "IP:" + address);
        std::vector<std::string> servers = {
            "ID vs1;Desc one",
            "ID tls;Desc secure;Security TLS-SHA256-AES256:" + pki.ca_cert() + ":" +
                pki.cert(name) + ":" + pki.key(name),
            "ID gz;Desc packed;Compression GZip"};
        // The "by domain" and "default" rows send the same empty ID, so this fourth server alone
        // decides where they land: on the one whose Domain is the address connected to, else on
        // the one with the ID "default".
        servers.push_back(std::string(r.name) == "by domain"
                              ? "ID dom;Desc by-domain;Domain " + address
                              : "ID default;Desc fallback");
        engine_zulsim z(configuration(servers), {}, address);
        client c(z, r.id, r.method);
        // The client's constructor makes password credentials only and leaves the pointer null for
        // TLS. It is filled in here and must be put into info again, which still has the null; the
        // client's destructor then destroys it.
        if (r.method == VD_SECURITY_METHOD_TLS_SHA256_AES256) {
            ASSERT_ZR_OK(vd_credential_create_certificate_files(
                r.method, VD_CREDENTIAL_FORMAT_FILES, pki.ca_cert().c_str(),
                pki.cert("client").c_str(), pki.key("client").c_str(), nullptr, &c.credential));
            c.info->credential = c.credential;
        }
        ASSERT_EQ(c.connect(), "none") << z.z->output();
        EXPECT_EQ(vd_handle_get_protocol(c.handle), VD_VNP_VERSION_4) << "VNP4 asked and given";
        EXPECT_EQ(c.info->protocol, VD_VNP_VERSION_4);
        EXPECT_TRUE(vd_server_features_has(vd_client_get_server_features(c.handle->client),
                                           VD_SERVER_FEATURES_VNP4));
        EXPECT_EQ(vd_client_get_link_compression(c.handle->client), r.compression);
        EXPECT_EQ(take(vd_handle_ping(c.handle)), "none");
        EXPECT_EQ(take(vd_handle_end(c.handle)), "none");
        // The expected list finishes with "closed", so zulsim is stopped before its log is read.
        z.z->stop();
        EXPECT_EQ(
            z.transactions(1),
            (std::vector<std::string>{"Hello", "SelectServer", "Authenticate", "SelectCompression",
                                      "SelectDifference", "Ping", "End", "closed"}));
        // For the rows with an empty ID this is the check that tells which virtual server was
        // chosen.
        EXPECT_FALSE(z.z->lines_with("VServer \"" + r.reached + "\" activated").empty())
            << z.z->output();
    }
}

} // namespace

namespace {

// Connections that stay up while later ones are refused.
struct held {
    // Held by pointer because a client owns raw handles and frees them in its destructor: a vector
    // of plain clients would copy them when it grows and free them twice.
    std::vector<std::unique_ptr<client>> clients;
};

// Each row fills the server with the connections it wants held, then makes one more and expects
// that one to be refused with the given code.
TEST(EngineServer, Refusals) {
    struct row {
        const char *name;
        std::vector<std::string> servers;
        std::string master;
        std::string id;
        int hold; // connections made first and kept
        uint32_t code;
        // Left empty where only the code is compared, as in the two filter rows.
        std::string text; // the first line of the refusal
    } rows[] = {
        {"a disabled server",
         {"ID vs1;Desc x;Enabled No"},
         "",
         "vs1",
         0,
         10025,
         "The virtual server is currently disabled."},
        {"the ClientIP filter", {"ID vs1;Desc x;ClientIP 10.9.9.9"}, "", "vs1", 0, 10024, ""},
        {"the ServerIP filter", {"ID vs1;Desc x;ServerIP 10.9.9.9"}, "", "vs1", 0, 10024, ""},
        {"a virtual server's MaxClients",
         {"ID vs1;Desc x;MaxClients 1"},
         "",
         "vs1",
         1,
         10019,
         "VServer \"vs1\" limit reached (limit 1)."},
        {"the master MaxClients",
         {"ID vs1;Desc x"},
         "MaxClients 1\n",
         "vs1",
         1,
         10023,
         "The server has reached its maximum number of client connections. It is unable to "
         "service this request at this time."},
        {"an unknown ID",
         {"ID vs1;Desc x"},
         "",
         "nope",
         0,
         10026,
         "Server does not have a virtual server with an ID of \"nope\"."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        engine_zulsim z(configuration(r.servers, r.master));
        // Declared after z and before c, so the held connections outlast the refused attempt and
        // are still torn down before zulsim is. With hold 1 and a limit of 1, the client c is the
        // second and meets the limit.
        held first;
        for (int i = 0; i < r.hold; i++) {
            first.clients.push_back(std::make_unique<client>(z, r.id));
            ASSERT_EQ(first.clients.back()->connect(), "none");
        }
        client c(z, r.id);
        // Called directly and not through connect(), which would fold the stack into one string;
        // the code and the first line are compared separately here.
        zr_errstack_t *e = vd_handle_connect(c.handle, c.info, false);
        ASSERT_NE(e, nullptr);
        // take() destroys the stack it is given, so it gets a copy; e is still read below.
        EXPECT_EQ(zr_errstack_get_code(e), r.code) << take(zr_errstack_copy(e));
        if (!r.text.empty()) {
            EXPECT_STREQ(zr_errstack_get_line(e, 0), r.text.c_str());
        }
        zr_errstack_destroy(e);
    }
}

// A wrong password and an unknown server ID count toward the same total for an address, and the
// delay shows on the third connection, which is otherwise in order.
TEST(EngineServer, FailedLogonsDelayTheNextGreetingsOfTheirAddress) {
    engine_zulsim z(configuration({"ID vs1;Desc x"}));
    client wrong(z, "vs1", VD_SECURITY_METHOD_SHA_AES, "wrong");
    zr_errstack_t *e = vd_handle_connect(wrong.handle, wrong.info, false);
    EXPECT_EQ(zr_errstack_get_code(e), 10027u);
    zr_errstack_destroy(e);
    // The client may see its refusal before zulsim has counted it: each next connection waits
    // for the count, so that its greeting's delay follows from every failure before it.
    EXPECT_TRUE(z.z->wait_for_line("a failed logon from")) << z.z->output();
    client unknown(z, "nobody");
    EXPECT_NE(unknown.connect(), "none");
    EXPECT_TRUE(z.z->wait_for_line("an unknown virtual server from"));
    // The second failure is of another kind than the first, yet the count goes on from 1 to 2.
    EXPECT_TRUE(z.z->wait_for_line("(2 so far)"));
    client right(z, "vs1");
    EXPECT_EQ(right.connect(), "none") << "a delay only slows the next greeting";
    EXPECT_TRUE(z.z->wait_for_line("delayed 2000 ms after failures")) << z.z->output();
}

// Goes through the transactions around Open one at a time on a live connection, then lets
// vd_handle_connect_and_open do the whole road and looks at how it cleans up after a failure.
TEST(EngineServer, TheRoadUpToOpen) {
    // The virtual server names a root that holds no pool.
    const std::string NO_POOL = "10003: No directory found at \"/srv/pool/\". | Error opening the "
                                "Vollerand at \"/srv/pool/\".";
    engine_zulsim z(configuration({"ID vs1;Desc x"}));
    client c(z, "vs1");
    ASSERT_EQ(c.connect(), "none");
    // A refused Open leaves the connection usable: the transactions that follow run on the same
    // one.
    EXPECT_EQ(take(vd_handle_open(c.handle, VD_RECOVER_BACKGROUND, 0, nullptr)), NO_POOL);
    transact_t *t = vd_client_get_transaction(c.handle->client);
    // With no transaction started, the finish is answered with an error and not a drop, so Close
    // can still be sent next.
    EXPECT_EQ(take(vd_trans_transaction_finish_client(t)),
              "10010: Attempt to destroy a handle when none is create. | Unable to finish the "
              "current transaction.");
    EXPECT_EQ(take(vd_trans_close_client(t)), "none") << "nothing was opened";
    // A refused TransactionStart ends its connection; it leaves no pool or session behind, so
    // the next connection's is refused alike, not as a second one.
    EXPECT_EQ(take(vd_trans_transaction_start_client(t)), NO_POOL);
    take(vd_handle_abort(c.handle));
    client again(z, "vs1");
    ASSERT_EQ(again.connect(), "none");
    EXPECT_EQ(
        take(vd_trans_transaction_start_client(vd_client_get_transaction(again.handle->client))),
        NO_POOL);

    struct row {
        std::vector<std::string> faults;
        // Compared as a prefix: NO_POOL covers the whole message, while "10021" checks the code
        // alone.
        std::string result;
        // A refused Open leaves a link on which the client can still say End; a dropped one leaves
        // nothing to send it on.
        bool end_sent;
    } rows[] = {{{}, NO_POOL, true}, {{"--engine-fault", "Open:drop"}, "10021", false}};
    for (const row &r : rows) {
        engine_zulsim y(configuration({"ID vs1;Desc x"}), r.faults);
        client d(y, "vs1");
        std::string result = take(vd_handle_connect_and_open(
            d.handle, d.info, 0, VD_RECOVER_CHOICE_DEFAULT, nullptr, nullptr));
        EXPECT_EQ(result.substr(0, r.result.size()), r.result);
        // After either failure the handle must be disconnected without the caller having to abort
        // it.
        EXPECT_FALSE(vd_client_is_connected(d.handle->client));
        y.z->stop();
        std::vector<std::string> seen = y.transactions(1);
        EXPECT_EQ(std::find(seen.begin(), seen.end(), "End") != seen.end(), r.end_sent);
    }
}

// Speaks the protocol by hand, since a handle's connect would authenticate by itself. It stops
// after SelectServer, where Authenticate would come next, and sends the name of a later
// transaction instead.
TEST(EngineServer, AClientThatSkipsAuthenticationIsDroppedUnserved) {
    for (const char *name : {"Open", "TransactionStart", "StreamBLOB", "SelectCompression"}) {
        SCOPED_TRACE(name);
        engine_zulsim z(configuration({"ID vs1;Desc x"}));
        cs_t *cs = nullptr;
        // 1062 is the Port that the rig's configuration gives the master server.
        ASSERT_ZR_OK(cs_connect(z.address.c_str(), 1062, 10000, nullptr, nullptr, nullptr, &cs));
        ASSERT_ZR_OK(vd_trans_interactive_client(cs));
        transact_t *t = transact_create(cs);
        zr_rope_t *version = zr_rope_create(nullptr);
        vd_server_features_t *features = nullptr;
        EXPECT_ZR_OK(vd_trans_hello_client(t, nullptr, version, &features));
        EXPECT_ZR_OK(vd_trans_select_server_client(t, z.address.c_str(), "vs1"));
        // The request of a transaction past authentication; nothing comes back.
        bool dropped = false;
        // The transact calls report a lost connection by raising, not by returning an error stack.
        // The scope is set up inside the try so that the raise arrives here as a zr_raise_t.
        try {
            zr_except_scope scope;
            transact_write_text(t, 0, name);
            transact_send_eot(t);
            transact_wait_eot(t);
        } catch (const zr_raise_t &) {
            dropped = true;
        }
        // Any raise sets this flag, whatever its cause; the log line checked below ties the drop
        // to the missing authentication.
        EXPECT_TRUE(dropped);
        // The transaction object was created on cs, so it goes first.
        transact_destroy(t);
        // The peer has already dropped the link, so an error from closing it is released and not
        // counted as a failure.
        zr_errstack_t *d = cs_destroy(cs);
        if (d != nullptr)
            zr_errstack_destroy(d);
        if (features != nullptr)
            vd_server_features_destroy(features);
        zr_rope_destroy(version);
        z.z->stop();
        EXPECT_FALSE(z.z->lines_with("\"" + std::string(name) +
                                     "\" before the client authenticated: dropped")
                         .empty())
            << z.z->output();
    }
}

// The data transactions belong between TransactionStart and TransactionFinish: outside them
// an authenticated client is dropped unserved.
TEST(EngineServer, DataTransactionsOutsideATransactionAreDropped) {
    const std::string tag(20, 'T');
    struct row {
        const char *name;
        // Calls the client side of one transaction straight on the connection, without the session
        // handle through which a TransactionStart would normally be sent first.
        std::function<zr_errstack_t *(vd_client_t *)> call;
    } rows[] = {
        {"QueryBLOB",
         [&](vd_client_t *c) {
             vd_blob_query_t q;
             return vd_trans_query_blob(vd_client_get_transaction(c), tag.data(), 20, &q);
         }},
        {"QueryBLOBLength",
         [&](vd_client_t *c) {
             uint32_t exists = 0;
             uint64_t length = 0;
             return vd_trans_query_blob_length(vd_client_get_transaction(c), tag.data(), 20,
                                               &exists, &length);
         }},
        {"StoreParsedTag",
         [&](vd_client_t *c) {
             vd_operation_statistics_t s;
             return vd_trans_store_parsed_tag(c, tag.data(), 20, 1, false, &s);
         }},
        {"StreamBLOB",
         [&](vd_client_t *c) {
             const std::string wide(255, 'T');
             const vd_store_format_t format{1, 0};
             const vd_store_options_t options{0, 0, 0, 0, 1, 0, 1};
             vd_trans_stream_t *s = nullptr;
             zr_errstack_t *e = vd_trans_stream_open(
                 c, VD_TRANS_STREAM_OPEN, VD_TRANS_STREAM_READ, &format, &options, 0,
                 reinterpret_cast<const uint8_t *>(wide.data()), nullptr, &s);
             // A stream may have been handed out even though the exchange failed, so it is
             // released whatever e says. It is cancelled first if still open; the error returned
             // to the row stays that of the open.
             if (s != nullptr) {
                 if (!vd_trans_stream_is_closed(s))
                     take(vd_trans_stream_cancel(s));
                 vd_trans_stream_destroy(s, nullptr);
             }
             return e;
         }},
        {"Dump",
         [&](vd_client_t *c) {
             return vd_trans_dump_work_queue(nullptr, vd_client_get_transaction(c));
         }},
    };
    // One zulsim serves all rows, which also shows that dropping one client leaves it fit for the
    // next. Each row needs a new client because the drop ends its connection.
    engine_zulsim z(configuration({"ID vs1;Desc x"}));
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        client c(z, "vs1");
        ASSERT_EQ(c.connect(), "none");
        std::string result = take(r.call(c.handle->client));
        // Six characters are the code and its colon, so a longer number that begins with 10021
        // would not match.
        EXPECT_EQ(result.substr(0, 6), "10021:") << result;
        take(vd_handle_abort(c.handle));
    }
    z.z->stop();
    // The client sees the same 10021 for every row; only zulsim's log names the transaction it
    // dropped and the reason.
    for (const row &r : rows)
        EXPECT_FALSE(
            z.z->lines_with("\"" + std::string(r.name) + "\" outside a transaction: dropped")
                .empty())
            << z.z->output();
}

// Each row gives zulsim one fault on Ping. Three of them must reach the client as a lost
// connection, and the delay must only make it wait.
TEST(EngineServer, FaultKnobsEndTheClientClearlyWhileOthersAreServed) {
    struct row {
        std::string fault;
        bool fails;
    } rows[] = {{"Ping:drop", true},
                {"Ping:garbage", true},
                {"Ping:number", true},
                {"Ping:delay=300", false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.fault);
        engine_zulsim z(configuration({"ID vs1;Desc x"}), {"--engine-fault", r.fault});
        client c(z, "vs1");
        ASSERT_EQ(c.connect(), "none");
        zr_errstack_t *e = vd_handle_ping(c.handle);
        if (r.fails) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(zr_errstack_get_code(e), 10021u) << take(zr_errstack_copy(e));
            // Lines count from 0, so a stack of depth 3 has its last line at index 2.
            EXPECT_STREQ(zr_errstack_get_line(e, zr_errstack_get_depth(e) - 1),
                         "Network connection lost.");
            zr_errstack_destroy(e);
            // The link is lost after a failed ping, so the handle is aborted; the delayed row
            // still has a working link and ends in order.
            take(vd_handle_abort(c.handle));
        } else {
            EXPECT_EQ(take(e), "none");
            EXPECT_EQ(take(vd_handle_end(c.handle)), "none");
        }
        // This client only connects and ends. It sends no Ping, so the fault, which is still set,
        // does not touch it.
        client other(z, "vs1");
        EXPECT_EQ(other.connect(), "none") << "zulsim serves others";
        EXPECT_EQ(take(vd_handle_end(other.handle)), "none");
    }
}

} // namespace

namespace {

// Sets up the directory, the process and the handle itself, because the rig's engine_zulsim and
// client are built around the generated configuration and its password.
TEST(EngineServer, TheReadmesExampleConfigurationAcceptsAClient) {
    engine_rig::start();
    korvane_test::TempDir dir;
    std::string path = dir.path() + "/vollerand_config.txt";
    {
        std::ifstream in(std::string(KORVANE_SOURCE_DIR) +
                         "/appliance/vollerand_config.example.txt");
        // The output stream is a temporary that closes at the end of this statement, so the file
        // is complete before zulsim is started on it.
        std::ofstream(path) << in.rdbuf();
    }
    chmod(path.c_str(), 0600);
    korvane_test::ZulsimProcess::Options o;
    o.args = {"--engine-config", path};
    korvane_test::ZulsimProcess z(o);
    vd_handle_t *h = vd_handle_create(VD_HANDLE_REMOTE, nullptr, "readme");
    vd_connect_info_t *info = vd_connect_info_create();
    info->handle_type = VD_HANDLE_REMOTE;
    zr_rope_set(info->host, z.address().c_str());
    // This ID and the password below have to match the example file; a change to either there
    // needs the same change here.
    zr_rope_set(info->server_id, "store1");
    vd_credential_t *credential = nullptr;
    ASSERT_ZR_OK(
        vd_credential_create_password(VD_SECURITY_METHOD_SHA_AES, "change-me", &credential));
    info->credential = credential;
    EXPECT_EQ(take(vd_handle_connect(h, info, false)), "none") << z.output();
    EXPECT_EQ(vd_client_get_link_compression(h->client), uint32_t(COMPRESS_LZ_JB))
        << "Compression * offers every method";
    EXPECT_EQ(take(vd_handle_end(h)), "none");
    vd_handle_destroy(h);
    vd_connect_info_destroy(info);
    // The credential is destroyed separately, as in the rig's client: the connect information only
    // points to it.
    vd_credential_destroy(credential);
}

} // namespace

namespace {

// A client given an SML instance, with MultiLinkInterface naming four strands on both ends:
// both agree to SML during the set-up, and the exchanges after it go over the bundle.
TEST(EngineServer, AClientWithAnSmlInstanceMovesToABundle) {
    // Chosen up front because the MultiLinkInterface line has to contain it. As configuration()
    // finds that name in the extra lines, it leaves out its own "MultiLinkInterface None".
    std::string address = korvane_test::loopback_address({1062, 1063});
    engine_zulsim y(configuration({"ID vs1;Desc x"}, "MultiLinkInterface " + address + "/M4\n"), {},
                    address);
    // The client's SML instance gets a loopback address of its own, picked for the SML port, apart
    // from the one zulsim listens on.
    std::string client_ip = korvane_test::loopback_address({ZR_SML_DEFAULT_PORT});
    vd_test::log_capture sml_log;
    std::string interfaces = "*/M4";
    // The options hold bare pointers into client_ip and interfaces, so both strings must stay
    // alive and unchanged while they are in use.
    zr_sml_options_t o{client_ip.c_str(), 0,           1, nullptr, interfaces.c_str(),
                       sml_log.log(),     ZR_LOG_ERROR};
    zr_sml_t *sml = nullptr;
    ASSERT_ZR_OK(zr_sml_create(&o, &sml));
    vd_credential_t *credential = nullptr;
    ASSERT_ZR_OK(vd_credential_create_password(VD_SECURITY_METHOD_SHA_AES, "s3cret", &credential));
    vd_client_t *c = vd_client_create();
    vd_test::log_capture log;
    // The plain client is used here because its connect takes the SML instance as an argument.
    EXPECT_EQ(take(vd_client_connect(c, sml, address.c_str(), 1062, "vs1", credential,
                                     VD_VNP_VERSION_3, 10000, false, false, log.log(), nullptr)),
              "none")
        << y.z->output();
    ASSERT_TRUE(vd_client_is_connected(c));
    EXPECT_NE(c->stream->multilink->bundle, nullptr) << "the connection is on the bundle";
    transact_t *t = vd_client_get_transaction(c);
    // Two pings, so that the bundle is seen to carry one exchange after another; both must turn up
    // in zulsim's list below.
    EXPECT_EQ(take(vd_trans_ping_client(t)), "none");
    EXPECT_EQ(take(vd_trans_ping_client(t)), "none");
    EXPECT_EQ(take(vd_client_end(c)), "none");
    y.z->stop();
    EXPECT_FALSE(y.z->lines_with("SML server required and agreed.").empty()) << y.z->output();
    EXPECT_FALSE(y.z->lines_with("SML server enabled.").empty());
    // SML stands between SelectServer and Authenticate, so the logon itself already follows the
    // agreement.
    EXPECT_EQ(y.transactions(1),
              (std::vector<std::string>{"Hello", "SelectServer", "SML", "Authenticate",
                                        "SelectCompression", "SelectDifference", "Ping", "Ping",
                                        "End", "closed"}));
    // The client was connected through the SML instance, so it is destroyed first and the instance
    // last.
    vd_client_destroy(c);
    vd_credential_destroy(credential);
    zr_sml_destroy(sml);
}

} // namespace
