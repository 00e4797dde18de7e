// PID files: the three outcomes of a lock, what the file holds, parse failures of a foreign
// file, and the removal on unlock.
#include "utility/core/zr_pid_file.h"

#include "utility/core/zr_miscsys.h"

#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

std::string read_file(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string lines(zr_errstack_t *error) {
    std::string out = zr_test::stack_lines(error);
    if (error != nullptr)
        zr_errstack_destroy(error);
    return out;
}

// Another handle holding the file's lock, with the text of its choice in the file.
zr_file_t *hold(const std::string &name, const std::string &text) {
    std::ofstream(name, std::ios::binary | std::ios::trunc) << text;
    zr_file_t *file = nullptr;
    EXPECT_EQ(file_open(&file, name.c_str(), FILE_READ_WRITE | FILE_BINARY), nullptr);
    uint32_t state = ZR_FILE_LOCK_ERROR;
    EXPECT_EQ(file_lock(file, &state), nullptr);
    EXPECT_EQ(state, ZR_FILE_LOCKED);
    return file;
}

void release(zr_file_t *file) {
    EXPECT_EQ(file_unlock(file), nullptr);
    EXPECT_EQ(file_close(file), nullptr);
}

TEST(ZrPidFile, OutcomesOfALock) {
    korvane_test::TempDir dir;
    const std::string name = dir.file("engine.pid");
    uint32_t outcome = 9, pid = 9;
    zr_file_t *owned = nullptr;
    ASSERT_EQ(lines(pid_file_lock(name.c_str(), nullptr, &outcome, &pid, &owned)), "");
    EXPECT_EQ(outcome, ZR_PID_FILE_OWNED);
    ASSERT_NE(owned, nullptr);
    const std::string mine = std::to_string(zr_miscsys_process_id());
    const std::string held = read_file(name);
    EXPECT_EQ(held, mine + std::string(ZR_PID_FILE_BYTES - mine.size(), '\0'));

    // A second claim while the owner runs: outcome 1 with its pid, the file as it was.
    zr_file_t *second = reinterpret_cast<zr_file_t *>(1);
    ASSERT_EQ(lines(pid_file_lock(name.c_str(), nullptr, &outcome, &pid, &second)), "");
    EXPECT_EQ(outcome, ZR_PID_FILE_HELD);
    EXPECT_EQ(pid, zr_miscsys_process_id());
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(read_file(name), held);

    EXPECT_EQ(lines(pid_file_unlock(owned, nullptr)), "");
    EXPECT_EQ(access(name.c_str(), F_OK), -1); // removed
    ASSERT_EQ(lines(pid_file_lock(name.c_str(), nullptr, &outcome, &pid, &owned)), "");
    EXPECT_EQ(outcome, ZR_PID_FILE_OWNED);
    EXPECT_EQ(lines(pid_file_release(owned, nullptr, 0)), "");
    EXPECT_EQ(access(name.c_str(), F_OK), 0); // kept without the delete flag

    // Held by a handle whose pid names no running process: outcome 0.
    zr_file_t *other = hold(name, "2147483646\n");
    ASSERT_EQ(lines(pid_file_lock(name.c_str(), nullptr, &outcome, &pid, &owned)), "");
    EXPECT_EQ(outcome, ZR_PID_FILE_STALE);
    EXPECT_EQ(pid, 0u);
    release(other);
}

TEST(ZrPidFile, UnreadableClaimsAreErrors) {
    korvane_test::TempDir dir;
    const std::string name = dir.file("engine.pid");
    uint32_t outcome = 9, pid = 9;
    zr_file_t *file = nullptr;
    zr_file_t *other = hold(name, "12ab");
    EXPECT_EQ(lines(pid_file_lock(name.c_str(), nullptr, &outcome, &pid, &file)),
              "Bad decimal constant. | Error reading from file \"" + name +
                  "\". | Error parsing PID from PID file.");
    EXPECT_EQ(outcome, ZR_PID_FILE_FAILED);
    EXPECT_EQ(file, nullptr);
    release(other);
    other = hold(name, "");
    EXPECT_NE(lines(pid_file_lock(name.c_str(), nullptr, &outcome, &pid, &file)), "");
    EXPECT_EQ(outcome, ZR_PID_FILE_FAILED);
    release(other);

    const std::string nowhere = dir.file("missing/engine.pid");
    std::string error = lines(pid_file_lock(nowhere.c_str(), nullptr, &outcome, &pid, &file));
    EXPECT_NE(error.find("Error opening PID file."), std::string::npos) << error;
    EXPECT_EQ(outcome, ZR_PID_FILE_FAILED);
}

} // namespace
