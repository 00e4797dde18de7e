// Sixteen engine clients connect to one zulsim at once, ping and end.
#include "tests/e2e/engine_rig.h"

#include <thread>

namespace {

TEST(EngineServerConcurrency, SixteenClientsConnectAndEndAtOnce) {
    // MaxClients equals the number of threads, so all sixteen may be up together without one being
    // refused by the limit.
    engine_rig::engine_zulsim z(engine_rig::configuration({"ID vs1;Desc x;MaxClients 16"}));
    std::vector<std::string> results(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; i++)
        threads.emplace_back([&, i] {
            zr_thread_attach_exception_state();
            engine_rig::client c(z, "vs1");
            std::string r = c.connect();
            if (r == "none")
                r = engine_rig::take(vd_handle_ping(c.handle));
            if (r == "none")
                r = engine_rig::take(vd_handle_end(c.handle));
            // Each thread writes only its own preallocated element, so the vector needs no lock;
            // it is read after the joins.
            results[size_t(i)] = r;
            zr_thread_detach_exception_state();
        });
    for (std::thread &t : threads)
        t.join();
    for (const std::string &r : results)
        EXPECT_EQ(r, "none");
    z.z->stop();
    EXPECT_EQ(z.z->lines_with("engine server on").size(), 1u);
    // Nothing ties thread i to connection i + 1, so the Ends are summed over all sixteen
    // connections instead of being matched to clients.
    size_t ends = 0;
    for (int n = 1; n <= 16; n++) {
        std::vector<std::string> seen = z.transactions(n);
        ends += std::count(seen.begin(), seen.end(), "End");
    }
    EXPECT_EQ(ends, 16u);
}

} // namespace
