// The engine server in zulsim and the engine's client connection: engine handles connecting to
// a zulsim on its own loopback address, the refusals, the road up to Open, a raw client that
// skips authentication, the fault knobs, and the example configuration of the README.
#include "engine/session/vd_client.h"
#include "engine/session/vd_handle.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_trans.h"
#include "engine/settings/vd_param.h"
#include "tests/support/process.h"
#include "tests/support/testsupport.h"
#include "tests/support/tls_certs.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/net/zr_secure_socket.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

void start() {
    static bool done = false;
    if (!done) {
        vd_param_t p;
        vd_param_initialise(&p);
        vd_param_fill_defaults(&p);
        vd_param_apply(&p);
        vd_quiet_level = 0;
        if (!zr_secure_socket_is_initialised())
            zr_secure_socket_initialise();
        done = true;
    }
}

std::string take(zr_errstack_t *e) {
    if (e == nullptr)
        return "none";
    std::string s = std::to_string(zr_errstack_get_code(e)) + ":";
    for (uint32_t i = 0; i < zr_errstack_get_depth(e); i++)
        s += std::string(i == 0 ? " " : " | ") + zr_errstack_get_line(e, i);
    zr_errstack_destroy(e);
    return s;
}

// A configuration: the master section with these extra lines, then the virtual servers, each
// a ";"-separated list of field lines.
std::string configuration(const std::vector<std::string> &servers,
                          const std::string &master_extra = "") {
    std::string t = "=====(BeginVollerandServerConfigV1)=====\n-----(BeginMasterServer)-----\n"
                    "Arguments None\nListenIP *\nMultiLinkConfig None\nServerIP *\nClientIP *\n"
                    "Port 1062\nMemoryLimit None\nServerDir /srv/vd/\nLogFile /srv/vd/master.log\n"
                    "PIDFile /srv/vd/vd.pid\nUser *\nGroup *\nTimeoutMillisecs 10000\n"
                    "NeedsSuper No\nAdminEmail admin@example\n";
    if (master_extra.find("MultiLinkInterface") == std::string::npos)
        t += "MultiLinkInterface None\n";
    t += master_extra;
    t += "-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\n"
         "Enabled Yes\nDomain None\nDomainAlias None\nServerIP *\nClientIP *\n"
         "Security SHA-AES:s3cret\nCompression None\nUser *\nGroup *\nTimeoutMillisecs 10000\n"
         "AdminEmail admin@example\nFileWriteRoot /srv/files/\nVDRootDir /srv/pool/\n"
         "-----(EndDefaultSettings)-----\n";
    for (const std::string &s : servers) {
        t += "-----(BeginVirtualServer)-----\n";
        for (size_t a = 0, b; a < s.size(); a = b + 1) {
            b = s.find(';', a);
            if (b == std::string::npos)
                b = s.size();
            t += s.substr(a, b - a) + "\n";
        }
        t += "-----(EndVirtualServer)-----\n";
    }
    return t + "=====(EndVollerandServerConfigV1)=====\n";
}

struct engine_zulsim {
    korvane_test::TempDir dir;
    std::string address = korvane_test::loopback_address({1062, 1063});
    std::unique_ptr<korvane_test::ZulsimProcess> z;
    explicit engine_zulsim(const std::string &config, std::vector<std::string> extra = {},
                           const std::string &at = "") {
        start();
        if (!at.empty())
            address = at;
        std::string path = dir.path() + "/vollerand_config.txt";
        std::ofstream(path) << config;
        chmod(path.c_str(), 0600);
        korvane_test::ZulsimProcess::Options o;
        o.address = address;
        o.args = {"--engine-config", path};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        o.env = {"KORVANE_TEST_TIME_SCALE=0.001"};
        z = std::make_unique<korvane_test::ZulsimProcess>(o);
    }
    // The transactions zulsim logged on its connection n, in order.
    std::vector<std::string> transactions(int n) const {
        std::vector<std::string> out;
        std::string prefix = "zulsim: engine " + std::to_string(n) + ": ";
        for (const std::string &l : z->lines_with(prefix)) {
            std::string rest = l.substr(l.find(prefix) + prefix.size());
            if (rest.find(' ') == std::string::npos)
                out.push_back(rest);
        }
        return out;
    }
};

// A remote handle with its connect information and credential.
struct client {
    vd_handle_t *handle = vd_handle_create(VD_HANDLE_REMOTE, nullptr, "test");
    vd_connect_info_t *info = vd_connect_info_create();
    vd_credential_t *credential = nullptr;
    client(const engine_zulsim &z, const std::string &id, uint32_t method = 4,
           const std::string &password = "s3cret") {
        info->handle_type = VD_HANDLE_REMOTE;
        zr_rope_set(info->host, z.address.c_str());
        zr_rope_set(info->server_id, id.c_str());
        info->protocol = VD_VNP_VERSION_4;
        if (method != VD_SECURITY_METHOD_TLS_SHA256_AES256)
            EXPECT_ZR_OK(vd_credential_create_password(method, password.c_str(), &credential));
        info->credential = credential;
    }
    ~client() {
        if (vd_client_is_connected(handle->client))
            zr_errstack_destroy(vd_handle_abort(handle));
        vd_handle_destroy(handle);
        vd_connect_info_destroy(info);
        if (credential != nullptr)
            vd_credential_destroy(credential);
    }
    std::string connect() { return take(vd_handle_connect(handle, info, false)); }
};

TEST(EngineServer, HandlesConnectAsTheConfigurationSays) {
    korvane_test::TestPki pki;
    pki.issue("client", "client");
    struct row {
        const char *name;
        std::string id;
        uint32_t method;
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
        std::string address = korvane_test::loopback_address({1062, 1063});
        std::string name = "server-" + r.reached;
        pki.issue(name, "server", "IP:" + address);
        std::vector<std::string> servers = {
            "ID vs1;Desc one",
            "ID tls;Desc secure;Security TLS-SHA256-AES256:" + pki.ca_cert() + ":" +
                pki.cert(name) + ":" + pki.key(name),
            "ID gz;Desc packed;Compression GZip"};
        servers.push_back(std::string(r.name) == "by domain"
                              ? "ID dom;Desc by-domain;Domain " + address
                              : "ID default;Desc fallback");
        engine_zulsim z(configuration(servers), {}, address);
        client c(z, r.id, r.method);
        if (r.method == VD_SECURITY_METHOD_TLS_SHA256_AES256) {
            ASSERT_ZR_OK(vd_credential_create_certificate_files(
                r.method, VD_CREDENTIAL_FORMAT_FILES, pki.ca_cert().c_str(),
                pki.cert("client").c_str(), pki.key("client").c_str(), nullptr, &c.credential));
            c.info->credential = c.credential;
        }
        ASSERT_EQ(c.connect(), "none") << z.z->output();
        EXPECT_EQ(vd_handle_get_protocol(c.handle), VD_VNP_VERSION_3) << "VNP4 asked, VNP3 given";
        EXPECT_EQ(c.info->protocol, VD_VNP_VERSION_3);
        EXPECT_EQ(vd_client_get_link_compression(c.handle->client), r.compression);
        EXPECT_EQ(take(vd_handle_ping(c.handle)), "none");
        EXPECT_EQ(take(vd_handle_end(c.handle)), "none");
        z.z->stop();
        EXPECT_EQ(z.transactions(1),
                  (std::vector<std::string>{"Hello", "SelectServer", "Authenticate",
                                            "SelectCompression", "SelectDifference", "Ping",
                                            "End", "closed"}));
        EXPECT_FALSE(z.z->lines_with("VServer \"" + r.reached + "\" activated").empty())
            << z.z->output();
    }
}

} // namespace
