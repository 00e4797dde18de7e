// The data-mover client against the appliance's data mover: sessions, files, bytes written and
// read back, the limits, and the faults of a data mover that fails, cuts or shortens.
#include "tests/appliance/dm_support.h"

#include "transport/dm_shadow.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <cstring>

namespace dm_test {
namespace {

class DmSession : public DmFixture {};

TEST_F(DmSession, AgreesTheConfiguration) {
    start_server();
    int rc = 1;
    client = connect(0, &rc);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(client->cfg.pref_bsz, 262144u);
    EXPECT_EQ(client->pc->page_cnt, 128u);
    EXPECT_EQ(client->cache_bytes, 128u * 262144u);
    EXPECT_EQ(dm_server_get_stats(server).configs.load(), 1u);
}

TEST_F(DmSession, SmallBlockSizeIsRefused) {
    dm_server_options o;
    o.pref_bsz = 131072;
    start_server(o);
    int rc = 0;
    EXPECT_EQ(connect(0, &rc), nullptr);
    EXPECT_EQ(rc, DM_ERR_PAGESZ);
}

TEST_F(DmSession, RefusedConnectionsAreTriedTwentyTimes) {
    int rc = 0;
    EXPECT_EQ(connect(0, &rc), nullptr);
    EXPECT_EQ(rc, XCOMM_ERR_CONNREFUSED);
    EXPECT_TRUE(setup_log.has("tries=20")) << "the last line names the twentieth try";
    EXPECT_TRUE(setup_log.has("try=19"));
}

TEST_F(DmSession, ConnectsOnceTheDataMoverComesUp) {
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        start_server();
    });
    int rc = 1;
    client = connect(0, &rc);
    late.join();
    ASSERT_NE(client, nullptr) << rc;
}

TEST_F(DmSession, EachSessionLogsToItsOwnCallback) {
    start_server();
    client = connect();
    ASSERT_NE(client, nullptr);
    captured_log other_log;
    int rc = 1;
    dm_client *other =
        dm_session(address.c_str(), port, &other_log, log_cb, 6, 1, 0, nullptr, 0, 0, &rc);
    ASSERT_NE(other, nullptr) << rc;
    int32_t err = 0;
    EXPECT_EQ(dm_open(client, "first-missing.img", DM_O_OPEN_IMAGE, &err), nullptr);
    EXPECT_EQ(dm_open(other, "second-missing.img", DM_O_OPEN_IMAGE, &err), nullptr);
    EXPECT_TRUE(log.has("first-missing.img"));
    EXPECT_FALSE(log.has("second-missing.img")) << "the later session took the first one's log";
    EXPECT_TRUE(other_log.has("second-missing.img"));
    EXPECT_FALSE(other_log.has("first-missing.img"));
    dm_shutdown(other);
}

class DmFiles : public DmFixture {
protected:
    void SetUp() override {
        DmFixture::SetUp();
        start_server();
        client = connect();
        ASSERT_NE(client, nullptr);
    }
};

TEST_F(DmFiles, OpenCloseStatDelete) {
    int32_t err = 1;
    dm_file_handle_t *df = dm_open(client, "srv_host\\lsu\\a.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(df, nullptr) << err;
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(df->flags & DM_FILE_CREATED);
    EXPECT_EQ(dm_write(df, "hello", 0, 5), 5);
    EXPECT_EQ(dm_check(df), 0);
    EXPECT_EQ(dm_synchronize(df), 0);
    EXPECT_EQ(dm_close(df), 0);
    EXPECT_EQ(read_file(root.file("srv_host/lsu/a.img")),
              std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o'}))
        << "backslashes travel as slashes";

    df = dm_open(client, "srv_host/lsu/a.img", DM_O_OPEN_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    EXPECT_FALSE(df->flags & DM_FILE_CREATED);
    struct stat st;
    EXPECT_EQ(dm_stat(df, &st), 0);
    EXPECT_EQ(st.st_size, 5);
    std::string shadow = df->shadow_path;
    EXPECT_EQ(shadow.rfind(dm_shadow_root() + "/", 0), 0u);
    EXPECT_EQ(dm_close(df), 0);
    EXPECT_NE(::access(shadow.c_str(), F_OK), 0) << "the shadow file goes with the close";

    EXPECT_EQ(dm_delete(client, "srv_host/lsu/a.img"), 0);
    EXPECT_NE(::access(root.file("srv_host/lsu/a.img").c_str(), F_OK), 0);
    EXPECT_EQ(dm_delete(client, "srv_host/lsu/a.img"), DM_ERR_BADFILE);
    EXPECT_EQ(dm_open(client, "missing.img", DM_O_OPEN_IMAGE, &err), nullptr);
    EXPECT_EQ(err, DM_ERR_BADFILE);
    EXPECT_EQ(dm_open(client, "../escape.img", DM_O_CREATE_IMAGE, &err), nullptr);
    EXPECT_EQ(err, DM_ERR_PERM) << "the data mover keeps names under its root";
    EXPECT_EQ(dm_open(client, std::string(300, 'n').c_str(), DM_O_CREATE_IMAGE, &err), nullptr);
    EXPECT_EQ(err, DM_ERR_INVALID_LEN) << "a name is refused rather than cut to another";
}

namespace {

// Whether this process (which runs the data mover) holds a descriptor of the file.
bool holds_open(const std::string &path) {
    for (int fd = 0; fd < 4096; fd++) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == path)
            return true;
    }
    return false;
}

} // namespace

// A file id belongs to the connection that opened the file: another connection's requests with
// it find no file. A client that goes away without closing its files leaks no descriptor on
// the data mover: they close with its connection.
TEST_F(DmFiles, FileIdsBelongToTheirConnectionAndCloseWithIt) {
    int32_t err = 0;
    dm_file_handle_t *mine = dm_open(client, "mine.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(dm_write(mine, "mine", 0, 4), 4);
    ASSERT_EQ(dm_synchronize(mine), 0);
    dm_client *other = connect();
    ASSERT_NE(other, nullptr);
    dm_file_handle_t *theirs = dm_open(other, "theirs.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(theirs, nullptr);
    const uint16_t own_id = theirs->file_id;
    theirs->file_id = mine->file_id; // the other's id, on this connection
    EXPECT_EQ(dm_write(theirs, "XXXX", 0, 4), 4);
    EXPECT_EQ(dm_check(theirs), DM_ERR_BADFILE);
    theirs->file_id = own_id;
    EXPECT_EQ(read_file(root.file("mine.img")), std::vector<uint8_t>({'m', 'i', 'n', 'e'}));

    // The other client goes away with its file open.
    const std::string path = root.file("theirs.img");
    EXPECT_TRUE(holds_open(path));
    dm_shutdown(other);
    for (int i = 0; i < 500 && holds_open(path); i++)
        usleep(10000);
    EXPECT_FALSE(holds_open(path)) << "the file closed with its connection";
    EXPECT_TRUE(holds_open(root.file("mine.img"))) << "the files of other connections stay";
    EXPECT_EQ(dm_close(mine), 0);
}

TEST_F(DmFiles, OpenFlags) {
    struct {
        int32_t flags;
        uint32_t wire;
        bool created;
    } cases[] = {
        {DM_O_CREATE_IMAGE, DM_OPEN_RW | DM_OPEN_CREATE, true}, // EXCL and BINARY are ignored
        {DM_O_BINARY | DM_O_TRUNC | DM_O_CREAT | DM_O_RDWR,
         DM_OPEN_RW | DM_OPEN_CREATE | DM_OPEN_TRUNC, true},
        {DM_O_OPEN_IMAGE, DM_OPEN_RW, false},
        {DM_O_REOPEN_IMAGE, DM_OPEN_RW, true},
        {DM_O_CREAT | DM_O_RDWR, DM_OPEN_RW | DM_OPEN_CREATE, true},
        {0, DM_OPEN_RDONLY, false},
    };
    for (auto &c : cases) {
        int32_t err = 0;
        dm_file_handle_t *df = dm_open(client, "flags.img", c.flags, &err);
        ASSERT_NE(df, nullptr) << std::hex << c.flags << " " << std::dec << err;
        EXPECT_EQ(dm_server_get_stats(server).last_open_flags.load(), c.wire)
            << std::hex << c.flags;
        EXPECT_EQ((df->flags & DM_FILE_CREATED) != 0, c.created) << std::hex << c.flags;
        EXPECT_EQ(dm_close(df), 0);
    }
}

TEST_F(DmFiles, ThirtyThirdOpenIsRefused) {
    std::vector<dm_file_handle_t *> open;
    int32_t err = 0;
    for (int i = 0; i < 32; ++i) {
        open.push_back(dm_open(client, ("f" + std::to_string(i)).c_str(), DM_O_CREATE_IMAGE, &err));
        ASSERT_NE(open.back(), nullptr) << i;
    }
    EXPECT_EQ(dm_open(client, "f32", DM_O_CREATE_IMAGE, &err), nullptr);
    EXPECT_EQ(err, DM_ERR_NOFILES);
    EXPECT_TRUE(log.has("dm_client_file_get failed"));
    EXPECT_EQ(dm_close(open[5]), 0);
    dm_file_handle_t *again = dm_open(client, "f32", DM_O_CREATE_IMAGE, &err);
    EXPECT_EQ(again, open[5]) << "a freed slot is taken again";
    open[5] = again;
    for (auto *df : open)
        EXPECT_EQ(dm_close(df), 0);
}

TEST_F(DmFiles, Limits) {
    int32_t err = 0;
    dm_file_handle_t *df = dm_open(client, "limits.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    const uint64_t top = uint64_t(1) << 46;
    char buf[16] = {};
    EXPECT_EQ(dm_write(df, buf, top - 10, 11), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_write(df, buf, top + 1, 0), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_write(df, buf, 0, -5), DM_ERR_INVALID_LEN) << "a 2 GiB length seen as 32 bits";
    EXPECT_EQ(dm_write_sync(df, buf, 0, int32_t(0x80000000u)), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_write(df, "abc", 0, 3), 3);
    EXPECT_EQ(dm_close(df), 0);

    df = dm_open(client, "limits.img", DM_O_OPEN_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    EXPECT_EQ(dm_read(df, buf, 3, 10, nullptr), 0) << "at the end of the file";
    EXPECT_EQ(dm_read(df, buf, 1, 10, nullptr), 2) << "shortened to the end";
    EXPECT_EQ(std::string(buf, 2), "bc");
    EXPECT_EQ(dm_close(df), 0);

    // A read across a page boundary is served from both pages.
    const auto two = random_bytes(2 * 262144, 8);
    df = dm_open(client, "two.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(dm_write(df, two.data(), 0, int32_t(two.size())), int32_t(two.size()));
    ASSERT_EQ(dm_close(df), 0);
    df = dm_open(client, "two.img", DM_O_OPEN_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    uint8_t across[100];
    EXPECT_EQ(dm_read(df, across, 262100, 100, nullptr), 100);
    EXPECT_EQ(std::memcmp(across, two.data() + 262100, 100), 0);
    std::vector<uint8_t> big(0x7F0000);
    EXPECT_EQ(dm_read(df, big.data(), 0, 0x7F0000, nullptr), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_read(df, big.data(), 0, -1, nullptr), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_close(df), 0);
}

class DmRoundTrip : public DmFixture, public ::testing::WithParamInterface<int> {};

TEST_P(DmRoundTrip, HundredMebibytesInUnevenPieces) {
    set_comp_data_chksums(GetParam());
    start_server();
    client = connect();
    ASSERT_NE(client, nullptr);
    const auto data = random_bytes(100u << 20, 7);
    int32_t err = 0;
    dm_file_handle_t *df = dm_open(client, "srv/lsu/big.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(write_uneven(df, data, 1), 0);
    ASSERT_EQ(dm_close(df), 0);
    ASSERT_TRUE(read_file(root.file("srv/lsu/big.img")) == data);

    df = dm_open(client, "srv/lsu/big.img", DM_O_OPEN_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    std::vector<uint8_t> back;
    ASSERT_EQ(read_uneven(df, back, data.size(), 2, GetParam() != 0), 0);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(dm_close(df), 0);
    set_comp_data_chksums(0);
}

INSTANTIATE_TEST_SUITE_P(Checksums, DmRoundTrip, ::testing::Values(0, 1));

// The appliance sends reads from mappings of 64 MiB windows of the file, brought in ahead of a
// reader that goes in order: a file past one window, with its last window short, reads the same
// bytes in order and then backwards, where nothing was brought in ahead.
TEST_F(DmFixture, AFileOfSeveralWindowsReadsTheSameInOrderAndBackwards) {
    start_server();
    client = connect();
    ASSERT_NE(client, nullptr);
    const size_t total = (80u << 20) + 1000, step = 1u << 20;
    const auto data = random_bytes(total, 21);
    int32_t err = 0;
    dm_file_handle_t *df = dm_open(client, "windows.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(write_uneven(df, data, 4), 0);
    ASSERT_EQ(dm_close(df), 0);
    df = dm_open(client, "windows.img", DM_O_OPEN_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    for (bool backwards : {false, true}) {
        std::vector<uint8_t> back(total);
        bool ok = true;
        for (size_t i = 0; i < (total + step - 1) / step && ok; i++) {
            const size_t off = (backwards ? (total - 1) / step - i : i) * step;
            const int32_t n = int32_t(std::min(step, total - off));
            ok = dm_read(df, back.data() + off, off, n, nullptr) == n;
        }
        EXPECT_TRUE(ok && back == data) << (backwards ? "backwards" : "in order");
    }
    EXPECT_EQ(dm_close(df), 0);
    EXPECT_GT(dm_server_get_stats(server).bytes_read, uint64_t(total))
        << "the reads reached the appliance, not only the client's pages";
}

TEST_F(DmFixture, SmallCacheWithShortAndDelayedRepliesNeverHandsOutStaleBytes) {
    dm_server_options o;
    o.short_read = 100000; // every page needs three replies
    o.delay_ms = 2;
    start_server(o);
    client = connect(1); // four pages
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->pc->page_cnt, 4u);
    // Two files whose pages take turns in the same four buffers.
    const auto a = random_bytes(3u << 20, 11);
    std::vector<uint8_t> b(2u << 20, 0x5A);
    int32_t err = 0;
    for (const std::vector<uint8_t> *pair : {&a, static_cast<const std::vector<uint8_t> *>(&b)}) {
        dm_file_handle_t *df =
            dm_open(client, pair == &a ? "a.img" : "b.img", DM_O_CREATE_IMAGE, &err);
        ASSERT_NE(df, nullptr);
        ASSERT_EQ(write_uneven(df, *pair, 3), 0);
        ASSERT_EQ(dm_close(df), 0);
    }
    dm_file_handle_t *fa = dm_open(client, "a.img", DM_O_OPEN_IMAGE, &err);
    dm_file_handle_t *fb = dm_open(client, "b.img", DM_O_OPEN_IMAGE, &err);
    ASSERT_NE(fa, nullptr);
    ASSERT_NE(fb, nullptr);
    std::vector<uint8_t> ra(a.size()), rb(b.size());
    for (size_t off = 0; off < a.size(); off += 300000) {
        size_t n = std::min<size_t>(300000, a.size() - off);
        ASSERT_EQ(dm_read(fa, ra.data() + off, off, int32_t(n), nullptr), int(n));
        if (off < b.size()) {
            size_t m = std::min<size_t>(300000, b.size() - off);
            ASSERT_EQ(dm_read(fb, rb.data() + off, off, int32_t(m), nullptr), int(m));
        }
    }
    EXPECT_TRUE(ra == a);
    EXPECT_TRUE(rb == b);
    EXPECT_EQ(dm_close(fa), 0);
    EXPECT_EQ(dm_close(fb), 0);
}

TEST_F(DmFixture, PageChangedAfterArrivalFailsTheRead) {
    set_comp_data_chksums(1);
    start_server();
    client = connect();
    ASSERT_NE(client, nullptr);
    const auto data = random_bytes(3 * 262144, 5);
    int32_t err = 0;
    dm_file_handle_t *df = dm_open(client, "c.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(write_uneven(df, data, 4), 0);
    ASSERT_EQ(dm_close(df), 0);
    df = dm_open(client, "c.img", DM_O_OPEN_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    std::vector<uint8_t> buf(1000);
    ASSERT_EQ(dm_read(df, buf.data(), 262144, 1000, nullptr), 1000);
    pcache_entry_t *p = pcache_lookup(client->pc, df->f, 262144, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->digest_valid);
    p->data[5] ^= 0x01;
    p->lock.unlock();
    EXPECT_EQ(dm_read(df, buf.data(), 262144, 1000, nullptr), DM_ERR_BADMSG);
    EXPECT_TRUE(log.has("md5 digest did not match"));
    ASSERT_EQ(dm_read(df, buf.data(), 0, 1000, nullptr), 1000) << "other pages still read";
    EXPECT_EQ(dm_close(df), 0);
    set_comp_data_chksums(0);
}

// With checksums on, the digest a read hands back is the MD5 of the bytes it returned, whatever
// the read spans: one whole page (whose own digest it is), the same page again (checked
// against the digest its first read took), the whole file, part of a page, a span across
// pages, the short last page.
TEST_F(DmFixture, ReadDigestsAreTheMd5OfTheBytesRead) {
    set_comp_data_chksums(1);
    start_server();
    client = connect();
    ASSERT_NE(client, nullptr);
    const auto data = random_bytes(3 * 262144 + 1000, 6);
    int32_t err = 0;
    dm_file_handle_t *df = dm_open(client, "d.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(write_uneven(df, data, 8), 0);
    ASSERT_EQ(dm_close(df), 0);
    df = dm_open(client, "d.img", DM_O_OPEN_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    struct {
        const char *what;
        uint64_t offset;
        uint32_t length;
    } cases[] = {{"one whole page", 262144, 262144},
                 {"the same page again", 262144, 262144},
                 {"the whole file", 0, uint32_t(data.size())},
                 {"part of a page", 262144 + 100, 5000},
                 {"across pages", 200000, 400000},
                 {"the short last page", 3 * 262144, 1000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buf(c.length);
        uint8_t digest[16] = {};
        ASSERT_EQ(dm_read(df, buf.data(), c.offset, int32_t(c.length), digest), int(c.length));
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + long(c.offset)));
        uint8_t want[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        ASSERT_EQ(EVP_Digest(data.data() + c.offset, c.length, want, &n, EVP_md5(), nullptr), 1);
        EXPECT_EQ(std::memcmp(digest, want, 16), 0);
    }
    EXPECT_EQ(dm_close(df), 0);
    set_comp_data_chksums(0);
}

// A registered routine for the digests of several pages that takes them last to first, as
// vector lanes may order their work.
void digests_last_first(const uint8_t *const *data, uint32_t length, uint8_t (*digests)[16],
                        uint32_t count) {
    for (uint32_t i = count; i-- > 0;)
        md5_digest(data[i], length, digests[i]);
}

// With checksums on, a read that asks for no digest takes the digests of its pages side by
// side; a page changed since its first read fails the next read that covers it, whichever way
// the digests are taken (one after the other, or by a registered routine), whether a digest is
// asked for or not, and when the changed page was checked ahead, by a read of the page before
// it, before the read that hands it out.
TEST_F(DmFixture, APageChangedSinceItsFirstReadFailsTheNextRead) {
    set_comp_data_chksums(1);
    start_server();
    client = connect();
    ASSERT_NE(client, nullptr);
    const auto data = random_bytes(6 * 262144, 15);
    int32_t err = 0;
    dm_file_handle_t *df = dm_open(client, "e.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(write_uneven(df, data, 10), 0);
    ASSERT_EQ(dm_close(df), 0);
    struct {
        const char *what;
        bool registered;
        bool digest;
        uint64_t offset;
        uint32_t length;
        bool ahead = false;
    } cases[] = {{"pages one after the other, digest asked", false, true, 100, 4 * 262144},
                 {"pages side by side", false, false, 100, 4 * 262144},
                 {"pages side by side, registered routine", true, false, 100, 4 * 262144},
                 {"part of one page, registered routine", true, false, 262144 + 10, 1000},
                 {"checked ahead of its reader", false, false, 0, 6 * 262144, true},
                 {"checked ahead, registered routine", true, false, 0, 6 * 262144, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.registered)
            md5_set_many(digests_last_first);
        {
            std::lock_guard<std::mutex> g(log.mu);
            log.lines.clear();
        }
        df = dm_open(client, "e.img", DM_O_OPEN_IMAGE, &err);
        ASSERT_NE(df, nullptr);
        std::vector<uint8_t> buf(c.length);
        uint8_t digest[16];
        uint8_t *want = c.digest ? digest : nullptr;
        ASSERT_EQ(dm_read(df, buf.data(), c.offset, int32_t(c.length), want), int(c.length));
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + long(c.offset)));
        pcache_entry_t *p = pcache_lookup(client->pc, df->f, 262144, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->digest_valid);
        p->data[70000] ^= 0x40;
        p->lock.unlock();
        if (c.ahead) {
            // Page 0 alone: its batch checks the pages after it, all complete in the cache.
            ASSERT_EQ(dm_read(df, buf.data(), 0, 1000, want), 1000);
            EXPECT_FALSE(log.has("md5 digest did not match")) << "page 1 is not handed out yet";
            pcache_entry_t *next = pcache_lookup(client->pc, df->f, 2 * 262144, 0);
            ASSERT_NE(next, nullptr);
            EXPECT_TRUE(next->digest_checked) << "the pages past the read were not checked";
            next->lock.unlock();
        }
        EXPECT_EQ(dm_read(df, buf.data(), c.offset, int32_t(c.length), want), DM_ERR_BADMSG);
        EXPECT_TRUE(log.has("md5 digest did not match"));
        ASSERT_EQ(dm_read(df, buf.data(), 3 * 262144, 1000, want), 1000) << "other pages read";
        if (c.ahead) {
            // Page 3 was handed out as checked ahead: its next read checks it again.
            p = pcache_lookup(client->pc, df->f, 3 * 262144, 0);
            ASSERT_NE(p, nullptr);
            p->data[9] ^= 0x02;
            p->lock.unlock();
            EXPECT_EQ(dm_read(df, buf.data(), 3 * 262144, 1000, want), DM_ERR_BADMSG);
        }
        EXPECT_EQ(dm_close(df), 0);
        md5_set_many(nullptr);
    }
    set_comp_data_chksums(0);
}

// A file read from start to end with checksums on (a reader slower than the data mover),
// longer than the client's cache, is asked of the data mover once: the read-ahead keeps to a
// quarter of the cache in front of its reader, so that the pages it brought in are not taken
// again for further read-ahead before their reader comes.
TEST_F(DmFixture, ASequentialReadAsksForEachByteOnce) {
    set_comp_data_chksums(1);
    start_server();
    client = connect();
    ASSERT_NE(client, nullptr);
    const auto data = random_bytes(3 * size_t(client->cache_bytes) / 2 + 7000, 17);
    int32_t err = 0;
    dm_file_handle_t *df = dm_open(client, "r.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(write_uneven(df, data, 12), 0);
    ASSERT_EQ(dm_close(df), 0);
    const uint64_t before = dm_server_get_stats(server).bytes_read.load();
    df = dm_open(client, "r.img", DM_O_OPEN_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    std::vector<uint8_t> buf(data.size());
    for (size_t off = 0; off < data.size(); off += 1048576) {
        size_t n = std::min<size_t>(1048576, data.size() - off);
        ASSERT_EQ(dm_read(df, buf.data() + off, off, int32_t(n), nullptr), int(n));
    }
    EXPECT_TRUE(buf == data);
    EXPECT_EQ(dm_server_get_stats(server).bytes_read.load() - before, data.size());
    EXPECT_EQ(dm_close(df), 0);
    set_comp_data_chksums(0);
}

// The batches the registered routine below was given, each as the pages it hashed, told apart by
// their first eight bytes (the test's random data repeats none).
std::vector<std::vector<uint64_t>> batches_hashed;
void digests_counted(const uint8_t *const *data, uint32_t length, uint8_t (*digests)[16],
                     uint32_t count) {
    std::vector<uint64_t> batch(count);
    for (uint32_t i = 0; i < count; i++) {
        std::memcpy(&batch[i], data[i], sizeof batch[i]);
        md5_digest(data[i], length, digests[i]);
    }
    batches_hashed.push_back(std::move(batch));
}

// With checksums on, a file read from start to end hashes each page once on its way to the
// reader: the read-ahead's pages that are complete in the cache are checked ahead of their
// reader, side by side with a read's own, and the reads that hand them out take them without
// hashing them again. Only a page handed out already is hashed again, by the next read of it.
// A first read of one byte starts the read-ahead; once the first twelve pages are complete,
// reads of four pages follow. How many of the twelve the first read found complete depends on
// how far the read-ahead had got, but between them the first read and the next check all
// twelve, one batch each.
TEST_F(DmFixture, ASequentialCheckedReadHashesEachPageOnce) {
    set_comp_data_chksums(1);
    start_server();
    client = connect();
    ASSERT_NE(client, nullptr);
    constexpr size_t page = 262144;
    const auto data = random_bytes(40 * page + 5000, 16);
    const size_t pages = (data.size() + page - 1) / page;
    std::map<uint64_t, size_t> page_by_head;
    for (size_t i = 0; i < pages; i++) {
        uint64_t head = 0;
        std::memcpy(&head, data.data() + i * page, sizeof head);
        page_by_head[head] = i;
    }
    ASSERT_EQ(page_by_head.size(), pages);
    int32_t err = 0;
    dm_file_handle_t *df = dm_open(client, "s.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    ASSERT_EQ(write_uneven(df, data, 11), 0);
    ASSERT_EQ(dm_close(df), 0);
    df = dm_open(client, "s.img", DM_O_OPEN_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    auto complete = [&](uint64_t index) {
        pcache_entry_t *p = pcache_lookup(client->pc, df->f, index * page, 0);
        if (p == nullptr)
            return false;
        bool done = !(p->state.load() & PCACHE_PENDING) && p->usz.load() == page;
        p->lock.unlock();
        return done;
    };
    std::vector<uint8_t> buf(data.size());
    batches_hashed.clear();
    md5_set_many(digests_counted);
    // A synchronize, answered after the read-ahead's replies, takes them in.
    ASSERT_EQ(dm_read(df, buf.data(), 0, 1, nullptr), 1);
    ASSERT_EQ(dm_synchronize(df), 0);
    for (uint64_t i = 0; i < 12; i++)
        ASSERT_TRUE(complete(i)) << "page " << i;
    size_t batches_of_the_first_two = 0;
    for (size_t off = 0; off < data.size(); off += 4 * page) {
        size_t n = std::min<size_t>(4 * page, data.size() - off);
        ASSERT_EQ(dm_read(df, buf.data() + off, off, int32_t(n), nullptr), int(n));
        if (off == 0)
            batches_of_the_first_two = batches_hashed.size();
    }
    md5_set_many(nullptr);
    EXPECT_TRUE(buf == data);
    EXPECT_EQ(batches_of_the_first_two, 2u) << "the first two reads hash in one batch each";
    std::vector<int> times(pages, 0);
    std::vector<bool> by_the_first_two(pages, false);
    for (size_t b = 0; b < batches_hashed.size(); b++)
        for (uint64_t head : batches_hashed[b]) {
            auto it = page_by_head.find(head);
            ASSERT_NE(it, page_by_head.end())
                << "batch " << b << " hashed none of the file's pages";
            ++times[it->second];
            by_the_first_two[it->second] = by_the_first_two[it->second] || b < 2;
        }
    EXPECT_EQ(times[0], 2) << "the page the first read handed out is checked again by the next";
    for (size_t i = 1; i < pages; i++)
        EXPECT_EQ(times[i], 1) << "page " << i << " hashed " << times[i] << " times";
    for (size_t i = 0; i < 12; i++)
        EXPECT_TRUE(by_the_first_two[i])
            << "complete page " << i << " was not checked ahead by the first two reads";
    EXPECT_EQ(dm_close(df), 0);
    set_comp_data_chksums(0);
}

// Faults of the data mover: none may end in a file that silently lacks bytes.
class DmFaults : public DmFixture {
protected:
    // Writes a file of 40 pages in page-sized pieces; the results of writes, check and close.
    struct outcome {
        int first_write_error = 0;
        int check = 0;
        int close = 0;
    };
    outcome write_file(const std::vector<uint8_t> &data, int32_t flags = DM_O_CREATE_IMAGE) {
        outcome out;
        int32_t err = 0;
        dm_file_handle_t *df = dm_open(client, "f.img", flags, &err);
        EXPECT_NE(df, nullptr);
        if (df == nullptr)
            return out;
        for (size_t off = 0; off < data.size(); off += 262144) {
            int rc = dm_write(df, data.data() + off, off, 262144);
            if (rc != 262144 && out.first_write_error == 0)
                out.first_write_error = rc;
        }
        out.close = dm_close(df);
        return out;
    }
};

TEST_F(DmFaults, OutOfSpaceOnTheLastWriteReachesTheClose) {
    dm_server_options o;
    o.fail_write_n = 40; // the last of 40
    start_server(o);
    client = connect();
    ASSERT_NE(client, nullptr);
    const auto data = random_bytes(40 * 262144, 9);
    outcome out = write_file(data);
    EXPECT_EQ(out.first_write_error, 0) << "the failure came after the last write was sent";
    EXPECT_EQ(out.close, DM_ERR_NOSPC) << "and is not forgiven at close";
}

TEST_F(DmFaults, OutOfSpaceIsHandedBackByTheNextWriteOnce) {
    dm_server_options o;
    o.fail_write_n = 2;
    o.delay_ms = 0;
    start_server(o);
    client = connect();
    ASSERT_NE(client, nullptr);
    int32_t err = 0;
    dm_file_handle_t *df = dm_open(client, "g.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    std::vector<uint8_t> page(262144, 1);
    EXPECT_EQ(dm_write(df, page.data(), 0, 262144), 262144);
    EXPECT_EQ(dm_write(df, page.data(), 262144, 262144), 262144);
    EXPECT_EQ(dm_check(df), DM_ERR_NOSPC) << "the check sees the failed write";
    EXPECT_EQ(dm_write(df, page.data(), 262144, 262144), DM_ERR_NOSPC);
    EXPECT_EQ(dm_write(df, page.data(), 262144, 262144), 262144) << "handed back once";
    EXPECT_EQ(dm_close(df), 0);
    EXPECT_EQ(read_file(root.file("g.img")).size(), 2u * 262144u);
}

TEST_F(DmFaults, FailedSynchronizeReleasesTheFile) {
    dm_server_options o;
    o.fail_write_n = 1;
    o.fail_write_status = DM_ERR_PERM;
    start_server(o);
    client = connect();
    ASSERT_NE(client, nullptr);
    int32_t err = 0;
    dm_file_handle_t *df = dm_open(client, "s.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    std::string shadow = df->shadow_path;
    int free_before = client->free_file_cnt;
    EXPECT_EQ(dm_write(df, "abc", 0, 3), 3);
    EXPECT_EQ(dm_check(df), DM_ERR_PERM);
    EXPECT_EQ(dm_synchronize(df), DM_ERR_PERM);
    EXPECT_EQ(client->free_file_cnt, free_before + 1) << "the slot is free again";
    EXPECT_NE(::access(shadow.c_str(), F_OK), 0) << "and its shadow file is gone";
}

TEST_F(DmFaults, ReservationMakesTheFirstWriteOfEachStepSynchronous) {
    dm_server_options o;
    o.pref_reserve_mb = 10;
    start_server(o);
    client = connect();
    ASSERT_NE(client, nullptr);
    int32_t err = 0;
    dm_file_handle_t *df = dm_open(client, "r.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    std::vector<uint8_t> mib(1 << 20, 7);
    EXPECT_EQ(dm_write(df, mib.data(), 0, 1 << 20), 1 << 20);
    EXPECT_EQ(df->inflight.load(), 0) << "the first write waited for its reply";
    EXPECT_EQ(df->reserve_left, 9u << 20);
    for (int i = 1; i < 10; ++i)
        EXPECT_EQ(dm_write(df, mib.data(), uint64_t(i) << 20, 1 << 20), 1 << 20);
    EXPECT_EQ(df->reserve_left, 0u);
    EXPECT_EQ(dm_write(df, mib.data(), 10u << 20, 1 << 20), 1 << 20);
    EXPECT_EQ(df->reserve_left, 9u << 20) << "the next step begins with a synchronous write";
    EXPECT_EQ(dm_close(df), 0);
    EXPECT_EQ(read_file(root.file("r.img")).size(), 11u << 20);
}

// The reservation counted in 64 bits and never below 0: a step below the size of the writes
// makes every write synchronous (the count once wrapped to about 4 GiB and stopped reserving),
// a step of 4096 MiB no longer wraps to 0. The bytes all arrive.
TEST_F(DmFaults, ReservationStepsBelowAWriteAndAbove4GiBStayExact) {
    constexpr uint64_t MiB = 1 << 20;
    struct Case {
        uint16_t step_mb;
        std::vector<uint64_t> left; // after each 8 MiB write
    } cases[] = {
        {1, {0, 0, 0}},
        {4, {0, 0, 0}},
        {10, {2 * MiB, 4 * MiB, 6 * MiB}},
        {4096, {4088 * MiB, 4080 * MiB, 4072 * MiB}},
    };
    const std::vector<uint8_t> data = random_bytes(8 * MiB, 41);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step_mb);
        dm_server_options o;
        o.pref_reserve_mb = c.step_mb;
        start_server(o);
        client = connect();
        ASSERT_NE(client, nullptr);
        int32_t err = 0;
        dm_file_handle_t *df = dm_open(client, "big.img", DM_O_CREATE_IMAGE, &err);
        ASSERT_NE(df, nullptr);
        for (size_t i = 0; i < c.left.size(); i++) {
            EXPECT_EQ(dm_write(df, data.data(), i * data.size(), int32_t(data.size())),
                      int32_t(data.size()));
            EXPECT_EQ(df->reserve_left, c.left[i]) << "after write " << i;
        }
        EXPECT_EQ(dm_close(df), 0);
        std::vector<uint8_t> back = read_file(root.file("big.img"));
        ASSERT_EQ(back.size(), 3 * data.size());
        for (size_t i = 0; i < 3; i++)
            EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + long(i * data.size())));
        dm_shutdown(client);
        client = nullptr;
        stop_server();
    }
}

TEST_F(DmFaults, OtherWriteStatusesStick) {
    dm_server_options o;
    o.fail_write_n = 3;
    o.fail_write_status = DM_ERR_PERM;
    start_server(o);
    client = connect();
    ASSERT_NE(client, nullptr);
    const auto data = random_bytes(10 * 262144, 3);
    outcome out = write_file(data);
    EXPECT_EQ(out.close, DM_ERR_PERM);
}

// The data mover writes in the order the writes came, behind a queue, and answers a
// synchronize or close only once every write sent before it has been handled: on disk, or
// failed, which the answer then says. Its writes here take a while, so that they are still
// queued when the synchronize or close arrives.
TEST_F(DmFaults, SynchronizeAndCloseAnswerForEveryEarlierWrite) {
    struct {
        const char *what;
        uint64_t fail_write_n;
        bool close;
        int answer;
    } cases[] = {{"synchronize", 0, false, 0},
                 {"close", 0, true, 0},
                 {"synchronize after a failed write", 3, false, DM_ERR_PERM},
                 {"close after a failed write", 3, true, DM_ERR_PERM}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dm_server_options o;
        o.write_pause_ms = 5;
        o.fail_write_n = c.fail_write_n;
        o.fail_write_status = DM_ERR_PERM;
        start_server(o);
        log.lines.clear();
        client = connect();
        ASSERT_NE(client, nullptr);
        int32_t err = 0;
        dm_file_handle_t *df = dm_open(client, "q.img", DM_O_CREATE_IMAGE, &err);
        ASSERT_NE(df, nullptr);
        const auto data = random_bytes(12 * 262144, 21);
        for (size_t off = 0; off < data.size(); off += 262144)
            ASSERT_EQ(dm_write(df, data.data() + off, off, 262144), 262144);
        EXPECT_GE(df->inflight.load(), 10) << "the writes are still on their way";
        int rc = c.close ? dm_close(df) : dm_synchronize(df);
        EXPECT_EQ(rc, c.answer);
        if (c.answer == 0) {
            EXPECT_TRUE(read_file(root.file("q.img")) == data) << "all of it is on disk";
            if (!c.close) {
                EXPECT_EQ(dm_close(df), 0);
            }
        } else {
            // The data mover's own answer says so, not only the failed write's reply.
            EXPECT_TRUE(log.has("dm_close_req failed - [-811]"));
        }
        dm_shutdown(client);
        client = nullptr;
        stop_server();
    }
}

// A data mover that takes requests in and never answers them: the waits of the close and of
// the synchronize end at their bound with an error, and the slot is free again.
TEST_F(DmFaults, UnansweredRequestsEndTheCloseAndTheSynchronize) {
    struct {
        int unanswered;
        bool synchronize; // else the close
    } cases[] = {{DM_CMD_WRITE, false}, {DM_CMD_SYNC, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.unanswered);
        dm_server_options o;
        o.unanswered_cmd = c.unanswered;
        start_server(o);
        client = connect();
        ASSERT_NE(client, nullptr);
        int free_before = client->free_file_cnt;
        int32_t err = 0;
        dm_file_handle_t *df = dm_open(client, "u.img", DM_O_CREATE_IMAGE, &err);
        ASSERT_NE(df, nullptr) << err;
        const auto data = random_bytes(2 * 262144, 14);
        ASSERT_EQ(write_uneven(df, data, 5), 0);
        if (c.synchronize) {
            EXPECT_EQ(dm_synchronize(df), XCOMM_ERR_TIMEOUT);
        } else {
            EXPECT_EQ(dm_close(df), XCOMM_ERR_TIMEOUT) << "unanswered writes are not a clean close";
        }
        EXPECT_EQ(client->free_file_cnt, free_before) << "the slot is free again";
        dm_shutdown(client);
        client = nullptr;
        stop_server();
    }
}

TEST_F(DmFaults, DroppedConnectionIsResumedAndTheFileIsExact) {
    dm_server_options o;
    o.drop_after_writes = 10;
    start_server(o);
    client = connect();
    ASSERT_NE(client, nullptr);
    const auto data = random_bytes(40 * 262144, 12);
    outcome out = write_file(data);
    EXPECT_EQ(dm_server_get_stats(server).drops.load(), 1u);
    EXPECT_GE(client->endp.stats.reconnects, 1u) << "the client came back and resent";
    EXPECT_EQ(out.first_write_error, 0);
    EXPECT_EQ(out.close, 0);
    EXPECT_TRUE(read_file(root.file("f.img")) == data);
}

TEST_F(DmFaults, DroppedConnectionThatCannotResumeFailsTheFile) {
    dm_server_options o;
    o.drop_after_writes = 10;
    o.drop_refuses_reconnect = true;
    start_server(o);
    client = connect();
    ASSERT_NE(client, nullptr);
    const auto data = random_bytes(40 * 262144, 13);
    outcome out = write_file(data);
    EXPECT_TRUE(out.first_write_error != 0 || out.close != 0)
        << "a cut connection must not end in a file that looks complete";
    if (out.first_write_error == 0 && out.close == 0) {
        EXPECT_TRUE(read_file(root.file("f.img")) == data);
    }
}

// Writes that add to a file are received straight into its pages, which the data mover
// prepares ahead of them; what it cannot prepare goes the ordinary way.
class DmInPlace : public DmFixture {
protected:
    static constexpr uint64_t MiB = uint64_t(1) << 20;
    struct piece {
        uint64_t offset, length;
        uint32_t seed;
    };
    // Starts a server (with o) that receives in place wherever its files live, connects a
    // client and creates name under the root anew; path is set to the file's path. Null when
    // the create failed (already reported).
    dm_file_handle_t *create_anew(const char *name, std::string &path,
                                  dm_server_options o = {}) {
        o.in_place_anywhere = true;
        start_server(o);
        client = connect();
        EXPECT_NE(client, nullptr);
        if (client == nullptr)
            return nullptr;
        path = root.file(name);
        ::unlink(path.c_str());
        int32_t err = 0;
        dm_file_handle_t *df = dm_open(client, name, DM_O_CREATE_IMAGE, &err);
        EXPECT_NE(df, nullptr) << err;
        return df;
    }
    // Writes the pieces in order, in the client's page-sized steps; after the first step a
    // pause lets the pages ahead of it be prepared. Applies them to model as well.
    void write_pieces(dm_file_handle_t *df, const std::vector<piece> &pieces,
                      std::vector<uint8_t> &model) {
        bool first = true;
        for (const piece &p : pieces) {
            const auto bytes = random_bytes(size_t(p.length), p.seed);
            if (model.size() < p.offset + p.length)
                model.resize(size_t(p.offset + p.length), 0);
            std::copy(bytes.begin(), bytes.end(), model.begin() + long(p.offset));
            for (uint64_t done = 0; done < p.length;) {
                const uint64_t at = p.offset + done;
                const uint64_t n = std::min(p.length - done, 262144 - at % 262144);
                ASSERT_EQ(dm_write(df, bytes.data() + done, dmoff_t(at), int32_t(n)), int(n));
                done += n;
                if (first)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                first = false;
            }
        }
    }
};

TEST_F(DmInPlace, TheFileHoldsExactlyTheBytesWritten) {
    const uint64_t MiB = DmInPlace::MiB;
    struct {
        const char *what;
        uint64_t existing; // bytes the file holds before (0: it is made)
        std::vector<piece> pieces;
        bool refuse_ahead;
        bool closes; // false: the client goes away with the file open
        bool in_place;
    } cases[] = {
        {"a new file written in order", 0, {{0, 12 * MiB + 1000, 1}}, false, true, true},
        {"space ahead cannot be allocated", 0, {{0, 12 * MiB + 1000, 1}}, true, true, false},
        {"appended to a file's own bytes", 300000, {{300000, 6 * MiB, 2}}, false, true, true},
        {"a jump past the prepared pages leaves a hole",
         0,
         {{0, 4 * MiB, 3}, {40 * MiB + 4096, 2 * MiB, 4}},
         false,
         true,
         true},
        {"a page written again after later ones",
         0,
         {{0, 8 * MiB, 5}, {MiB, 262144, 6}, {8 * MiB, 262144, 7}},
         false,
         true,
         true},
        {"the client goes away without a close", 0, {{0, 6 * MiB + 5, 8}}, false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dm_server_options o;
        o.in_place_anywhere = true;
        o.allocate_ahead_fails = c.refuse_ahead;
        start_server(o);
        client = connect();
        ASSERT_NE(client, nullptr);
        std::vector<uint8_t> model = random_bytes(size_t(c.existing), 99);
        const std::string path = root.file("p.img");
        ::unlink(path.c_str());
        if (c.existing != 0) {
            FILE *f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(model.data(), 1, model.size(), f), model.size());
            std::fclose(f);
        }
        int32_t err = 0;
        dm_file_handle_t *df =
            dm_open(client, "p.img", c.existing != 0 ? DM_O_OPEN_IMAGE : DM_O_CREATE_IMAGE, &err);
        ASSERT_NE(df, nullptr) << err;
        write_pieces(df, c.pieces, model);
        if (c.closes) {
            EXPECT_EQ(dm_close(df), 0);
        } else {
            EXPECT_EQ(dm_synchronize(df), 0);
            EXPECT_TRUE(read_file(path) == model) << "the synchronize leaves the bytes written";
            dm_shutdown(client);
            client = nullptr;
            for (int i = 0; i < 500 && holds_open(path); i++)
                usleep(10000);
            EXPECT_FALSE(holds_open(path));
        }
        EXPECT_TRUE(read_file(path) == model) << "size " << read_file(path).size() << " for "
                                              << model.size();
        const uint64_t in_place = dm_server_get_stats(server).writes_in_place.load();
        EXPECT_EQ(in_place > 0, c.in_place) << in_place;
        if (client != nullptr)
            dm_shutdown(client);
        client = nullptr;
        stop_server();
    }
}

// Receiving that overtakes the preparers (each of their steps made slow): the writes that come
// before their pages are ready wait for them and are copied into the pages, and the file holds
// exactly the bytes written.
TEST_F(DmInPlace, AWriteThatOutrunsThePreparersIsCopiedIntoTheirPages) {
    dm_server_options o;
    o.prepare_pause_ms = 10;
    std::string path;
    dm_file_handle_t *df = create_anew("o.img", path, o);
    ASSERT_NE(df, nullptr);
    std::vector<uint8_t> model;
    write_pieces(df, {{0, 6 * MiB + 5, 41}}, model);
    EXPECT_EQ(dm_close(df), 0);
    EXPECT_TRUE(read_file(path) == model) << "size " << read_file(path).size();
    EXPECT_GT(dm_server_get_stats(server).writes_into_prepared.load(), 0u);
}

TEST_F(DmInPlace, AFailedWriteLeavesNoneOfItsBytes) {
    const size_t page = 262144;
    struct {
        const char *what;
        uint64_t fail_write_n;
        uint64_t room; // bytes the file may grow to (0: no limit)
        int close;
        size_t kept_pages; // the file's length, in pages
        size_t lost_page;  // a page that reads as zeros (or none: kept_pages)
    } cases[] = {
        {"the write answers a failure", 6, 0, DM_ERR_PERM, 12, 5},
        {"the space for it is refused", 0, 8 * page, DM_ERR_NOSPC, 8, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dm_server_options o;
        o.in_place_anywhere = true;
        o.fail_write_n = c.fail_write_n;
        o.fail_write_status = DM_ERR_PERM;
        uint64_t claimed = 0;
        if (c.room != 0)
            o.claim_space = [&claimed, &c](const std::string &, uint64_t added) {
                if (claimed + added > c.room)
                    return false;
                claimed += added;
                return true;
            };
        start_server(o);
        client = connect();
        ASSERT_NE(client, nullptr);
        int32_t err = 0;
        dm_file_handle_t *df = dm_open(client, "e.img", DM_O_CREATE_IMAGE, &err);
        ASSERT_NE(df, nullptr);
        std::vector<uint8_t> model;
        write_pieces(df, {{0, 12 * page, 31}}, model);
        EXPECT_EQ(dm_close(df), c.close);
        model.resize(c.kept_pages * page);
        if (c.lost_page < c.kept_pages)
            std::fill_n(model.begin() + long(c.lost_page * page), page, 0);
        EXPECT_TRUE(read_file(root.file("e.img")) == model);
        EXPECT_GT(dm_server_get_stats(server).writes_in_place.load(), 0u);
        ::unlink(root.file("e.img").c_str());
        dm_shutdown(client);
        client = nullptr;
        stop_server();
    }
}

// A second open that writes the file (beside the first, or truncating it) while the first
// receives into pages prepared ahead: every byte answered as written is in the file at the end,
// whatever the first open's synchronize and close cut.
TEST_F(DmInPlace, ASecondOpenThatWritesTheFileKeepsEveryByteItWasAnswered) {
    struct {
        const char *what;
        int32_t second_mode;
        uint64_t second_at; // where the second open writes its 8 MiB
        bool truncates;
    } cases[] = {
        {"a second open writes beside the first", DM_O_OPEN_IMAGE, 8 * MiB, false},
        {"a second open truncates the file", int32_t(DM_O_BINARY) | DM_O_RDWR | DM_O_TRUNC, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path;
        dm_file_handle_t *first = create_anew("t.img", path);
        ASSERT_NE(first, nullptr);
        int32_t err = 0;
        std::vector<uint8_t> model;
        write_pieces(first, {{0, 4 * MiB, 51}}, model);
        // Every write of the first handled, and its pages prepared past where the second writes.
        struct stat st {};
        for (int i = 0; i < 500; i++) {
            if (dm_server_get_stats(server).writes.load() >= 16 && ::stat(path.c_str(), &st) == 0 &&
                uint64_t(st.st_size) >= 20 * MiB)
                break;
            usleep(10000);
        }
        ASSERT_GE(uint64_t(st.st_size), 20 * MiB) << "space prepared ahead of the first open";
        EXPECT_GT(dm_server_get_stats(server).writes_in_place.load(), 0u);
        dm_client *other = connect();
        ASSERT_NE(other, nullptr);
        dm_file_handle_t *second = dm_open(other, "t.img", c.second_mode, &err);
        ASSERT_NE(second, nullptr) << err;
        if (c.truncates)
            model.clear();
        {
            std::vector<uint8_t> more;
            write_pieces(second, {{c.second_at, 8 * MiB, 52}}, more);
            if (model.size() < more.size())
                model.resize(more.size(), 0);
            std::copy(more.begin() + long(c.second_at), more.end(),
                      model.begin() + long(c.second_at));
        }
        EXPECT_EQ(dm_close(second), 0);
        dm_shutdown(other);
        if (!c.truncates) {
            std::vector<uint8_t> after = model;
            write_pieces(first, {{4 * MiB, MiB, 53}}, after);
            model = after;
            EXPECT_EQ(dm_synchronize(first), 0);
            EXPECT_TRUE(read_file(path) == model) << "after the first's synchronize, size "
                                                  << read_file(path).size();
        }
        EXPECT_EQ(dm_close(first), 0);
        EXPECT_TRUE(read_file(path) == model)
            << "size " << read_file(path).size() << " for " << model.size();
        dm_shutdown(client);
        client = nullptr;
        stop_server();
    }
}

// The space prepared past a file's bytes grows with the file: a short file has little past its
// end (each step is allocated and brought in, and cut back at the close), a long one the whole
// lead of 32 MiB. The synchronize makes every write before it handled (writes the socket did
// not take at once wait in the client for its next call) and cuts what was prepared; the page
// written after it asks for the steps measured.
TEST_F(DmInPlace, ThePreparedSpaceGrowsWithTheFile) {
    struct {
        const char *what;
        uint64_t written;
        uint64_t prepared_to; // the file's length once the last write's steps are prepared
    } cases[] = {
        {"a short file", MiB, 8 * MiB},       // 1.25 MiB and 4 times that, in 2 MiB steps
        {"a long file", 12 * MiB, 46 * MiB}, // 12.25 MiB and the whole lead
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path;
        dm_file_handle_t *df = create_anew("g.img", path);
        ASSERT_NE(df, nullptr);
        std::vector<uint8_t> model;
        write_pieces(df, {{0, c.written, 61}}, model);
        ASSERT_EQ(dm_synchronize(df), 0);
        write_pieces(df, {{c.written, 262144, 62}}, model);
        struct stat st {};
        for (int i = 0; i < 500; i++) {
            if (::stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) >= c.prepared_to)
                break;
            usleep(10000);
        }
        EXPECT_GE(uint64_t(st.st_size), c.prepared_to);
        usleep(50000); // whatever else was asked of the preparers is done by now
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_size), c.prepared_to);
        EXPECT_EQ(dm_close(df), 0);
        EXPECT_TRUE(read_file(path) == model) << "size " << read_file(path).size();
        dm_shutdown(client);
        client = nullptr;
        stop_server();
    }
}

TEST_F(DmInPlace, AnOpenBesideTheWriterSeesNoSpacePreparedAhead) {
    dm_server_options o;
    o.in_place_anywhere = true;
    start_server(o);
    client = connect();
    ASSERT_NE(client, nullptr);
    int32_t err = 0;
    dm_file_handle_t *df = dm_open(client, "b.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    std::vector<uint8_t> model;
    write_pieces(df, {{0, 4 * MiB, 41}}, model);
    dm_client *other = connect();
    ASSERT_NE(other, nullptr);
    dm_file_handle_t *seen = dm_open(other, "b.img", DM_O_OPEN_IMAGE, &err);
    ASSERT_NE(seen, nullptr) << err;
    struct stat st;
    ASSERT_EQ(dm_stat(seen, &st), 0);
    EXPECT_LE(uint64_t(st.st_size), 4 * MiB) << "the writes still on their way, at most";
    std::vector<uint8_t> back;
    EXPECT_EQ(read_uneven(seen, back, size_t(st.st_size), 42), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), model.begin()));
    EXPECT_EQ(dm_close(seen), 0);
    dm_shutdown(other);
    EXPECT_EQ(dm_close(df), 0);
}

} // namespace
} // namespace dm_test
