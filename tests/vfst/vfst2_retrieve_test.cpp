// VFST retrieve contexts over a remote session whose server is our StreamBLOB half on streams in
// memory: start by tag, reads into memory, seeks, the state table, finish and destroy.
#include "vfst/vfst2_retrieve.h"

#include "engine/session/vd_client.h"
#include "engine/session/vd_trans_stream.h"
#include "engine/settings/vd_bytes.h"
#include "tests/support/stream_pool/memory_streams.h"
#include "tests/support/testsupport.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/vfst/vfst2_remote_rig.h"
#include "tests/vfst/vfst2_test_support.h"
#include "vfst/vfst2_handle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vfst2_test::run;

// Takes one retrieve context through its life against a server that streams a 5000-byte blob from
// memory. The context belongs to a started session, a start by tag opens the stream, and a read
// copies from the retrieve position to the buffer position and moves both on. The steps share the
// session, the context and the buffers, so the expectations depend on the calls before them and a
// step can't be moved on its own. A finish takes the context back to not started, from where it
// can start again, and a destroy returns the session to its started state.
TEST(Vfst2Retrieve, ReadsABlobBackThroughTheStreamTransaction) {
    // Braces don't shield commas from the preprocessor, so this block reaches IN_CHILD as several
    // macro arguments and must not contain directives. The blob's key is width bytes of 'A'; the
    // tag passed to the start has the width in front of the same bytes. The buffer holds 100 bytes
    // and stands at 60, so 50 bytes don't fit, while length 0 takes the 40 of room: from offset
    // 1000 the retrieve reaches 1040 with 3960 left. The session has to finish before the rig
    // goes, because the rig joins a server that serves until TransactionFinish.
    IN_CHILD({
        ASSERT_EQ(vfst2_initialize("VFST_OST", nullptr), VFST2_SUCCESS);
        vfst2_test::remote_rig rig("");
        korvane_test::memory_streams &m = rig.streams;
        std::string data(5000, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = char(i * 7);
        m.blobs[std::string(m.width(), 'A')] = data;
        vfst2_handle_t *h = rig.handle;
        vfst2_session_t *s = nullptr;
        ASSERT_EQ(vfst2_session_create(h, 0, 0, &s, nullptr), VFST2_SUCCESS);
        vfst2_retrieve_t *r = nullptr;
        EXPECT_EQ(run([&](char **msg) { return vfst2_retrieve_create(s, 0, 0, &r, msg); }).message,
                  "vfst2_retrieve_create() failed: Session not started.");
        ASSERT_EQ(vfst2_session_start(s, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_retrieve_create(s, 0, 0, &r, nullptr), VFST2_SUCCESS);
        uint32_t state = 0;
        ASSERT_EQ(vfst2_session_get_state(s, &state, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(state, 2u) << "in operation";

        std::vector<uint8_t> tag(1 + m.width(), 'A');
        tag[0] = uint8_t(m.width());
        std::vector<uint8_t> short_tag(tag.begin(), tag.end() - 1);
        short_tag[0] = uint8_t(m.width() - 1);
        std::vector<char> memory(100);
        vfst2_buffer_t *b = nullptr;
        ASSERT_EQ(vfst2_buffer_create(0, 0, &b, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_buffer_attach_memory(b, memory.data(), 100, 0, 0, nullptr), VFST2_SUCCESS);
        uint64_t got = 9, left = 9, value = 0;
        auto read = [&](uint64_t n) {
            // n is copied because it is a parameter of read and is gone when the returned closure
            // runs. The rest is captured by reference, so a row built before the start still sees
            // the current r and b. For the length ~0ull - 10, adding position 60 would wrap to 49
            // and seem to fit in 100, hence the length must be compared with the remaining room. A
            // length that doesn't fit leaves the context in error until a finish; a second start
            // doesn't, as the length and seek rows after it still succeed.
            return [&, n](char **msg) {
                return vfst2_retrieve_buffer(r, b, n, 0, 0, &got, &left, msg);
            };
        };
        vfst2_test::expect_rows({
            {"a read before the start", read(10), VFST2_NOT_STARTED,
             "vfst2_retrieve_buffer() failed: Retrieve not started."},
            {"a finish before the start",
             [&](char **msg) { return vfst2_retrieve_finish(r, 0, 0, msg); }, VFST2_NOT_STARTED,
             "vfst2_retrieve_finish() failed: Retrieve not started."},
            {"a tag of the wrong length",
             [&](char **msg) { return vfst2_retrieve_start(r, short_tag.data(), 0, 0, msg); },
             0x0A6CA85F,
             "vfst2_retrieve_start() failed: The BLOB tag is " + std::to_string(m.width() - 1) +
                 " bytes long, the server's tags " + std::to_string(m.width()) + ".\n"},
            {"the start",
             [&](char **msg) { return vfst2_retrieve_start(r, tag.data(), 0, 0, msg); },
             VFST2_SUCCESS, "<none>"},
            {"a second start",
             [&](char **msg) { return vfst2_retrieve_start(r, tag.data(), 0, 0, msg); },
             VFST2_ALREADY_STARTED, "vfst2_retrieve_start() failed: Retrieve already started."},
            {"the length",
             [&](char **msg) { return vfst2_retrieve_get_length(r, 0, 0, &value, msg); },
             VFST2_SUCCESS, "<none>"},
            {"seek", [&](char **msg) { return vfst2_retrieve_seek(r, 1000, 0, 0, &left, msg); },
             VFST2_SUCCESS, "<none>"},
            {"buffer position to 60",
             [&](char **msg) { return vfst2_buffer_seek(b, 60, 0, 0, msg); }, VFST2_SUCCESS,
             "<none>"},
            {"50 bytes into 40 of room", read(50), VFST2_INVALID_ARGUMENT,
             "vfst2_retrieve_buffer() failed: Data length exceeds buffer length.\n"},
        });
        EXPECT_EQ(value, 5000u);
        // The refusals above put the context in error: finish and start again.
        EXPECT_EQ(run(read(0)).status, VFST2_OPERATION_IN_ERROR);
        ASSERT_EQ(vfst2_retrieve_finish(r, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_retrieve_start(r, tag.data(), 0, 0, nullptr), VFST2_SUCCESS);
        // A length that position + length would wrap is still more than the room.
        EXPECT_EQ(run(read(~0ull - 10)).message,
                  "vfst2_retrieve_buffer() failed: Data length exceeds buffer length.\n");
        ASSERT_EQ(vfst2_retrieve_finish(r, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_retrieve_start(r, tag.data(), 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_retrieve_seek(r, 1000, 0, 0, &left, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(left, 4000u);
        ASSERT_EQ(vfst2_retrieve_buffer(r, b, 0, 0, 0, &got, &left, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(got, 40u) << "the room of the buffer";
        EXPECT_EQ(left, 3960u);
        EXPECT_EQ(std::string(memory.data() + 60, 40), data.substr(1000, 40));
        ASSERT_EQ(vfst2_buffer_tell(b, 0, 0, &value, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(value, 100u);
        ASSERT_EQ(vfst2_retrieve_tell(r, 0, 0, &value, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(value, 1040u);
        // A plain context refuses a shared-memory buffer.
        vfst2_buffer_t *shared = nullptr;
        ASSERT_EQ(vfst2_buffer_create(0, 0, &shared, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_buffer_attach_shared_memory_type(shared, "Vollerand-x", VFST2_SHM_WINDOWS,
                                                         10, 0, 0, nullptr),
                  VFST2_SUCCESS);
        EXPECT_EQ(run([&](char **msg) {
                      // Attaching the shared memory succeeds, so it is the read that refuses the
                      // buffer's type. Unlike a length that doesn't fit, this refusal leaves the
                      // context started: the destroy that follows is turned down as in use,
                      // whereas the context left in error further down can be destroyed without a
                      // finish.
                      return vfst2_retrieve_buffer(r, shared, 0, 0, 0, &got, &left, msg);
                  }).message,
                  "vfst2_retrieve_buffer() failed: Buffer type is incompatible with colocation.");
        EXPECT_EQ(run([&](char **msg) { return vfst2_retrieve_destroy(r, 0, 0, msg); }).message,
                  "vfst2_retrieve_destroy() failed: Retrieve in use.");
        ASSERT_EQ(vfst2_retrieve_finish(r, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(run([&](char **msg) { return vfst2_retrieve_finish(r, 0, 0, msg); }).status,
                  VFST2_NOT_STARTED)
            << "a second finish";
        // A context left in error is destroyed without a finish: its stream ends with it, so
        // the session's next transaction can go.
        ASSERT_EQ(vfst2_retrieve_start(r, tag.data(), 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(run(read(1)).status, VFST2_INVALID_ARGUMENT) << "no room left in the buffer";
        ASSERT_EQ(vfst2_retrieve_destroy(r, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_session_get_state(s, &state, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(state, 1u) << "started again";
        EXPECT_EQ(run([&](char **msg) {
                      // A NULL context gives a message without the function name in front, unlike
                      // the refusals above. The session is still open here, and its finish below
                      // is what lets the serving loop end before the rig joins it.
                      return vfst2_retrieve_tell(nullptr, 0, 0, &value, msg);
                  }).message,
                  "NULL retrieve context passed.");
        ASSERT_EQ(vfst2_session_finish(s, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_session_destroy(s, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_buffer_destroy(b, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_buffer_destroy(shared, 0, 0, nullptr), VFST2_SUCCESS);
    });
}

} // namespace
