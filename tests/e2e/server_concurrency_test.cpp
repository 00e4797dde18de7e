// Host threads opening and closing storage servers at once: every count stays right.
#include "tests/e2e/plugin_session.h"
#include "tests/support/gtest/expect_sts.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace korvane_test;

// Three threads share one plugin session in a child process, each running 25 open and close pairs,
// two against the first zulsim and one against the second. An extra handle is opened before they
// start and closed after they are joined. The first terminate must then be refused with exactly
// one handle counted, and the second must succeed. A lost or doubled count from the threads would
// show in one of those two results.
TEST(ServerConcurrency, ThreadsOpeningAndClosingLeaveEveryCountRight) {
    ZulsimProcess one({"--user", "u", "--password", "p"}), two;
    ASSERT_EQ(run_in_child([&] {
                  PluginSession s;
                  // One handle stays open throughout, so the count never passes through 0.
                  stspi_server_t *kept = nullptr;
                  ASSERT_STS(s.open("Korvane:store1:" + one.address(), "u", "p", &kept), STS_OK);
                  std::atomic<int> failures{0};
                  auto worker = [&](const std::string &name) {
                      for (int i = 0; i < 25; i++) {
                          stspi_server_t *sh = nullptr;
                          // The || skips the close when the open failed, so no null handle is
                          // passed on, and a round adds at most one failure.
                          if (s.open(name, "u", "p", &sh) != STS_OK || s.close(sh) != STS_OK)
                              failures++;
                      }
                  };
                  std::thread a(worker, "Korvane:store1:" + one.address());
                  std::thread b(worker, "Korvane:store1:" + two.address());
                  std::thread c(worker, "Korvane:store1:" + one.address());
                  a.join();
                  b.join();
                  c.join();
                  EXPECT_EQ(failures, 0);
                  EXPECT_STS(s.terminate(), STS_ERR_BUSY); // the kept handle, and only it
                  EXPECT_NE(s.log().find("stspi_terminate_v9: 1 handles are open"),
                            std::string::npos);
                  EXPECT_STS(s.close(kept), STS_OK);
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
}
