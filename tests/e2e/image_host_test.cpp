// korvane-host lsu list|props|label and image put|get|list|props|delete against a zulsim: the
// bytes come back as they went in, from files and pipes, each transfer ends with its throughput
// line, and failures print the STS number with its text and exit non-zero.
#include "tests/e2e/image_session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>

using namespace korvane_test;

TEST(HostImages, PutGetListPropsDeleteAndLsuCommands) {
    ShareZulsim zul({"--protocol", "6", "--lsu", "lsu1", "--lsu", "lsu2"});
    HostRun host(zul, "korvane-host-images", "LEGACY_BACKUP_OPT=0\nTCP_NODELAY=1\nIO_PATH=1\n",
                 random_bytes((5u << 20) + 333, 11));
    const TempDir &work = host.work;
    const std::regex line(R"((put|get) lsu1/img: 5243213 bytes in [0-9.]+ seconds, [0-9.]+ MB/s
)");

    ProcessResult put =
        host({"image", "put", "lsu1", "img", work.file("data"), "--piece", "70001"});
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_TRUE(std::regex_match(put.out, line)) << put.out;
    EXPECT_EQ(put.err, "") << "no progress bar off a terminal";

    ProcessResult get = host({"image", "get", "lsu1", "img", work.file("back")});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(std::regex_match(get.out, line)) << get.out;
    EXPECT_TRUE(slurp(work.file("back")) == slurp(work.file("data")));

    // In place, over files longer and shorter than the image and holding other bytes: each ends
    // as the image, nothing of its old bytes left.
    for (size_t size : {size_t(7u << 20), size_t(4096)}) {
        SCOPED_TRACE(size);
        {
            std::ofstream f(work.file("over"), std::ios::binary | std::ios::trunc);
            f << std::string(size, 'x');
        }
        ProcessResult over =
            host({"image", "get", "lsu1", "img", work.file("over"), "--in-place"});
        ASSERT_EQ(over.status, 0) << over.err;
        EXPECT_TRUE(std::regex_match(over.out, line)) << over.out;
        EXPECT_TRUE(slurp(work.file("over")) == slurp(work.file("data")));
    }

    // Standard input and output: the bytes alone on standard output, the line on standard error.
    ProcessResult piped = run_process({"/bin/sh", "-c",
                                       std::string(host_path) +
                                           " image put lsu2 p - --date 7 "
                                           "--server " +
                                           zul.name() + " < " + work.file("data")},
                                      host.env);
    ASSERT_EQ(piped.status, 0) << piped.err;
    ProcessResult out = host({"image", "get", "lsu2", "p", "-", "--date", "7"});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(out.out == slurp(work.file("data")));
    EXPECT_NE(out.err.find("get lsu2/p: 5243213 bytes in"), std::string::npos) << out.err;

    ProcessResult list = host({"image", "list", "lsu1"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "img 0\n");
    ProcessResult props = host({"image", "props", "lsu2", "p", "--date", "7"});
    EXPECT_EQ(props.status, 0) << props.err;
    EXPECT_NE(props.out.find("size: 5243213\ncomplete: yes\n"), std::string::npos) << props.out;

    ProcessResult label = host({"lsu", "label", "lsu2", "weekly"});
    EXPECT_EQ(label.status, 0) << label.err;
    ProcessResult lsus = host({"lsu", "list"});
    EXPECT_EQ(lsus.status, 0) << lsus.err;
    EXPECT_TRUE(std::regex_match(
        lsus.out, std::regex("lsu1 capacity=[0-9]+ used=5243213\nlsu2 capacity=[0-9]+ "
                             "used=5243213\n")))
        << lsus.out;
    ProcessResult lprops = host({"lsu", "props", "lsu2"});
    EXPECT_NE(lprops.out.find("label: weekly\n"), std::string::npos) << lprops.out;

    // Failures: the STS number and its text, and a non-zero exit.
    ProcessResult again = host({"image", "put", "lsu1", "img", work.file("data")});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("create_image lsu1/img failed: 2060006 (object already exists)"),
              std::string::npos)
        << again.err;
    ProcessResult del = host({"image", "delete", "lsu1", "img"});
    EXPECT_EQ(del.status, 0) << del.err;
    ProcessResult gone = host({"image", "get", "lsu1", "img", work.file("none")});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("2060018 (file not found)"), std::string::npos) << gone.err;
    ProcessResult nolsu = host({"lsu", "props", "nope"});
    EXPECT_EQ(nolsu.status, 1);
    EXPECT_NE(nolsu.err.find("2060018"), std::string::npos) << nolsu.err;
    ProcessResult nofile = host({"image", "put", "lsu1", "x", work.file("missing")});
    EXPECT_EQ(nofile.status, 1);
    EXPECT_NE(nofile.err.find("cannot open"), std::string::npos) << nofile.err;
    ProcessResult usage = host({"image", "put", "lsu1"});
    EXPECT_EQ(usage.status, 2) << usage.err;
}

// An image whose data on the appliance was cut to half restores as a failure, on the DM and the
// NAS path: the plugin fails the read that ends before the appliance's image size, and
// korvane-host (when the plugin could not learn that size) fails a get that brought another
// number of bytes than the image's.
TEST(HostImages, AnImageWhoseDataIsShortIsNoRestore) {
    struct Case {
        const char *name, *protocol, *io_path;
        std::vector<std::string> more; // zulsim arguments
        const char *said;
    } cases[] = {
        {"DM", "6", "1", {}, "the image's data is short"},
        {"NAS", "0", "2", {}, "the image's data is short"},
        {"DM, size unknown to the plugin",
         "6",
         "1",
         {"--fault", "OST_GET_IMAGE_PROP_BYNAME:status=0x21E00016"},
         "read 50000 bytes of an image of 100000 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--protocol", c.protocol};
        ShareZulsim zul(args);
        HostRun host(zul, "korvane-host-short",
                     std::string("LEGACY_BACKUP_OPT=0\nIO_PATH=") + c.io_path + "\n",
                     random_bytes(100000, 12));
        ASSERT_EQ(host({"image", "put", "lsu1", "img", host.work.file("data")}).status, 0);
        ASSERT_EQ(::truncate((zul.lsu_dir() + "/img_0.img").c_str(), 50000), 0);
        if (!c.more.empty()) {
            args.insert(args.end(), c.more.begin(), c.more.end());
            const auto again = ShareZulsim::options(zul.share, args, zul.z.address()).args;
            zul.z.restart(&again);
        }
        ProcessResult get = host({"image", "get", "lsu1", "img", host.work.file("back")});
        EXPECT_EQ(get.status, 1) << get.out << get.err;
        EXPECT_NE(get.err.find(c.said), std::string::npos) << get.err;
    }
}

// The file's side of a put or get runs on a thread of its own: its failure still fails the
// transfer with the reason, after the pieces already moved, and never leaves it waiting.
TEST(HostImages, AFailingFileSideFailsTheTransfer) {
    ShareZulsim zul({"--protocol", "6"});
    HostRun host(zul, "korvane-host-sides", "LEGACY_BACKUP_OPT=0\nIO_PATH=1\n",
                 random_bytes(3u << 20, 15));
    ASSERT_EQ(host({"image", "put", "lsu1", "img", host.work.file("data")}).status, 0);
    struct Case {
        std::vector<std::string> args;
        const char *said;
    } cases[] = {
        // A restore onto a full device: the writer fails, the reads stop.
        {{"image", "get", "lsu1", "img", "/dev/full", "--piece", "65536"},
         "cannot write /dev/full: No space left on device"},
        // A regular file whose read fails (read ahead on the second thread) and a directory
        // (read on the first).
        {{"image", "put", "lsu1", "mem", "/proc/self/mem"}, "cannot read /proc/self/mem"},
        {{"image", "put", "lsu1", "dir", host.work.path()}, "Is a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[4]);
        ProcessResult r = host(c.args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    for (const char *image : {"mem", "dir"}) {
        ProcessResult props = host({"image", "props", "lsu1", image});
        ASSERT_EQ(props.status, 0) << props.err;
        EXPECT_NE(props.out.find("complete: no"), std::string::npos) << props.out;
    }
}

// Two names never share one file: a date holding '_' is refused, so that image a of date b_0
// cannot take the file of image a_b of date 0.
TEST(HostImages, ADateThatWouldShareAnotherImagesFileIsRefused) {
    ShareZulsim zul({"--protocol", "6"});
    HostRun host(zul, "korvane-host-names", "LEGACY_BACKUP_OPT=0\nIO_PATH=1\n",
                 random_bytes(70000, 13));
    ASSERT_EQ(host({"image", "put", "lsu1", "a_b", host.work.file("data")}).status, 0);
    std::ofstream(host.work.file("other")) << "other bytes";
    ProcessResult second =
        host({"image", "put", "lsu1", "a", host.work.file("other"), "--date", "b_0"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("2060001"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("a date may not hold '_'"), std::string::npos) << second.err;
    ProcessResult get = host({"image", "get", "lsu1", "a_b", host.work.file("back")});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(slurp(host.work.file("back")) == slurp(host.work.file("data")));
}

// A backup and restore that succeed leave no ERROR line in the plugin's log (the default level
// writes ERROR lines only), on the DM and the NAS path.
TEST(HostImages, ASuccessfulBackupLogsNoError) {
    for (const char *path : {"1", "2"}) {
        SCOPED_TRACE(std::string("IO_PATH=") + path);
        ShareZulsim zul({"--protocol", std::string(path) == "1" ? "6" : "0"});
        HostRun host(zul, "korvane-host-clean",
                     std::string("LEGACY_BACKUP_OPT=0\nIO_PATH=") + path + "\n",
                     random_bytes(3u << 20, 14));
        ProcessResult put = host({"image", "put", "lsu1", "img", host.work.file("data")});
        ASSERT_EQ(put.status, 0) << put.err;
        ProcessResult get = host({"image", "get", "lsu1", "img", host.work.file("back")});
        ASSERT_EQ(get.status, 0) << get.err;
        EXPECT_EQ(put.err + get.err, "");
        const std::string log = slurp(host.work.file("libstspiKorvane0.log"));
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    }
}

// The data-mover path keeps to the LSU's capacity, as the NAS path's reservations do: a put
// larger than the LSU fails out of space, and once that image is deleted its room is there
// again.
TEST(HostImages, TheDataMoverPathKeepsToTheLsusCapacity) {
    ShareZulsim zul({"--protocol", "6", "--capacity", std::to_string(64u << 20)});
    HostRun host(zul, "korvane-host-capacity", "LEGACY_BACKUP_OPT=0\nIO_PATH=1\n",
                 random_bytes(100u << 20, 17));
    ProcessResult big = host({"image", "put", "lsu1", "big", host.work.file("data")});
    EXPECT_EQ(big.status, 1) << big.out;
    EXPECT_NE(big.err.find("2060031 (out of space)"), std::string::npos) << big.err;
    ASSERT_EQ(host({"image", "delete", "lsu1", "big"}).status, 0);
    ASSERT_EQ(::truncate(host.work.file("data").c_str(), 32u << 20), 0);
    ProcessResult fits = host({"image", "put", "lsu1", "fits", host.work.file("data")});
    EXPECT_EQ(fits.status, 0) << fits.err;
    ProcessResult list = host({"lsu", "list"});
    EXPECT_NE(list.out.find("used=" + std::to_string(32u << 20)), std::string::npos) << list.out;
}

// The NAS path reserves the LSU's room before each write, and the plugin sends the host a
// message for every one: a put beyond the room fails at the write the appliance refuses, after
// the pieces before it, and says the plugin's reasons for that write; the image stays
// incomplete at the bytes that fitted.
TEST(HostImages, ANasPutBeyondTheLsusRoomSaysWhyItsWriteFailed) {
    ShareZulsim zul({"--protocol", "0", "--capacity", std::to_string(8u << 20)});
    HostRun host(zul, "korvane-host-nas-room", "LEGACY_BACKUP_OPT=0\nIO_PATH=2\n",
                 random_bytes(20u << 20, 18));
    ProcessResult big =
        host({"image", "put", "lsu1", "big", host.work.file("data"), "--piece", "65536"});
    EXPECT_EQ(big.status, 1) << big.out;
    EXPECT_TRUE(std::regex_match(
        big.err,
        std::regex(
            "korvane-host: plugin ERROR: Received error\\(2060031\\) from server for "
            "OST_RESERVE_LSUSPACE\n"
            "korvane-host: plugin ERROR: EXIT pgn_write_image: \\(out of space:2060031\\)[^\n]*\n"
            "korvane-host: write_image lsu1/big failed: 2060031 \\(out of space\\)\n")))
        << big.err;
    ProcessResult props = host({"image", "props", "lsu1", "big"});
    ASSERT_EQ(props.status, 0) << props.err;
    EXPECT_NE(props.out.find("size: " + std::to_string(8u << 20) + "\ncomplete: no\n"),
              std::string::npos)
        << props.out;
}
