// The pools zulsim's other modules take from the engine server: one open pool per root,
// held until the engine server stops, and closed cleanly then.
#include "appliance/zulsim.h"
#include "appliance/zulsim_engine.h"
#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/rig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Runs the engine module inside the test process and checks which pool handle each server ID
// receives before, during and after its life. The helper writes a configuration with three virtual
// servers, two of them on the same root, and the test starts the module from that file. Handles
// come from zulsim_engine_pool_for and belong to the engine, so the test never closes them itself.
// The lock file under each root serves as the sign that its pool is open.
std::string configuration(const std::string &root_a, const std::string &root_b) {
    std::string t = "=====(BeginVollerandServerConfigV1)=====\n-----(BeginMasterServer)-----\n"
                    "Arguments None\nListenIP *\nMultiLinkConfig None\nMultiLinkInterface None\n"
                    "ServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir /srv/vd/\n"
                    "LogFile /srv/vd/master.log\nPIDFile /srv/vd/vd.pid\nUser *\nGroup *\n"
                    "TimeoutMillisecs 10000\nNeedsSuper No\nAdminEmail admin@example\n"
                    "-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\n"
                    "Enabled Yes\nDomain None\nDomainAlias None\nServerIP *\nClientIP *\n"
                    "Security SHA-AES:s3cret\nCompression None\nUser *\nGroup *\n"
                    "TimeoutMillisecs 10000\nAdminEmail admin@example\nFileWriteRoot /srv/files/\n"
                    "-----(EndDefaultSettings)-----\n";
    // Both ost and hybrid-dedupe get root_a while other gets root_b, so equal handles can only
    // come from sharing by root, not by ID.
    for (const auto &[id, root] :
         {std::pair{"ost", root_a}, std::pair{"hybrid-dedupe", root_a}, std::pair{"other", root_b}})
        t += std::string("-----(BeginVirtualServer)-----\nID ") + id + "\nDesc x\nVDRootDir " +
             root + "\n-----(EndVirtualServer)-----\n";
    return t + "=====(EndVollerandServerConfigV1)=====\n";
}

TEST(ZulsimEnginePool, OtherModulesShareTheServedPoolsUntilTheStop) {
    std::string error;
    EXPECT_EQ(zulsim_engine_pool_for("ost", &error), nullptr) << "no engine served yet";
    EXPECT_FALSE(error.empty());

    korvane_test::TempDir dir;
    const std::string a = dir.path() + "/a/", b = dir.path() + "/b/";
    const std::string path = dir.path() + "/vollerand_config.txt";
    std::ofstream(path) << configuration(a, b);
    chmod(path.c_str(), 0600);
    zulsim_config_t config;
    // The number is the Port of the configuration text above; change the two together.
    config.address = korvane_test::loopback_address({1062});
    config.root = dir.path();
    config.engine_config = path;
    config.engine_create = true;
    std::istringstream in(korvane_test::SMALL_POOL_SETTINGS_TEXT);
    // Each setting line is split at its first blank, so "Name 10 20" gives the key "Name" and the
    // value "10 20". Lines without a blank and the '=' marker lines are skipped. The search for
    // the blank comes first, which keeps line[0] from being read on an empty line.
    for (std::string line; std::getline(in, line);)
        if (size_t blank = line.find(' '); blank != std::string::npos && line[0] != '=')
            config.engine_settings.emplace_back(line.substr(0, blank), line.substr(blank + 1));
    zulsim_context_t context;
    // The context holds only a pointer, so config has to stay alive until the module is stopped.
    context.config = &config;
    void *engine = zulsim_engine_module.start(&context, &error);
    ASSERT_NE(engine, nullptr) << error;

    vd_handle_t *ost = zulsim_engine_pool_for("ost", &error);
    ASSERT_NE(ost, nullptr) << error;
    EXPECT_EQ(zulsim_engine_pool_for("ost", &error), ost);
    EXPECT_EQ(zulsim_engine_pool_for("hybrid-dedupe", &error), ost) << "one pool per root";
    vd_handle_t *other = zulsim_engine_pool_for("other", &error);
    ASSERT_NE(other, nullptr) << error;
    EXPECT_NE(other, ost);
    // An unknown ID gets a null handle and an error that names it, even while the engine is
    // serving.
    EXPECT_EQ(zulsim_engine_pool_for("nosuch", &error), nullptr);
    EXPECT_NE(error.find("nosuch"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::exists(a + "admin/file_lock.txt"));

    // The stop ends the life of every handle fetched above; ost and other must not be used from
    // here on.
    zulsim_engine_module.stop(engine);
    EXPECT_TRUE(context.stop_failures.empty());
    EXPECT_FALSE(std::filesystem::exists(a + "admin/file_lock.txt")) << "closed at the stop";
    EXPECT_FALSE(std::filesystem::exists(b + "admin/file_lock.txt"));
    EXPECT_EQ(zulsim_engine_pool_for("ost", &error), nullptr) << "none after the stop";
    zulsim_engine_finish(); // as zulsim's exit: nothing the libraries hold is left
}

} // namespace
