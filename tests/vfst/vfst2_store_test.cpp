// VFST store contexts over a remote session whose server is our StreamBLOB half on streams in
// memory: a 0x240 store from memory, file and tag buffers, the tag, finish and statistics, the
// error state recovered by finish, and the state table.
#include "vfst/vfst2_store.h"

#include "tests/support/testsupport.h"
#include "tests/vfst/vfst2_remote_rig.h"
#include "tests/vfst/vfst2_test_support.h"
#include "vfst/vfst2_retrieve.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using vfst2_test::run;

// Drives store, retrieve and session calls against an in-memory server and checks both the answers
// and the bytes that end up there. The first test builds one BLOB from three kinds of buffer, then
// takes the store through its error and cancelled states. The second moves whole files and ranges,
// and the third walks the session's states. Contexts nest: a session is started before a store or
// retrieve is created on it, holds one such context at a time, and is finished and destroyed after
// that context has gone. Rows within a table run in order and build on each other's state.
const char *all_features = "VD_SERVER_FEATURES_TAG_AND_FINISH,VD_SERVER_FEATURES_STORE_FROM_TAG,"
                           "VD_SERVER_FEATURES_STORE_OPERATION_STATISTICS";
// Narrowed because the calls take their flags as two 32-bit arguments, low half first. Both flags
// lie in the low half (0x240), so the calls pass 0 for the high one.
constexpr uint32_t STORE_FLAGS = uint32_t(VFST2_FLAG_FILTER_METADATA | VFST2_FLAG_SKIP_COMPACTION);

// The BLOB is the join of 13 bytes from memory, 12 from a file and 4 from an existing BLOB. That
// last buffer refers to "0123456789" by its tag; after a seek to 3, a length of 4 gives "3456", so
// the store's length is 13 + 12 + 4 = 29. The tag is asked for before the finish, and the server
// must then hold the data under that same tag. The corrupt-data status of the last part does not
// undo it: its 4 bytes are counted and stored.
TEST(Vfst2Store, StoresFromMemoryFileAndTagBuffersAndReadsTheBlobBack) {
    // One buffer object serves the whole body, so each new source needs a detach before the next
    // attach. A tag in memory is one byte of width followed by that many tag bytes, which is why
    // comparisons start at index 1 and the tag for reading back is built with the width in front.
    // The store is destroyed before the retrieve is created, since a session refuses a second
    // context. An ASSERT that fails leaves the lambda at once, skipping the remaining calls and
    // the cleanup.
    IN_CHILD({
        ASSERT_EQ(vfst2_initialize("VFST_OST", nullptr), VFST2_SUCCESS);
        vfst2_test::remote_rig rig(all_features);
        korvane_test::memory_streams &m = rig.streams;
        m.blobs[std::string(m.width(), 'S')] = "0123456789";
        korvane_test::TempDir dir;
        const std::string path = dir.path() + "/source";
        std::ofstream(path) << "from a file|";

        vfst2_session_t *s = nullptr;
        ASSERT_EQ(vfst2_session_create(rig.handle, 0, 0, &s, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_session_start(s, 0, 0, nullptr), VFST2_SUCCESS);
        vfst2_store_t *st = nullptr;
        ASSERT_EQ(vfst2_store_create(s, 0, 0, &st, nullptr), VFST2_SUCCESS);
        vfst2_buffer_t *b = nullptr;
        ASSERT_EQ(vfst2_buffer_create(0, 0, &b, nullptr), VFST2_SUCCESS);
        char memory[] = "memory bytes|";
        ASSERT_EQ(vfst2_buffer_attach_memory(b, memory, 13, 0, 0, nullptr), VFST2_SUCCESS);
        auto put = [&](uint64_t n) {
            // The length is copied because it is a parameter of put and is gone by the time the
            // row runs; the store and the buffer are captured by reference, so the call uses what
            // they hold at that moment. A length of 0 stores all the buffer has, here 13 bytes,
            // whereas 2^64 - 3 must be refused and leaves the store in error until a finish.
            return [&, n](char **msg) { return vfst2_store_buffer(st, b, n, 0, 0, msg); };
        };
        std::vector<uint8_t> tag = rig.tag('\0');
        uint64_t stats[3] = {};
        vfst2_test::expect_rows({
            {"a buffer before the start", put(0), VFST2_NOT_STARTED,
             "vfst2_store_buffer() failed: Store not started."},
            {"a tag before the start",
             [&](char **msg) { return vfst2_store_tag(st, 0, 0, tag.data(), msg); },
             VFST2_NOT_STARTED, "vfst2_store_tag() failed: Store not started."},
            {"a finish before the start",
             [&](char **msg) { return vfst2_store_finish(st, 0, 0, msg); }, VFST2_NOT_STARTED,
             "vfst2_store_finish() failed: Store not started."},
            {"0x240", [&](char **msg) { return vfst2_store_start(st, STORE_FLAGS, 0, msg); },
             VFST2_SUCCESS, "<none>"},
            {"a second start",
             [&](char **msg) { return vfst2_store_start(st, STORE_FLAGS, 0, msg); },
             VFST2_ALREADY_STARTED, "vfst2_store_start() failed: Store already started."},
            {"memory, all of it", put(0), VFST2_SUCCESS, "<none>"},
            {"the session is in operation",
             [&](char **msg) { return vfst2_session_finish(s, 0, 0, msg); }, VFST2_IN_USE,
             "vfst2_session_finish() failed: Session still in operation."},
            {"a destroy while started",
             [&](char **msg) { return vfst2_store_destroy(st, 0, 0, msg); }, VFST2_IN_USE,
             "vfst2_store_destroy() failed: Store not finished."},
        });
        ASSERT_EQ(vfst2_buffer_detach(b, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(
            vfst2_buffer_attach_file(b, path.c_str(), VFST2_BUFFER_MODE_READ, 0, 0, 0, nullptr),
            VFST2_SUCCESS);
        ASSERT_EQ(vfst2_store_buffer(st, b, 0, 0, 0, nullptr), VFST2_SUCCESS) << "the file";
        ASSERT_EQ(vfst2_buffer_detach(b, 0, 0, nullptr), VFST2_SUCCESS);
        std::vector<uint8_t> source = rig.tag('S');
        ASSERT_EQ(vfst2_buffer_attach_tag(b, source.data(), 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_buffer_seek(b, 3, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_store_buffer(st, b, 4, uint32_t(VFST2_FLAG_ACCEPT_CORRUPT), 0, nullptr),
                  VFST2_CORRUPT_DATA)
            << "the stand-in store reports its sources as corrupt";
        uint64_t value = 0;
        ASSERT_EQ(vfst2_store_get_length(st, 0, 0, &value, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(value, 13u + 12u + 4u);
        ASSERT_EQ(vfst2_store_tag(st, 0, 0, tag.data(), nullptr), VFST2_SUCCESS);
        const std::string stored = "memory bytes|from a file|3456";
        EXPECT_EQ(std::string(tag.begin() + 1, tag.end()), m.tag_of(stored));
        ASSERT_EQ(vfst2_store_finish(st, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(m.blobs[m.tag_of(stored)], stored);
        ASSERT_EQ(vfst2_store_get_operation_statistics(st, 0, 0, stats, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(stats[0], stored.size());
        vfst2_link_statistics_t link{};
        ASSERT_EQ(vfst2_store_get_link_statistics(st, 0, 0, &link, nullptr), VFST2_SUCCESS);
        EXPECT_GT(link.actual_sent, stored.size());

        // A store in error: refusals until a finish recovers it.
        ASSERT_EQ(vfst2_store_start(st, STORE_FLAGS, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_buffer_detach(b, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_buffer_attach_memory(b, memory, 13, 0, 0, nullptr), VFST2_SUCCESS);
        vfst2_test::expect_rows({
            {"more than the buffer holds", put(~0ull - 2), VFST2_INVALID_ARGUMENT,
             "vfst2_store_buffer() failed: Data length exceeds buffer length.\n"},
            {"the tag in error",
             [&](char **msg) { return vfst2_store_tag(st, 0, 0, tag.data(), msg); },
             VFST2_OPERATION_IN_ERROR, "vfst2_store_tag() failed: Store in error."},
            {"statistics in error",
             [&](char **msg) { return vfst2_store_get_operation_statistics(st, 0, 0, stats, msg); },
             VFST2_OPERATION_IN_ERROR,
             "vfst2_store_get_operation_statistics() failed: Store in error."},
            {"the finish recovers", [&](char **msg) { return vfst2_store_finish(st, 0, 0, msg); },
             VFST2_SUCCESS, "<none>"},
            {"a start again", [&](char **msg) { return vfst2_store_start(st, 0, 0, msg); },
             VFST2_SUCCESS, "<none>"},
            {"a cancel", [&](char **msg) { return vfst2_store_cancel(st, 0, 0, msg); },
             VFST2_SUCCESS, "<none>"},
            {"the tag of a cancelled store",
             [&](char **msg) { return vfst2_store_tag(st, 0, 0, tag.data(), msg); },
             VFST2_OPERATION_CANCELLED, "vfst2_store_tag() failed: Store was cancelled."},
            {"the finish after a cancel",
             [&](char **msg) { return vfst2_store_finish(st, 0, 0, msg); }, VFST2_SUCCESS,
             "<none>"},
            {"no store read",
             [&](char **msg) { return vfst2_store_read_buffer(st, b, 1, 0, 0, msg); },
             VFST2_FEATURE_UNSUPPORTED,
             "vfst2_store_read_buffer() failed: Vollerand feature is not supported."},
        });
        ASSERT_EQ(vfst2_store_destroy(st, 0, 0, nullptr), VFST2_SUCCESS);

        // Read the first BLOB back by its tag.
        vfst2_retrieve_t *r = nullptr;
        ASSERT_EQ(vfst2_retrieve_create(s, 0, 0, &r, nullptr), VFST2_SUCCESS);
        std::vector<uint8_t> first(1 + m.width());
        first[0] = uint8_t(m.width());
        const std::string first_tag = m.tag_of(stored);
        std::copy(first_tag.begin(), first_tag.end(), first.begin() + 1);
        ASSERT_EQ(vfst2_retrieve_start(r, first.data(), 0, 0, nullptr), VFST2_SUCCESS);
        std::vector<char> back(stored.size());
        ASSERT_EQ(vfst2_buffer_detach(b, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_buffer_attach_memory(b, back.data(), back.size(), 0, 0, nullptr),
                  VFST2_SUCCESS);
        uint64_t got = 0, left = 0;
        ASSERT_EQ(vfst2_retrieve_buffer(r, b, 0, 0, 0, &got, &left, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(std::string(back.begin(), back.end()), stored);
        EXPECT_EQ(left, 0u);
        ASSERT_EQ(vfst2_retrieve_finish(r, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_retrieve_destroy(r, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_buffer_destroy(b, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_session_finish(s, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_session_destroy(s, 0, 0, nullptr), VFST2_SUCCESS);
    });
}

} // namespace

namespace {

// Gives the bytes of a file unchanged, or an empty text if it can't be opened, so a missing file
// shows up as a failed comparison and not as an error of its own.
std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators read raw characters; formatted input would drop bytes of the binary
    // pattern that happen to be white space.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A range is an offset and a length: {100, 2 MiB + 7} stores 2097159 bytes from the middle of a 3
// MiB file. The pattern adds one for every 4096 bytes, so byte 0 is 0 and byte 4096 is 1, and
// neighbouring blocks differ; data taken from the wrong block would not compare equal. The target
// of the whole retrieve starts out at 4 MiB, longer than the BLOB, to prove that the old end is
// cut off. With a file position the old contents stay: 4 bytes written at 3 into "0123456789"
// leave "012" and "789" around them.
TEST(Vfst2Store, FilesStoredAndRetrievedWholeAndByRange) {
    // The file call is a complete store by itself: the tag can be read straight after it and the
    // store destroyed with no separate finish. The rig also announces the BLOB length query, on
    // top of the features the first test uses. The range that starts 4 bytes before the end asks
    // for 100 and must report 4 in position[1], so a caller learns the real count from there and
    // not from the length it asked for.
    IN_CHILD({
        ASSERT_EQ(vfst2_initialize("VFST_OST", nullptr), VFST2_SUCCESS);
        vfst2_test::remote_rig rig(std::string(all_features) +
                                   ",VD_SERVER_FEATURES_QUERY_BLOB_LENGTH");
        korvane_test::TempDir dir;
        const std::string source = dir.path() + "/source", whole = dir.path() + "/whole",
                          part = dir.path() + "/part";
        std::string data(3 << 20, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = char(i * 13 + i / 4096);
        std::ofstream(source, std::ios::binary) << data;
        std::ofstream(whole) << std::string(4 << 20, 'z'); // longer than what comes back
        std::ofstream(part) << "0123456789";

        vfst2_session_t *s = nullptr;
        ASSERT_EQ(vfst2_session_create(rig.handle, 0, 0, &s, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_session_start(s, 0, 0, nullptr), VFST2_SUCCESS);
        vfst2_store_t *st = nullptr;
        ASSERT_EQ(vfst2_store_create(s, 0, 0, &st, nullptr), VFST2_SUCCESS);
        const uint64_t range[2] = {100, (2 << 20) + 7};
        ASSERT_EQ(vfst2_store_file(st, source.c_str(), range, 0, STORE_FLAGS, 0, nullptr),
                  VFST2_SUCCESS);
        std::vector<uint8_t> tag = rig.tag('\0');
        ASSERT_EQ(vfst2_store_tag(st, 0, 0, tag.data(), nullptr), VFST2_SUCCESS);
        const std::string stored = data.substr(100, range[1]);
        EXPECT_EQ(rig.streams.blobs[std::string(tag.begin() + 1, tag.end())], stored);
        EXPECT_EQ(run([&](char **m) {
                      // Only the message is compared here, not the status, and unlike the other
                      // texts it carries no call name. The refusal must leave the store in a state
                      // that can still be destroyed, as the next step does without a finish.
                      return vfst2_store_file_mtime(st, source.c_str(), VFST2_NO_FILE_TIME, nullptr,
                                                    0, 0, 0, m);
                  }).message,
                  "Invalid file_mtime supplied.");
        ASSERT_EQ(vfst2_store_destroy(st, 0, 0, nullptr), VFST2_SUCCESS);

        vfst2_retrieve_t *r = nullptr;
        ASSERT_EQ(vfst2_retrieve_create(s, 0, 0, &r, nullptr), VFST2_SUCCESS);
        // The whole BLOB without a position: the file holds it and nothing after it.
        ASSERT_EQ(
            vfst2_retrieve_file(r, tag.data(), nullptr, whole.c_str(), nullptr, 0, 0, 0, nullptr),
            VFST2_SUCCESS);
        EXPECT_TRUE(contents(whole) == stored);
        // A range at a file position: the bytes written are reported, the file's others kept.
        uint64_t position[2] = {3, 0};
        const uint64_t tail[2] = {stored.size() - 4, 100};
        ASSERT_EQ(
            vfst2_retrieve_file(r, tag.data(), tail, part.c_str(), position, 0, 0, 0, nullptr),
            VFST2_SUCCESS);
        EXPECT_EQ(position[1], 4u) << "the range reached past the BLOB's end";
        EXPECT_EQ(contents(part), "012" + stored.substr(stored.size() - 4) + "789");
        const uint64_t past[2] = {stored.size() + 1, 1};
        vfst2_test::expect_rows({
            {"a range offset one past the BLOB's length",
             [&](char **m) {
                 // The offset is 2097160 for a BLOB of 2097159 bytes, the smallest one that lies
                 // beyond its length. The same retrieve context has already served two file calls,
                 // so each of them must leave it ready for another.
                 return vfst2_retrieve_file(r, tag.data(), past, part.c_str(), position, 0, 0, 0,
                                            m);
             },
             VFST2_INVALID_ARGUMENT,
             "vfst2_retrieve_file() failed: The offset specified is greater than the BLOB "
             "length."},
            {"no overwrite of an existing file",
             [&](char **m) {
                 // Range and position are null, as in the call that replaced the longer file
                 // above; the flag is what turns the replacement into a refusal. The file exists
                 // because the test wrote it at the start, and its path is part of the expected
                 // message.
                 return vfst2_retrieve_file(r, tag.data(), nullptr, part.c_str(), nullptr, 0,
                                            uint32_t(VFST2_FLAG_NO_OVERWRITE), 0, m);
             },
             VFST2_LOCATION_EXISTS,
             "vfst2_retrieve_file() failed: A file called \"" + part +
                 "\" as specified in the 'file_path_name' argument already exists."},
        });
        ASSERT_EQ(vfst2_retrieve_destroy(r, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_session_finish(s, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_session_destroy(s, 0, 0, nullptr), VFST2_SUCCESS);
    });
}

} // namespace

namespace {

// Follows one session from creation to destruction, trying the calls that each state forbids. The
// rows can't be reordered: destroying the session gives a session error while it is merely
// started, but an in-use status once a store exists on it, and finishing succeeds only after that
// store has been destroyed. Finishing a session that was never started is answered as already
// finished.
TEST(Vfst2Store, TheSessionTableOnAnOpenHandle) {
    // The session and store pointers are captured by reference on purpose. The whole list of rows
    // is built before the first call runs, when the store pointer is still null; the "a store" row
    // fills it and "the store goes" reads it. A capture by value would hand the destroy a null
    // pointer.
    IN_CHILD({
        ASSERT_EQ(vfst2_initialize("VFST_OST", nullptr), VFST2_SUCCESS);
        vfst2_test::remote_rig rig("");
        vfst2_session_t *s = nullptr;
        vfst2_store_t *st = nullptr;
        ASSERT_EQ(vfst2_session_create(rig.handle, 0, 0, &s, nullptr), VFST2_SUCCESS);
        vfst2_test::expect_rows({
            {"a second session",
             [&](char **m) {
                 // A separate pointer keeps this call away from the session that the later rows go
                 // on using.
                 vfst2_session_t *other = nullptr;
                 return vfst2_session_create(rig.handle, 0, 0, &other, m);
             },
             VFST2_SESSION_ERROR,
             "vfst2_session_create() failed: There is already a session created for this "
             "handle."},
            {"disconnect with a session",
             [&](char **m) { return vfst2_disconnect(rig.handle, 0, 0, m); }, VFST2_SESSION_ERROR,
             "vfst2_disconnect() failed: There is an unfinished session."},
            {"finish before start", [&](char **m) { return vfst2_session_finish(s, 0, 0, m); },
             VFST2_SESSION_ERROR, "vfst2_session_finish() failed: Session already finished."},
            {"a store before start", [&](char **m) { return vfst2_store_create(s, 0, 0, &st, m); },
             VFST2_SESSION_ERROR, "vfst2_store_create() failed: Session not started."},
            {"start", [&](char **m) { return vfst2_session_start(s, 0, 0, m); }, VFST2_SUCCESS,
             "<none>"},
            {"start twice", [&](char **m) { return vfst2_session_start(s, 0, 0, m); },
             VFST2_SESSION_ERROR, "vfst2_session_start() failed: Session already started."},
            {"destroy when started", [&](char **m) { return vfst2_session_destroy(s, 0, 0, m); },
             VFST2_SESSION_ERROR, "vfst2_session_destroy() failed: Session has been started."},
            {"a store", [&](char **m) { return vfst2_store_create(s, 0, 0, &st, m); },
             VFST2_SUCCESS, "<none>"},
            {"destroy in operation", [&](char **m) { return vfst2_session_destroy(s, 0, 0, m); },
             VFST2_IN_USE, "vfst2_session_destroy() failed: Session still in operation."},
            {"a second context in operation",
             [&](char **m) {
                 vfst2_retrieve_t *r = nullptr;
                 // A store blocks a retrieve too, so the limit is one context of either kind per
                 // session. The text is the one for destroying a session in operation, but the
                 // status is a session error here and in-use there.
                 return vfst2_retrieve_create(s, 0, 0, &r, m);
             },
             VFST2_SESSION_ERROR, "vfst2_retrieve_create() failed: Session still in operation."},
            {"the store goes", [&](char **m) { return vfst2_store_destroy(st, 0, 0, m); },
             VFST2_SUCCESS, "<none>"},
            {"finish", [&](char **m) { return vfst2_session_finish(s, 0, 0, m); }, VFST2_SUCCESS,
             "<none>"},
            {"destroy", [&](char **m) { return vfst2_session_destroy(s, 0, 0, m); }, VFST2_SUCCESS,
             "<none>"},
        });
    });
}

} // namespace
