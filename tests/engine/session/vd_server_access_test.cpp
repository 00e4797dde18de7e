// The server access registry on real pools: one open pool per directory however its root is
// spelled, references that keep a Close off, and a close at the server's stop that fails
// without passing for a clean one.
#include "engine/session/vd_server_access.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_trans.h"
#include "engine/settings/vd_settings.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace ffs = korvane_test::fault_fs;

struct server_deleter {
    void operator()(vd_config_virtual_server_t *s) const { vd_config_virtual_server_destroy(s); }
};
using server_ptr = std::unique_ptr<vd_config_virtual_server_t, server_deleter>;

server_ptr server_at(const std::string &root) {
    server_ptr s(vd_config_virtual_server_create());
    s->text[VD_SERVER_VD_ROOT_DIR] = zr_rope_create(root.c_str());
    return s;
}

class VdServerAccess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_ZR_OK(vd_library_initialise());
        access = vd_server_access_create(log.log());
    }
    void TearDown() override {
        EXPECT_ZR_OK(vd_server_access_close_all(access));
        vd_server_access_destroy(access);
        vd_library_finalise();
    }
    // A small pool made in a fresh directory under the test's; its root with the trailing '/'.
    std::string make_pool(const std::string &name) {
        std::string root = dir.path() + "/" + name + "/";
        std::filesystem::create_directories(root);
        std::unique_ptr<vd_settings_t, void (*)(vd_settings_t *)> settings(vd_settings_create(),
                                                                           vd_settings_destroy);
        korvane_test::set_small_pool_settings(settings.get());
        EXPECT_ZR_OK(vd_vollerand_create_pool(root.c_str(), settings.get(), log.log()));
        return root;
    }

    korvane_test::TempDir dir;
    vd_test::log_capture log;
    vd_server_access_t *access = nullptr;
};

TEST_F(VdServerAccess, EverySpellingOfARootFindsItsOnePool) {
    const std::string root = make_pool("pool");
    const std::string link = dir.path() + "/link";
    ASSERT_EQ(symlink((dir.path() + "/pool").c_str(), link.c_str()), 0);
    server_ptr plain = server_at(root);
    vd_handle_t *first = nullptr;
    ASSERT_ZR_OK(
        vd_server_access_open(access, nullptr, plain.get(), VD_RECOVER_BACKGROUND, &first));
    for (const std::string &other :
         {link + "/", dir.path() + "/./pool/", dir.path() + "//pool//"}) {
        SCOPED_TRACE(other);
        server_ptr s = server_at(other);
        vd_handle_t *h = nullptr;
        ASSERT_ZR_OK(vd_server_access_open_reference(access, nullptr, s.get(), &h));
        EXPECT_EQ(h, first) << "a second open would fail on the pool's lock";
        EXPECT_TRUE(vd_server_access_is_open(access, s.get()));
        EXPECT_EQ(zr_array_count(access->pools), 1u);
        // Held by a transaction, under any spelling, the pool stays open.
        zr_errstack_t *refused = vd_server_access_close(access, nullptr, plain.get());
        EXPECT_EQ(zr_errstack_get_code(refused), 10019u);
        EXPECT_NE(std::string(zr_errstack_get_text(refused, ZR_ERRSTACK_LAYOUT_PEOPLE))
                      .find("due to active client connections"),
                  std::string::npos);
        zr_errstack_destroy(refused);
        vd_server_access_release(access, s.get());
    }
    // A root that is not there yet is still found by its text, and opens nothing.
    server_ptr missing = server_at(dir.path() + "/none/");
    EXPECT_FALSE(vd_server_access_is_open(access, missing.get()));
}

// Nothing can be written into the first pool at the stop; the second still closes, and the
// error names the first.
TEST_F(VdServerAccess, AFailedCloseAtTheStopIsReturnedNamingItsPool) {
    const std::string bad = make_pool("bad"), good = make_pool("good");
    server_ptr b = server_at(bad), g = server_at(good);
    vd_handle_t *h = nullptr;
    ASSERT_ZR_OK(vd_server_access_open(access, nullptr, b.get(), VD_RECOVER_BACKGROUND, &h));
    ASSERT_ZR_OK(vd_server_access_open(access, nullptr, g.get(), VD_RECOVER_BACKGROUND, &h));
    {
        ffs::layer fs(bad);
        fs.inject({ffs::kind::write, 1, EIO, 0, UINT64_MAX});
        zr_errstack_t *e = vd_server_access_close_all(access);
        ASSERT_NE(e, nullptr) << "a pool that did not close passed for closed";
        const std::string text = zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_PEOPLE);
        zr_errstack_destroy(e);
        EXPECT_NE(text.find("\"" + bad + "\""), std::string::npos) << text;
        EXPECT_EQ(text.find("\"" + good + "\""), std::string::npos) << text;
    }
    EXPECT_EQ(zr_array_count(access->pools), 0u);
    EXPECT_TRUE(std::filesystem::exists(bad + "admin/file_lock.txt"))
        << "the next open must see the unclean stop";
    EXPECT_FALSE(std::filesystem::exists(good + "admin/file_lock.txt"));
}

} // namespace
