// Files stored as BLOBs and BLOBs written back into files, with their read, write and hash
// threads: whole files and ranges, into files longer or shorter than the data, the final check
// under each tag type, direct I/O only where offsets allow it, and the settings and requests
// that are refused before any I/O.
#include "engine/settings/vd_settings.h"
#include "filters/signature/sgf_hooks.h"
#include "engine/streams/vd_handle_file.h"
#include "engine/streams/vd_retrieve_stream.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/engine/streams/retrieve_pool.h"
#include "tests/engine/streams/vd_store_stream_pool.h"
#include "tests/support/stream_pool/memory_streams.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_file_os.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fcntl.h>

#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <set>
#include <string>

namespace {

using korvane_test::listed_blocklet;
using korvane_test::random_bytes;
using korvane_test::retrieve_pool;

// A file that cannot be opened gives an empty string, exactly as an empty file does, because the
// iterator over a failed stream is at its end from the start.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and the bytes
// are in the file before the engine opens it.
void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool exists(const std::string &path) {
    return std::ifstream(path).good();
}

// Byte strings compared without printing them: the lengths and the first differing offset.
::testing::AssertionResult same(const std::string &got, const std::string &expected) {
    if (got == expected)
        return ::testing::AssertionSuccess();
    // The scan stops at the shorter length, so when one string is a prefix of the other the
    // reported offset is the length of the shorter one, not a byte that differs.
    size_t i = 0;
    while (i < got.size() && i < expected.size() && got[i] == expected[i])
        i++;
    return ::testing::AssertionFailure() << got.size() << " bytes where " << expected.size()
                                         << " were expected, first difference at " << i;
}

std::string text(const std::vector<uint8_t> &v) {
    return std::string(v.begin(), v.end());
}

// Sixteen bytes is the size of an MD5 digest, so the buffer is filled exactly. The result serves
// both as an expected tag and as one link in a hash of hashes.
std::vector<uint8_t> md5(const std::string &bytes) {
    std::vector<uint8_t> d(16);
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_md5(), nullptr);
    return d;
}

// The paths opened with O_DIRECT, recorded by a file layer that passes every call on.
struct direct_opens {
    // The set and its lock are static because the replacement open is a plain function in a C
    // table and has no object to reach. The lock is there because files may be opened on threads
    // other than the test's own.
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static std::set<std::string> &seen() {
        static std::set<std::string> s;
        return s;
    }
    static int open(const char *path, int flags, mode_t mode) {
        // The flag is looked at before the call is passed on, so a path is recorded even if the
        // real open then fails. The lock is released again before the file system is entered.
        if ((flags & O_DIRECT) != 0) {
            std::lock_guard<std::mutex> hold(mutex());
            seen().insert(path);
        }
        return zr_file_os_posix()->open(path, flags, mode);
    }
    // The table starts as a copy of the POSIX one and has a single entry replaced, so reads,
    // writes and closes go where they went before.
    zr_file_os_t table = *zr_file_os_posix();
    const zr_file_os_t *before;
    direct_opens() {
        table.open = open;
        // The table handed over is a member of this object, and the value returned is kept so that
        // the destructor can put the former layer back. The object therefore has to stay alive for
        // as long as files are opened through it.
        before = zr_file_os_install(&table);
        std::lock_guard<std::mutex> hold(mutex());
        // The set outlives each object because it is static. Without clearing it, a path opened
        // directly in one row would still count as seen in the next row, which uses the same path.
        seen().clear();
    }
    ~direct_opens() { zr_file_os_install(before); }
    // Paths are compared as strings, so the caller has to ask with the same spelling it put into
    // the request.
    bool had(const std::string &path) const {
        std::lock_guard<std::mutex> hold(mutex());
        return seen().count(path) != 0;
    }
};

// A small pool holding one BLOB of five blocklets under Hash-of-hashes tags, with transfers of
// 1024 bytes so that every retrieve runs through both buffers many times.
class VdRetrieveToFile : public ::testing::Test {
protected:
    VdRetrieveToFile() : p({{VD_SETTING_RETRIEVE_BUFFER_SIZE, 2048}}) {}
    void SetUp() override {
        sgf_register_library_hooks(); // the hash thread's digests, as the programs register them
        ASSERT_ZR_OK(p.open());
        // The lengths add up to 8400 bytes, with blocklet boundaries at 1000, 3500, 4200 and 7200.
        // The ranges in the tests are chosen against these figures: offset 8000, for example,
        // leaves 400 bytes.
        for (uint32_t n : {1000u, 2500u, 700u, 3000u, 1200u})
            blocklets.push_back(random_bytes(n, n));
        for (const auto &b : blocklets)
            whole += text(b);
        ASSERT_ZR_OK(p.store(p.tag(1), blocklets));
        tag = p.tag(1);
    }
    std::string path(const char *name) const { return p.dir.path() + "/" + name; }
    // The request holds a bare character pointer, so the string behind it is kept in the fixture.
    // A list does not move its elements when it grows, whereas a vector could move a short string
    // together with its characters and leave earlier requests pointing at nothing.
    vd_retrieve_file_request_t request(const std::string &file) {
        names.push_back(file);
        return {names.back().c_str(), 0, 512, 0, 0, 0};
    }
    // Returns the error stack unexamined, because some tests expect success and others a certain
    // code. The caller has to destroy a stack that is not null.
    zr_errstack_t *whole_to(const vd_retrieve_file_request_t &r, bool integrity,
                            const std::vector<uint8_t> &t) {
        return vd_handle_retrieve_to_file(p.session(), nullptr, nullptr, t.data(),
                                          uint32_t(t.size()), &r, integrity, nullptr);
    }
    retrieve_pool p;
    std::vector<std::vector<uint8_t>> blocklets;
    std::string whole;
    std::vector<uint8_t> tag;
    std::list<std::string> names;
};

TEST_F(VdRetrieveToFile, WholeAndRangesLandWhereAskedAndTruncateCutsOnlyWhenAsked) {
    // With 8400 bytes of BLOB the old file is 11400 bytes of one letter, so bytes that survive a
    // retrieve are easy to tell from bytes that were written. A whole retrieve without truncation
    // leaves the last 3000 of them standing.
    const std::string old(whole.size() + 3000, 'o');
    const uint64_t n = whole.size();
    struct row {
        const char *name;
        bool existing;
        uint64_t file_offset;
        bool truncate;
        bool ranged;
        uint64_t offset, length;
        // The complete file content after the call, not just the part written. For the range
        // inside, that is 7 old bytes, 2000 from the BLOB, then the old bytes from 2007 on. For
        // the range at 8000 it is the 400 bytes that exist of the 5000 asked for.
        std::string expected;
    } rows[] = {
        {"whole into no file", false, 0, true, false, 0, 0, whole},
        {"whole over a longer file, truncated", true, 0, true, false, 0, 0, whole},
        {"whole over a longer file, kept", true, 0, false, false, 0, 0, whole + old.substr(n)},
        {"whole at a file offset, truncated", true, 100, true, false, 0, 0,
         old.substr(0, 100) + whole},
        {"a range inside", true, 7, false, true, 1500, 2000,
         old.substr(0, 7) + whole.substr(1500, 2000) + old.substr(2007)},
        {"a range past the end, truncated", true, 0, true, true, 8000, 5000, whole.substr(8000)},
        {"a range from the end", true, 0, false, true, n, 10, old},
        {"a range starting past the end", false, 0, false, true, n + 5, 10, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string out = path("out");
        // All rows share one path, so the result of the previous row has to go first. Otherwise a
        // row that starts with no file would find one.
        std::remove(out.c_str());
        if (r.existing)
            write_file(out, old);
        vd_retrieve_file_request_t q = request(out);
        q.file_offset = r.file_offset;
        q.truncate = r.truncate ? 1 : 0;
        // A range at or past the end of the BLOB is a success that delivers nothing. At offset
        // 8400 the old file must come through unchanged, since that row does not ask for
        // truncation.
        if (r.ranged)
            ASSERT_ZR_OK(vd_handle_retrieve_range_to_file(p.session(), nullptr, nullptr, tag.data(),
                                                          uint32_t(tag.size()), &q, r.offset,
                                                          r.length, nullptr));
        else
            ASSERT_ZR_OK(whole_to(q, false, tag));
        EXPECT_TRUE(same(read_file(out), r.expected));
    }
}

TEST_F(VdRetrieveToFile, TheIntegrityFlagChecksHashTagsAndHashOfHashesButNotSequences) {
    // A BLOB whose list is stored in another order than its tag says: only the check sees it.
    // A hash-of-hashes tag is the digest of the blocklets' digests in order.
    std::vector<listed_blocklet> list;
    std::string hashes;
    // Five digests of 16 bytes each are joined in list order, and the MD5 of those 80 bytes is the
    // correct hash-of-hashes tag.
    for (const auto &b : blocklets) {
        list.push_back({b});
        hashes += text(md5(text(b)));
    }
    const std::vector<uint8_t> good = md5(hashes);
    ASSERT_ZR_OK(p.store_list(good, list, false));
    // Exchanges the blocklets of 2500 and 700 bytes. The total stays 8400, so length alone cannot
    // give the change away; the bytes from offset 1000 to 4200 differ.
    std::swap(list[1], list[2]);
    std::vector<uint8_t> damaged = good;
    // Flipping one bit gives a second key, so the BLOB in the changed order can be stored beside
    // the correct one. The tag matches the digest of neither order.
    damaged[0] ^= 1;
    ASSERT_ZR_OK(p.store_list(damaged, list, false));
    // Under Hash tags the tag is the digest of the data.
    std::string reordered;
    for (const auto &b : list)
        reordered += text(b.bytes);
    // Both tags are stored with the same changed list. The first is the digest of the data as it
    // will be read back, the second the digest of the data in its former order, so it must fail
    // the check.
    const std::vector<uint8_t> right = md5(reordered), wrong = md5(whole);
    std::vector<listed_blocklet> again = list;
    ASSERT_ZR_OK(p.store_list(right, again, false));
    ASSERT_ZR_OK(p.store_list(wrong, again, false));

    struct row {
        const char *name;
        uint32_t tag_type;
        std::vector<uint8_t> tag;
        bool integrity;
        // The expected error code, where 0 stands for a null stack. The damaged tag appears three
        // times: checked it fails with 6, while unchecked or as a sequence tag it passes.
        uint32_t code;
    } rows[] = {
        {"hash of hashes, right", VD_BLOB_TAG_HASH_OF_HASHES, good, true, 0},
        {"hash of hashes, damaged", VD_BLOB_TAG_HASH_OF_HASHES, damaged, true, 6},
        {"hash of hashes, damaged, unchecked", VD_BLOB_TAG_HASH_OF_HASHES, damaged, false, 0},
        {"hash, right", VD_BLOB_TAG_HASH, right, true, 0},
        {"hash, wrong", VD_BLOB_TAG_HASH, wrong, true, 6},
        {"sequence", VD_BLOB_TAG_SEQUENCE, damaged, true, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The tag type is changed on the pool's settings after everything has been stored. The
        // same stored BLOBs are thus judged by a different rule in each row, without being written
        // again.
        vd_settings_set(p.pool.pool->settings, VD_SETTING_BLOB_TAG, r.tag_type);
        const std::string out = path("checked");
        // The rows share a file and do not truncate it. That works because each BLOB here is 8400
        // bytes long, so a successful retrieve covers whatever the row before left.
        zr_errstack_t *e = whole_to(request(out), r.integrity, r.tag);
        EXPECT_EQ(e == nullptr ? 0u : zr_errstack_get_code(e), r.code);
        if (r.code != 0) {
            // The stack has to hold both the cause and the line naming the file, so that someone
            // reading a log can tell which retrieve failed.
            const std::string lines = zr_test::stack_lines(e);
            EXPECT_NE(lines.find("Final hash check failed."), std::string::npos) << lines;
            EXPECT_NE(lines.find("Error retrieving BLOB to file \"" + out + "\"."),
                      std::string::npos)
                << lines;
        } else {
            // The correct tag is the one stored with the original order. The other rows that
            // succeed read the list with its two blocklets exchanged.
            EXPECT_TRUE(same(read_file(out), r.tag == good ? whole : reordered));
        }
        if (e != nullptr)
            zr_errstack_destroy(e);
    }
}

TEST_F(VdRetrieveToFile, DirectIoOnlyWhenFileOffsetAndLengthAreMultiplesOf512) {
    // 1024 bytes of the BLOB as a range, then 1000: the second cannot be written unbuffered.
    struct row {
        uint64_t file_offset, length;
        // Whether an open with O_DIRECT is expected. A length of 1000 is 512 and a rest of 488,
        // and a file offset of 100 is inside the first block, so either of them alone rules direct
        // I/O out.
        bool direct;
    } rows[] = {{0, 1024, true}, {512, 1024, true}, {0, 1000, false}, {100, 1024, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.file_offset) + "+" + std::to_string(r.length));
        // Made anew for each row, which clears the recorded paths and puts the former file layer
        // back when the row ends.
        direct_opens opens;
        const std::string out = path("direct");
        std::remove(out.c_str());
        vd_retrieve_file_request_t q = request(out);
        // Direct I/O is requested in each row. The retrieve succeeds either way, so the recorded
        // open flags are what shows whether the request was followed.
        q.direct_io = 1;
        q.file_offset = r.file_offset;
        ASSERT_ZR_OK(vd_handle_retrieve_range_to_file(p.session(), nullptr, nullptr, tag.data(),
                                                      uint32_t(tag.size()), &q, 0, r.length,
                                                      nullptr));
        EXPECT_EQ(opens.had(out), r.direct);
        // Compares from the file offset on, because the file was removed first and the bytes
        // before the offset are not part of the BLOB. A file shorter than the offset would make
        // substr throw, which also fails the test.
        EXPECT_TRUE(same(read_file(out).substr(r.file_offset), whole.substr(0, r.length)));
    }
}

TEST_F(VdRetrieveToFile, ABlockSizeOf0OrATooSmallBufferIsRefusedBeforeTheFileIsTouched) {
    const std::string out = path("never");
    vd_retrieve_file_request_t zero = request(out);
    zero.block_size = 0;
    EXPECT_ZR_CODE(whole_to(zero, false, tag), 8u);
    vd_retrieve_file_request_t big = request(out);
    big.block_size = 1536; // twice that exceeds the 2048 bytes of RetrieveBufferSize
    EXPECT_ZR_CODE(vd_handle_retrieve_range_to_file(p.session(), nullptr, nullptr, tag.data(),
                                                    uint32_t(tag.size()), &big, 0, 10, nullptr),
                   8u);
    // Looked at after both refusals, so it covers the whole retrieve and the range retrieve. The
    // path is used by no other step of this test, so a file there could have come from nowhere
    // else.
    EXPECT_FALSE(exists(out));
}

// The in-memory store behind a local session, with a buffer of 2 KiB beyond the parser's head
// room so that a file is read in many pieces; optionally a store that leaves bytes untaken.
class VdStoreFile : public ::testing::Test {
protected:
    void SetUp() override {
        settings = vd_session_handle_get_settings(m.session());
        // Half of it for each buffer of an unfiltered store.
        vd_settings_set(settings, VD_SETTING_STORE_BUFFER_SIZE, 2 * (98304 + 2048));
        input = dir.path() + "/input";
        data = text(random_bytes(20000, 7));
        write_file(input, data);
    }
    // Runs one store of the input file and leaves its tag in the fixture, where stored_blob picks
    // it up. A length of 0 means up to the end of the file. The error stack goes to the caller,
    // who owns it.
    zr_errstack_t *store(uint64_t offset, uint64_t length, uint64_t *stored, zr_log_t *log,
                         uint32_t block_size = 512) {
        const vd_store_file_request_t r{input.c_str(), offset, length, block_size, 1, 0};
        const vd_store_format_t format{1, 0};
        const vd_store_options_t options{0, 0, 0, 0, 1, 0, 1};
        vd_operation_statistics_t statistics;
        // Sized and cleared before each call, so the engine has room for a full tag and a tag left
        // from an earlier store cannot lead to that store's BLOB.
        tag.assign(m.width(), '\0');
        return vd_handle_store_file(m.session(), log, nullptr, &r, &format, &options, false, false,
                                    false, nullptr, tag.data(), stored, nullptr, &statistics);
    }
    // Looks up the BLOB under the tag of the latest store. The placeholder has a length no test
    // expects, so a missing BLOB shows up as a failed comparison.
    std::string stored_blob() {
        auto it = m.blobs.find(text(tag));
        return it == m.blobs.end() ? "<none>" : it->second;
    }
    // Members are constructed in the order they are declared, so placing this one first starts the
    // engine before the in-memory streams are set up.
    struct engine {
        engine() { vd_test::start_engine(); }
    } started;
    korvane_test::TempDir dir;
    korvane_test::memory_streams m;
    vd_settings_t *settings = nullptr;
    std::string input, data;
    std::vector<uint8_t> tag;
};

// Takes all but the last 300 bytes offered, unless final: the rest must come back in front of
// the next new bytes, as a parser that keeps a partial blocklet asks.
const vd_handle_local_streams_t *registered = nullptr;
zr_errstack_t *keep_back(void *stream, zr_log_t *log, const uint8_t *buffer, uint32_t pending,
                         uint32_t new_length, bool final, uint32_t *taken) {
    // The bytes left over from the last call lie at the front of the buffer with the new ones
    // behind them, so both are counted as one run.
    const uint32_t n = pending + new_length;
    // With 2048 new bytes and none pending, 1748 are taken and 300 come back. The next call then
    // sees 300 pending plus 2048 new and takes 2048. The final call has to take everything, or the
    // end of the file would be lost.
    const uint32_t take = final || n < 300 ? n : n - 300;
    *taken = take;
    // Exactly 300 bytes on a call that is not final give nothing to take. That is a valid answer,
    // so the store behind is not called with an empty write.
    return take != 0 ? registered->store_write(stream, log, buffer, take) : nullptr;
}

TEST_F(VdStoreFile, WholeFilesAndRangesStoreExactlyTheirBytes) {
    struct row {
        const char *name;
        uint64_t offset, length;
        bool keep_back;
    } rows[] = {
        {"the whole file", 0, 0, false},
        {"from an offset to the end", 1234, 0, false},
        {"a range", 512, 9000, false},
        {"the whole file, bytes left untaken", 0, 0, true},
        {"a range, bytes left untaken", 77, 15000, true},
    };
    // Registering null hands back the table that was in force, which is copied here. The copy is
    // what keep_back writes through and what each row starts from.
    vd_handle_local_streams_t partial = *vd_handle_set_local_streams(nullptr);
    registered = &partial;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh copy for each row, so a partial write set for one row does not carry over. The
        // other entries stay those of the in-memory store.
        vd_handle_local_streams_t table = partial;
        table.store_write_partial = r.keep_back ? keep_back : nullptr;
        vd_handle_set_local_streams(&table);
        uint64_t stored = 0;
        ASSERT_ZR_OK(store(r.offset, r.length, &stored, nullptr));
        const std::string expected =
            data.substr(r.offset, r.length == 0 ? std::string::npos : r.length);
        EXPECT_EQ(stored, expected.size());
        EXPECT_TRUE(same(stored_blob(), expected));
    }
    vd_handle_set_local_streams(&partial);
}

TEST_F(VdStoreFile, AFileEndingBeforeTheLengthIsKeptWithAWarningNamingBothLengths) {
    vd_test::log_capture log;
    uint64_t stored = 0;
    // The file has 20000 bytes, so 5000 remain after offset 15000 although 8000 were asked for.
    // The call succeeds and the BLOB is kept; the shortfall is reported in the log instead of as
    // an error.
    ASSERT_ZR_OK(store(15000, 8000, &stored, log.log()));
    EXPECT_EQ(stored, 5000u);
    EXPECT_TRUE(same(stored_blob(), data.substr(15000)));
    const auto warnings = log.at(ZR_LOG_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("5000"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("8000"), std::string::npos) << warnings[0];
}

TEST_F(VdStoreFile, RefusalsCarryTheFileLine) {
    struct row {
        const char *name;
        // In the first row half the setting equals the head room of 98304, which leaves no byte to
        // read into. The other rows use the working size, so they fail for their own reason.
        int64_t buffer;
        uint32_t block_size;
        bool missing;
        uint32_t code;
        const char *line;
    } rows[] = {
        {"a buffer no larger than the head room", 2 * 98304, 512, false, 9,
         "The store buffer size setting is too small."},
        {"block size 0", 2 * (98304 + 2048), 0, false, 8, "must not be 0"},
        {"no such file", 2 * (98304 + 2048), 512, true, 11, "Error storing file"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Set again in each row because the first one leaves a size that would refuse the store
        // before a later row's own condition is reached.
        vd_settings_set(settings, VD_SETTING_STORE_BUFFER_SIZE, r.buffer);
        // The changed path stays in the fixture, so a row added behind this one would look for the
        // missing file too.
        if (r.missing)
            input = dir.path() + "/missing";
        // Starts at 1 so that the 0 checked below must have been written by the failing call.
        uint64_t stored = 1;
        zr_errstack_t *e = store(0, 0, &stored, nullptr, r.block_size);
        EXPECT_EQ(stored, 0u);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(zr_errstack_get_code(e), r.code);
        const std::string lines = zr_test::stack_lines(e);
        EXPECT_NE(lines.find(r.line), std::string::npos) << lines;
        EXPECT_NE(lines.find("Error storing file \"" + input + "\"."), std::string::npos) << lines;
        zr_errstack_destroy(e);
        EXPECT_EQ(m.blobs.size(), 0u) << "nothing stored";
    }
}

TEST(VdHandleFile, AFileStoredInAPoolComesBackWholeAndInRanges) {
    // A pool that parses and stores: the handle store stream's local store without a
    // registration, the pool's own retrieve stream, small buffers on both sides.
    korvane_test::store_stream_pool p({{VD_SETTING_STORE_BUFFER_SIZE, 2 * (98304 + 4096)},
                                       {VD_SETTING_RETRIEVE_BUFFER_SIZE, 102912}});
    korvane_test::TempDir dir;
    const std::string input = dir.path() + "/input", out = dir.path() + "/back";
    // At 300000 bytes the data is larger than either buffer setting, so both the store and the
    // retrieve have to go round their buffers more than once.
    const std::vector<uint8_t> bytes = korvane_test::stream_bytes(300000, 11);
    const std::string data = text(bytes);
    write_file(input, data);
    const vd_store_file_request_t r{input.c_str(), 0, 0, 512, 0, 0};
    const vd_store_format_t format{1, 0};
    const vd_store_options_t options{0, 0, 0, 0, 1, 1, 1};
    // The width comes from the pool, since the store writes a whole tag through a bare pointer.
    std::vector<uint8_t> tag(p.tag_width());
    uint64_t stored = 0;
    vd_operation_statistics_t statistics;
    ASSERT_ZR_OK(vd_handle_store_file(p.session(), nullptr, nullptr, &r, &format, &options, false,
                                      false, false, nullptr, tag.data(), &stored, nullptr,
                                      &statistics));
    EXPECT_EQ(stored, data.size());
    EXPECT_EQ(statistics.valid, 1u);
    vd_retrieve_file_request_t q{out.c_str(), 0, 512, 0, 0, 1};
    // Retrieved with the integrity check on, so the tag computed by the store is verified against
    // the data as well as the bytes being compared below.
    ASSERT_ZR_OK(vd_handle_retrieve_to_file(p.session(), nullptr, nullptr, tag.data(),
                                            uint32_t(tag.size()), &q, true, nullptr));
    EXPECT_TRUE(same(read_file(out), data));
    // The same request and file are used again. The range ends at 177778, well inside the BLOB,
    // and the file has to shrink from 300000 bytes to 54321 for the comparison to hold.
    ASSERT_ZR_OK(vd_handle_retrieve_range_to_file(p.session(), nullptr, nullptr, tag.data(),
                                                  uint32_t(tag.size()), &q, 123457, 54321,
                                                  nullptr));
    EXPECT_TRUE(same(read_file(out), data.substr(123457, 54321)));
}

} // namespace
