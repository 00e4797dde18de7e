// Test rig of the engine server's end-to-end tests: the libraries of the test program, a zulsim
// serving a configuration written here, and remote engine handles connecting to it.
#pragma once

#include "engine/session/vd_client.h"
#include "engine/session/vd_handle.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_trans.h"
#include "engine/settings/vd_param.h"
#include "tests/engine/settings/vd_test_support.h"
#include "engine/streams/vd_handle_query.h"
#include "engine/streams/vd_handle_stream.h"
#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/process.h"
#include "tests/support/testsupport.h"
#include "tests/support/tls_certs.h"
#include "tests/utility/core/zr_test_support.h"
#include "filters/compress/compress.h"
#include "utility/core/zr_thread.h"
#include "utility/net/zr_secure_socket.h"
#include "utility/net/zr_sml_instance.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace engine_rig {

inline void start() {
    vd_test::start_engine();
}

inline std::string take(zr_errstack_t *e) {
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
inline std::string configuration(const std::vector<std::string> &servers,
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
    // start_libraries off: the caller's own start (the VFST one, say) sets up this process.
    explicit engine_zulsim(const std::string &config, std::vector<std::string> extra = {},
                           const std::string &at = "", bool start_libraries = true) {
        if (start_libraries)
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
        if (method != VD_SECURITY_METHOD_TLS_SHA256_AES256) {
            EXPECT_ZR_OK(vd_credential_create_password(method, password.c_str(), &credential));
        }
        info->credential = credential;
    }
    ~client() {
        if (vd_client_is_connected(handle->client))
            take(vd_handle_abort(handle));
        vd_handle_destroy(handle);
        vd_connect_info_destroy(info);
        if (credential != nullptr)
            vd_credential_destroy(credential);
    }
    std::string connect() { return take(vd_handle_connect(handle, info, false)); }
};

// Bytes no two seeds share, which no pool can deduplicate against each other.
inline std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(gen());
    return s;
}

inline std::string hex(const std::vector<uint8_t> &tag) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : tag)
        out += {digits[b >> 4], digits[b & 15]};
    return out;
}

// The BLOB's references as the served pool counts them (0 for a BLOB it does not hold).
inline uint32_t references(client &c, const std::vector<uint8_t> &tag) {
    vd_session_handle_t *session = nullptr;
    EXPECT_ZR_OK(vd_session_handle_create(c.handle, nullptr, &session));
    EXPECT_ZR_OK(vd_session_handle_transaction_start(session));
    uint32_t refs = 0;
    uint64_t length = 0;
    zr_errstack_t *e = vd_handle_query_blob_references(session, nullptr, tag.data(),
                                                       uint32_t(tag.size()), &refs, &length);
    if (e)
        zr_errstack_destroy(e), refs = 0; // a BLOB that is gone
    EXPECT_ZR_OK(vd_session_handle_transaction_finish(session));
    take(vd_session_handle_destroy(session, nullptr));
    return refs;
}

#ifdef KORVANE_ENGINE_PATH
// korvane-engine's Full verify of a pool no process holds: "clean", else what it printed.
inline std::string verify_pool(const std::string &root) {
    korvane_test::ProcessResult r =
        korvane_test::run_process({KORVANE_ENGINE_PATH, "verify", root});
    return r.status == 0 ? "clean" : std::to_string(r.status) + ": " + r.out + r.err;
}
#endif

// A connected client of the virtual server with its pool open, asking for protocol.
inline std::unique_ptr<client> open_client(const engine_zulsim &z, const std::string &id,
                                           uint32_t protocol, uint32_t method = 4) {
    auto c = std::make_unique<client>(z, id, method);
    c->info->protocol = protocol;
    EXPECT_EQ(c->connect(), "none") << z.z->output();
    EXPECT_EQ(take(vd_handle_open(c->handle, VD_RECOVER_BACKGROUND, 0, nullptr)), "none")
        << z.z->output();
    return c;
}

// --engine-create with the small pool's settings, where the defaults would reserve gigabytes.
inline std::vector<std::string> create_small() {
    std::vector<std::string> args = {"--engine-create"};
    std::istringstream in(korvane_test::SMALL_POOL_SETTINGS_TEXT);
    std::string line;
    while (std::getline(in, line)) {
        size_t blank = line.find(' ');
        if (line.rfind("=====", 0) == 0 || blank == std::string::npos)
            continue;
        args.push_back("--engine-set");
        args.push_back(line.substr(0, blank) + "=" + line.substr(blank + 1));
    }
    return args;
}

// Stores size bytes as one BLOB through the StreamBLOB client of an opened pool (with vnp, by
// the protocol the connection agreed): "none" with its tag and what the link carried,
// "unserved" while the pool's store stream is not served, else the failure.
inline std::string store_blob(client &c, const void *data, uint32_t size, std::vector<uint8_t> *tag,
                              bool vnp = false, vd_link_statistics_t *link = nullptr) {
    vd_session_handle_t *session = nullptr;
    if (zr_errstack_t *e = vd_session_handle_create(c.handle, nullptr, &session))
        return take(e);
    zr_errstack_t *e = vd_session_handle_transaction_start(session);
    tag->resize(vd_session_handle_get_blob_tag_size(session));
    const vd_store_format_t format{1, 0};
    vd_store_options_t options{};
    options.vnp_allowed = vnp ? 1 : 0;
    vd_handle_store_stream_t *stream = nullptr;
    if (e == nullptr)
        e = vd_handle_store_stream_create(session, nullptr, &format, &options, false, false, vnp,
                                          nullptr, &stream);
    // In pieces, as a backup's buffers arrive.
    for (uint32_t at = 0; e == nullptr && at < size; at += 65536)
        e = vd_handle_store_stream_write_data(stream, nullptr,
                                              static_cast<const uint8_t *>(data) + at,
                                              std::min<uint32_t>(65536, size - at), 0);
    if (e == nullptr)
        e = vd_handle_store_stream_finish(stream, nullptr, tag->data());
    if (e == nullptr && link != nullptr)
        vd_handle_store_stream_get_link_statistics(stream, link);
    if (stream != nullptr)
        take(vd_handle_store_stream_destroy(stream, nullptr));
    std::string result = "none";
    if (e != nullptr && std::string(zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_PEOPLE))
                                .find("Vollerand feature is not supported.") != std::string::npos) {
        zr_errstack_destroy(e);
        result = "unserved";
    } else if (e != nullptr) {
        result = take(e);
    } else {
        result = take(vd_session_handle_transaction_finish(session));
    }
    take(vd_session_handle_destroy(session, nullptr));
    return result;
}

// Reads the BLOB back whole through the retrieve stream of an opened pool into *data.
inline std::string retrieve_blob(client &c, const std::vector<uint8_t> &tag, std::string *data) {
    data->clear();
    vd_session_handle_t *session = nullptr;
    if (zr_errstack_t *e = vd_session_handle_create(c.handle, nullptr, &session))
        return take(e);
    zr_errstack_t *e = vd_session_handle_transaction_start(session);
    vd_handle_retrieve_stream_t *stream = nullptr;
    if (e == nullptr)
        e = vd_handle_retrieve_stream_create(session, nullptr, tag.data(), uint32_t(tag.size()),
                                             false, false, nullptr, &stream);
    std::vector<char> buffer(65536);
    uint32_t got = 0;
    while (e == nullptr && !vd_handle_retrieve_stream_at_end(stream)) {
        e = vd_handle_retrieve_stream_read(stream, nullptr, buffer.data(), uint32_t(buffer.size()),
                                           &got);
        if (e == nullptr && got == 0)
            break;
        data->append(buffer.data(), got);
    }
    if (stream != nullptr)
        e = zr_errstack_keep_first(e, vd_handle_retrieve_stream_destroy(stream, nullptr));
    if (e == nullptr)
        e = vd_session_handle_transaction_finish(session);
    take(vd_session_handle_destroy(session, nullptr));
    return take(e);
}

} // namespace engine_rig
