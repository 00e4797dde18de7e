// Server properties in both forms, asynchronous whole-image copies (running, waited for
// without and with blocking, cancelled, holding their server handle) and I/O control, through
// the plugin's entry table against a zulsim.
#include "tests/e2e/plugin_session.h"
#include "tests/e2e/zulsim_seed.h"
#include "tests/support/gtest/expect_sts.h"
#include "tests/support/process.h"
#include "transport/ost_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

using namespace korvane_test;

namespace {

// A file that cannot be opened gives an empty string, so comparing it with a source that has bytes
// fails instead of passing unnoticed.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The value initialisation zeroes all fields not set here. Names too long for their fields are
// truncated and stay terminated.
stspi_image_def_v10_t image_def(const char *basename, const char *date) {
    stspi_image_def_v10_t d{};
    d.version = 10;
    snprintf(d.def.basename, sizeof d.def.basename, "%s", basename);
    snprintf(d.def.img_date, sizeof d.def.img_date, "%s", date);
    return d;
}

// The LSU only borrows the server handle: it must not be used after that handle is closed, and
// closing stays with the caller.
stspi_lsu_t lsu_of(stspi_server_t *sh, const char *name) {
    stspi_lsu_t l{};
    l.sh = sh;
    snprintf(l.lsu_name, sizeof l.lsu_name, "%s", name);
    return l;
}

stspi_imageset_t image_set(const char *text) {
    stspi_imageset_t s{};
    snprintf(s.text, sizeof s.text, "%s", text);
    return s;
}

// The capabilities the plugin hands on from an appliance above operating version 9.
const int listed_bits[] = {40,  50,  70,  80,  100, 120, 130, 140, 150, 160, 170,
                           190, 200, 210, 220, 230, 240, 250, 260, 270, 360, 350,
                           460, 180, 480, 481, 500, 20,  600, 410, 330, 390, 380};

} // namespace

// One zulsim serves two children, one per operating version, so each version gets a plugin session
// of its own. The same expectations are applied to the answer by handle and to the answer by name.
TEST(ServerProperties, AllWordsAtVersion9AndOnlyTheListedBitsAbove) {
    ZulsimProcess z;
    for (uint64_t master : {9, 11}) {
        SCOPED_TRACE(master);
        ASSERT_EQ(run_in_child([&] {
                      PluginSession s({}, master);
                      stspi_server_t *sh = nullptr;
                      ASSERT_STS(s.open(server_name(z), "", "", &sh), STS_OK) << s.transcript();
                      // make_unique zeroes the structs, so every value found later, apart from the
                      // bit set just below, was written by the plugin.
                      auto by_handle = std::make_unique<stspi_server_info_t>();
                      auto by_name = std::make_unique<stspi_server_info_t>();
                      // A bit the host had set stays set; zulsim announces every capability.
                      by_handle->capabilities[0] = 0x1;
                      by_name->capabilities[0] = 0x1;
                      ASSERT_STS(s.table()->get_server_prop(sh, by_handle.get()), STS_OK);
                      ASSERT_STS(s.table()->get_server_prop_byname(
                                     host_context(), server_name(z).c_str(), by_name.get()),
                                 STS_OK)
                          << s.transcript();
                      for (const auto *info : {by_handle.get(), by_name.get()}) {
                          EXPECT_STREQ(info->server_name, "store1");
                          EXPECT_EQ(info->words[0], 64u);
                          EXPECT_EQ(info->words[2], 6u);
                          // All eight flag words are compared at once, 32 bytes.
                          const uint32_t flags[8] = {1, 0, 0, 1, 0, 0, 1, 1};
                          EXPECT_EQ(std::memcmp(info->server_flags, flags, sizeof flags), 0);
                          EXPECT_NE(std::string(info->server_text).find("zulsim"),
                                    std::string::npos);
                          // One bit per capability: 65 words of 32 bits, with capability b in word
                          // b / 32 at bit b % 32.
                          uint32_t want[65] = {};
                          // At version 9 all bits are expected, so the bit set beforehand proves
                          // nothing there. It counts in the other case.
                          if (master == 9) {
                              for (uint32_t &w : want)
                                  w = 0xFFFFFFFFu;
                          } else {
                              // Bit 0 is not in the list, so finding it shows that the plugin adds
                              // to the host's word instead of overwriting it. With listed bit 20,
                              // word 0 becomes 0x00100001. Bit 40 lands in word 1 as bit 8, and
                              // the highest, 600, in word 18 as bit 24, so words 19 to 64 must
                              // stay zero.
                              want[0] = 0x1;
                              for (int b : listed_bits)
                                  want[b / 32] |= 1u << (b % 32);
                          }
                          for (int w = 0; w < 65; w++)
                              EXPECT_EQ(info->capabilities[w], want[w]) << "word " << w;
                      }
                      EXPECT_STS(s.close(sh), STS_OK);
                  }),
                  0);
    }
}

// Two different refusals: a well-formed name of a server the zulsim does not have gives
// STS_ERR_NO_DEVICE, while a name with a foreign prefix gives STS_ERR_SERVER_NAME.
TEST(ServerProperties, ByNameOfAnUnknownServerOrBadNameFails) {
    ZulsimProcess z;
    ASSERT_EQ(run_in_child([&] {
                  PluginSession s;
                  auto info = std::make_unique<stspi_server_info_t>();
                  EXPECT_STS(s.table()->get_server_prop_byname(
                                 host_context(), server_name(z, "nosuch").c_str(), info.get()),
                             STS_ERR_NO_DEVICE);
                  EXPECT_STS(
                      s.table()->get_server_prop_byname(host_context(), "Other:x:y", info.get()),
                      STS_ERR_SERVER_NAME);
                  // The temporary handles are gone again: the final terminate goes through.
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
}

// Seeds one source image per test and lets the test start the zulsim with its own arguments. Root
// and address are shared by the seeding, the process and the file lookups, and must be the same in
// all three for the image to be found. The process is held by the test body, so it is gone before
// the fixture removes the directory.
class AsyncCopy : public ::testing::Test {
protected:
    TempDir root{"zulsim-root"};
    std::string address = loopback_address();
    // 3150049 bytes, not a whole number of MiB or KiB, so a copy that rounded its length would
    // show in the byte count and in the file.
    const std::string source = seed_bytes(3 * 1024 * 1024 + 4321, 7);

    void SetUp() override {
        seed_image(root.path(), address, "store1", "lsu1", "src", "0001", source.size(),
                   {{0, source}});
    }
    // SetUp has already written the image when a test calls this, so the zulsim finds it at its
    // start.
    std::unique_ptr<ZulsimProcess> start(std::vector<std::string> args) {
        ZulsimProcess::Options o;
        o.address = address;
        o.root = root.path();
        o.args = std::move(args);
        return std::make_unique<ZulsimProcess>(o);
    }
    // The date is fixed, so a test that looks for its target here has to create it with the date
    // 0002.
    std::string target_file(const char *basename) const {
        return image_file(root.path(), address, "store1", "lsu1", basename, "0002");
    }
};

// Follows one copy through its life: started, refused at the close of its server, asked once while
// running, waited for to the end, and then no longer in the way of the close.
TEST_F(AsyncCopy, RunsWaitsWithoutAndWithBlockingAndHoldsItsServer) {
    auto z = start({"--async-copy-ms", "1500"});
    ASSERT_EQ(run_in_child([&] {
                  setenv("KORVANE_TEST_TIME_SCALE", "0.01", 1);
                  PluginSession s;
                  stspi_server_t *sh = nullptr;
                  ASSERT_STS(s.open(server_name(*z), "", "", &sh), STS_OK);
                  stspi_lsu_t lsu = lsu_of(sh, "lsu1");
                  auto to = image_def("dst", "0002"), from = image_def("src", "0001");
                  stspi_async_op_t *op = nullptr;
                  ASSERT_STS(s.table()->async_copy_image(&lsu, &to, &lsu, &from, &op,
                                                         image_set("set1"), 1),
                             STS_OK)
                      << s.transcript();
                  ASSERT_NE(op, nullptr);
                  // The copy holds its server handle.
                  EXPECT_STS(s.close(sh), STS_ERR_BUSY);

                  stspi_async_result_t result{};
                  // A value the plugin has to clear, so that the zero expected below cannot be
                  // left over from the initialisation.
                  result.reserved = 7;
                  // Two answers have to be kept apart: the return code says that the question
                  // itself worked, and result.error says how the copy stands. A running copy
                  // therefore gives STS_OK with STS_ERR_BUSY inside.
                  EXPECT_STS(s.table()->async_wait(host_context(), op, 0, &result), STS_OK);
                  EXPECT_STS(result.error, STS_ERR_BUSY);
                  EXPECT_EQ(result.reserved, 0u);
                  s.mark();
                  // The same operation is still valid after the busy answer. This call returns
                  // only when the copy has ended, and with it the operation is used up.
                  EXPECT_STS(s.table()->async_wait(host_context(), op, 1, &result), STS_OK)
                      << s.transcript();
                  EXPECT_STS(result.error, STS_OK);
                  EXPECT_EQ(result.bytes_transferred, source.size());
                  // It asked more than once, pausing between the questions.
                  EXPECT_TRUE(s.said("Call async wait for opid (zulsim-copy-1)"));
                  // The same close that was refused above goes through now that the copy has been
                  // waited for.
                  EXPECT_STS(s.close(sh), STS_OK);
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
    // The wait without blocking accounts for one request, so more than two means that the blocking
    // wait asked at least twice.
    EXPECT_GT(z->lines_with("recv OST_ASYNC_WAIT_V11").size(), 2u);
    // The target is read straight from the zulsim's directory, which checks the stored bytes
    // independently of the plugin.
    EXPECT_EQ(slurp(target_file("dst")), source);
}

// The delay of a minute is far longer than the test needs, so the cancel meets a copy that is
// still running and cannot pass merely because the copy had finished.
TEST_F(AsyncCopy, CancelStopsTheCopyAndLetsTheServerGo) {
    auto z = start({"--async-copy-ms", "60000"});
    ASSERT_EQ(run_in_child([&] {
                  PluginSession s;
                  stspi_server_t *sh = nullptr;
                  ASSERT_STS(s.open(server_name(*z), "", "", &sh), STS_OK);
                  stspi_lsu_t lsu = lsu_of(sh, "lsu1");
                  auto to = image_def("dst", "0002"), from = image_def("src", "0001");
                  stspi_async_op_t *op = nullptr;
                  ASSERT_STS(
                      s.table()->async_copy_image(nullptr, &to, &lsu, &from, &op, image_set(""), 0),
                      STS_OK);
                  stspi_async_result_t result{};
                  // The busy answer shows that the copy is under way, and it leaves the operation
                  // alive for the cancel that follows.
                  EXPECT_STS(s.table()->async_wait(host_context(), op, 0, &result), STS_OK);
                  EXPECT_STS(result.error, STS_ERR_BUSY);
                  EXPECT_STS(s.table()->async_cancel(host_context(), op), STS_OK);
                  // The cancel alone has to release the server handle; no wait comes after it.
                  EXPECT_STS(s.close(sh), STS_OK);
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
    // Without a target LSU the copy stays in the source's; a cancelled one leaves nothing.
    EXPECT_EQ(z->lines_with("lsu1/src_0001 -> lsu1/dst_0002").size(), 1u) << z->output();
    EXPECT_EQ(z->lines_with("cancelled async copy zulsim-copy-1").size(), 1u);
    // access returns 0 for a file that exists, so any other value means that no target was left
    // behind.
    EXPECT_NE(access(target_file("dst").c_str(), F_OK), 0);
}

// Covers copies the appliance turns down and calls whose operation is null. Neither kind may leave
// the server handle held, which the close at the end checks.
TEST_F(AsyncCopy, RefusalsOfTheApplianceAndOfTheArguments) {
    auto z = start({});
    ASSERT_EQ(
        run_in_child([&] {
            PluginSession s;
            stspi_server_t *sh = nullptr;
            ASSERT_STS(s.open(server_name(*z), "", "", &sh), STS_OK);
            stspi_lsu_t lsu = lsu_of(sh, "lsu1");
            // Source and target are the same image, the simplest way to name a target that already
            // exists.
            auto to = image_def("src", "0001"), from = image_def("src", "0001");
            auto missing = image_def("nosuch", "0001");
            // Starts as a non-null value that is never dereferenced, so the null found after the
            // refused copy must have been written by the plugin.
            stspi_async_op_t *op = reinterpret_cast<stspi_async_op_t *>(1);
            // A target that exists, and a source that does not: nothing is handed out.
            EXPECT_STS(s.table()->async_copy_image(&lsu, &to, &lsu, &from, &op, image_set(""), 0),
                       STS_ERR_EXISTS);
            EXPECT_EQ(op, nullptr);
            // The target named here, src 0001, exists as well, yet the answer is
            // STS_ERR_NOT_FOUND: the missing source is what gets reported.
            EXPECT_STS(
                s.table()->async_copy_image(&lsu, &from, &lsu, &missing, &op, image_set(""), 0),
                STS_ERR_NOT_FOUND);
            stspi_async_result_t result{};
            EXPECT_STS(s.table()->async_wait(host_context(), nullptr, 1, &result),
                       STS_ERR_INVALID_ARG);
            EXPECT_STS(s.table()->async_cancel(host_context(), nullptr), STS_ERR_INVALID_ARG);
            // A refused copy holds nothing, so the server closes at once.
            EXPECT_STS(s.close(sh), STS_OK);
        }),
        0);
}

// Each protocol version gets a fresh zulsim, so the lines counted at the end belong to that
// version alone.
TEST(IoControl, Version3RefusesBothCommandsAndVersion6RegistersReplication) {
    for (int protocol : {3, 6}) {
        SCOPED_TRACE(protocol);
        ZulsimProcess z({"--protocol", std::to_string(protocol)});
        ASSERT_EQ(run_in_child([&] {
                      PluginSession s;
                      stspi_server_t *sh = nullptr;
                      ASSERT_STS(s.open(server_name(z), "", "", &sh), STS_OK);
                      stspi_ioctl_autorep_t rep{{"t1", "t2", "t3", "t4", "t5"}};
                      uint64_t id = 0;
                      int32_t detail = 1;
                      // All zero: no image records and an image count of 0, the description that
                      // version 6 has to turn down.
                      ost_event_payload_t none{};
                      stspi_ioctl_detached_event_t ev{&detail, &none, &id};
                      // Only the registration depends on the version; the event below gets the
                      // same answer on both.
                      const sts_t want = protocol == 3 ? STS_ERR_INVALID_ARG : STS_OK;
                      EXPECT_EQ(s.table()->iocontrol(sh, STSPI_IOCTL_AUTOREP_REGISTER, &rep), want);
                      // Version 3 refuses the command; on version 6 a description without
                      // image records has nothing to send.
                      EXPECT_STS(s.table()->iocontrol(sh, STSPI_IOCTL_ADD_DETACHED_EVENT, &ev),
                                 STS_ERR_INVALID_ARG);
                      EXPECT_STS(s.close(sh), STS_OK);
                  }),
                  0);
        // The texts go out as T1, T3, T2, T4, T5.
        EXPECT_EQ(z.lines_with("autorep register t1 | t3 | t2 | t4 | t5 value 0").size(),
                  protocol == 3 ? 0u : 1u)
            << z.output();
        // Nothing arrived at the zulsim on either version, so the plugin turned the event down
        // itself, before sending.
        EXPECT_TRUE(z.lines_with("recv OST_ADD_DETACHED_EVENT").empty()) << z.output();
    }
}
