// korvane-host image copy (by copy extents to another storage server, by includes, and as an
// asynchronous copy) and korvane-host events (post, list with payloads, delete) against a
// zulsim: the copies hold the source's bytes and the events come back as posted.
#include "tests/e2e/image_session.h"

#include <gtest/gtest.h>

#include <regex>

using namespace korvane_test;

// The steps build on each other: the put supplies the source of all copies, and the events listed
// later are those left by the asynchronous copy and by the post. The data is 3 * 1048576 + 77 =
// 3145805 bytes, the number expected in the outputs.
TEST(HostCopy, CopiesByExtentsIncludesAndAsynchronouslyAndListsEvents) {
    ShareZulsim zul({"--server", "store1", "--server", "store2", "--async-copy-ms", "300"});
    HostRun host(zul, "korvane-host-copy", "LEGACY_BACKUP_OPT=0\nIO_PATH=1\n",
                 random_bytes((3u << 20) + 77, 12));
    const TempDir &work = host.work;
    ProcessResult put = host({"image", "put", "lsu1", "src", work.file("data")});
    ASSERT_EQ(put.status, 0) << put.err;

    // 3145805 bytes make 48 full extents of 65536 and a last one of 77 bytes, so the short tail is
    // covered too.
    ProcessResult extent = host({"image", "copy", "lsu1", "src", "lsu1", "dup", "--to-server",
                                 zul.name("store2"), "--extent", "65536"});
    ASSERT_EQ(extent.status, 0) << extent.err;
    EXPECT_TRUE(std::regex_match(
        extent.out,
        std::regex(R"(copy lsu1/src -> lsu1/dup: 3145805 bytes in [0-9.]+ seconds, [0-9.]+ MB/s
)"))) << extent.out;
    // 49 extents of 64 KiB went out as one copy of the whole image at the close.
    EXPECT_EQ(zul.z.lines_with("recv OST_COPY_EXTENT").size(), 1u);
    ProcessResult synth =
        host({"image", "copy", "lsu1", "src", "lsu1", "synth", "--mode", "include"});
    ASSERT_EQ(synth.status, 0) << synth.err;
    // This copy leaves the event named nightly that the listing shows first; the copies by extents
    // and by includes leave none.
    ProcessResult async = host({"image", "copy", "lsu1", "src", "lsu1", "later", "--mode", "async",
                                "--image-set", "nightly", "--event-flags", "1"});
    ASSERT_EQ(async.status, 0) << async.err;
    EXPECT_NE(async.out.find("3145805 bytes"), std::string::npos) << async.out;
    for (const char *name : {"synth", "later"}) {
        ProcessResult back = host({"image", "get", "lsu1", name, work.file(name)});
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_TRUE(slurp(work.file(name)) == slurp(work.file("data"))) << name;
    }
    // The copy by extents went to the other server, so its file is read from that server's
    // directory instead of through the host. The 0 in the name is the image date, as in the
    // listing below.
    EXPECT_TRUE(slurp(zul.lsu_dir("lsu1", "store2") + "/dup_0.img") == slurp(work.file("data")));

    ProcessResult post = host({"events", "post", "a", "b", "c", "--text", "mine"});
    ASSERT_EQ(post.status, 0) << post.err;
    EXPECT_NE(post.out.find("with 3 images"), std::string::npos) << post.out;
    // Lists and deletes in one run, so the pattern below must match this output; a second listing
    // would find nothing.
    ProcessResult list = host({"events", "--payload", "--delete"});
    ASSERT_EQ(list.status, 0) << list.err;
    // One image record gives a payload of 12568 bytes; three give 12568 + 2 * 12048 = 36664.
    EXPECT_TRUE(std::regex_search(
        list.out, std::regex(R"(event 1 id [0-9]+ detached payload 12568 bytes type 1
  payload nightly, 1 fragments
  image later 0 3145805 bytes on Korvane:store1:[0-9.]+
event 2 id [0-9]+ detached payload 36664 bytes type 1
  payload mine, 3 fragments
  image a 0 0 bytes on Korvane:store1:[0-9.]+
  image b 0 0 bytes on .*
  image c 0 0 bytes on .*
2 events, deleted
)"))) << list.out;
    // Shows that the events are really gone from the appliance, not just reported as deleted.
    ProcessResult none = host({"events"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "0 events\n");

    ProcessResult bad = host({"image", "copy", "lsu1", "nosuch", "lsu1", "x"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("2060018"), std::string::npos) << bad.err;
}
