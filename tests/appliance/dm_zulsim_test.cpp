// zulsim's data mover: its --dm-fault knobs, where image bytes are kept, and a session with a
// running zulsim.
#include "appliance/dm_zulsim.h"
#include "appliance/zulsim_store.h"
#include "tests/appliance/dm_support.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

namespace dm_test {
namespace {

// Checks zulsim's data mover from the text of its faults up to a live session. The first two tests
// call the fault parser and the name-to-path mapping directly, with no server. The last starts a
// zulsim process whose third write fails, then creates, writes, closes, reopens and reads images
// through the dm_ calls, comparing the stored file with the bytes sent. Its writes count towards
// the fault across both images, so their number and order matter.
TEST(DmZulsim, FaultTexts) {
    dm_server_options o;
    std::string error;
    ASSERT_TRUE(dm_server_parse_fault(
        "fail-write=3,status=-811,every,short-read=1000,delay=5,drop-after=7,no-reconnect,"
        "bsz=131072,reserve-mb=10",
        &o, &error))
        << error;
    EXPECT_EQ(o.fail_write_n, 3u);
    EXPECT_EQ(o.fail_write_status, -811);
    EXPECT_TRUE(o.fail_write_every);
    EXPECT_EQ(o.short_read, 1000u);
    EXPECT_EQ(o.delay_ms, 5u);
    EXPECT_EQ(o.drop_after_writes, 7u);
    EXPECT_TRUE(o.drop_refuses_reconnect);
    EXPECT_EQ(o.pref_bsz, 131072u);
    EXPECT_EQ(o.pref_reserve_mb, 10);
    // These cover a zero count, a word for a number, a size over its limit, an unknown knob, a
    // value on a knob that takes none, a negative delay and a reserve that is too large. Each gets
    // fresh options, so nothing parsed earlier can leak in.
    for (const char *bad : {"fail-write=0", "status=x", "short-read=300000", "bogus", "every=1",
                            "delay=-1", "reserve-mb=70000"}) {
        dm_server_options p;
        EXPECT_FALSE(dm_server_parse_fault(bad, &p, &error)) << bad;
        EXPECT_NE(error.find("--dm-fault"), std::string::npos);
    }
}

TEST(DmZulsim, ImageNamesMapToTheirDataFiles) {
    korvane_test::TempDir dir;
    zulsim_config_t config;
    config.address = "127.0.0.1";
    config.root = dir.path();
    zulsim_store_t store;
    std::string error;
    ASSERT_TRUE(zulsim_store_open(&store, config, &error)) << error;
    zulsim_image_t image;
    image.basename = "img_a";
    image.date = "1700";
    // The image is put into the store by hand under its basename and date. As the basename itself
    // holds '_', the file name img_a_1700 must resolve to img_a and 1700, not to img and a_1700.
    store.servers["store1"].lsus["lsu1"].images[zulsim_image_key("img_a", "1700")] = image;
    EXPECT_EQ(dm_zulsim_path(&store, "store1_host.example/lsu1/img_a_1700.img"),
              zulsim_image_path(&store, "store1", "lsu1", image));
    EXPECT_EQ(dm_zulsim_path(&store, "other/x.img"), dir.path() + "/dm/other/x.img")
        << "a name that is no image of the store";
    // A name that climbs with ".." maps to an empty path instead of falling back to the dm folder
    // as the name above does.
    EXPECT_EQ(dm_zulsim_path(&store, "store1_h/lsu1/../../x.img"), "");
}

TEST(DmZulsim, ServesASessionAndItsFaults) {
    korvane_test::ZulsimProcess z({"--dm-fault", "fail-write=3"});
    EXPECT_FALSE(z.lines_with("data mover on").empty());
    int32_t on = 1;
    dm_set_opts(3, &on, 4);
    int rc = 1;
    dm_client *c =
        dm_session(z.address().c_str(), 3095, nullptr, nullptr, 0, 1, 0, nullptr, 0, 0, &rc);
    ASSERT_NE(c, nullptr) << rc;
    const auto data = random_bytes(2 * 262144, 21);
    int32_t err = 0;
    dm_file_handle_t *df = dm_open(c, "x/y.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(df, nullptr) << err;
    // This one call of 524288 bytes reaches the appliance as two writes of 262144, which is why
    // the 1000-byte write further down is the third and meets the fault.
    EXPECT_EQ(dm_write(df, data.data(), 0, int32_t(data.size())), int32_t(data.size()));
    EXPECT_EQ(dm_close(df), 0);
    EXPECT_TRUE(read_file(z.root() + "/dm/x/y.img") == data);

    df = dm_open(c, "x/y.img", DM_O_OPEN_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(dm_read(df, back.data(), 0, int32_t(back.size()), nullptr), int32_t(back.size()));
    EXPECT_TRUE(back == data);
    EXPECT_EQ(dm_close(df), 0);

    df = dm_open(c, "x/z.img", DM_O_CREATE_IMAGE, &err);
    ASSERT_NE(df, nullptr);
    EXPECT_EQ(dm_write(df, data.data(), 0, 1000), 1000) << "the third write of the appliance";
    // dm_write has already reported all 1000 bytes as taken, so the appliance's failure surfaces
    // only at the close. A caller that ignores the result of dm_close would miss it.
    EXPECT_EQ(dm_close(df), DM_ERR_NOSPC);
    dm_shutdown(c);
}

} // namespace
} // namespace dm_test
