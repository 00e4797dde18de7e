// The source server's half of a replicate request against a scripted requester: the protocol,
// the port, the target that is the source itself, targets the configuration does not list, and
// requests on connections that are not enciphered; and the configuration's replication targets.
#include "engine/session/vd_trans_replicate.h"

#include "engine/session/vd_trans.h"
#include "filters/encrypt/encrypt.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/support/vnp_pool/memory_pool.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/net/cs.h"
#include "utility/net/zr_net_addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Plays the requester by hand against the source's server half on a peer thread, then compares the
// status, the return value and the log with a table. Configurations are built as text and go
// through the real loader, so the same file also checks how ReplicationTarget is parsed, matched
// and refused. Errors are flattened to "code lines", or "ok" for none, so that an expectation can
// be a plain prefix. The flattening frees the error, so each one may be passed through it only
// once.
std::string text(zr_errstack_t *e) {
    if (e == nullptr)
        return "ok";
    std::string s = std::to_string(zr_errstack_get_code(e)) + " " + zr_test::stack_lines(e);
    zr_errstack_destroy(e);
    return s;
}

// The source's configuration: vs1 (the source, root /srv/pool1/) may replicate to vs3 on
// 127.0.0.1:1062; vs2 names the same root in other letters.
std::string configuration(const std::string &targets) {
    // The targets text is pasted into the vs1 section as it stands, so a caller passes whole
    // lines, each with its newline.
    return "=====(BeginVollerandServerConfigV1)=====\n"
           "-----(BeginMasterServer)-----\n"
           "Arguments None\nListenIP *\nMultiLinkConfig None\nMultiLinkInterface None\n"
           "ServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir /srv/vd/\n"
           "LogFile /srv/vd/master.log\nPIDFile /srv/vd/vd.pid\nUser *\nGroup *\n"
           "TimeoutMillisecs 30000\nNeedsSuper No\nAdminEmail admin@example\n"
           "-----(EndMasterServer)-----\n"
           "-----(BeginDefaultSettings)-----\n"
           "Enabled Yes\nDomain None\nDomainAlias None\nServerIP *\nClientIP *\nSecurity None\n"
           "Compression None\nUser *\nGroup *\nTimeoutMillisecs 30000\n"
           "AdminEmail admin@example\nFileWriteRoot /srv/files/\n"
           "-----(EndDefaultSettings)-----\n"
           "-----(BeginVirtualServer)-----\nID vs1\nDesc Source\nVDRootDir /srv/pool1/\n" +
           targets +
           "-----(EndVirtualServer)-----\n"
           "-----(BeginVirtualServer)-----\nID vs2\nDesc Alias\nVDRootDir /SRV/Pool1/\n"
           "-----(EndVirtualServer)-----\n"
           "=====(EndVollerandServerConfigV1)=====\n";
}

// With an error pointer a refusal is returned as text and a success as "ok"; without one a refusal
// fails the test. The caller destroys the configuration it gets back.
vd_config_t *load(const std::string &targets, std::string *error = nullptr) {
    zr_linemac_t *macros = zr_linemac_create();
    vd_config_t *config = nullptr;
    zr_errstack_t *e = vd_config_load_text(configuration(targets).c_str(), "test", macros, &config);
    // The macros serve only the parse; the configuration stays in use after they are gone.
    zr_linemac_destroy(macros);
    // One branch at most may call text, since it frees e.
    if (error != nullptr)
        *error = text(e);
    else if (e != nullptr)
        ADD_FAILURE() << text(e);
    return config;
}

// Both ends encipher their parcels from the next exchange on, as after a logon.
void encipher(korvane_test::transact_pair &pair) {
    // Both ends get the same 24 bytes, the length of three 8-byte DES keys.
    static const uint8_t key[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    // One thread drives both ends here, so both send their end of turn before either waits;
    // waiting first would block on a turn not yet sent.
    for (transact_t *t : {pair.client(), pair.server()})
        transact_send_eot(t);
    for (transact_t *t : {pair.client(), pair.server()}) {
        transact_wait_eot(t);
        // The key is set between the two ends' turns and the completion, where no parcel of the
        // old exchange is still to come.
        transact_encrypt(t, &ef_des3cbc, key, sizeof key);
        transact_complete(t);
    }
}

// Each row is a request the source must turn down. A protocol, port or plain connection it cannot
// accept makes the half return 2; a target it refuses (its own pool, an unknown server, one not
// listed) returns 0.
TEST(VdTransReplicate, TheSourceChecksTheRequestBeforeItConnects) {
    struct row {
        const char *name;
        const char *protocol; // NULL: channel 7 not sent
        const char *host;     // "here": the request connection's own address
        int port;             // -1: the request connection's own port; -2: two bytes
        const char *target;
        bool enciphered;
        int result;
        const char *status;
    } rows[] = {
        {"another protocol", "VNP5", "here", -1, "vs2", true, 2,
         "7 The requested differencing protocol \"VNP5\" is unsupported by the source server."},
        {"no channel 7, the source's own pool in other letters", nullptr, "here", -1, "vs2", true,
         0,
         "7 Internal reference #36F0D08C. | The source and destination virtual servers must "
         "not refer to the"},
        {"the source's own address, an unknown virtual server", "VNP3", "here", -1, "nosuch", true,
         0, "10026 Server does not have a virtual server with an ID of \"nosuch\"."},
        {"a port of two bytes", "vnp3", "here", -2, "vs2", true, 2,
         "10021 Error receiving target server port."},
        {"a target the configuration does not list", "None", "127.0.0.1", 1063, "vs3", true, 0,
         "10024 Replication to 127.0.0.1 port 1063, virtual server \"vs3\", is not configured "
         "for this virtual server."},
        {"a connection that is not enciphered", "VNP3", "127.0.0.1", 1062, "vs3", false, 2,
         "10024 A replicate request is accepted only on a connection whose parcels are "
         "enciphered."},
    };
    vd_config_t *config = load("ReplicationTarget 127.0.0.1:1062/vs3 SHA-AES:secret\n");
    ASSERT_NE(config, nullptr);
    const vd_config_virtual_server_t *source = vd_config_find_virtual_server(config, "vs1");
    ASSERT_NE(source, nullptr);
    korvane_test::memory_pool pool;
    // Sixteen bytes of 5A, which the log line checked below shows as 32 hex digits.
    const std::string tag(16, '\x5A');
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        korvane_test::transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        // Must come before run_peer, as encipher drives the server end from this thread too.
        if (r.enciphered)
            encipher(pair);
        zr_test::log_capture log;
        int result = -1;
        pair.run_peer([&](transact_t *server) {
            result = vd_trans_replicate_server_with(pool.table(), server, nullptr, log.log(),
                                                    pool.session(), source, config);
        });
        std::string host = r.host;
        uint32_t port = uint32_t(r.port);
        // The address is known only once the pair exists. It is taken from the server's end, so
        // the request names the very address on which the source was reached.
        if (host == "here") {
            zr_rope_t *t = zr_rope_create(nullptr);
            ASSERT_ZR_OK(zr_net_addr_to_text(cs_get_local_addr(pair.server_stream()),
                                             ZR_NET_ADDR_NUMERIC, t));
            // Copied into the string before the rope that holds the text is destroyed.
            host = zr_rope_text(t);
            zr_rope_destroy(t);
        }
        if (r.port == -1)
            port = cs_get_local_port(pair.server_stream());
        transact_t *c = pair.client();
        transact_send_bytes(c, 1, tag.data(), uint32_t(tag.size()));
        transact_send_text(c, 2, r.target);
        transact_send_text(c, 3, host.c_str());
        // Big-endian: 1062 is sent as 00 00 04 26. A row's -2 becomes FFFFFFFE, of which only the
        // first two bytes are sent, so the width is what fails.
        const uint8_t be[4] = {uint8_t(port >> 24), uint8_t(port >> 16), uint8_t(port >> 8),
                               uint8_t(port)};
        transact_send_bytes(c, 4, be, r.port == -2 ? 2 : 4);
        transact_send_text(c, 5, "SHA-AES");
        // A phrase that occurs nowhere else in the request, so finding it in a log line can only
        // mean that the password was written out.
        transact_send_text(c, 6, "the requester's password");
        // Leaving the channel out is accepted, as are "VNP3", "vnp3" and "None": the rows that use
        // them are turned down for other reasons.
        if (r.protocol != nullptr)
            transact_send_text(c, 7, r.protocol);
        transact_send_text(c, 8, "RequestObservation");
        transact_send_eot(c);
        transact_wait_eot(c);
        const std::string status = text(vd_trans_receive_status(c, 0, 1));
        // A prefix match, so a row gives the code and the start of the text and may stop before
        // the wording ends.
        EXPECT_EQ(status.rfind(r.status, 0), 0u) << status;
        EXPECT_EQ(transact_available(c, 2), 0u); // no tag
        EXPECT_EQ(transact_available(c, 3), 0u); // no observations after a failure
        transact_complete(c);
        EXPECT_FALSE(pair.join_peer());
        EXPECT_EQ(result, r.result);
        // The failure names the BLOB, and the requester's password is in no line.
        bool named = false;
        // The whole log is searched at every level. Each row needs the line that names the BLOB,
        // including those whose request was malformed.
        for (const zr_test::log_message &m : log.all()) {
            EXPECT_EQ(m.text.find("the requester's password"), std::string::npos);
            named = named ||
                    m.text.find("Failed to replicate BLOB 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A.") !=
                        std::string::npos;
        }
        EXPECT_TRUE(named);
    }
    // source points into this configuration, so it is destroyed only after the last row.
    vd_config_destroy(config);
}

// Entries are separated by semicolons, each host:port/id followed by method:credential. A
// credential may hold spaces, and an IPv6 host stands in brackets.
TEST(VdTransReplicate, TheConfigurationListsTheTargetsAVirtualServerMayReplicateTo) {
    vd_config_t *config =
        load("ReplicationTarget 10.0.0.5:1062/dr SHA-AES:two words; [::1]:1070/local "
             "TLS-SHA256-AES256:ca.pem:cert.pem:key.pem\n");
    ASSERT_NE(config, nullptr);
    const vd_config_virtual_server_t *vs1 = vd_config_find_virtual_server(config, "vs1");
    ASSERT_NE(vs1, nullptr);
    ASSERT_NE(vs1->replication_targets, nullptr);
    // Fatal, because the entry at index 0 is read next; the entries keep the order in which they
    // were written.
    ASSERT_EQ(zr_array_count(vs1->replication_targets), 2u);
    auto *first = static_cast<const vd_config_replication_target_t *>(
        zr_array_get(vs1->replication_targets, 0));
    EXPECT_STREQ(zr_rope_text(first->host), "10.0.0.5");
    EXPECT_EQ(first->port, 1062u);
    EXPECT_STREQ(zr_rope_text(first->server_id), "dr");
    EXPECT_STREQ(zr_rope_text(first->method), "SHA-AES");
    EXPECT_STREQ(zr_rope_text(first->credential), "two words");
    // The host is looked up without its brackets. The port must match, and so must the letter case
    // of the ID: "Local" does not find "local".
    EXPECT_NE(vd_trans_replicate_find_target(vs1, "local", "::1", 1070), nullptr);
    EXPECT_EQ(vd_trans_replicate_find_target(vs1, "local", "::1", 1071), nullptr);
    EXPECT_EQ(vd_trans_replicate_find_target(vs1, "Local", "::1", 1070), nullptr);
    // The text is not kept (it may hold a password): a configuration written out lists none.
    EXPECT_STREQ(vd_config_server_text(vs1, VD_SERVER_REPLICATION_TARGET), "");
    // vs1 and first point into the configuration and must not be used after this.
    vd_config_destroy(config);

    // Each start holds the code and the opening of the message for one fault: no server ID, port
    // 0, no method, and a separator with nothing around it.
    struct bad {
        const char *value;
        const char *start;
    } bads[] = {
        {"10.0.0.5:1062 SHA-AES:pw", "1 Replication target \"10.0.0.5:1062\": expected"},
        {"10.0.0.5:0/dr SHA-AES:pw", "1 Replication target \"10.0.0.5:0/dr\": the port"},
        {"10.0.0.5:1062/dr", "1 Replication target \"10.0.0.5:1062/dr\": expected"},
        {";", "1 ReplicationTarget names no target"},
    };
    for (const bad &b : bads) {
        SCOPED_TRACE(b.value);
        std::string error;
        // A refused line fails the whole load and returns NULL, so there is no configuration to
        // destroy.
        EXPECT_EQ(load(std::string("ReplicationTarget ") + b.value + "\n", &error), nullptr);
        EXPECT_EQ(error.rfind(b.start, 0), 0u) << error;
        EXPECT_EQ(error.find("pw"), std::string::npos);
    }
    // None lists nothing.
    config = load("ReplicationTarget None\n");
    ASSERT_NE(config, nullptr);
    // The lookup must also work for a virtual server that lists no targets, and it answers NULL.
    EXPECT_EQ(vd_trans_replicate_find_target(vd_config_find_virtual_server(config, "vs1"), "dr",
                                             "10.0.0.5", 1062),
              nullptr);
    vd_config_destroy(config);
}

} // namespace
