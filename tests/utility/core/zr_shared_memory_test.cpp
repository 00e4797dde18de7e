// Shared memory segments: attaching a segment another mapping created, for reading or for
// writing, its size and name, detaching, and the failures of a missing or empty segment.
#include "utility/core/zr_shared_memory.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A segment made the way another process would make it, removed at the end.
class ZrSharedMemory : public ::testing::Test {
protected:
    // The process id and the test's name make the segment name unique, so test processes running
    // side by side do not meet in one segment.
    void SetUp() override {
        name = "/korvane-test-shm-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    // Runs even when an ASSERT ended the test early. peer stays null for a test that made no
    // segment or an empty one, and unlinking a name that does not exist merely fails, so its
    // result is ignored.
    void TearDown() override {
        if (peer != nullptr)
            munmap(peer, size);
        shm_unlink(name.c_str());
    }
    void make(uint32_t bytes) {
        size = bytes;
        // O_EXCL makes creation fail if the name already exists, so a test never starts on an old
        // segment's contents.
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, bytes), 0);
        // A new object has length 0, and mmap refuses a length of 0, so an empty segment is
        // created but left unmapped.
        if (bytes != 0) {
            peer = static_cast<char *>(
                mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            ASSERT_NE(peer, MAP_FAILED);
            strcpy(peer, "made by the peer");
        }
        // The mapping stays valid without the descriptor, and the segment keeps its name until
        // shm_unlink.
        close(fd);
    }
    std::string name;
    char *peer = nullptr;
    uint32_t size = 0;
};

TEST_F(ZrSharedMemory, AttachReadsAndWritesTheSegment) {
    make(8192);
    zr_rope_t rope;
    // Without its leading slash the name finds the same object.
    zr_rope_initialise(&rope, name.c_str() + 1);
    zr_shared_memory_t *reader = nullptr, *writer = nullptr;
    ASSERT_EQ(zr_shared_memory_attach(&rope, ZR_SHARED_MEMORY_WINDOWS, ZR_FILE_MAP_READ, &reader),
              nullptr);
    ASSERT_EQ(
        zr_shared_memory_attach(&rope, ZR_SHARED_MEMORY_WINDOWS, ZR_FILE_MAP_ALL_ACCESS, &writer),
        nullptr);
    EXPECT_EQ(zr_shared_memory_size(reader), 8192u);
    EXPECT_EQ(zr_shared_memory_kind(reader), ZR_SHARED_MEMORY_WINDOWS);
    EXPECT_STREQ(zr_shared_memory_kind_name(reader), "Windows shared memory");
    // The name is kept as the caller gave it, without the slash needed to open the object.
    EXPECT_STREQ(zr_rope_text(zr_shared_memory_name(reader)), name.c_str() + 1);
    EXPECT_STREQ(static_cast<char *>(zr_shared_memory_address(reader)), "made by the peer");
    // Offset 100 lies clear of the peer's text at the start. The write shows through peer because
    // both mappings share the same memory.
    strcpy(static_cast<char *>(zr_shared_memory_address(writer)) + 100, "written back");
    EXPECT_STREQ(peer + 100, "written back");
    uint32_t queried = 0;
    EXPECT_EQ(zr_shared_memory_query_size(reader, &queried), nullptr);
    EXPECT_EQ(queried, 8192u);

    // Detaching ends the mapping but keeps the object, which must still be destroyed. In between,
    // asking for the address gives NULL with an assertion, and a second detach asserts as well.
    EXPECT_EQ(zr_shared_memory_detach(reader), nullptr);
    zr_test::assert_capture capture;
    EXPECT_EQ(zr_shared_memory_address(reader), nullptr);
    EXPECT_EQ(capture.only(), "Shared memory segment is not mapped.");
    capture.clear();
    zr_shared_memory_detach(reader);
    EXPECT_EQ(capture.only(), "Shared memory segment is not mapped.");
    zr_shared_memory_destroy(reader);
    EXPECT_EQ(zr_shared_memory_detach(writer), nullptr);
    zr_shared_memory_destroy(writer);
    zr_rope_finalise(&rope);
}

TEST_F(ZrSharedMemory, MissingOrEmptySegmentsFailClearly) {
    zr_rope_t rope;
    zr_rope_initialise(&rope, name.c_str());
    // Starts as a non-null value, so the NULL checked below must have been written by the failed
    // attach.
    zr_shared_memory_t *segment = reinterpret_cast<zr_shared_memory_t *>(1);
    zr_errstack_t *error =
        zr_shared_memory_attach(&rope, ZR_SHARED_MEMORY_WINDOWS, ZR_FILE_MAP_READ, &segment);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(segment, nullptr);
    // Index depth - 1 picks the last line of the error stack, whatever the number of lines before
    // it.
    EXPECT_STREQ(zr_errstack_get_line(error, zr_errstack_get_depth(error) - 1),
                 "Error opening shared memory segment.");
    zr_errstack_destroy(error);

    // Now the object exists with no bytes, so opening it succeeds and the failure moves on to the
    // mapping step, with a different message.
    make(0);
    error = zr_shared_memory_attach(&rope, ZR_SHARED_MEMORY_WINDOWS, ZR_FILE_MAP_READ, &segment);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(zr_errstack_get_line(error, zr_errstack_get_depth(error) - 1),
                 "Error mapping shared memory segment \"Windows shared memory\".");
    zr_errstack_destroy(error);
    zr_rope_finalise(&rope);
}

TEST_F(ZrSharedMemory, OtherKindsAndModesAssert) {
    // A usable segment exists, so a refusal can only come from the kind or the access value. The
    // last row pairs the accepted kind with a bad access value to reach the mode check.
    make(4096);
    zr_rope_t rope;
    zr_rope_initialise(&rope, name.c_str());
    zr_test::assert_capture capture;
    struct row {
        uint32_t kind, access;
        const char *message;
    };
    const row rows[] = {
        {ZR_SHARED_MEMORY_POSIX, ZR_FILE_MAP_READ,
         "Invalid shared memory type Posix Realtime shared memory."},
        {ZR_SHARED_MEMORY_XSI, ZR_FILE_MAP_READ, "Invalid shared memory type XSI shared memory."},
        {ZR_SHARED_MEMORY_WINDOWS, 2, "Invalid attach mode flags."},
    };
    for (const row &r : rows) {
        capture.clear();
        zr_shared_memory_t *segment = nullptr;
        zr_errstack_t *error = zr_shared_memory_attach(&rope, r.kind, r.access, &segment);
        EXPECT_EQ(capture.only(), r.message);
        EXPECT_EQ(segment, nullptr);
        zr_errstack_destroy(error);
    }
    zr_rope_finalise(&rope);
}

} // namespace
