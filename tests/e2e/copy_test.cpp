// Optimized duplication and synthetic includes end to end: host extents of a sparse 1 GiB image
// copied into an image of another storage server on the same zulsim, a Backup Exec target that
// takes every extent at once, and a synthetic image built from includes and writes; the bytes
// the appliance holds and those read back through the plugin equal the ranges named.
#include "tests/e2e/image_session.h"
#include "tests/e2e/zulsim_seed.h"
#include "tests/support/gtest/expect_sts.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

using namespace korvane_test;

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

// A zulsim whose state holds a complete source image before it starts.
struct SeededZulsim {
    // Declared before the process and so destroyed after it: the directory outlives the zulsim
    // that works in it.
    TempDir root{"zulsim-root"};
    std::string address = loopback_address();
    std::unique_ptr<ZulsimProcess> z;

    // The image is written before the process starts. The size may go beyond the pieces, and the
    // gaps between them read as zeros. The second server, store2, is there as a target for copies
    // between servers.
    SeededZulsim(uint64_t size, const std::vector<SeedPiece> &pieces,
                 std::vector<std::string> args = {}) {
        seed_image(root.path(), address, "store1", "lsu1", "src", "0001", size, pieces, {"store2"});
        ZulsimProcess::Options o;
        o.address = address;
        o.root = root.path();
        o.args = std::move(args);
        z = std::make_unique<ZulsimProcess>(o);
    }
    std::string name(const char *server) const {
        return std::string("Korvane:") + server + ":" + address;
    }
    std::string file(const char *server, const char *basename, const char *date) const {
        return image_file(root.path(), address, server, "lsu1", basename, date);
    }
};

stspi_lsu_t lsu_of(stspi_server_t *sh) {
    stspi_lsu_t l;
    std::memset(&l, 0, sizeof l);
    l.sh = sh;
    snprintf(l.lsu_name, sizeof l.lsu_name, "lsu1");
    return l;
}

// The bytes of [at, at + n) of a file; zeros past its end.
std::string bytes_of(const std::string &path, uint64_t at, uint64_t n) {
    // Filled with zeros first, so a read that ends early at the end of the file leaves zeros in
    // the rest.
    std::string out(n, '\0');
    int fd = ::open(path.c_str(), O_RDONLY);
    // An error comes back as text with the path in it, so two different files that both fail to
    // open do not compare as equal.
    if (fd < 0)
        return "no file " + path;
    ssize_t r = pread(fd, out.data(), n, static_cast<off_t>(at));
    ::close(fd);
    return r < 0 ? "unreadable " + path : out;
}

// A missing file gives 0, the same as an empty one.
uint64_t file_size(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The lengths of the copy extents or includes zulsim received, in order.
std::vector<uint64_t> lengths(const ZulsimProcess &z, const std::string &what) {
    std::vector<uint64_t> out;
    // Takes the number after length= from each matching line, so a line ending in length=1048576
    // adds 1048576. A line without a length is left out, which shows as a missing entry in the
    // caller's comparison.
    std::regex re(what + " source=.* length=([0-9]+)");
    for (const auto &line : z.lines_with(what + " source=")) {
        std::smatch m;
        if (std::regex_search(line, m, re))
            out.push_back(std::stoull(m[1].str()));
    }
    return out;
}

// The parts of [at, at + n) of a file that hold data (the rest reads as zeros), relative to at.
std::vector<std::pair<uint64_t, uint64_t>> data_ranges(const std::string &path, uint64_t at,
                                                       uint64_t n) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    int fd = ::open(path.c_str(), O_RDONLY);
    // An unreadable file counts as data throughout, so that the caller compares the whole range
    // and fails instead of finding nothing to compare.
    if (fd < 0)
        return {{0, n}};
    for (uint64_t pos = at; pos < at + n;) {
        // Gives pos itself when it already lies in data, and fails when no data follows up to the
        // end of the file, which ends the loop.
        off_t data = lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0 || uint64_t(data) >= at + n)
            break;
        // The end of the file counts as a hole, so a data range that runs up to it is closed as
        // well.
        off_t hole = lseek(fd, data, SEEK_HOLE);
        // Data may go on beyond the range asked for, so the end is cut to it. With at = 8 MiB and
        // n = 3 MiB, data from 8 to 12 MiB is reported as 0 to 3 MiB.
        uint64_t end = std::min<uint64_t>(hole < 0 ? at + n : uint64_t(hole), at + n);
        out.push_back({uint64_t(data) - at, end - at});
        pos = end;
    }
    ::close(fd);
    return out;
}

// Compares a region of two files where either holds data; holes read as zeros in both.
void expect_same(const std::string &a, uint64_t at_a, const std::string &b, uint64_t at_b,
                 uint64_t n) {
    // The ranges of both files are needed: data present in only one of them is a difference that
    // the other's ranges would miss. Being relative, they can be applied to both offsets. Where
    // they overlap the bytes are merely compared twice.
    auto ranges = data_ranges(a, at_a, n);
    auto more = data_ranges(b, at_b, n);
    ranges.insert(ranges.end(), more.begin(), more.end());
    for (const auto &[from, to] : ranges)
        for (uint64_t done = from; done < to; done += 8 * MiB) {
            // Pieces of at most 8 MiB limit the memory used: a range of 20 MiB is read as 8, 8 and
            // 4.
            const uint64_t piece = std::min<uint64_t>(8 * MiB, to - done);
            // Comparing to a bool keeps megabytes of binary data out of the failure report. A
            // failure returns from this helper only, and the test goes on.
            ASSERT_TRUE(bytes_of(a, at_a + done, piece) == bytes_of(b, at_b + done, piece))
                << "differs within " << done << " + " << piece;
        }
}

} // namespace

// The source is 1 GiB with about 4 MiB of data in four places, so the test moves a large range
// without storing or comparing all of it. The copies run forwards, then backwards, then with a
// gap, and the files are checked afterwards from outside the plugin.
TEST(CopyExtent, MiBExtentsOfAGiBBecomeOneCopyAndTheTargetHoldsTheSourceBytes) {
    const std::string head = seed_bytes(MiB, 1), middle = seed_bytes(64 * 1024, 2),
                      tail = seed_bytes(4096, 3), far = seed_bytes(3 * MiB, 4);
    SeededZulsim zul(GiB, {{0, head}, {300 * MiB, middle}, {8 * MiB, far}, {GiB - 4096, tail}});
    ASSERT_EQ(
        run_in_child([&] {
            PluginSession s({"IO_PATH=1"});
            const auto *t = s.table();
            stspi_server_t *sh1 = nullptr, *sh2 = nullptr;
            ASSERT_STS(s.open(zul.name("store1"), "", "", &sh1), STS_OK) << s.transcript();
            stspi_credential_t cred{};
            // The target server is opened through the handle of the source server, and gets a
            // handle of its own that has to be closed as well.
            ASSERT_STS(t->open_target_server(sh1, zul.name("store2").c_str(), &cred, nullptr, &sh2),
                       STS_OK)
                << s.transcript();
            stspi_lsu_t lsu1 = lsu_of(sh1), lsu2 = lsu_of(sh2);
            auto sdef = image_def("src", "0001"), ddef = image_def("dst", "0002");
            stspi_image_t *src = nullptr, *dst = nullptr;
            ASSERT_STS(t->open_image(&lsu1, &sdef, STS_O_READ, &src), STS_OK) << s.transcript();
            ASSERT_STS(t->create_image(&lsu2, &ddef, 0, &dst), STS_OK) << s.transcript();
            // Every extent continues the one before it in both source and target, so the plugin
            // can join all 1024 into one copy. Each call still reports its full MiB as copied,
            // although nothing needs to have been sent by then.
            for (uint64_t i = 0; i < 1024; i++) {
                uint64_t copied = 0;
                ASSERT_STS(t->copy_extent(dst, i * MiB, src, i * MiB, MiB, 0, &copied), STS_OK)
                    << i << s.transcript();
                ASSERT_EQ(copied, MiB);
            }
            // Backwards from 10 MiB to 8 MiB, then a jump: the three go out as one copy first.
            for (uint64_t at : {10 * MiB, 9 * MiB, 8 * MiB}) {
                uint64_t copied = 0;
                // Source and target both step down by 1 MiB, so the three join to 3 MiB from
                // source offset 8 MiB to target offset 1 GiB + 8 MiB. The first of them does not
                // continue the run before it, which forces that run out.
                ASSERT_STS(t->copy_extent(dst, GiB + at, src, at, MiB, 0, &copied), STS_OK);
            }
            uint64_t copied = 0;
            // Neither offset adjoins the previous range, so this starts a third copy. Only the
            // first 64 KiB of it hold data in the source.
            ASSERT_STS(t->copy_extent(dst, GiB + 100 * MiB, src, 300 * MiB, 2 * MiB, 0, &copied),
                       STS_OK);
            // The target is closed before the source, since a copy still waiting to be sent needs
            // both images.
            EXPECT_STS(t->close_image(dst, 1), STS_OK) << s.transcript();
            EXPECT_STS(t->close_image(src, 0), STS_OK);

            // Read back through the plugin where the source had data.
            ASSERT_STS(t->open_image(&lsu2, &ddef, STS_O_READ, &dst), STS_OK) << s.transcript();
            std::vector<uint8_t> buf(MiB);
            uint64_t count = 0;
            ASSERT_STS(t->read_image(dst, buf.data(), MiB, 0, &count), STS_OK);
            EXPECT_EQ(std::string(buf.begin(), buf.begin() + count), head);
            // This MiB was the last of the three backward extents, so reading the start of the far
            // piece here shows that joining them kept their order.
            ASSERT_STS(t->read_image(dst, buf.data(), MiB, GiB + 8 * MiB, &count), STS_OK);
            EXPECT_EQ(std::string(buf.begin(), buf.begin() + count), far.substr(0, MiB));
            EXPECT_STS(t->close_image(dst, 0), STS_OK);
            EXPECT_STS(s.close(sh2), STS_OK);
            EXPECT_STS(s.close(sh1), STS_OK);
            EXPECT_STS(s.terminate(), STS_OK);
        }),
        0);
    const ZulsimProcess &z = *zul.z;
    // 1024 + 3 + 1 calls arrived as three requests, in the order in which their ranges were
    // closed.
    EXPECT_EQ(lengths(z, "copy extent"), (std::vector<uint64_t>{GiB, 3 * MiB, 2 * MiB}));
    EXPECT_EQ(z.lines_with("flags=0x3 timeout=43200 copied=1073741824").size(), 1u) << z.output();
    const std::string from = zul.file("store1", "src", "0001"),
                      to = zul.file("store2", "dst", "0002");
    // The last copy ends at 1 GiB + 100 MiB + 2 MiB. The size must include its tail even though
    // the source has only a hole there.
    EXPECT_EQ(file_size(to), GiB + 102 * MiB);
    expect_same(to, 0, from, 0, GiB);
    expect_same(to, GiB + 8 * MiB, from, 8 * MiB, 3 * MiB);
    expect_same(to, GiB + 100 * MiB, from, 300 * MiB, 2 * MiB);
    // No copy named the 8 MiB after the first GiB, so the target must hold no data there.
    EXPECT_TRUE(data_ranges(to, GiB, 8 * MiB).empty()) << "a hole between the copies";
}

// The target's name begins with BEOST_, and here nothing is kept back for joining: the one call is
// sent on in pieces of at most OPDUP_MBYTES, 1 MiB each.
TEST(CopyExtent, ABackupExecTargetTakesEveryExtentAtOnce) {
    const std::string data = seed_bytes(10 * MiB, 5);
    SeededZulsim zul(10 * MiB, {{0, data}});
    ASSERT_EQ(run_in_child([&] {
                  PluginSession s({"IO_PATH=1", "OPDUP_MBYTES=1"});
                  const auto *t = s.table();
                  stspi_server_t *sh = nullptr;
                  ASSERT_STS(s.open(zul.name("store1"), "", "", &sh), STS_OK);
                  stspi_lsu_t lsu = lsu_of(sh);
                  auto sdef = image_def("src", "0001"), ddef = image_def("BEOST_dst", "0002");
                  stspi_image_t *src = nullptr, *dst = nullptr;
                  ASSERT_STS(t->open_image(&lsu, &sdef, STS_O_READ, &src), STS_OK);
                  ASSERT_STS(t->create_image(&lsu, &ddef, 0, &dst), STS_OK) << s.transcript();
                  uint64_t copied = 0;
                  // 5 * MiB / 2 is 2621440 bytes, two and a half pieces. Source and target offsets
                  // differ, so mixing them up would show in the bytes.
                  ASSERT_STS(t->copy_extent(dst, 0, src, MiB, 5 * MiB / 2, 0, &copied), STS_OK)
                      << s.transcript();
                  EXPECT_EQ(copied, 5 * MiB / 2);
                  // The target's file was closed for the copies and is open again: it takes
                  // writes after them.
                  const std::vector<uint8_t> more(4096, 0x77);
                  uint64_t count = 0;
                  // Written exactly where the copied range ends, so a wrong file position would
                  // damage the copied bytes or leave a gap.
                  EXPECT_STS(
                      t->write_image(dst, nullptr, more.data(), more.size(), 5 * MiB / 2, &count),
                      STS_OK)
                      << s.transcript();
                  EXPECT_STS(t->close_image(dst, 1), STS_OK) << s.transcript();
                  EXPECT_STS(t->close_image(src, 0), STS_OK);
                  EXPECT_STS(s.close(sh), STS_OK);
              }),
              0);
    // 1 + 1 + 0.5 MiB, all from the single call.
    EXPECT_EQ(lengths(*zul.z, "copy extent"), (std::vector<uint64_t>{MiB, MiB, MiB / 2}));
    const std::string to = zul.file("store1", "BEOST_dst", "0002");
    EXPECT_EQ(bytes_of(to, 0, 5 * MiB / 2), data.substr(MiB, 5 * MiB / 2));
    EXPECT_EQ(bytes_of(to, 5 * MiB / 2, 4096), std::string(4096, '\x77'));
}

// Builds an image of 5.5 MiB from four included ranges and one write. In MiB, the target takes 0-2
// from source 0-2, 2-4 from source 5-7, 4-5 from the written bytes and 5-5.5 from source 0-0.5.
// The same layout is then expected on reading back.
TEST(Include, ASyntheticImageHoldsTheRangesItNames) {
    const std::string base = seed_bytes(10 * MiB, 6);
    SeededZulsim zul(10 * MiB, {{0, base}});
    const std::vector<uint8_t> written = random_bytes(MiB, 7);
    ASSERT_EQ(
        run_in_child([&] {
            PluginSession s({"IO_PATH=1"});
            const auto *t = s.table();
            stspi_server_t *sh = nullptr;
            ASSERT_STS(s.open(zul.name("store1"), "", "", &sh), STS_OK);
            stspi_lsu_t lsu = lsu_of(sh);
            auto bdef = image_def("src", "0001"), sdef = image_def("synth", "0002");
            stspi_image_t *src = nullptr, *synth = nullptr;
            ASSERT_STS(t->open_image(&lsu, &bdef, STS_O_READ, &src), STS_OK);
            ASSERT_STS(t->create_image(&lsu, &sdef, 0, &synth), STS_OK);
            // Checks the count along with every call: the full length on success, 0 on failure. An
            // include that is only cached counts as success, so these checks say nothing yet about
            // the appliance.
            auto include = [&](uint64_t to, uint64_t from, uint64_t n) {
                uint64_t got = 0;
                sts_t rc = t->include_in_image(synth, to, src, from, n, &got);
                EXPECT_EQ(got, rc == STS_OK ? n : 0);
                return rc;
            };
            ASSERT_STS(include(0, 0, MiB), STS_OK);
            ASSERT_STS(include(MiB, MiB, MiB), STS_OK);
            ASSERT_STS(include(3 * MiB, 6 * MiB, MiB), STS_OK); // out of order: 2 MiB go out
            // This range lies directly before the previous one in both source and target, so the
            // two join to 2 MiB from source 5 MiB to target 2 MiB.
            ASSERT_STS(include(2 * MiB, 5 * MiB, MiB), STS_OK); // backwards
            uint64_t count = 0;
            // A write sends the cache before its bytes.
            ASSERT_STS(t->write_image(synth, nullptr, written.data(), MiB, 4 * MiB, &count), STS_OK)
                << s.transcript();
            // Half a MiB that nothing follows, so it stays cached until the close.
            ASSERT_STS(include(5 * MiB, 0, MiB / 2), STS_OK);
            s.mark();
            // The totals expected from this close are 2 + 2 + 0.5 MiB of includes, 4608 KB, and 1
            // MiB of writes, 1024 KB.
            ASSERT_STS(t->close_image(synth, 1), STS_OK) << s.transcript(); // sends the rest
            // Only bytes the appliance took count as synthesized.
            EXPECT_TRUE(s.said("KB synthesized=4608, KB written=1024")) << s.transcript();
            EXPECT_STS(t->close_image(src, 0), STS_OK);

            ASSERT_STS(t->open_image(&lsu, &sdef, STS_O_READ, &synth), STS_OK);
            std::vector<uint8_t> got;
            // An odd read size, so that the reads do not line up with the MiB boundaries where the
            // pieces meet.
            ASSERT_STS(read_all(t, synth, 1000003, &got), STS_OK);
            std::string want = base.substr(0, 2 * MiB) + base.substr(5 * MiB, 2 * MiB) +
                               std::string(written.begin(), written.end()) +
                               base.substr(0, MiB / 2);
            EXPECT_TRUE(std::string(got.begin(), got.end()) == want) << got.size();
            EXPECT_STS(t->close_image(synth, 0), STS_OK);
            EXPECT_STS(s.close(sh), STS_OK);
        }),
        0);
    // Five calls became three requests: 0-2 MiB joined forwards, 2-4 MiB joined backwards, and the
    // half MiB from the close.
    EXPECT_EQ(lengths(*zul.z, "include"), (std::vector<uint64_t>{2 * MiB, 2 * MiB, MiB / 2}));
}

// The fault makes the zulsim refuse the include, which the plugin learns only when it sends the
// cached range, so the error appears at the close and not at the call that caused it.
TEST(Include, AFailedIncludeCountsNothingAndAbortsThePair) {
    SeededZulsim zul(4 * MiB, {{0, seed_bytes(4 * MiB, 8)}},
                     {"--fault", "OST_INCLUDE_IN_IMAGE:status=0x21E00011"});
    ASSERT_EQ(run_in_child([&] {
                  PluginSession s({"IO_PATH=1"});
                  const auto *t = s.table();
                  stspi_server_t *sh = nullptr;
                  ASSERT_STS(s.open(zul.name("store1"), "", "", &sh), STS_OK);
                  stspi_lsu_t lsu = lsu_of(sh);
                  auto bdef = image_def("src", "0001"), sdef = image_def("synth", "0002");
                  stspi_image_t *src = nullptr, *synth = nullptr;
                  ASSERT_STS(t->open_image(&lsu, &bdef, STS_O_READ, &src), STS_OK);
                  ASSERT_STS(t->create_image(&lsu, &sdef, 0, &synth), STS_OK);
                  const std::vector<uint8_t> data(MiB, 1);
                  uint64_t n = 0;
                  // A real write goes first, so that the totals at the close have written bytes to
                  // show beside the failed include.
                  ASSERT_STS(t->write_image(synth, nullptr, data.data(), MiB, 0, &n), STS_OK);
                  ASSERT_STS(t->include_in_image(synth, MiB, src, 0, MiB, &n), STS_OK);
                  EXPECT_EQ(n, MiB); // cached
                  s.mark();
                  // The close answers the failed flush; the source, marked too, aborts.
                  EXPECT_STS(t->close_image(synth, 1), STS_ERR_SYSCALL);
                  // The rate follows the written total directly, leaving no place for a
                  // synthesized count between them.
                  EXPECT_TRUE(s.said("KB written=1024, KB/sec")) << s.transcript();
                  EXPECT_FALSE(s.said("KB synthesized"));
                  // The source took no part in the failed close, but a failed flush concerns both
                  // images of the pair, so its own close may not report success.
                  EXPECT_STS(t->close_image(src, 0), STS_ERR_ABORTED);
                  EXPECT_STS(s.close(sh), STS_OK);
              }),
              0);
}

// Two obstacles in one call: the first two copy requests are answered as busy, and the third is
// accepted but limited to 3 of the 4 MiB asked for.
TEST(CopyExtent, ABusyStreamIsRetriedAndAShortCopyIsReported) {
    SeededZulsim zul(8 * MiB, {{0, seed_bytes(8 * MiB, 9)}},
                     {"--fault", "OST_COPY_EXTENT:status=0x21E0000C,count=2", "--copy-limit",
                      std::to_string(3 * MiB), "--status-text",
                      "OST_COPY_EXTENT:all replication streams are in use"});
    ASSERT_EQ(run_in_child([&] {
                  // Shortens the plugin's waits between retries; the message checked below still
                  // names the full 5 seconds.
                  setenv("KORVANE_TEST_TIME_SCALE", "0.01", 1);
                  // The extent is exactly OPDUP_MBYTES long, so it is sent during the copy_extent
                  // call, and that call returns the error instead of a later close.
                  PluginSession s({"IO_PATH=1", "OPDUP_MBYTES=4"});
                  const auto *t = s.table();
                  stspi_server_t *sh = nullptr;
                  ASSERT_STS(s.open(zul.name("store1"), "", "", &sh), STS_OK);
                  stspi_lsu_t lsu = lsu_of(sh);
                  auto sdef = image_def("src", "0001"), ddef = image_def("dst", "0002");
                  stspi_image_t *src = nullptr, *dst = nullptr;
                  ASSERT_STS(t->open_image(&lsu, &sdef, STS_O_READ, &src), STS_OK);
                  ASSERT_STS(t->create_image(&lsu, &ddef, 0, &dst), STS_OK);
                  uint64_t copied = 0;
                  s.mark();
                  EXPECT_STS(t->copy_extent(dst, 0, src, 0, 4 * MiB, 0, &copied), STS_ERR_SOFTWARE);
                  EXPECT_TRUE(s.said("No replication streams available, waiting for 5 seconds "
                                     "to retry"));
                  EXPECT_TRUE(s.said("Copy partially successful."));
                  // The appliance's own word on the copy, asked after each busy answer and after
                  // the short copy.
                  size_t status_lines = 0;
                  // The comparison adds 1 for a match and 0 otherwise. The full line has to match,
                  // including its line break.
                  for (const auto &m : s.messages())
                      status_lines += m == "store1 status: all replication streams are in use\n";
                  EXPECT_EQ(status_lines, 3u) << s.transcript();
                  // The pair's flush failed: both closes abort.
                  EXPECT_STS(t->close_image(dst, 1), STS_ERR_ABORTED);
                  EXPECT_STS(t->close_image(src, 0), STS_ERR_ABORTED);
                  EXPECT_STS(s.close(sh), STS_OK);
              }),
              0);
    const ZulsimProcess &z = *zul.z;
    // Two busy answers and one short copy: the busy ones are retried, the short one is not.
    EXPECT_EQ(z.lines_with("recv OST_COPY_EXTENT").size(), 3u);
    // One status question for each of the three copy requests, matching the three status lines
    // counted in the child.
    EXPECT_EQ(z.lines_with("recv OST_GET_STATUS_INFO").size(), 3u);
    // The zulsim copied 3 of 4 MiB, which leaves 4194304 - 3145728 = 1048576 bytes unwritten.
    EXPECT_EQ(z.lines_with("unwritten 1048576 bytes of handle").size(), 1u) << z.output();
}
