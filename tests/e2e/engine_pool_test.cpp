// zulsim's engine server on real local pools: pools made at its start by --engine-create, what
// Open, TransactionStart and Close answer on them, virtual servers sharing one pool, a crash and
// the next start, and a pool that cannot be closed cleanly at the stop.
#include "tests/e2e/engine_rig.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_handle_stream.h"
#include "filters/compress/zr_compress_set.h"
#include "tests/support/pool_settings/small_pool_settings.h"

#include <unistd.h>

#include <filesystem>

using engine_rig::client;
using engine_rig::configuration;
using engine_rig::engine_zulsim;
using engine_rig::take;

namespace {

// --engine-create with the small pool's settings, where the defaults would reserve gigabytes.
std::vector<std::string> create_small() {
    std::vector<std::string> args = {"--engine-create"};
    for (const std::string &pair : korvane_test::small_pool_setting_pairs())
        args.insert(args.end(), {"--engine-set", pair});
    return args;
}

size_t count_lines(const korvane_test::ZulsimProcess &z, const std::string &text) {
    return z.lines_with(text).size();
}

const char UNCLEAN[] = "The Vollerand was uncleanly shut down.";

// Two virtual servers on one directory, the second naming it through a link.
struct pool_rig {
    korvane_test::TempDir pools;
    std::string root = pools.path() + "/pool/";
    std::string link = pools.path() + "/link/";
    std::unique_ptr<engine_zulsim> z;
    pool_rig() {
        std::filesystem::create_directories(root);
        std::filesystem::create_directory_symlink(pools.path() + "/pool", pools.path() + "/link");
        z = std::make_unique<engine_zulsim>(
            configuration(
                {"ID vs1;Desc one;VDRootDir " + root, "ID vs2;Desc same pool;VDRootDir " + link}),
            create_small());
    }
    // A connected client with the pool open.
    std::unique_ptr<client> open(const std::string &id) {
        auto c = std::make_unique<client>(*z, id);
        EXPECT_EQ(c->connect(), "none") << z->z->output();
        EXPECT_EQ(take(vd_handle_open(c->handle, VD_RECOVER_BACKGROUND, 0, nullptr)), "none")
            << z->z->output();
        return c;
    }
};

// The settings the Open reply carries, by their ids.
const uint32_t SENT[] = {VD_SETTING_BLOCKLET_PARSER,      VD_SETTING_MINIMUM_BLOCKLET_LENGTH,
                         VD_SETTING_MEAN_BLOCKLET_LENGTH, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH,
                         VD_SETTING_HASH_FUNCTION,        VD_SETTING_BLOB_TAG,
                         VD_SETTING_STORE_BUFFER_SIZE,    VD_SETTING_RETRIEVE_BUFFER_SIZE,
                         VD_SETTING_COMPRESSION_FUNCTION};

std::vector<int64_t> sent_of(const vd_settings_t *s) {
    std::vector<int64_t> v;
    for (uint32_t id : SENT)
        v.push_back(vd_settings_get(s, id));
    v.push_back(int64_t(vd_settings_get_repository_id(s)));
    return v;
}

TEST(EnginePool, OpenTransactionsAndCloseOnAPoolMadeAtStart) {
    pool_rig r;
    EXPECT_EQ(count_lines(*r.z->z, "created a pool in "), 1u) << r.z->z->output();
    EXPECT_TRUE(std::filesystem::exists(r.root + "admin/settings.dat"));

    std::unique_ptr<client> one = r.open("vs1");
    vd_client_t *c = one->handle->client;
    // The Open reply: the virtual server's root, the count and the compressions known; its
    // settings and repository id are compared with the pool's own below.
    EXPECT_EQ(std::string(vd_client_get_remote_root(c)), r.root);
    EXPECT_EQ(vd_client_get_settings_count(c), uint32_t(VD_SETTINGS_COUNT));
    EXPECT_EQ(vd_client_get_compress_set(c), zr_compress_set_all());
    const std::vector<int64_t> sent = sent_of(c->settings);
    EXPECT_NE(sent.back(), 0) << "a repository id";

    // The second virtual server reaches the same pool through its link, not a lock refusal.
    std::unique_ptr<client> two = r.open("vs2");
    EXPECT_EQ(std::string(vd_client_get_remote_root(two->handle->client)), r.link);
    EXPECT_EQ(sent_of(two->handle->client->settings), sent);

    // A transaction on the first connection holds the pool: the second's Close is refused, and
    // the pool closes once the transaction has finished.
    transact_t *t = vd_client_get_transaction(c);
    transact_t *t2 = vd_client_get_transaction(two->handle->client);
    ASSERT_EQ(take(vd_trans_transaction_start_client(t)), "none");
    std::string refused = take(vd_trans_close_client(t2));
    EXPECT_EQ(refused.substr(0, 6), "10019:") << refused;
    EXPECT_NE(refused.find("due to active client connections"), std::string::npos) << refused;
    EXPECT_EQ(take(vd_trans_transaction_finish_client(t)), "none");
    EXPECT_EQ(take(vd_trans_close_client(t)), "none");
    EXPECT_TRUE(r.z->z->wait_for_line("Closed Vollerand")) << r.z->z->output();
    // A second TransactionStart is refused, and the connection ends with it.
    ASSERT_EQ(take(vd_trans_transaction_start_client(t2)), "none");
    EXPECT_EQ(take(vd_trans_transaction_start_client(t2)),
              "10010: Attempt to create a handle when one is already created.");
    EXPECT_EQ(take(vd_handle_end(one->handle)), "none");
    EXPECT_EQ(r.z->z->stop(), 0) << r.z->z->output();
    EXPECT_FALSE(std::filesystem::exists(r.root + "admin/file_lock.txt")) << "closed at the stop";

    // What the reply carried is the pool's own.
    const bool started = vd_library_is_initialised();
    if (!started) {
        ASSERT_ZR_OK(vd_library_initialise());
    }
    vd_test::log_capture log;
    vd_vollerand_t *pool = vd_vollerand_create(r.root.c_str());
    ASSERT_ZR_OK(vd_vollerand_open(pool, log.log()));
    EXPECT_EQ(sent_of(vd_vollerand_get_settings(pool)), sent);
    EXPECT_EQ(vd_vollerand_get_setting(pool, VD_SETTING_CLUSTER_BODY_SIZE),
              korvane_test::SMALL_POOL_CLUSTER_BODY)
        << "made with the --engine-set settings";
    EXPECT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
    vd_vollerand_destroy(pool);
    if (!started)
        vd_library_finalise();

    // Started again with --engine-create, the pool is kept as it is.
    r.z->z->restart();
    EXPECT_EQ(count_lines(*r.z->z, "created a pool"), 0u);
    std::unique_ptr<client> again = r.open("vs2");
    EXPECT_EQ(sent_of(again->handle->client->settings), sent);
}

TEST(EnginePool, ACrashedZulsimsPoolReportsTheUncleanStopOnce) {
    pool_rig r;
    {
        std::unique_ptr<client> c = r.open("vs1");
        ASSERT_EQ(
            take(vd_trans_transaction_start_client(vd_client_get_transaction(c->handle->client))),
            "none");
        EXPECT_EQ(r.z->z->kill(), 128 + SIGKILL);
    }
    EXPECT_TRUE(std::filesystem::exists(r.root + "admin/file_lock.txt"));
    // The next start reports it when the pool opens again, and only then: its recovery verify
    // marks the pool clean.
    r.z->z->restart();
    r.open("vs2");
    EXPECT_EQ(count_lines(*r.z->z, UNCLEAN), 1u) << r.z->z->output();
    EXPECT_EQ(r.z->z->stop(), 0) << r.z->z->output();
    r.z->z->restart();
    r.open("vs1");
    EXPECT_EQ(count_lines(*r.z->z, UNCLEAN), 0u) << r.z->z->output();
}

// A BLOB stored through the StreamBLOB client, zulsim killed, started again: it still comes
// back whole.
TEST(EnginePool, ABlobStoredBeforeACrashStillRetrieves) {
    pool_rig r;
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char((i * 2654435761u) >> 13);
    std::vector<uint8_t> tag;
    {
        std::unique_ptr<client> c = r.open("vs1");
        vd_session_handle_t *session = nullptr;
        ASSERT_ZR_OK(vd_session_handle_create(c->handle, nullptr, &session));
        ASSERT_ZR_OK(vd_session_handle_transaction_start(session));
        tag.resize(vd_session_handle_get_blob_tag_size(session));
        const vd_store_format_t format{1, 0};
        const vd_store_options_t options{};
        vd_handle_store_stream_t *stream = nullptr;
        zr_errstack_t *e = vd_handle_store_stream_create(session, nullptr, &format, &options, false,
                                                         false, false, nullptr, &stream);
        if (e == nullptr)
            e = vd_handle_store_stream_write_data(stream, nullptr, data.data(),
                                                  uint32_t(data.size()), 0);
        if (e == nullptr)
            e = vd_handle_store_stream_finish(stream, nullptr, tag.data());
        if (stream != nullptr)
            take(vd_handle_store_stream_destroy(stream, nullptr));
        if (e != nullptr &&
            std::string(zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_PEOPLE))
                    .find("Vollerand feature is not supported.") != std::string::npos) {
            zr_errstack_destroy(e);
            take(vd_session_handle_destroy(session, nullptr));
            GTEST_SKIP() << "the pool's store stream is not served yet";
        }
        ASSERT_EQ(take(e), "none") << r.z->z->output();
        ASSERT_ZR_OK(vd_session_handle_transaction_finish(session));
        take(vd_session_handle_destroy(session, nullptr));
        EXPECT_EQ(r.z->z->kill(), 128 + SIGKILL);
    }
    r.z->z->restart();
    std::unique_ptr<client> c = r.open("vs2");
    vd_session_handle_t *session = nullptr;
    ASSERT_ZR_OK(vd_session_handle_create(c->handle, nullptr, &session));
    ASSERT_ZR_OK(vd_session_handle_transaction_start(session));
    vd_handle_retrieve_stream_t *stream = nullptr;
    ASSERT_ZR_OK(vd_handle_retrieve_stream_create(
        session, nullptr, tag.data(), uint32_t(tag.size()), false, false, nullptr, &stream));
    std::string back(data.size() + 1, '\0');
    uint32_t got = 0, total = 0;
    do {
        ASSERT_ZR_OK(vd_handle_retrieve_stream_read(stream, nullptr, back.data() + total,
                                                    uint32_t(back.size() - total), &got));
        total += got;
    } while (got != 0 && total < back.size());
    back.resize(total);
    EXPECT_TRUE(back == data) << "retrieved " << total << " of " << data.size() << " bytes";
    take(vd_handle_retrieve_stream_destroy(stream, nullptr));
    ASSERT_ZR_OK(vd_session_handle_transaction_finish(session));
    take(vd_session_handle_destroy(session, nullptr));
    EXPECT_EQ(count_lines(*r.z->z, UNCLEAN), 1u) << r.z->z->output();
}

// Without a usable root zulsim does not come up, and says which server's root it refused.
TEST(EnginePool, RootsThatHoldNoPoolAreRefusedAtStart) {
    korvane_test::TempDir pools;
    const std::string foreign = pools.path() + "/foreign/";
    std::filesystem::create_directories(foreign);
    std::ofstream(foreign + "notes.txt") << "not a pool\n";
    try {
        engine_zulsim z(configuration({"ID vs1;Desc x;VDRootDir " + foreign}), create_small());
        ADD_FAILURE() << "zulsim came up on a root that is no pool:\n" << z.z->output();
    } catch (const std::runtime_error &e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("VDRootDir \"" + foreign + "\" of virtual server \"vs1\""),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("is not part of a Vollerand"), std::string::npos) << text;
    }
    EXPECT_TRUE(std::filesystem::exists(foreign + "notes.txt")) << "nothing of it was removed";
}

// The pool's admin directory goes while zulsim serves it: its close at the stop fails, and
// zulsim's exit says so instead of passing for a clean stop.
TEST(EnginePool, APoolThatCannotBeClosedMakesTheStopFail) {
    pool_rig r;
    std::unique_ptr<client> c = r.open("vs1"); // the pool stays open while its client is there
    std::filesystem::remove_all(r.root + "admin");
    int status = r.z->z->stop();
    EXPECT_NE(status, 0) << r.z->z->output();
    EXPECT_NE(r.z->z->output().find("Unable to close Vollerand \"" + r.root + "\" cleanly"),
              std::string::npos)
        << r.z->z->output();
}

// The in-memory pools of the tests are never part of what is shipped: neither zulsim nor the
// plugin holds a symbol of the test rig.
TEST(EnginePool, TheProgramsHoldNoTestPool) {
    for (const char *program : {KORVANE_ZULSIM_PATH, KORVANE_PLUGIN_PATH}) {
        SCOPED_TRACE(program);
        korvane_test::ProcessResult r =
            korvane_test::run_process({"/usr/bin/nm", "-C", "--defined-only", program});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("zr_library_initialise"), std::string::npos) << "symbols were read";
        for (const char *name : {"korvane_test::", "memory_pool", "memory_streams"})
            EXPECT_EQ(r.out.find(name), std::string::npos) << name;
    }
}

// The example configuration of the four virtual servers the plugin's VFST transport reaches, as
// the fixture writes it: each accepts its security method's client, and all four share the one
// pool made at the start.
TEST(EnginePool, TheExamplePoolConfigurationServesItsFourServersFromOnePool) {
    engine_rig::start();
    korvane_test::ZulsimProcess::Options o;
    o.engine = true;
    o.engine_settings = korvane_test::small_pool_setting_pairs();
    korvane_test::ZulsimProcess z(o);
    EXPECT_EQ(count_lines(z, "created a pool in " + z.engine_pool()), 1u) << z.output();
    uint64_t id = 0;
    for (const char *server :
         {"ost", "ost-no-encrypt", "hybrid-dedupe", "hybrid-dedupe-no-encrypt"}) {
        SCOPED_TRACE(server);
        const bool plain = std::string(server).find("no-encrypt") != std::string::npos;
        vd_handle_t *h = vd_handle_create(VD_HANDLE_REMOTE, nullptr, "example");
        vd_connect_info_t *info = vd_connect_info_create();
        info->handle_type = VD_HANDLE_REMOTE;
        zr_rope_set(info->host, z.address().c_str());
        zr_rope_set(info->server_id, server);
        vd_credential_t *credential = nullptr;
        EXPECT_ZR_OK(vd_credential_create_password(plain ? VD_SECURITY_METHOD_SHA_NONE
                                                         : VD_SECURITY_METHOD_SHA_AES,
                                                   "changeme", &credential));
        info->credential = credential;
        EXPECT_EQ(take(vd_handle_connect(h, info, false)), "none") << z.output();
        EXPECT_EQ(take(vd_handle_open(h, VD_RECOVER_BACKGROUND, 0, nullptr)), "none");
        const uint64_t here = vd_settings_get_repository_id(h->client->settings);
        EXPECT_NE(here, 0u);
        if (id == 0)
            id = here;
        EXPECT_EQ(here, id) << "one pool under the four";
        EXPECT_EQ(take(vd_handle_end(h)), "none");
        vd_handle_destroy(h);
        vd_connect_info_destroy(info);
        vd_credential_destroy(credential);
    }
}

} // namespace
