// Host threads each on a storage-server handle of their own, writing and reading images at the
// same time: every image comes back whole and every count ends at zero.
#include "tests/e2e/image_session.h"
#include "tests/support/gtest/expect_sts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace korvane_test;

// Four threads each open a server handle and put three images through create, write, close, open,
// read and close, comparing the bytes each round. The threads report through one shared tally,
// which the main thread checks after joining them.
TEST(ImageConcurrency, ThreadsOnTheirOwnHandlesKeepTheirImagesApart) {
    ShareZulsim zul({"--protocol", "6"});
    ASSERT_EQ(run_in_child([&] {
                  ImageSession s(zul, {"IO_PATH=1"});
                  const auto *t = s.table();
                  std::atomic<int> failures{0};
                  std::mutex lock;
                  std::string first; // the first failed call, for the report
                  // Counting and storing happen under one lock, so just the call that finds the
                  // count at 0 sets the text; later failures only raise the count.
                  auto fail = [&](const std::string &what, sts_t rc) {
                      std::lock_guard<std::mutex> g(lock);
                      if (failures++ == 0)
                          first = what + " answered " + std::to_string(rc);
                  };
                  auto worker = [&](int n) {
                      stspi_server_t *sh = nullptr;
                      sts_t rc = s.open(zul.name(), "backup", "s3cret", &sh);
                      if (rc != STS_OK)
                          return fail("open_server", rc);
                      // The LSU is a copy local to the thread, so pointing it at the thread's own
                      // handle leaves the other threads' LSUs alone.
                      stspi_lsu_t lsu = s.lsu();
                      lsu.sh = sh;
                      for (int round = 0; round < 3; round++) {
                          // Size and seed both depend on thread and round, so a mix-up between
                          // images shows in the comparison: thread 2 in round 1 writes 1048576 +
                          // 34 + 1 = 1048611 bytes from seed 21.
                          const std::vector<uint8_t> data =
                              random_bytes((1u << 20) + 17 * n + round, uint32_t(n * 10 + round));
                          stspi_image_def_v10_t def =
                              image_def("t" + std::to_string(n), std::to_string(round));
                          stspi_image_t *im = nullptr;
                          std::vector<uint8_t> back;
                          // A failed create or open leaves no image to go on with, so the thread
                          // ends there, without closing its handle. A failed write or read is only
                          // recorded, and the image is still closed.
                          if ((rc = t->create_image(&lsu, &def, 0, &im)) != STS_OK)
                              return fail("create_image", rc);
                          if ((rc = write_all(t, im, data, 65537)) != STS_OK)
                              fail("write_image", rc);
                          if ((rc = t->close_image(im, 1)) != STS_OK)
                              fail("close_image after writing", rc);
                          if ((rc = t->open_image(&lsu, &def, STS_O_READ, &im)) != STS_OK)
                              return fail("open_image", rc);
                          if ((rc = read_all(t, im, 100000, &back)) != STS_OK)
                              fail("read_image", rc);
                          if ((rc = t->close_image(im, 1)) != STS_OK)
                              fail("close_image after reading", rc);
                          // No call failed here, hence the 0; the byte count tells a short read
                          // from altered content.
                          if (back != data)
                              fail("the comparison of " + std::to_string(back.size()) + " bytes",
                                   0);
                      }
                      if ((rc = s.close(sh)) != STS_OK)
                          fail("close_server", rc);
                  };
                  std::vector<std::thread> threads;
                  for (int n = 0; n < 4; n++)
                      threads.emplace_back(worker, n);
                  // The joins must come before the checks below, which read the first failure
                  // without the lock.
                  for (auto &th : threads)
                      th.join();
                  EXPECT_EQ(failures, 0) << first << "\n" << s.transcript();
                  EXPECT_STS(s.terminate(), STS_OK) << "no handle left open";
              }),
              0);
}
