// zulsim's range copies between data files: holes stay holes, what the target held in the
// range is replaced, the target grows as needed, a copy stops at the source's end, and a
// cancelled copy stops between pieces.
#include "appliance/zulsim_copy.h"

#include "tests/support/testsupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace korvane_test;

namespace {

void put(const std::string &path, uint64_t size, uint64_t at, const std::string &bytes) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

uint64_t allocated(const std::string &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

} // namespace

TEST(ZulsimCopy, CopiesDataAndHolesIntoAnyTarget) {
    TempDir dir;
    const std::string from = dir.file("from"), to = dir.file("to");
    // A 64 MiB source with data at its start and near its end.
    const uint64_t size = 64u << 20;
    put(from, size, 0, std::string(4096, 'h'));
    put(from, size, size - 8192, std::string(8192, 't'));
    // A target holding other bytes in the range, and some beyond it.
    put(to, 16 << 20, 0, std::string(16 << 20, 'x'));
    std::string error;
    EXPECT_EQ(zulsim_copy_range(from, 0, to, 4096, size, &error), int64_t(size)) << error;
    const std::string got = slurp(to), want = slurp(from);
    ASSERT_EQ(got.size(), size + 4096);
    EXPECT_EQ(got.substr(0, 4096), std::string(4096, 'x'));
    EXPECT_EQ(got.substr(4096), want);
    // The hole of the source stayed a hole in the target.
    EXPECT_LT(allocated(to), 8u << 20);

    // A range that passes the source's end copies what there is.
    EXPECT_EQ(zulsim_copy_range(from, size - 100, to, 0, 1000, &error), 100);
    EXPECT_EQ(slurp(to).substr(0, 100), std::string(100, 't'));
    EXPECT_EQ(zulsim_copy_range(from, size, to, 0, 1000, &error), 0);

    std::atomic<bool> cancel{true};
    EXPECT_EQ(zulsim_copy_range(from, 0, dir.file("other"), 0, size, &error, &cancel), 0);
    EXPECT_EQ(zulsim_copy_range(dir.file("missing"), 0, to, 0, 1, &error), -1);
    EXPECT_NE(error.find("missing"), std::string::npos);
}
