// A Parvel image's connection against zulsim serving the engine: the virtual server its flags
// choose, the password from the installation's secret file, a wrong one, and the retries while
// the appliance is at its client limit. While zulsim serves no pool, a connection that gets
// through ends at the open ("Feature unsupported"), which is undone like any other failure.
#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/pgnvfst.h"
#include "tests/e2e/engine_rig.h"
#include "tests/lib/stspiKorvane/plugin_fixture.h"
#include "tests/lib/stspiKorvane/scripted_server.h"
#include "tests/support/tls_certs.h"
#include "vfst/vfst2_handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

using plugin_test::Recorder;

namespace {

struct Image {
    stspi_host_context_t ctx = Recorder::context();
    pgn_server_handle_t *sh = new stspi_server_s{};
    pgn_image_handle_t im{};
    Image(const std::string &address, uint32_t flags) {
        snprintf(sh->host_name, sizeof sh->host_name, "%s", address.c_str());
        sh->ssh_connection = ostNewConnection();
        sh->ssh_connection->server_version = 6;
        im.server = sh;
        im.host_context = &ctx;
        im.reply_flags = flags;
        im.transport = PGN_TRANSPORT_VFST_SERVER;
        snprintf(im.image_name, sizeof im.image_name, "img");
        EXPECT_EQ(pgnvfst_initialize(&im, 1 << 20), STS_OK);
    }
    ~Image() {
        if (im.vfst)
            pgnvfst_close(&im);
        ostFreeConnection(sh->ssh_connection);
        delete sh;
    }
};

bool logged(const std::string &text) {
    for (const auto &m : Recorder::all())
        if (m.text.find(text) != std::string::npos)
            return true;
    return false;
}

// The ERROR lines so far, to explain a failed case.
std::string errors() {
    std::string out;
    for (const auto &m : Recorder::all())
        if (m.severity == 4)
            out += m.text;
    return out;
}

class PgnVfstConnect : public plugin_test::PluginTest {
protected:
    void secret(const std::string &text) {
        const std::string d = sys() + "/Korvane";
        mkdir(d.c_str(), 0700);
        plugin_test::write_file(d + "/parvel.secret", text);
        chmod((d + "/parvel.secret").c_str(), 0600);
    }
};

TEST_F(PgnVfstConnect, ReachesTheVirtualServerOfTheImagesMethodWithTheSecretFilesPassword) {
    in_child([&] {
        engine_rig::engine_zulsim z(
            engine_rig::configuration({"ID ost;Desc x;Security SHA-AES:aesword1",
                                       "ID ost-no-encrypt;Desc y;Security SHA-None:plainpw1"}),
            {}, "", false);
        ASSERT_EQ(pgn_vfst_api_initialize(), STS_OK);
        struct Case {
            const char *name;
            const char *secret;
            uint32_t flags;
            bool connects;
        };
        const std::vector<Case> cases = {
            {"an enciphered image", "password=aesword1\n", 0x2 | 0x4, true},
            {"a plain image", "password=plainpw1\n", 0x0, true},
            {"a wrong password", "password=wrongpw1\n", 0x2 | 0x4, false},
        };
        for (const auto &c : cases) {
            secret(c.secret);
            Image image(z.address, c.flags);
            Recorder::all().clear();
            const sts_t rc = pgnvfst_connect_new_session(&image.im);
            const pgnvfst_state_t *s = image.im.vfst;
            if (!c.connects) {
                EXPECT_EQ(rc, STS_ERR_AUTH) << c.name;
                EXPECT_TRUE(logged("VFST connect failed.: 0x96C29AB [Invalid network password]"))
                    << errors();
            } else if (rc == STS_OK) { // a pool is served
                EXPECT_NE(s->session, nullptr) << c.name;
                EXPECT_GT(s->tag_length, 0u) << c.name;
                continue;
            } else {
                EXPECT_EQ(rc, STS_ERR_SOFTWARE) << c.name << ": " << errors();
                EXPECT_TRUE(logged("VFST open failed.: 0x56D2D9F [VFST not found]"))
                    << c.name << ": " << errors();
            }
            // A failed connection leaves nothing behind.
            EXPECT_EQ(s->session, nullptr) << c.name;
            EXPECT_EQ(s->handle, nullptr) << c.name;
            EXPECT_EQ(s->credential, nullptr) << c.name;
            EXPECT_FALSE(logged(std::string(c.secret + 9, 8))) << "the password is never logged";
        }
    });
}

TEST_F(PgnVfstConnect, ATlsImageConnectsWithTheCertificateDirectorysFiles) {
    in_child([&] {
        korvane_test::TestPki pki;
        const std::string address = korvane_test::loopback_address({1062, 1063});
        pki.issue("client", "client");
        pki.issue("server", "server", "IP:" + address);
        engine_rig::engine_zulsim z(
            engine_rig::configuration(
                {"ID ost;Desc secure;Security TLS-SHA256-AES256:" + pki.ca_cert() + ":" +
                 pki.cert("server") + ":" + pki.key("server")}),
            {}, address, false);
        ASSERT_EQ(pgn_vfst_api_initialize(), STS_OK);
        {
            // No certificate files: the credential cannot be made.
            Image image(z.address, 0x2 | 0x20);
            Recorder::all().clear();
            EXPECT_EQ(pgnvfst_connect_new_session(&image.im), STS_ERR_SOFTWARE);
            EXPECT_TRUE(logged("VFST Invalid certificate material is provided.")) << errors();
            EXPECT_EQ(image.im.vfst->credential, nullptr);
        }
        // The three files without a revocation list: the list is left out.
        pki.fill_dir(sys() + "/Korvane", "client", false);
        Image image(z.address, 0x2 | 0x20);
        Recorder::all().clear();
        const sts_t rc = pgnvfst_connect_new_session(&image.im);
        EXPECT_FALSE(logged("VFST Invalid certificate material")) << errors();
        EXPECT_FALSE(logged("VFST connect failed.")) << errors();
        if (rc != STS_OK) { // while zulsim serves no pool
            EXPECT_TRUE(logged("VFST open failed.")) << errors();
        }
    });
}

TEST_F(PgnVfstConnect, AnApplianceAtItsClientLimitIsRetriedUntilTheTimeOut) {
    if (plugin_test::rerun_with_time_scale("0.001"))
        return;
    in_child([&] {
        engine_rig::engine_zulsim z(
            engine_rig::configuration({"ID ost;Desc x;Security SHA-AES:aesword1;MaxClients 1"}), {},
            "", false);
        ASSERT_EQ(pgn_vfst_api_initialize(), STS_OK);
        secret("password=aesword1\n");
        // The one client the virtual server takes.
        vfst2_credential_t *credential = nullptr;
        ASSERT_EQ(vfst2_credential_create_password(VFST2_SECURITY_SHA_AES, "aesword1", 0, 0,
                                                   &credential, nullptr),
                  VFST2_SUCCESS);
        vfst2_handle_t *first = nullptr;
        ASSERT_EQ(vfst2_handle_create_remote_with_credential(z.address.c_str(), 1062, 60, "ost",
                                                             credential, 0, 0, &first, nullptr),
                  VFST2_SUCCESS);
        ASSERT_EQ(vfst2_connect(first, 0, 0, nullptr), VFST2_SUCCESS);
        Image second(z.address, 0x2 | 0x4);

        // DATA_CONNECTION_BUSY_TIMEOUT 0: one attempt, one pause, then the time-out.
        ost_settings.data_connection_busy_timeout = 0;
        Recorder::all().clear();
        EXPECT_EQ(pgnvfst_connect_new_session(&second.im), STS_ERR_CONN_LIMIT) << errors();
        EXPECT_TRUE(logged("VFST connect exceeded the virtual server's maximum client "
                           "connections - retrying."));
        EXPECT_TRUE(logged("VFST connect timeout of 0 seconds reached after 1 attempts; giving "
                           "up.: 0xDAB673F [Busy]"))
            << errors();
        EXPECT_EQ(second.im.vfst->handle, nullptr);

        // With time left, the connect goes through once the first client leaves: a minute at
        // this time scale, which a loaded machine's slow disconnect never runs out of. The first
        // leaves only once the second has been refused, so that one retry is always seen.
        ost_settings.data_connection_busy_timeout = 60000;
        Recorder::all().clear();
        static std::atomic<bool> refused;
        refused = false;
        second.ctx.callback = [](uint32_t kind, const char *text, int32_t severity) {
            if (std::strstr(text, "retrying") != nullptr)
                refused = true;
            Recorder::callback(kind, text, severity);
        };
        std::thread release([&] {
            for (int i = 0; i < 60000 && !refused; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(vfst2_disconnect(first, 0, 0, nullptr), VFST2_SUCCESS);
        });
        pgnvfst_connect_new_session(&second.im);
        release.join();
        EXPECT_TRUE(logged("VFST connect success after ")) << errors();
        EXPECT_EQ(vfst2_handle_destroy(first, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_credential_destroy(credential, 0, 0, nullptr), VFST2_SUCCESS);
    });
}

} // namespace
