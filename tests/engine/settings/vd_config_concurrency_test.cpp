// Connections counted and released from many threads leave every count right.
#include "engine/settings/vd_config.h"

#include "engine/settings/vd_param.h"
#include "tests/utility/core/zr_test_support.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The child is a member of the parent, so one child connection counts against both limits: 8 of
// its own and the parent's 12.
const char text[] =
    "=====(BeginVollerandServerConfigV1)=====\n"
    "-----(BeginMasterServer)-----\n"
    "Arguments None\nListenIP *\nMultiLinkConfig None\nMultiLinkInterface None\n"
    "ServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir /srv/\n"
    "LogFile /srv/l\nPIDFile /srv/p\nUser *\nGroup *\nTimeoutMillisecs 1\n"
    "NeedsSuper No\nAdminEmail a\n"
    "-----(EndMasterServer)-----\n"
    "-----(BeginDefaultSettings)-----\n"
    "Enabled Yes\nDomain None\nDomainAlias None\nServerIP *\nClientIP *\n"
    "Security None\nCompression None\nUser *\nGroup *\nTimeoutMillisecs 1\n"
    "AdminEmail a\nFileWriteRoot /f/\nVDRootDir /p/\n"
    "-----(EndDefaultSettings)-----\n"
    "-----(BeginVirtualServer)-----\nID parent\nDesc p\nMaxClients 12\n"
    "-----(EndVirtualServer)-----\n"
    "-----(BeginVirtualServer)-----\nID child\nDesc c\nMemberOf parent\nMaxClients 8\n"
    "-----(EndVirtualServer)-----\n"
    "=====(EndVollerandServerConfigV1)=====\n";

// Eight threads use the child and eight the parent, each holding at most one connection. The
// child's own threads can thus not exceed its limit of 8, while up to 16 callers compete for the
// parent's 12 places.
TEST(VdConfigConcurrency, SixteenThreadsConnectingAndReleasingLeaveEveryCountRight) {
    vd_param_t p;
    vd_param_initialise(&p);
    vd_param_fill_defaults(&p);
    vd_param_apply(&p);
    zr_linemac_t *macros = zr_linemac_create();
    vd_config_t *c = nullptr;
    ASSERT_ZR_OK(vd_config_load_text(text, "c", macros, &c));
    auto *parent = vd_config_find_virtual_server(c, "parent");
    auto *child = vd_config_find_virtual_server(c, "child");
    std::atomic<uint32_t> admitted{0}, refused{0}, peak{0};
    std::atomic<uint32_t> holding{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; i++)
        threads.emplace_back([&, i] {
            // i is captured by value because the loop goes on changing it; the rest is captured by
            // reference and outlives the joins below.
            vd_config_virtual_server_t *s = i % 2 == 0 ? child : parent;
            for (int round = 0; round < 500; round++) {
                zr_errstack_t *e = vd_config_virtual_server_connect(c, s, nullptr);
                if (e != nullptr) {
                    // A refused connect holds nothing, so the round skips the release, which would
                    // otherwise lower a count that belongs to another thread.
                    EXPECT_EQ(zr_errstack_get_code(e), 10019u);
                    zr_errstack_destroy(e);
                    refused++;
                    continue;
                }
                admitted++;
                // holding rises after a connect and falls before the release, so it never exceeds
                // the connections really admitted, and a peak above 12 would prove the limit
                // broken.
                uint32_t now = ++holding;
                uint32_t seen = peak.load();
                // A failed exchange reloads seen, so with now 7 and another thread's 9 already
                // stored the loop ends without lowering the peak.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                --holding;
                vd_config_virtual_server_release(c, s);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(admitted + refused, 16u * 500u);
    EXPECT_LE(peak.load(), 12u) << "never more than the parent's limit at once";
    EXPECT_LE(parent->watermark, 12u);
    EXPECT_LE(child->watermark, 8u);
    EXPECT_EQ(parent->connections, 0u);
    EXPECT_EQ(child->connections, 0u);
    vd_config_destroy(c);
    zr_linemac_destroy(macros);
}

} // namespace
