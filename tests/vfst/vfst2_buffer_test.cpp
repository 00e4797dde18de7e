// VFST buffers: attach, seek, tell, length, detach and destroy over memory, shared memory,
// files and tags, as one table of calls and what each answers.
#include "vfst/vfst2_buffer.h"

#include "tests/support/testsupport.h"
#include "tests/vfst/vfst2_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using vfst2_test::call_row;
using vfst2_test::run;

// Stands for the refusals caused by the arguments or by what the buffer is attached to. Two
// refusals in the table answer differently and spell out their status: an attach on top of another
// is VFST2_IN_USE, and a file that may not be overwritten is VFST2_LOCATION_EXISTS.
constexpr vfst2_status_t INVALID = VFST2_INVALID_ARGUMENT;

// One buffer goes through its life here, and each row starts from the state the rows before it
// left, so rows cannot be moved or dropped alone: the memory row is refused only because the tag
// is still attached, and each kind is detached before the next is attached. After the table, a
// file attach shows two positions drifting apart. A seek to 5 succeeds, tell still answers 0, and
// one byte read straight from b->file is '5', because the file holds "0123456789" and its own
// position did move.
TEST(Vfst2Buffer, TheCallsOnEachKindOfBuffer) {
    // The place of vfst2_initialize counts: the one call before it needs a library not yet
    // started. The locals declared after it are captured by reference, so what a successful row
    // writes can be checked once the table is done. The first buffer is destroyed with a file
    // still attached and `fresh` without ever being attached, which covers both ways into
    // vfst2_buffer_destroy before vfst2_finalize ends the body.
    IN_CHILD({
        // Before the start, the file-time attach refuses the no-time value on its own.
        EXPECT_EQ(run([](char **m) {
                      // The buffer is NULL and the library is not started, yet the answer is about
                      // the time, so that check runs ahead of both others. Its text also lacks the
                      // function name and "failed:" that the refusals in the table carry. A real
                      // time gets past it: 1234 is accepted further down and ends up in
                      // expected_mtime.
                      return vfst2_buffer_attach_file_mtime(nullptr, "x", VFST2_NO_FILE_TIME,
                                                            VFST2_BUFFER_MODE_READ, 0, 0, 0, m);
                  }).message,
                  "Invalid file_mtime supplied.");
        ASSERT_EQ(vfst2_initialize("VFST_OST", nullptr), VFST2_SUCCESS);
        korvane_test::TempDir dir;
        const std::string existing = dir.path() + "/existing";
        std::ofstream(existing) << "0123456789";
        vfst2_buffer_t *b = nullptr;
        ASSERT_EQ(vfst2_buffer_create(0, 0, &b, nullptr), VFST2_SUCCESS);
        char memory[100];
        vfst2_tag_t tag[21] = {20};
        uint64_t value = 0;
        uint32_t type = 0;
        void *address = nullptr;
        auto detach = [&](char **m) { return vfst2_buffer_detach(b, 0, 0, m); };
        vfst2_test::expect_rows({
            {"detach of a detached buffer", detach, INVALID,
             "vfst2_buffer_detach() failed: Buffer is detached."},
            {"tell when detached", [&](char **m) { return vfst2_buffer_tell(b, 0, 0, &value, m); },
             INVALID, "vfst2_buffer_tell() failed: Buffer is detached."},
            {"a tag", [&](char **m) { return vfst2_buffer_attach_tag(b, tag, 0, 0, m); },
             VFST2_SUCCESS, "<none>"},
            {"memory on a tag buffer",
             [&](char **m) { return vfst2_buffer_attach_memory(b, memory, 100, 0, 0, m); },
             VFST2_IN_USE, "vfst2_buffer_attach_memory() failed: Buffer is still attached."},
            {"a tag buffer's length",
             [&](char **m) { return vfst2_buffer_get_length(b, 0, 0, &value, m); }, INVALID,
             "vfst2_buffer_get_length() failed: Buffer is attached to a BLOB tag."},
            {"a tag buffer seeks without a bound",
             [&](char **m) { return vfst2_buffer_seek(b, 1ull << 40, 0, 0, m); }, VFST2_SUCCESS,
             "<none>"},
            {"detach the tag", detach, VFST2_SUCCESS, "<none>"},
            {"memory",
             [&](char **m) { return vfst2_buffer_attach_memory(b, memory, 100, 0, 0, m); },
             VFST2_SUCCESS, "<none>"},
            {"seek to the length", [&](char **m) { return vfst2_buffer_seek(b, 100, 0, 0, m); },
             VFST2_SUCCESS, "<none>"},
            {"seek past it", [&](char **m) { return vfst2_buffer_seek(b, 101, 0, 0, m); }, INVALID,
             "vfst2_buffer_seek() failed: Seek exceeds buffer length."},
            {"the memory",
             [&](char **m) { return vfst2_buffer_get_memory_buffer(b, 0, 0, &address, m); },
             VFST2_SUCCESS, "<none>"},
            {"a flag", [&](char **m) { return vfst2_buffer_seek(b, 0, 1, 0, m); }, INVALID,
             "vfst2_buffer_seek() failed: Invalid flag encountered '0x00000001'."},
            {"detach the memory", detach, VFST2_SUCCESS, "<none>"},
            {"the default shared-memory type",
             [&](char **m) {
                 // The expected message names vfst2_buffer_attach_shared_memory_type(), not the
                 // function called here: this call hands over to that one with a type of its own,
                 // and that type is refused. The buffer stays detached, or the next row could not
                 // attach it.
                 return vfst2_buffer_attach_shared_memory(b, "Vollerand-1", 10, 0, 0, m);
             },
             INVALID, "vfst2_buffer_attach_shared_memory_type() failed: Invalid type specified."},
            {"the one type there is",
             [&](char **m) {
                 // Same name and length as the row before, so the type alone decides. A segment
                 // does not count as memory: the row after this one is refused, and `address` must
                 // still equal `memory` after the table, so that refusal may not overwrite the
                 // pointer fetched earlier.
                 return vfst2_buffer_attach_shared_memory_type(b, "Vollerand-1", VFST2_SHM_WINDOWS,
                                                               10, 0, 0, m);
             },
             VFST2_SUCCESS, "<none>"},
            {"not memory",
             [&](char **m) { return vfst2_buffer_get_memory_buffer(b, 0, 0, &address, m); },
             INVALID, "vfst2_buffer_get_memory_buffer() failed: Buffer is not attached to memory."},
            {"detach the segment", detach, VFST2_SUCCESS, "<none>"},
            {"no overwrite of an existing file",
             [&](char **m) {
                 // The file was written before the table, so the flag has something to protect.
                 // Flags travel as two 32-bit arguments, low half first; the cast keeps the low
                 // half, and the 0 after it is the high one.
                 return vfst2_buffer_attach_file(b, existing.c_str(), VFST2_BUFFER_MODE_WRITE, 0,
                                                 uint32_t(VFST2_FLAG_NO_OVERWRITE), 0, m);
             },
             VFST2_LOCATION_EXISTS,
             "vfst2_buffer_attach_file() failed: A file called \"" + existing +
                 "\" as specified in the 'file_name' argument already exists."},
            {"mode 0",
             [&](char **m) { return vfst2_buffer_attach_file(b, existing.c_str(), 0, 0, 0, 0, m); },
             INVALID, "vfst2_buffer_attach_file() failed: Invalid buffer mode specified.\n"},
            {"direct input and output with block size 0",
             [&](char **m) {
                 // The fourth argument is the block size. Without the direct flag 0 is accepted,
                 // as the attach with VFST2_FLAG_FILE_OPTION shows. With it the size must lie
                 // between 512 and 256K, and since 0 does divide by 512, it is the lower bound
                 // that refuses it.
                 return vfst2_buffer_attach_file(b, existing.c_str(), VFST2_BUFFER_MODE_READ, 0,
                                                 uint32_t(VFST2_FLAG_DIRECT_IO), 0, m);
             },
             INVALID,
             "vfst2_buffer_attach_file() failed: The block_size argument is not valid.\n     The "
             "value 0 is not a multiple of 512 between 512 and 256K.\n"},
            {"still detached after the refusals",
             [&](char **m) { return vfst2_buffer_get_type(b, 0, 0, &type, m); }, VFST2_SUCCESS,
             "<none>"},
        });
        EXPECT_EQ(type, VFST2_BUFFER_DETACHED);
        EXPECT_EQ(address, memory);
        // A file buffer: its tell is the position field, not the file's.
        ASSERT_EQ(vfst2_buffer_attach_file_mtime(b, existing.c_str(), 1234, VFST2_BUFFER_MODE_READ,
                                                 0, 0, 0, nullptr),
                  VFST2_SUCCESS);
        EXPECT_EQ(b->expected_mtime, 1234);
        vfst2_test::expect_rows({
            {"seek moves the file", [&](char **m) { return vfst2_buffer_seek(b, 5, 0, 0, m); },
             VFST2_SUCCESS, "<none>"},
            {"tell", [&](char **m) { return vfst2_buffer_tell(b, 0, 0, &value, m); }, VFST2_SUCCESS,
             "<none>"},
            {"a file buffer's length",
             [&](char **m) { return vfst2_buffer_get_length(b, 0, 0, &value, m); }, INVALID,
             "vfst2_buffer_get_length() failed: Buffer is attached to a file."},
            {"sync", [&](char **m) { return vfst2_buffer_sync(b, 0, 0, m); }, VFST2_SUCCESS,
             "<none>"},
        });
        EXPECT_EQ(value, 0u);
        char byte = 0;
        uint32_t count = 0;
        zr_errstack_t *read = file_read(b->file, &byte, 1, &count);
        ASSERT_EQ(read, nullptr);
        EXPECT_EQ(byte, '5') << "the file's own position moved";
        ASSERT_EQ(vfst2_buffer_detach(b, 0, 0, nullptr), VFST2_SUCCESS);
        // A deferred open opens nothing; the file option is accepted.
        const std::string later = dir.path() + "/later";
        ASSERT_EQ(vfst2_buffer_attach_file(b, later.c_str(), VFST2_BUFFER_MODE_WRITE, 4096,
                                           uint32_t(VFST2_FLAG_DEFER_OPEN), 0, nullptr),
                  VFST2_SUCCESS);
        EXPECT_EQ(b->file, nullptr);
        EXPECT_EQ(b->block_size, 4096u);
        EXPECT_FALSE(std::filesystem::exists(later));
        ASSERT_EQ(vfst2_buffer_detach(b, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_buffer_attach_file(b, later.c_str(), VFST2_BUFFER_MODE_WRITE, 0,
                                           uint32_t(VFST2_FLAG_FILE_OPTION), 0, nullptr),
                  VFST2_SUCCESS);
        // Destroyed while attached: the file is closed, the buffer freed.
        ASSERT_EQ(vfst2_buffer_destroy(b, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_TRUE(std::filesystem::exists(later));
        vfst2_buffer_t *fresh = nullptr;
        ASSERT_EQ(vfst2_buffer_create(0, 0, &fresh, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_buffer_destroy(fresh, 0, 0, nullptr), VFST2_SUCCESS) << "detached";
        EXPECT_EQ(run([](char **m) { return vfst2_buffer_destroy(nullptr, 0, 0, m); }).message,
                  "vfst2_buffer_destroy() failed: NULL buffer passed.");
        EXPECT_EQ(vfst2_finalize(nullptr), VFST2_SUCCESS);
    });
}

} // namespace
