// Host threads each on a storage-server handle of their own, writing and reading images at the
// same time: every image comes back whole and every count ends at zero.
#include "tests/e2e/image_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace korvane_test;

TEST(ImageConcurrency, ThreadsOnTheirOwnHandlesKeepTheirImagesApart) {
    ShareZulsim zul({"--protocol", "6"});
    ASSERT_EQ(run_in_child([&] {
                  ImageSession s(zul, {"IO_PATH=1"});
                  const auto *t = s.table();
                  std::atomic<int> failures{0};
                  auto worker = [&](int n) {
                      stspi_server_t *sh = nullptr;
                      if (s.open(zul.name(), "backup", "s3cret", &sh) != STS_OK) {
                          failures++;
                          return;
                      }
                      stspi_lsu_t lsu = s.lsu();
                      lsu.sh = sh;
                      for (int round = 0; round < 3; round++) {
                          const std::vector<uint8_t> data =
                              random_bytes((1u << 20) + 17 * n + round, uint32_t(n * 10 + round));
                          stspi_image_def_v10_t def =
                              image_def("t" + std::to_string(n), std::to_string(round));
                          stspi_image_t *im = nullptr;
                          std::vector<uint8_t> back;
                          if (t->create_image(&lsu, &def, 0, &im) != STS_OK ||
                              write_all(t, im, data, 65537) != STS_OK ||
                              t->close_image(im, 1) != STS_OK ||
                              t->open_image(&lsu, &def, 1, &im) != STS_OK ||
                              read_all(t, im, 100000, &back) != STS_OK ||
                              t->close_image(im, 1) != STS_OK || back != data)
                              failures++;
                      }
                      if (s.close(sh) != STS_OK)
                          failures++;
                  };
                  std::vector<std::thread> threads;
                  for (int n = 0; n < 4; n++)
                      threads.emplace_back(worker, n);
                  for (auto &th : threads)
                      th.join();
                  EXPECT_EQ(failures, 0);
                  EXPECT_EQ(s.terminate(), STS_OK) << "no handle left open";
              }),
              0);
}
