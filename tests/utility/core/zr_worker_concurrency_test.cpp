// Worker threads: the hash thread against RFC 1321 through a signature provider, the read
// thread through the end of a file, the write thread with a failure that surfaces at the next
// wait, and their misuse.
#include "utility/core/md5/md5.h"
#include "utility/core/zr_service_hooks.h"
#include "utility/core/zr_worker.h"

#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// A provider that knows one function, MD5 (id 0).
void *md5_create(uint32_t id) {
    // Any id but 0 gets no context, which is how the create with id 7 further down comes to answer
    // an error.
    if (id != 0)
        return nullptr;
    auto *ctx = new korvane_md5_ctx;
    korvane_md5_init(ctx);
    return ctx;
}
int md5_add(void *s, const void *data, uint32_t length) {
    korvane_md5_update(static_cast<korvane_md5_ctx *>(s), data, length);
    return 1;
}
int md5_answer(void *s, uint8_t *digest) {
    // MD5 writes 16 bytes, so digest must have room for them. The context stays allocated until
    // md5_destroy.
    korvane_md5_final(static_cast<korvane_md5_ctx *>(s), digest);
    return 1;
}
void md5_destroy(void *s) {
    delete static_cast<korvane_md5_ctx *>(s);
}
// The initialiser goes by position, so the functions must keep the order of the hook table's
// members.
const zr_signature_hooks_t md5_provider = {md5_create, md5_add, md5_answer, md5_destroy};

std::string hex(const uint8_t *d, size_t n) {
    std::string out;
    // Two hex digits and the terminator. The format keeps a leading zero, so byte 0x0a gives "0a".
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", d[i]);
        out += two;
    }
    return out;
}

TEST(ZrWorkerConcurrency, HashThreadHashesWhatWasSubmitted) {
    zr_hooks_set_signature(&md5_provider);
    hash_thread_t *worker = nullptr;
    ASSERT_EQ(hash_thread_create(&worker, nullptr, 0), nullptr);
    // The RFC 1321 message "12345678901234567890..." in pieces of uneven length.
    std::string message;
    for (int i = 0; i < 8; ++i)
        message += "1234567890";
    // The pieces make 7 + 50 + 23 = 80 bytes. The third starts at 57 and so crosses MD5's 64-byte
    // block border. The message stays unchanged until the digest is taken, so the pointers handed
    // over remain good.
    hash_thread_submit(worker, message.data(), 7);
    hash_thread_submit(worker, message.data() + 7, 50);
    hash_thread_submit(worker, message.data() + 57, 23);
    uint8_t digest[16];
    hash_thread_get_digest(worker, digest);
    EXPECT_EQ(hex(digest, 16), "57edf4a22be3c955ac49da2e2107b67a");
    hash_thread_destroy(worker);

    ASSERT_EQ(hash_thread_create(&worker, nullptr, 0), nullptr);
    hash_thread_destroy(worker); // idle: joined at once

    zr_errstack_t *e = hash_thread_create(&worker, nullptr, 7);
    ASSERT_NE(e, nullptr);
    // The variable still held the address of the worker destroyed above, so null here shows that a
    // failing create clears its output.
    EXPECT_EQ(worker, nullptr);
    zr_errstack_destroy(e);
    // The provider is global to the process; taking it out keeps it from later tests.
    zr_hooks_set_signature(nullptr);
}

TEST(ZrWorkerConcurrency, ReadThreadToTheEndOfTheFile) {
    korvane_test::TempDir dir("zr_worker");
    std::string name = dir.file("ten");
    // The temporary stream closes at the end of the statement, so the ten bytes are in the file
    // before it is opened for reading.
    std::ofstream(name) << "0123456789";
    zr_file_t *file = nullptr;
    ASSERT_EQ(file_open(&file, name.c_str(), FILE_READ_ONLY | FILE_BINARY), nullptr);
    read_thread_t *worker = nullptr;
    ASSERT_EQ(read_thread_create(&worker, nullptr, file), nullptr);
    char buffer[8];
    // eof starts at 9, which is neither answer, so a wait that left it unset would fail the check.
    uint32_t got = 0, eof = 9;
    // Ten bytes through an 8-byte buffer come as 8, then 2. The end of the file is reported with
    // the empty third read, not with the short second one.
    const uint32_t expected[] = {8, 2, 0};
    for (uint32_t want : expected) {
        read_thread_load(worker, buffer, sizeof buffer);
        ASSERT_EQ(read_thread_wait(worker, &got, &eof), nullptr);
        EXPECT_EQ(got, want);
        EXPECT_EQ(eof, want == 0 ? 1u : 0u);
    }
    zr_test::assert_capture capture;
    read_thread_load(worker, buffer, sizeof buffer);
    EXPECT_EQ(capture.only(), "Attempt to load after reaching EOF.");
    // The worker uses the file handle, so it goes before the file is closed.
    read_thread_destroy(worker);
    ASSERT_EQ(file_close(file), nullptr);
}

TEST(ZrWorkerConcurrency, AFailedWriteSurfacesAtTheNextWaitOnce) {
    korvane_test::TempDir dir("zr_worker");
    std::string name = dir.file("w");
    // Opening for reading needs an existing file, so an empty one is made first.
    std::ofstream(name) << "";
    zr_file_t *file = nullptr;
    ASSERT_EQ(file_open(&file, name.c_str(), FILE_READ_ONLY | FILE_BINARY), nullptr);
    write_thread_t *worker = nullptr;
    ASSERT_EQ(write_thread_create(&worker, nullptr, file), nullptr);
    write_thread_write(worker, "data", 4);
    // The length is that of the write handed over, whether or not it succeeds.
    EXPECT_EQ(write_thread_last_length(worker), 4u);
    zr_errstack_t *e = write_thread_wait(worker);
    ASSERT_NE(e, nullptr); // the handle cannot write
    zr_errstack_destroy(e);
    // The first wait gave the error away, so this one answers none. The thread still counts as
    // failed, as the refused write below shows.
    EXPECT_EQ(write_thread_wait(worker), nullptr);
    zr_test::assert_capture capture;
    write_thread_write(worker, "more", 4);
    EXPECT_EQ(capture.only(), "write_thread_write: Attempt to write when thread is in error.");
    write_thread_destroy(worker);
    ASSERT_EQ(file_close(file), nullptr);

    // A good write goes through.
    ASSERT_EQ(file_open(&file, name.c_str(), FILE_WRITE_ONLY | FILE_BINARY), nullptr);
    ASSERT_EQ(write_thread_create(&worker, nullptr, file), nullptr);
    write_thread_write(worker, "data", 4);
    // Waiting before the destroy collects any error of the write.
    EXPECT_EQ(write_thread_wait(worker), nullptr);
    write_thread_destroy(worker);
    ASSERT_EQ(file_close(file), nullptr);
    std::ifstream in(name);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "data");
}

} // namespace
