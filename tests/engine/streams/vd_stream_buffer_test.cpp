// Stream buffers over caller, owned and shared memory, with the refusals of segments a client
// can name, and retrieve stream requests with their errors.
#include "engine/streams/vd_retrieve_stream_request.h"
#include "engine/streams/vd_stream_buffer.h"

#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(VdStreamBuffer, MemoryBuffersOffsetsAndOwnership) {
    // Collects the asserts raised by the misuses below, so that each can be checked by its text.
    zr_test::assert_capture capture;
    std::vector<uint8_t> memory(64, 0x11);
    vd_stream_buffer_t *caller = vd_stream_buffer_create(memory.data(), 64);
    EXPECT_EQ(vd_stream_buffer_get_type(caller), VD_STREAM_BUFFER_MEMORY);
    // 63 is the last offset inside 64 bytes and leaves 64 - 63 = 1 usable byte.
    vd_stream_buffer_set_offset(caller, 63);
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_EQ(vd_stream_buffer_get_usable_length(caller), 1u);
    // The fetch wants a null pointer to fill. One that already holds an address is refused, as the
    // second fetch below shows.
    void *data = nullptr;
    ASSERT_ZR_OK(vd_stream_buffer_get_data(caller, &data));
    EXPECT_EQ(data, memory.data() + 63);
    // The length itself is no offset: refused, the old one kept.
    vd_stream_buffer_set_offset(caller, 64);
    EXPECT_EQ(capture.only(), "Offset exceeds length.");
    EXPECT_EQ(vd_stream_buffer_get_offset(caller), 63u);
    // Cleared after each expected assert, so that the next check sees only its own.
    capture.clear();
    // A second fetch into an address already in use.
    EXPECT_NE(vd_stream_buffer_get_data(caller, &data), nullptr);
    EXPECT_EQ(capture.only(), "Buffer container is in use.");
    capture.clear();
    vd_stream_buffer_destroy(caller, nullptr);
    memory[0] = 0x22; // still the caller's

    // Owned memory goes back with the buffer.
    uint64_t before = zr_mem_bank_get_allocated(zr_mem_get_bank());
    vd_stream_buffer_t *owned = nullptr;
    ASSERT_ZR_OK(vd_stream_buffer_create_owned(1 << 20, &owned));
    // A lower bound and not an exact figure, since the bank may count more than the bytes asked
    // for.
    EXPECT_GE(zr_mem_bank_get_allocated(zr_mem_get_bank()), before + (1 << 20));
    // data still holds the address in the caller's memory, and a fetch into a pointer in use would
    // be refused.
    data = nullptr;
    ASSERT_ZR_OK(vd_stream_buffer_get_data(owned, &data));
    // Touches the whole megabyte, so the memory is shown to be usable to its full length.
    memset(data, 0x33, 1 << 20);
    vd_stream_buffer_destroy(owned, nullptr);
    // Exact this time: nothing of the buffer or its memory may stay allocated.
    EXPECT_EQ(zr_mem_bank_get_allocated(zr_mem_get_bank()), before);

    // owned still holds the address of the buffer just destroyed. The refused call must overwrite
    // it with null, which is checked below.
    EXPECT_NE(vd_stream_buffer_create_owned(0, &owned), nullptr);
    EXPECT_EQ(capture.only(), "Zero buffer length.");
    EXPECT_EQ(owned, nullptr);
}

TEST(VdStreamBuffer, AnOwnedLengthThatCannotBeAllocatedIsAnError) {
    // Raising one error beforehand means that the memory the error package takes is already part
    // of the total that the budget is computed from.
    zr_errstack_destroy(zr_errstack_create(1, "the package's area is taken before the budget"));
    uint64_t budget = zr_mem_get_budget();
    // One megabyte above what is allocated now: room for small objects such as the error itself,
    // but far too little for a request of almost 4 GB.
    zr_mem_set_budget(zr_mem_bank_get_allocated(zr_mem_get_bank()) + (1 << 20));
    vd_stream_buffer_t *owned = nullptr;
    zr_errstack_t *error = vd_stream_buffer_create_owned(0xFFFFFF00, &owned);
    // Put back before the first ASSERT, which could leave the test early and hand the tight budget
    // to the tests after it.
    zr_mem_set_budget(budget);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_errstack_get_code(error), 10008u);
    // The figure is 0xFFFFFF00 in decimal. A length treated as signed would have appeared as -256.
    EXPECT_NE(zr_test::stack_lines(error).find("Error allocating a stream buffer of 4294967040 "
                                               "bytes."),
              std::string::npos);
    zr_errstack_destroy(error);
    EXPECT_EQ(owned, nullptr);
}

// A segment made the way a client would make it, removed at the end.
class VdStreamBufferShared : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep runs side by side from meeting in the same
        // segment.
        name = "/korvane-test-sb-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        zr_rope_initialise(&rope, name.c_str());
    }
    void TearDown() override {
        // peer is null when the test made no segment. The unlink that follows may then find
        // nothing, and its result is ignored.
        if (peer != nullptr)
            munmap(peer, size);
        shm_unlink(name.c_str());
        zr_rope_finalise(&rope);
    }
    void make(uint32_t bytes) {
        // Without O_EXCL or O_TRUNC an existing segment of this name is opened again, and
        // ftruncate then changes its size. A test can thus grow its segment by calling make twice.
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, bytes), 0);
        // The old mapping has to go while size still holds its length, so this comes before the
        // assignment below.
        if (peer != nullptr)
            munmap(peer, size);
        size = bytes;
        peer = static_cast<char *>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ASSERT_NE(peer, MAP_FAILED);
        // A mapping outlives the descriptor it was made from, so closing here leaves peer valid.
        close(fd);
    }
    // How many mappings of the segment this process holds.
    int mappings() const {
        // Linux lists one line for each mapping, and a shared memory object appears there under
        // /dev/shm. An unlinked segment that is still mapped keeps its path in the line and is
        // counted too.
        std::ifstream maps("/proc/self/maps");
        std::string line;
        int n = 0;
        while (std::getline(maps, line))
            n += line.find("/dev/shm" + name) != std::string::npos;
        return n;
    }
    std::string name;
    zr_rope_t rope;
    char *peer = nullptr;
    uint32_t size = 0;
};

TEST_F(VdStreamBufferShared, AttachesAtFirstUseSharesItsBytesAndDetachesAtDestroy) {
    // Twice the length of the buffer below: a segment may be larger than its buffer, only not
    // smaller.
    make(8192);
    strcpy(peer + 100, "from the client");
    vd_stream_buffer_t *buffer = vd_stream_buffer_create_shared(nullptr, &rope, 2, 4096);
    EXPECT_EQ(vd_stream_buffer_get_type(buffer), VD_STREAM_BUFFER_SHARED);
    EXPECT_STREQ(zr_rope_text(vd_stream_buffer_get_name(buffer)), name.c_str());
    EXPECT_NE(vd_stream_buffer_get_name(buffer), &rope); // its own copy
    EXPECT_EQ(mappings(), 1);                            // the test's own
    // Set before anything is mapped, so the attach must add it to the address it hands out. Offset
    // 1000 from data is therefore byte 1100 of the segment.
    vd_stream_buffer_set_offset(buffer, 100);
    void *data = nullptr;
    ASSERT_ZR_OK(vd_stream_buffer_get_data(buffer, &data));
    EXPECT_EQ(mappings(), 2);
    EXPECT_STREQ(static_cast<char *>(data), "from the client");
    strcpy(static_cast<char *>(data) + 1000, "from the server");
    EXPECT_STREQ(peer + 1100, "from the server");
    EXPECT_EQ(vd_stream_buffer_get_segment_kind(buffer), 2u);
    // A fresh null pointer, as data is already in use and could not be passed again.
    void *again = nullptr;
    ASSERT_ZR_OK(vd_stream_buffer_get_data(buffer, &again));
    EXPECT_EQ(again, data);
    EXPECT_EQ(mappings(), 2); // mapped once
    vd_stream_buffer_destroy(buffer, nullptr);
    EXPECT_EQ(mappings(), 1);
}

TEST_F(VdStreamBufferShared, SegmentsAClientCanNameAreRefusedAndLeaveTheBufferUnattached) {
    struct row {
        const char *name;
        uint32_t segment; // bytes of the segment made, 0 for none
        uint32_t kind, length;
        // 0 leaves the code uncompared, as in the row with no segment, where only the line is
        // looked for.
        uint32_t code;
        const char *line;       // a line the error holds
        bool colocated = false; // through a colocated server's registry
    };
    // Each row breaks one condition only. The rows for the kinds and the registry have 8192 bytes
    // for a buffer of 4096, so size cannot be the cause, and the short segment misses by a single
    // byte.
    const row rows[] = {
        {"shorter than the buffer", 4096, 2, 4097, 8,
         "holds 4096 bytes, fewer than the buffer's 4097."},
        {"kind 1", 8192, 1, 4096, 8,
         "Shared memory segment kind 1 cannot be mapped on this platform."},
        {"kind 3", 8192, 3, 4096, 8,
         "Shared memory segment kind 3 cannot be mapped on this platform."},
        {"kind 0", 8192, 0, 4096, 8,
         "Shared memory segment kind 0 cannot be mapped on this platform."},
        {"no such segment", 0, 2, 4096, 0, "Error opening shared memory segment."},
        {"a colocated server's registry", 8192, 2, 4096, 7, "This operation is not supported.",
         true},
    };
    int registry = 0; // stands for a server's registry, which these buffers never read
    zr_test::assert_capture capture; // none expected: a client's values never assert
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Takes away the previous row's segment, without which the row that makes none would find
        // one. The old mapping in peer survives the unlink until the next make.
        shm_unlink(name.c_str());
        if (r.segment != 0)
            make(r.segment);
        // Counted after make and before the buffer exists, so any difference later is a mapping
        // the failed attach left behind.
        int before = mappings();
        auto *access = r.colocated ? reinterpret_cast<vd_server_access_t *>(&registry) : nullptr;
        vd_stream_buffer_t *buffer =
            vd_stream_buffer_create_shared(access, &rope, r.kind, r.length);
        void *data = nullptr;
        zr_errstack_t *error = vd_stream_buffer_get_data(buffer, &data);
        ASSERT_NE(error, nullptr);
        if (r.code != 0) {
            EXPECT_EQ(zr_errstack_get_code(error), r.code);
        }
        EXPECT_NE(zr_test::stack_lines(error).find(r.line), std::string::npos)
            << zr_test::stack_lines(error);
        zr_errstack_destroy(error);
        // A failed fetch leaves the pointer null, so the caller can try again with the same one.
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(mappings(), before);
        EXPECT_EQ(vd_stream_buffer_get_segment_kind(buffer), r.kind); // kept as given
        vd_stream_buffer_destroy(buffer, nullptr);
    }
    EXPECT_EQ(capture.count(), 0u);
}

TEST_F(VdStreamBufferShared, ALaterFetchTriesTheAttachAgain) {
    // 100 bytes against a buffer of 200, so the first attach is refused.
    make(100);
    vd_stream_buffer_t *buffer = vd_stream_buffer_create_shared(nullptr, &rope, 2, 200);
    void *data = nullptr;
    zr_errstack_t *error = vd_stream_buffer_get_data(buffer, &data);
    EXPECT_NE(error, nullptr);
    zr_errstack_destroy(error);
    // The same name now has 200 bytes. The buffer must not remember the earlier refusal but look
    // at the segment afresh.
    make(200);
    ASSERT_ZR_OK(vd_stream_buffer_get_data(buffer, &data));
    EXPECT_NE(data, nullptr);
    vd_stream_buffer_destroy(buffer, nullptr);
}

TEST(VdRetrieveStreamRequest, FieldsAndAnErrorHandedOutAsACopy) {
    vd_retrieve_stream_request_t *request = vd_retrieve_stream_request_create();
    EXPECT_EQ(vd_retrieve_stream_request_get_buffer(request), nullptr);
    EXPECT_EQ(vd_retrieve_stream_request_get_offset(request), 0u);
    EXPECT_EQ(vd_retrieve_stream_request_get_number(request), 0u);
    EXPECT_EQ(vd_retrieve_stream_request_get_error(request), nullptr);
    uint8_t memory[16];
    vd_stream_buffer_t *buffer = vd_stream_buffer_create(memory, sizeof memory);
    vd_retrieve_stream_request_set_buffer(request, buffer);
    // Offset and number are given values beyond 32 bits; a field cut to 32 bits would read back as
    // 0.
    vd_retrieve_stream_request_set_offset(request, 1ull << 40);
    vd_retrieve_stream_request_set_length(request, 16);
    vd_retrieve_stream_request_set_number(request, 1ull << 33);
    vd_retrieve_stream_request_set_bytes_read(request, 7);
    vd_retrieve_stream_request_set_user_data(request, 0xFFFFFFFF);
    EXPECT_EQ(vd_retrieve_stream_request_get_buffer(request), buffer);
    EXPECT_EQ(vd_retrieve_stream_request_get_offset(request), 1ull << 40);
    EXPECT_EQ(vd_retrieve_stream_request_get_length(request), 16u);
    EXPECT_EQ(vd_retrieve_stream_request_get_number(request), 1ull << 33);
    EXPECT_EQ(vd_retrieve_stream_request_get_bytes_read(request), 7u);
    EXPECT_EQ(vd_retrieve_stream_request_get_user_data(request), 0xFFFFFFFFu);

    // Error frames in use before any error is set, the mark to which the count must return at the
    // end.
    uint32_t frames = zr_errstack_frames_taken();
    // The request takes the error over, which is why the test does not destroy it.
    vd_retrieve_stream_request_set_error(request, zr_errstack_create(5, "first"));
    uint32_t one = zr_errstack_frames_taken();
    EXPECT_GT(one, frames);
    vd_retrieve_stream_request_set_error(request, zr_errstack_create(6, "second"));
    EXPECT_EQ(zr_errstack_frames_taken(), one); // the first went
    zr_errstack_t *copy = vd_retrieve_stream_request_get_error(request);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(zr_errstack_get_code(copy), 6u);
    EXPECT_EQ(zr_test::stack_lines(copy), "second");
    zr_errstack_destroy(copy);
    // Destroying the first copy must not have touched the request's own error, so a second one is
    // asked for.
    zr_errstack_t *still = vd_retrieve_stream_request_get_error(request);
    EXPECT_EQ(zr_test::stack_lines(still), "second");
    zr_errstack_destroy(still);
    vd_retrieve_stream_request_destroy(request);
    // Destroying the request also gave back the error it still held.
    EXPECT_EQ(zr_errstack_frames_taken(), frames);
    // The buffer is its owner's.
    EXPECT_EQ(vd_stream_buffer_get_usable_length(buffer), 16u);
    vd_stream_buffer_destroy(buffer, nullptr);
}

} // namespace
