// The close of an image on the NAS path commits its file on the share; a commit that fails must
// not pass as a finished backup.
#include "tests/e2e/image_session.h"
#include "tests/support/gtest/expect_sts.h"
#include "transport/ost_records.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

using namespace korvane_test;

namespace {
std::atomic<bool> fail_fsync{false};
} // namespace

// Exported from the test program (see tests/CMakeLists.txt), so the dlopened plugin's fsync
// lands here; it fails only while a test arms it.
extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
    if (fail_fsync.load()) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

TEST(ImageSync, AFailedCommitOnTheShareFailsTheCloseAndLeavesTheImageIncomplete) {
    ShareZulsim zul({"--protocol", "0"});
    const std::vector<uint8_t> data = random_bytes(200000, 9);
    ASSERT_EQ(run_in_child([&] {
                  ImageSession s(zul, {"IO_PATH=2"});
                  const auto *t = s.table();
                  ASSERT_STS(s.open_server(), STS_OK) << s.transcript();
                  stspi_lsu_t lsu = s.lsu();
                  stspi_image_def_v10_t def = image_def("unsynced");
                  stspi_image_t *im = nullptr;
                  ASSERT_STS(t->create_image(&lsu, &def, 0, &im), STS_OK) << s.transcript();
                  uint64_t count = 0;
                  ASSERT_STS(t->write_image(im, nullptr, data.data(), data.size(), 0, &count),
                             STS_OK);
                  fail_fsync = true;
                  EXPECT_NE(t->close_image(im, 1), STS_OK) << s.transcript();
                  fail_fsync = false;
                  EXPECT_TRUE(s.said("Sync of image file failed:"));
                  auto info = std::make_unique<stspi_image_info_v10_t>();
                  ASSERT_STS(t->get_image_prop_byname(&lsu, &def, info.get()), STS_OK);
                  EXPECT_EQ(info->flags & OST_IMG_INFO_COMPLETE, 0u)
                      << "the appliance was told: incomplete";
                  EXPECT_STS(s.close(s.sh), STS_OK);
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
}
