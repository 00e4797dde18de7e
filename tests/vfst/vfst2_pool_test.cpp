// VFST stores and retrieves against a zulsim serving a real pool on this machine: through the
// stream transactions, colocated (the server reads and writes the files itself, beneath its
// FileWriteRoot, by the names the caller gives here), and a restore from a damaged pool.
#include "vfst/vfst2_handle.h"
#include "vfst/vfst2_retrieve.h"
#include "vfst/vfst2_store.h"

#include "tests/e2e/engine_rig.h"
#include "tests/vfst/vfst2_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

namespace {

using vfst2_test::run;

// A file that cannot be opened gives an empty string, not an error, so a comparison with non-empty
// expected bytes also catches a file that was never written.
std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of the
// statement, so the bytes have left its buffer before the caller's next line runs.
void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Narrowed to 32 bits because the calls take their flags as two arguments; this one goes into the
// first and the second stays 0.
constexpr uint32_t COLOCATED = uint32_t(VFST2_FLAG_COLOCATED);

// Call inside a child: a zulsim with a small pool and the FileWriteRoot root, the VFST library
// started, a handle open on the pool and a session started on it.
struct pool_rig {
    // Has to stay the first member: root and outside are built from its path, and members are
    // destroyed in reverse order, so it outlives the server object that uses the pool in it.
    korvane_test::TempDir dir;
    // The two directories are siblings, so a path in outside is never beneath the FileWriteRoot
    // unless a link is involved.
    std::string root = dir.path() + "/files", outside = dir.path() + "/outside";
    // Held by pointer because the server can only be built in set_up(), once its directories
    // exist.
    std::unique_ptr<engine_rig::engine_zulsim> z;
    // The rig owns this pointer and the next two. The destructor releases them, so a test must not
    // destroy them itself.
    vfst2_credential_t *credential = nullptr;
    vfst2_handle_t *h = nullptr;
    vfst2_session_t *s = nullptr;
    // The tag length in bytes that the open pool reports; tag() sizes its buffers by it.
    uint32_t width = 0;
    // True only while the connection and the session are both up. An ASSERT that fails in set_up()
    // or restart() merely returns from that method, so tests check this flag before they use the
    // rig.
    bool ready = false;

    // The ASSERT macros return from the enclosing function without a value, which a constructor
    // does not allow, so the work is done in a void method.
    pool_rig() { set_up(); }
    // The order matters: directories, server, library, credential, handle, connect, open, session.
    // Each step uses what the one before has made, and ready is set only after the last.
    void set_up() {
        const std::string pool = dir.path() + "/pool/";
        for (const std::string &d : {pool, root, outside})
            std::filesystem::create_directories(d);
        // The name vs1 in the configuration has to match the one given to the handle below, and
        // the trailing slash after root ends the FileWriteRoot as a directory.
        z = std::make_unique<engine_rig::engine_zulsim>(
            engine_rig::configuration(
                {"ID vs1;Desc x;VDRootDir " + pool + ";FileWriteRoot " + root + "/"}),
            engine_rig::create_small(), "", false);
        ASSERT_EQ(vfst2_initialize("VFST_OST", nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_credential_create_password(VFST2_SECURITY_SHA_AES, "s3cret", 0, 0,
                                                   &credential, nullptr),
                  VFST2_SUCCESS);
        ASSERT_EQ(vfst2_handle_create_remote_with_credential(z->address.c_str(), 1062, 60, "vs1",
                                                             credential, 0, 0, &h, nullptr),
                  VFST2_SUCCESS);
        ASSERT_EQ(run([&](char **m) { return vfst2_connect(h, 0, 0, m); }).message, "<none>");
        ASSERT_EQ(run([&](char **m) { return vfst2_open(h, 0, 0, m); }).message, "<none>")
            << z->z->output();
        ASSERT_EQ(vfst2_get_tag_length(h, &width, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_session_create(h, 0, 0, &s, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_session_start(s, 0, 0, nullptr), VFST2_SUCCESS);
        ready = true;
    }
    // Undoes set_up() in reverse. The session is finished before it is destroyed, and destroyed
    // before the disconnect, because the library refuses to destroy a started session or to
    // disconnect while one exists.
    ~pool_rig() {
        // After a set_up() or restart() that broke off, the pointers may be null or may name a
        // session already destroyed, so none of them is touched.
        if (!ready)
            return;
        // EXPECT lets the later steps run even when one fails, and unlike ASSERT it may be used in
        // a destructor.
        EXPECT_EQ(vfst2_session_finish(s, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_session_destroy(s, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_close(h, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_disconnect(h, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_handle_destroy(h, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_credential_destroy(credential, 0, 0, nullptr), VFST2_SUCCESS);
        // Comes last, since the library refuses to stop while handles are still allocated.
        EXPECT_EQ(vfst2_finalize(nullptr), VFST2_SUCCESS);
    }
    // Ends the session and the connection, runs while_down with the server stopped, starts
    // it again on its pool and opens a new session.
    void restart(const std::function<void()> &while_down) {
        // Cleared before the first step, so that a failure halfway does not let the destructor
        // finish or destroy the same session a second time.
        ready = false;
        ASSERT_EQ(vfst2_session_finish(s, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_session_destroy(s, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_close(h, 0, 0, nullptr), VFST2_SUCCESS);
        // Only the session and the connection end here. The handle, the credential and the started
        // library are kept and used again after the restart.
        ASSERT_EQ(vfst2_disconnect(h, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(z->z->stop(), 0) << z->z->output();
        // Runs after the server has stopped, so changes to the pool's files cannot race with it or
        // be hidden by what it held in memory.
        while_down();
        z->z->restart();
        // The handle still carries the address given in set_up(), so the restarted server has to
        // answer at that same address.
        ASSERT_EQ(run([&](char **m) { return vfst2_connect(h, 0, 0, m); }).message, "<none>");
        ASSERT_EQ(run([&](char **m) { return vfst2_open(h, 0, 0, m); }).message, "<none>")
            << z->z->output();
        // Replaces s with a new session. A copy of the old pointer taken before the restart is no
        // longer valid, so callers must read rig.s again.
        ASSERT_EQ(vfst2_session_create(h, 0, 0, &s, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_session_start(s, 0, 0, nullptr), VFST2_SUCCESS);
        ready = true;
    }
    // Makes an empty tag buffer: one leading byte with the width, then that many zero bytes. A
    // width of 20, for example, gives 21 bytes of which the first is 20. The leading byte limits
    // the width to 255. Tests take a fresh buffer for a tag they compare, so that equality cannot
    // come from an earlier call's bytes.
    std::vector<uint8_t> tag() const {
        std::vector<uint8_t> t(1 + width, 0);
        t[0] = uint8_t(width);
        return t;
    }
};

// One file is stored by the server itself, then a shorter one by a relative name, so that two
// different tags exist. The refused stores are checked against the second tag, the retrieves use
// the first. The fill pattern adds i / 997 to the byte value, so that neighbouring 997-byte runs
// differ.
TEST(Vfst2Pool, ColocatedTheServerReadsAndWritesTheFilesBeneathItsRoot) {
    // The test changes its working directory, which belongs to the process, so it has to stay
    // inside the child.
    IN_CHILD({
        pool_rig rig;
        ASSERT_TRUE(rig.ready);
        const std::string &root = rig.root, &outside = rig.outside;
        vfst2_session_t *s = rig.s;
        for (const std::string &d : {root + "/sub", root + "/adir"})
            std::filesystem::create_directories(d);
        std::string data(700000, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = char(i * 31 + i / 997);
        write_file(root + "/input", data);
        write_file(root + "/sub/relative", data.substr(0, 5000));
        write_file(outside + "/input", data);

        vfst2_store_t *st = nullptr;
        ASSERT_EQ(vfst2_store_create(s, 0, 0, &st, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(run([&](char **m) {
                      // The server opens this path itself, which works because it is absolute and
                      // lies beneath the FileWriteRoot.
                      return vfst2_store_file(st, (root + "/input").c_str(), nullptr, 0, COLOCATED,
                                              0, m);
                  }).message,
                  "<none>")
            << rig.z->z->output();
        std::vector<uint8_t> tag = rig.tag();
        ASSERT_EQ(vfst2_store_tag(st, 0, 0, tag.data(), nullptr), VFST2_SUCCESS);
        // The server's count of what it read from the file, sent after its status.
        uint64_t counted[3] = {};
        EXPECT_EQ(vfst2_store_get_operation_statistics(st, 0, 0, counted, nullptr),
                  VFST2_SUCCESS);
        EXPECT_EQ(counted[0], data.size());
        EXPECT_GE(counted[1], data.size()) << "the pool was empty of these bytes";
        EXPECT_GT(counted[2], 0u);
        EXPECT_LT(counted[2], counted[1]) << "the data compresses";

        // A relative name is the caller's: from its own directory, not the server's root.
        ASSERT_EQ(chdir((root + "/sub").c_str()), 0);
        ASSERT_EQ(run([&](char **m) {
                      // The file exists only in root/sub. Resolved against the server's root the
                      // name would be root/relative, which does not exist, so success proves that
                      // the caller's directory was used.
                      return vfst2_store_file(st, "relative", nullptr, 0, COLOCATED, 0, m);
                  }).message,
                  "<none>");
        std::vector<uint8_t> small = rig.tag();
        ASSERT_EQ(vfst2_store_tag(st, 0, 0, small.data(), nullptr), VFST2_SUCCESS);
        ASSERT_NE(small, tag);

        // Refusals keep the last BLOB's tag.
        struct refusal {
            const char *name;
            // The file outside the root exists and holds the same bytes as root/input, so its
            // refusal is due to its place and not to a missing file. The path through away looks
            // as if it lay beneath the root; only following the link shows that it does not. The
            // link is made after the table but before the loop uses it.
            std::string path;
            vfst2_status_t status;
            // The missing file's text spans two nested error lines; the other two rows check only
            // the reason, which the message gives after text of its own.
            std::string text; // in the message
        } refusals[] = {
            {"a missing file", root + "/missing", VFST2_FILE_IO_ERROR,
             "vfst2_store_file() failed: Error storing file \"" + root +
                 "/missing\".\n     Error opening file \"" + root + "/missing\"."},
            {"a file outside the root", outside + "/input", VFST2_INVALID_ARGUMENT,
             "does not lie beneath the server's FileWriteRoot."},
            {"a link out of the root", root + "/away/input", VFST2_INVALID_ARGUMENT,
             "does not lie beneath the server's FileWriteRoot."},
        };
        ASSERT_EQ(symlink(outside.c_str(), (root + "/away").c_str()), 0);
        for (const refusal &w : refusals) {
            SCOPED_TRACE(w.name);
            // The outcome is kept because both its status and its message are checked, and the
            // message is printed if either text check fails.
            const vfst2_test::outcome o = run([&](char **m) {
                return vfst2_store_file(st, w.path.c_str(), nullptr, 0, COLOCATED, 0, m);
            });
            EXPECT_EQ(o.status, w.status);
            EXPECT_NE(o.message.find(w.text), std::string::npos) << o.message;
            // Starts as zeros, so equality with small shows that the call filled it. As small
            // differs from the first tag, it also shows that the last successful store is the one
            // remembered.
            std::vector<uint8_t> kept = rig.tag();
            EXPECT_EQ(vfst2_store_tag(st, 0, 0, kept.data(), nullptr), VFST2_SUCCESS);
            EXPECT_EQ(kept, small);
        }
        ASSERT_EQ(vfst2_store_destroy(st, 0, 0, nullptr), VFST2_SUCCESS);

        vfst2_retrieve_t *r = nullptr;
        ASSERT_EQ(vfst2_retrieve_create(s, 0, 0, &r, nullptr), VFST2_SUCCESS);
        // The client's own retrieve of what the server stored, outside the root.
        const std::string check = outside + "/check";
        ASSERT_EQ(run([&](char **m) {
                      // Without COLOCATED the client writes the file, so the FileWriteRoot does
                      // not apply and a path outside it works.
                      return vfst2_retrieve_file(r, tag.data(), nullptr, check.c_str(), nullptr, 0,
                                                 0, 0, m);
                  }).message,
                  "<none>");
        EXPECT_TRUE(contents(check) == data);

        // The whole BLOB into a longer file leaves the BLOB alone; a range at a position writes
        // its own bytes and keeps the rest of the file.
        const std::string whole = root + "/whole", part = root + "/part";
        write_file(whole, std::string(data.size() + 5000, 'z'));
        write_file(part, std::string(100, '-'));
        ASSERT_EQ(run([&](char **m) {
                      // The target holds 705000 bytes beforehand and must end up with exactly the
                      // 700000 of the BLOB, so the old tail has to be cut off. The contents are
                      // compared inside EXPECT_TRUE, which keeps a failure from printing both
                      // strings.
                      return vfst2_retrieve_file(r, tag.data(), nullptr, whole.c_str(), nullptr, 0,
                                                 COLOCATED, 0, m);
                  }).message,
                  "<none>");
        EXPECT_TRUE(contents(whole) == data) << contents(whole).size();
        const uint64_t range[2] = {data.size() - 30, 1000};
        uint64_t position[2] = {10, 0};
        ASSERT_EQ(run([&](char **m) {
                      // The range asks for 1000 bytes from offset 699970, but only 30 are left, so
                      // 30 are written at position 10 of the file and position[1] comes back as
                      // 30. The 100-byte file keeps its first 10 and last 60 dashes.
                      return vfst2_retrieve_file(r, tag.data(), range, part.c_str(), position, 0,
                                                 COLOCATED, 0, m);
                  }).message,
                  "<none>");
        EXPECT_EQ(position[1], 30u);
        // Relative, as for the store: the file lands in the caller's directory.
        ASSERT_EQ(run([&](char **m) {
                      // Depends on the chdir made before the second store: the process is still in
                      // root/sub, where this creates a new file.
                      return vfst2_retrieve_file(r, tag.data(), nullptr, "back", nullptr, 0,
                                                 COLOCATED, 0, m);
                  }).message,
                  "<none>");
        EXPECT_TRUE(contents(root + "/sub/back") == data);
        EXPECT_EQ(contents(part),
                  std::string(10, '-') + data.substr(data.size() - 30) + std::string(60, '-'));

        struct failure {
            const char *name;
            // The first path names an existing directory, the second lies in a directory that was
            // never made. The last two both lead to outside/out, one directly and one through the
            // link, so the single lstat after the loop covers both.
            std::string path;
            vfst2_status_t status;
            std::string text;
        } failures[] = {
            {"a directory in the file's place", root + "/adir", VFST2_FILE_IO_ERROR,
             "vfst2_retrieve_file() failed: Error retrieving BLOB to file \"" + root +
                 "/adir\".\n     Error creating file \"" + root +
                 "/adir\".\n       Error opening file \"" + root + "/adir\"."},
            {"a directory that does not exist", root + "/nodir/out", VFST2_INVALID_ARGUMENT,
             "The directory of the file name \"" + root +
                 "/nodir/out\" does not exist beneath the server's FileWriteRoot."},
            {"a file outside the root", outside + "/out", VFST2_INVALID_ARGUMENT,
             "does not lie beneath the server's FileWriteRoot."},
            {"a link out of the root", root + "/away/out", VFST2_INVALID_ARGUMENT,
             "does not lie beneath the server's FileWriteRoot."},
        };
        for (const failure &w : failures) {
            SCOPED_TRACE(w.name);
            const vfst2_test::outcome o = run([&](char **m) {
                // The same retrieve context serves all rows, so a failed retrieve must leave it
                // usable for the next one and for the destroy at the end.
                return vfst2_retrieve_file(r, tag.data(), nullptr, w.path.c_str(), nullptr, 0,
                                           COLOCATED, 0, m);
            });
            EXPECT_EQ(o.status, w.status);
            EXPECT_NE(o.message.find(w.text), std::string::npos) << o.message;
        }
        struct stat record;
        EXPECT_NE(lstat((outside + "/out").c_str(), &record), 0) << "nothing written outside";

        ASSERT_EQ(vfst2_retrieve_destroy(r, 0, 0, nullptr), VFST2_SUCCESS);
    });
}

// One BLOB is built from two buffers, 70000 bytes of memory followed by a 250000-byte file, so its
// length has to be 320000. The seek goes to 69000, and the 5000 bytes read there cross the seam:
// 1000 come from the memory part and 4000 from the file part, leaving 246000. A last read from the
// start then compares all of it.
TEST(Vfst2Pool, StoresFromMemoryAndFileBuffersAndReadsBackWithSeeks) {
    // The rows of each expect_rows table build on one another. A buffer sent too early is refused
    // but the start after it works, whereas a length beyond the buffer puts the store or retrieve
    // in error, and the calls that follow are refused until a finish clears it. The one buffer
    // object is detached before each new attachment.
    IN_CHILD({
        pool_rig rig;
        ASSERT_TRUE(rig.ready);
        std::string memory(70000, '\0'), file(250000, '\0');
        for (size_t i = 0; i < memory.size(); i++)
            memory[i] = char(i * 7 + i / 509);
        for (size_t i = 0; i < file.size(); i++)
            file[i] = char(i * 11 + i / 263);
        const std::string path = rig.outside + "/source";
        write_file(path, file);
        const std::string stored = memory + file;

        // The session the rig started holds the handle.
        vfst2_test::expect_rows({
            {"a second session",
             [&](char **m) {
                 // Stays null and is never released, because the create is expected to be refused
                 // while the rig's own session exists.
                 vfst2_session_t *other = nullptr;
                 return vfst2_session_create(rig.h, 0, 0, &other, m);
             },
             VFST2_SESSION_ERROR,
             "vfst2_session_create() failed: There is already a session created for this "
             "handle."},
            {"disconnect with a session",
             [&](char **m) { return vfst2_disconnect(rig.h, 0, 0, m); }, VFST2_SESSION_ERROR,
             "vfst2_disconnect() failed: There is an unfinished session."},
            {"destroy when started",
             [&](char **m) { return vfst2_session_destroy(rig.s, 0, 0, m); }, VFST2_SESSION_ERROR,
             "vfst2_session_destroy() failed: Session has been started."},
        });
        vfst2_store_t *st = nullptr;
        ASSERT_EQ(vfst2_store_create(rig.s, 0, 0, &st, nullptr), VFST2_SUCCESS);
        vfst2_buffer_t *b = nullptr;
        ASSERT_EQ(vfst2_buffer_create(0, 0, &b, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_buffer_attach_memory(b, memory.data(), memory.size(), 0, 0, nullptr),
                  VFST2_SUCCESS);
        std::vector<uint8_t> tag = rig.tag();
        constexpr uint32_t PLUGIN =
            uint32_t(VFST2_FLAG_FILTER_METADATA | VFST2_FLAG_SKIP_COMPACTION);
        vfst2_test::expect_rows({
            {"a buffer before the start",
             [&](char **m) { return vfst2_store_buffer(st, b, 0, 0, 0, m); }, VFST2_NOT_STARTED,
             "vfst2_store_buffer() failed: Store not started."},
            {"0x240", [&](char **m) { return vfst2_store_start(st, PLUGIN, 0, m); }, VFST2_SUCCESS,
             "<none>"},
            {"the memory", [&](char **m) { return vfst2_store_buffer(st, b, 0, 0, 0, m); },
             VFST2_SUCCESS, "<none>"},
        });
        ASSERT_EQ(vfst2_buffer_detach(b, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(
            vfst2_buffer_attach_file(b, path.c_str(), VFST2_BUFFER_MODE_READ, 0, 0, 0, nullptr),
            VFST2_SUCCESS);
        ASSERT_EQ(run([&](char **m) { return vfst2_store_buffer(st, b, 0, 0, 0, m); }).message,
                  "<none>");
        uint64_t length = 0;
        ASSERT_EQ(vfst2_store_get_length(st, 0, 0, &length, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(length, stored.size());
        ASSERT_EQ(run([&](char **m) { return vfst2_store_tag(st, 0, 0, tag.data(), m); }).message,
                  "<none>");
        std::vector<uint8_t> finished = rig.tag();
        ASSERT_EQ(vfst2_store_finish(st, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_store_tag(st, 0, 0, finished.data(), nullptr), VFST2_SUCCESS);
        EXPECT_EQ(finished, tag);
        // The stream's count of what it took in, asked of the server.
        uint64_t counted[3] = {};
        EXPECT_EQ(run([&](char **m) {
                      // Asked after the finish, which like the tag must still be answered then;
                      // the first count has to equal both buffers together.
                      return vfst2_store_get_operation_statistics(st, 0, 0, counted, m);
                  }).message,
                  "<none>");
        EXPECT_EQ(counted[0], stored.size());
        vfst2_link_statistics_t link{};
        ASSERT_EQ(vfst2_store_get_link_statistics(st, 0, 0, &link, nullptr), VFST2_SUCCESS);
        EXPECT_GT(link.actual_sent, stored.size()) << "the link compresses nothing";

        // A store in error refuses its tag until a finish recovers it.
        ASSERT_EQ(vfst2_store_start(st, PLUGIN, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_buffer_detach(b, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_buffer_attach_memory(b, memory.data(), 100, 0, 0, nullptr), VFST2_SUCCESS);
        vfst2_test::expect_rows({
            {"more than the buffer holds",
             [&](char **m) { return vfst2_store_buffer(st, b, 101, 0, 0, m); },
             VFST2_INVALID_ARGUMENT,
             "vfst2_store_buffer() failed: Data length exceeds buffer length.\n"},
            {"the tag in error", [&](char **m) { return vfst2_store_tag(st, 0, 0, tag.data(), m); },
             VFST2_OPERATION_IN_ERROR, "vfst2_store_tag() failed: Store in error."},
            {"the finish recovers", [&](char **m) { return vfst2_store_finish(st, 0, 0, m); },
             VFST2_SUCCESS, "<none>"},
        });
        ASSERT_EQ(vfst2_store_destroy(st, 0, 0, nullptr), VFST2_SUCCESS);

        // Read back from a seek, then in error, finished and started again.
        vfst2_retrieve_t *r = nullptr;
        ASSERT_EQ(vfst2_retrieve_create(rig.s, 0, 0, &r, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(
            run([&](char **m) { return vfst2_retrieve_start(r, tag.data(), 0, 0, m); }).message,
            "<none>");
        ASSERT_EQ(vfst2_retrieve_get_length(r, 0, 0, &length, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(length, stored.size());
        uint64_t remaining = 0, got = 0;
        const uint64_t at = memory.size() - 1000;
        ASSERT_EQ(vfst2_retrieve_seek(r, at, 0, 0, &remaining, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(remaining, stored.size() - at);
        std::string back(5000, '\0');
        ASSERT_EQ(vfst2_buffer_detach(b, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_buffer_attach_memory(b, back.data(), back.size(), 0, 0, nullptr),
                  VFST2_SUCCESS);
        ASSERT_EQ(vfst2_retrieve_buffer(r, b, 0, 0, 0, &got, &remaining, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(got, back.size());
        EXPECT_EQ(remaining, stored.size() - at - back.size());
        EXPECT_TRUE(back == stored.substr(at, back.size()));
        uint64_t offset = 0;
        ASSERT_EQ(vfst2_retrieve_tell(r, 0, 0, &offset, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(offset, at + back.size());
        vfst2_test::expect_rows({
            {"more than the buffer's room",
             [&](char **m) { return vfst2_retrieve_buffer(r, b, 1, 0, 0, &got, &remaining, m); },
             VFST2_INVALID_ARGUMENT,
             "vfst2_retrieve_buffer() failed: Data length exceeds buffer length.\n"},
            {"a seek in error",
             [&](char **m) { return vfst2_retrieve_seek(r, 0, 0, 0, &remaining, m); },
             VFST2_OPERATION_IN_ERROR, "vfst2_retrieve_seek() failed: Retrieve context in error."},
            {"the finish recovers", [&](char **m) { return vfst2_retrieve_finish(r, 0, 0, m); },
             VFST2_SUCCESS, "<none>"},
            {"a start again",
             [&](char **m) { return vfst2_retrieve_start(r, tag.data(), 0, 0, m); }, VFST2_SUCCESS,
             "<none>"},
        });
        std::string all(stored.size(), '\0');
        ASSERT_EQ(vfst2_buffer_detach(b, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_buffer_attach_memory(b, all.data(), all.size(), 0, 0, nullptr),
                  VFST2_SUCCESS);
        ASSERT_EQ(vfst2_retrieve_buffer(r, b, 0, 0, 0, &got, &remaining, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(remaining, 0u);
        EXPECT_TRUE(all == stored);
        ASSERT_EQ(vfst2_retrieve_finish(r, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_retrieve_destroy(r, 0, 0, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_buffer_destroy(b, 0, 0, nullptr), VFST2_SUCCESS);
    });
}

// The largest cluster body file beneath the pool, where most of its blocklets' data lies.
std::string largest_body(const std::string &pool) {
    // Stays empty when nothing matches, which the caller has to check before it opens the path.
    std::string largest;
    std::uintmax_t size = 0;
    // The text "cluster_bodies" may occur anywhere in the full path, in a directory's name as well
    // as the file's own. Because the comparison is strict and size starts at 0, an empty file is
    // never chosen, and of two equally large files the first one met is kept.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(pool))
        if (entry.is_regular_file() &&
            entry.path().string().find("cluster_bodies") != std::string::npos &&
            entry.file_size() > size) {
            size = entry.file_size();
            largest = entry.path().string();
        }
    return largest;
}

// Stores a file, damages the pool while the server is stopped, and expects the retrieve to report
// corruption. The tag lives in the test's own memory, so it is still at hand after the restart.
TEST(Vfst2Pool, ARestoreToAFileFromADamagedPoolFailsUnderTheDefaultTag) {
    // The store is destroyed before the restart ends the session it was created on, and the
    // retrieve is created on rig.s as read afterwards, which is the new session.
    IN_CHILD({
        pool_rig rig;
        ASSERT_TRUE(rig.ready);
        std::string data(600000, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = char(i * 29 + i / 631);
        const std::string source = rig.outside + "/source", restored = rig.outside + "/restored";
        write_file(source, data);
        vfst2_store_t *st = nullptr;
        ASSERT_EQ(vfst2_store_create(rig.s, 0, 0, &st, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_store_file(st, source.c_str(), nullptr, 0, 0, 0, nullptr), VFST2_SUCCESS);
        std::vector<uint8_t> tag = rig.tag();
        ASSERT_EQ(vfst2_store_tag(st, 0, 0, tag.data(), nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_store_destroy(st, 0, 0, nullptr), VFST2_SUCCESS);

        // One byte of blocklet data flipped on the disk while the server is down, so that
        // nothing of it is cached.
        rig.restart([&] {
            const std::string body = largest_body(rig.dir.path() + "/pool/");
            // A failed ASSERT here returns only from this lambda and marks the test as failed; it
            // keeps the lines below from working on an empty path.
            ASSERT_FALSE(body.empty());
            std::string bytes = contents(body);
            // Flipping a single bit always changes the byte, 0x41 to 0x61 for example, while the
            // file keeps its length. The index is valid because largest_body() never picks an
            // empty file.
            bytes[bytes.size() / 2] ^= 0x20;
            // The in flag, joined with the out that ofstream adds, opens the existing file without
            // truncating it, so the bytes are overwritten in place.
            std::ofstream(body, std::ios::binary | std::ios::in) << bytes;
        });
        ASSERT_TRUE(rig.ready);
        vfst2_retrieve_t *r = nullptr;
        ASSERT_EQ(vfst2_retrieve_create(rig.s, 0, 0, &r, nullptr), VFST2_SUCCESS);
        const vfst2_test::outcome o = run([&](char **m) {
            // No flag is passed, so the client writes the file and the path outside the root is
            // allowed; the error has to come from the damaged data.
            return vfst2_retrieve_file(r, tag.data(), nullptr, restored.c_str(), nullptr, 0, 0, 0,
                                       m);
        });
        constexpr vfst2_status_t DATA_CORRUPTION = 0x0752D529; // of engine code 6
        EXPECT_EQ(o.status, DATA_CORRUPTION) << o.message;
        EXPECT_NE(o.message.find("Error retrieving BLOB to file"), std::string::npos) << o.message;
        ASSERT_EQ(vfst2_retrieve_destroy(r, 0, 0, nullptr), VFST2_SUCCESS);
    });
}

} // namespace
