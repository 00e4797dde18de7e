// korvane-host lsu list|props|label and image put|get|list|props|delete against a zulsim: the
// bytes come back as they went in, from files and pipes, each transfer ends with its throughput
// line, and failures print the STS number with its text and exit non-zero.
#include "tests/e2e/image_session.h"

#include <gtest/gtest.h>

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
