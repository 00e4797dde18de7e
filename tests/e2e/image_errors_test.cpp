// The refusals and failures of the image and LSU bodies against a zulsim: existing and
// incomplete images, missing images by server version, undefined open modes, names that would
// leave their LSU, a VFST image without an engine, short NAS writes, data-mover write failures, LSU
// lists by definition, an LSU without capacity and the bounds of the replication walk.
#include "tests/e2e/image_session.h"
#include "tests/support/gtest/expect_sts.h"
#include "transport/ost_records.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>

using namespace korvane_test;

namespace {

// How many messages of the name zulsim received.
size_t received(const ZulsimProcess &z, const std::string &message) {
    size_t n = 0;
    for (const auto &line : z.lines_with(" recv " + message + "("))
        n += line.find(" recv " + message + "(") != std::string::npos;
    return n;
}

stspi_image_info_v10_t *new_info() {
    return new stspi_image_info_v10_t{};
}

} // namespace

TEST(ImageErrors, VersionThreeRefusalsSendNoMessage) {
    ShareZulsim zul({"--protocol", "3"});
    ASSERT_EQ(run_in_child([&] {
                  ImageSession s(zul, {"IO_PATH=1"});
                  const auto *t = s.table();
                  ASSERT_STS(s.open_server(), STS_OK) << s.transcript();
                  stspi_lsu_t lsu = s.lsu();
                  stspi_image_def_v10_t done = image_def("done"), partial = image_def("partial");
                  stspi_image_t *im = nullptr;
                  ASSERT_STS(t->create_image(&lsu, &done, 0, &im), STS_OK) << s.transcript();
                  uint64_t count = 7;
                  EXPECT_STS(t->write_image(im, nullptr, "x", 0, 0, &count), STS_OK);
                  EXPECT_EQ(count, 0u);
                  char buf[16];
                  EXPECT_STS(t->read_image(im, buf, sizeof buf, 0, &count), STS_ERR_INVALID_ARG)
                      << "a created image is write-only";
                  ASSERT_STS(t->close_image(im, 1), STS_OK);

                  // An existing image: the create looks it up and sends no create message.
                  EXPECT_STS(t->create_image(&lsu, &done, 0, &im), STS_ERR_EXISTS);

                  // An image closed incomplete cannot be opened for reading.
                  ASSERT_STS(t->create_image(&lsu, &partial, 0, &im), STS_OK);
                  ASSERT_STS(t->write_image(im, nullptr, "abc", 3, 0, &count), STS_OK);
                  ASSERT_STS(t->close_image(im, 0), STS_OK);
                  EXPECT_STS(t->open_image(&lsu, &partial, STS_O_READ, &im), STS_ERR_BUSY);

                  // An undefined mode: opened on the appliance, then closed there again.
                  EXPECT_STS(t->open_image(&lsu, &partial, 3, &im), STS_ERR_INVALID_ARG);

                  // A missing image is found missing before any delete message.
                  stspi_image_def_v10_t missing = image_def("missing");
                  s.mark();
                  EXPECT_STS(t->delete_image(&lsu, &missing), STS_ERR_NO_MORE);
                  EXPECT_TRUE(s.said("failing pgn_delete_image() with STS_ENOENT"));
                  EXPECT_STS(s.close(s.sh), STS_OK);
              }),
              0);
    EXPECT_EQ(received(zul.z, "OST_CREATE_IMAGE_V3"), 2u);
    EXPECT_EQ(received(zul.z, "OST_OPEN_IMAGE_V3"), 1u) << "only the undefined mode's";
    EXPECT_EQ(received(zul.z, "OST_CLOSE_IMAGE"), 3u);
    EXPECT_EQ(received(zul.z, "OST_DELETE_IMAGE"), 0u);
}

TEST(ImageErrors, VersionSixSessionsReadsAndMissingImages) {
    ShareZulsim zul({"--protocol", "6"});
    // Above the data mover's write piece and its read bound, so that one host call takes
    // several data-mover calls.
    const std::vector<uint8_t> data = random_bytes(20u << 20, 3);
    ASSERT_EQ(run_in_child([&] {
                  ImageSession s(zul, {"IO_PATH=1", "COMP_DATA_CHECKSUMS=1"});
                  const auto *t = s.table();
                  ASSERT_STS(s.open_server(), STS_OK) << s.transcript();
                  stspi_lsu_t lsu = s.lsu();
                  stspi_image_def_v10_t one = image_def("one"), two = image_def("two");
                  stspi_image_t *a = nullptr, *b = nullptr;
                  s.mark();
                  ASSERT_STS(t->create_image(&lsu, &one, 0, &a), STS_OK) << s.transcript();
                  ASSERT_STS(t->create_image(&lsu, &two, 0, &b), STS_OK) << s.transcript();
                  EXPECT_TRUE(s.said("connection already established")) << "one session for both";
                  // One host write far above what the data mover takes in a call.
                  uint64_t count = 0;
                  ASSERT_STS(t->write_image(a, nullptr, data.data(), data.size(), 0, &count),
                             STS_OK);
                  EXPECT_EQ(count, data.size());
                  ASSERT_STS(t->close_image(a, 1), STS_OK);
                  ASSERT_STS(t->close_image(b, 1), STS_OK);

                  // A handle through which nothing was created reads by the data mover; one read
                  // far above the data mover's bound, checked against its digests.
                  stspi_server_t *fresh = nullptr;
                  ASSERT_STS(s.open(zul.name(), "backup", "s3cret", &fresh), STS_OK);
                  stspi_lsu_t lsu2 = lsu;
                  lsu2.sh = fresh;
                  s.mark();
                  ASSERT_STS(t->open_image(&lsu2, &one, STS_O_READ, &a), STS_OK) << s.transcript();
                  EXPECT_TRUE(s.said("Reads using DM transport.")) << s.transcript();
                  std::vector<uint8_t> back(data.size() + 100);
                  ASSERT_STS(t->read_image(a, back.data(), back.size(), 0, &count), STS_OK)
                      << s.transcript();
                  ASSERT_EQ(count, data.size());
                  back.resize(count);
                  EXPECT_TRUE(back == data);
                  EXPECT_STS(t->read_image(a, back.data(), 10, data.size(), &count), STS_OK);
                  EXPECT_EQ(count, 0u) << "nothing at the image's end";
                  ASSERT_STS(t->close_image(a, 1), STS_OK);

                  // Version 6 deletes without a look-up; the appliance's "not found" is a warning.
                  stspi_image_def_v10_t missing = image_def("missing");
                  s.mark();
                  EXPECT_STS(t->delete_image(&lsu, &missing), STS_ERR_NOT_FOUND);
                  EXPECT_TRUE(s.said("stspi_delete_image on a non-existent image"));
                  EXPECT_STS(s.close(fresh), STS_OK);
                  EXPECT_STS(s.close(s.sh), STS_OK);
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
    EXPECT_EQ(received(zul.z, "OST_DELETE_IMAGE"), 1u);
}

// An image the appliance deduplicates while it serves no engine: the create stands, each write
// fails naming the engine connection (a failed set-up leaves nothing the next one trips on),
// and the host's close leaves the image incomplete.
TEST(ImageErrors, AVfstImageWithoutAnEngineFailsItsWritesAndStaysIncomplete) {
    ShareZulsim zul({"--protocol", "6", "--no-dm-fallback"});
    ASSERT_EQ(run_in_child([&] {
                  ImageSession s(zul, {"IO_PATH=1"});
                  const std::string korvane =
                      std::string(getenv("KORVANE_SYSTEM_DIR")) + "/Korvane";
                  ::mkdir(korvane.c_str(), 0700);
                  std::ofstream(korvane + "/parvel.secret") << "password=pw\n";
                  chmod((korvane + "/parvel.secret").c_str(), 0600);
                  const auto *t = s.table();
                  ASSERT_STS(s.open_server(), STS_OK) << s.transcript();
                  stspi_lsu_t lsu = s.lsu();
                  stspi_image_def_v10_t def = image_def("vfst");
                  stspi_image_t *im = nullptr;
                  s.mark();
                  ASSERT_STS(t->create_image(&lsu, &def, 0, &im), STS_OK) << s.transcript();
                  EXPECT_TRUE(s.said("Ingest using VFST server transport."));
                  const std::vector<uint8_t> data(1000, 7);
                  uint64_t count = 0;
                  for (int attempt = 0; attempt < 2; attempt++) {
                      SCOPED_TRACE(attempt);
                      s.mark();
                      EXPECT_STS(t->write_image(im, nullptr, data.data(), data.size(), 0, &count),
                                 STS_ERR_SOFTWARE);
                      EXPECT_EQ(count, 0u);
                      EXPECT_TRUE(s.said("VFST connect failed.")) << s.transcript();
                  }
                  EXPECT_STS(t->close_image(im, 0), STS_OK);
                  auto info = std::unique_ptr<stspi_image_info_v10_t>(new_info());
                  ASSERT_STS(t->get_image_prop_byname(&lsu, &def, info.get()), STS_OK);
                  EXPECT_EQ(info->flags & OST_IMG_INFO_COMPLETE, 0u);
                  EXPECT_STS(s.close(s.sh), STS_OK) << "no reference left behind";
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
}

TEST(ImageErrors, NamesThatWouldLeaveTheirLsuAreRefused) {
    struct Case {
        const char *server, *lsu, *basename, *date;
    };
    const Case cases[] = {
        {"store1", "..", "b", "d"},        {"store1", ".", "b", "d"},
        {"store1", "a/b", "b", "d"},       {"store1", "a\\b", "b", "d"},
        {"store1", "lsu1", "../b", "d"},   {"store1", "lsu1", "..\\..\\b", "d"},
        {"store1", "lsu1", "b", "2024/1"}, {"st\\ore", "lsu1", "b", "d"},
    };
    for (const char *path : {"DM", "NAS"}) {
        SCOPED_TRACE(path);
        const bool nas = std::string(path) == "NAS";
        ShareZulsim zul({"--protocol", nas ? "0" : "6", "--server", "store1", "--server", "st\\ore",
                         "--lsu", "lsu1", "--lsu", "..", "--lsu", ".", "--lsu", "a/b", "--lsu",
                         "a\\b"});
        ASSERT_EQ(run_in_child([&] {
                      ImageSession s(zul, {nas ? "IO_PATH=2" : "IO_PATH=1"});
                      const auto *t = s.table();
                      for (const auto &c : cases) {
                          SCOPED_TRACE(std::string(c.server) + " " + c.lsu + " " + c.basename +
                                       " " + c.date);
                          stspi_server_t *sh = nullptr;
                          sts_t opened = s.open(zul.name(c.server), "backup", "s3cret", &sh);
                          if (nas && std::string(c.server).find('\\') != std::string::npos) {
                              // The share of such a server cannot even be mounted.
                              EXPECT_STS(opened, STS_ERR_INVALID_ARG);
                              continue;
                          }
                          ASSERT_STS(opened, STS_OK) << s.transcript();
                          s.sh = sh;
                          stspi_lsu_t lsu = s.lsu(c.lsu);
                          stspi_image_def_v10_t def = image_def(c.basename, c.date);
                          stspi_image_t *im = nullptr;
                          EXPECT_STS(t->create_image(&lsu, &def, 0, &im), STS_ERR_INVALID_ARG);
                          EXPECT_STS(t->open_image(&lsu, &def, STS_O_READ, &im),
                                     STS_ERR_INVALID_ARG);
                          EXPECT_STS(s.close(sh), STS_OK);
                      }
                  }),
                  0);
        EXPECT_EQ(received(zul.z, "OST_CREATE_IMAGE"), 0u);
        EXPECT_EQ(received(zul.z, "OST_CREATE_IMAGE_V3"), 0u);
        EXPECT_EQ(received(zul.z, "OST_OPEN_IMAGE_V3"), 0u);
        // No image file was made anywhere under the share.
        ProcessResult f = run_process({"/usr/bin/find", zul.share.path(), "-name", "*.img"});
        EXPECT_EQ(f.out, "") << f.out;
    }
}

TEST(ImageErrors, AShortNasWriteReportsTheRemainder) {
    ShareZulsim zul({"--protocol", "0"});
    const std::vector<uint8_t> data = random_bytes(300000, 5);
    ASSERT_EQ(
        run_in_child([&] {
            ImageSession s(zul, {"IO_PATH=2"});
            const auto *t = s.table();
            ASSERT_STS(s.open_server(), STS_OK) << s.transcript();
            stspi_lsu_t lsu = s.lsu();
            stspi_image_def_v10_t def = image_def("short");
            stspi_image_t *im = nullptr;
            ASSERT_STS(t->create_image(&lsu, &def, 0, &im), STS_OK) << s.transcript();
            // The file may not grow past 100000 bytes: the write stops there.
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{100000, 100000};
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
            uint64_t count = 0;
            s.mark();
            EXPECT_STS(t->write_image(im, nullptr, data.data(), data.size(), 0, &count), STS_OK)
                << "the answer of the unwritten-space report";
            EXPECT_EQ(count, 100000u);
            EXPECT_TRUE(s.said("Write is only partially successful. Requested: 300000, "
                               "actual written: 100000"));
            EXPECT_STS(t->close_image(im, 0), STS_OK);
            EXPECT_STS(s.close(s.sh), STS_OK);
        }),
        0);
    EXPECT_EQ(received(zul.z, "OST_RESERVE_LSUSPACE"), 1u);
    EXPECT_EQ(zul.z.lines_with("unwritten 200000 bytes").size(), 1u) << zul.z.output();
}

TEST(ImageErrors, AFailingDataMoverLeavesTheImageIncomplete) {
    ShareZulsim zul({"--protocol", "6", "--dm-fault", "fail-write=2,every"});
    const std::vector<uint8_t> data = random_bytes(4u << 20, 6);
    ASSERT_EQ(run_in_child([&] {
                  ImageSession s(zul, {"IO_PATH=1"});
                  const auto *t = s.table();
                  ASSERT_STS(s.open_server(), STS_OK) << s.transcript();
                  stspi_lsu_t lsu = s.lsu();
                  stspi_image_def_v10_t def = image_def("broken");
                  stspi_image_t *im = nullptr;
                  ASSERT_STS(t->create_image(&lsu, &def, 0, &im), STS_OK) << s.transcript();
                  // The failures come back with later calls; none may pass as success.
                  sts_t w = write_all(t, im, data, 262144);
                  sts_t c = t->close_image(im, 1);
                  EXPECT_TRUE(w != STS_OK || c != STS_OK) << w << " " << c;
                  EXPECT_STS(c, STS_ERR_NO_SPACE) << "the data mover's out-of-space";
                  auto info = std::unique_ptr<stspi_image_info_v10_t>(new_info());
                  ASSERT_STS(t->get_image_prop_byname(&lsu, &def, info.get()), STS_OK);
                  EXPECT_EQ(info->flags & OST_IMG_INFO_COMPLETE, 0u)
                      << "the appliance was told: incomplete";
                  EXPECT_STS(s.close(s.sh), STS_OK);
                  EXPECT_STS(s.terminate(), STS_OK);
              }),
              0);
}

TEST(LsuErrors, ListsByDefinitionAndAnLsuWithoutCapacity) {
    ShareZulsim zul({"--lsu", "lsu1", "--lsu", "lsu2", "--capacity", "0"});
    ASSERT_EQ(run_in_child([&] {
                  ImageSession s(zul, {"IO_PATH=1"});
                  const auto *t = s.table();
                  ASSERT_STS(s.open_server(), STS_OK) << s.transcript();
                  auto def = std::make_unique<stspi_lsu_def_v11_t>();
                  snprintf(def->def.lsu_name, sizeof def->def.lsu_name, "lsu2");
                  stspi_lsu_list_t *list = nullptr;
                  ASSERT_STS(t->open_lsu_list(s.sh, def.get(), &list), STS_OK);
                  char name[1024];
                  ASSERT_STS(t->list_lsu(list, name), STS_OK);
                  EXPECT_STREQ(name, "lsu2");
                  EXPECT_STS(t->list_lsu(list, name), STS_ERR_NO_MORE);
                  EXPECT_STS(t->close_lsu_list(list), STS_OK);

                  stspi_lsu_t lsu = s.lsu();
                  auto prop = std::make_unique<stspi_lsu_prop_v11_t>();
                  s.mark();
                  ASSERT_STS(t->get_lsu_prop_byname(&lsu, prop.get()), STS_OK);
                  EXPECT_EQ(prop->capacity, 0u);
                  EXPECT_TRUE(s.said("Capacity: 0, Used: 0 (0%)")) << s.transcript();
                  stspi_lsu_t none = s.lsu("none");
                  EXPECT_STS(t->get_lsu_prop_byname(&none, prop.get()), STS_ERR_NOT_FOUND);
                  EXPECT_STS(s.close(s.sh), STS_OK);
              }),
              0);
    EXPECT_NE(zul.z.output().find("recv OST_OPEN_LSU_LIST"), std::string::npos);
}

TEST(LsuErrors, TheReplicationWalkStopsAtTheHostsArrays) {
    ShareZulsim zul(
        {"--replica", "1:srvA:lsuA", "--replica", "2:srvB:lsuB", "--replica", "1:srvC:lsuC"});
    ShareZulsim odd({"--replica", "1:srvA:lsuA", "--replica", "3:srvX:lsuX"});
    ASSERT_EQ(run_in_child([&] {
                  ImageSession s(zul, {"IO_PATH=1"});
                  const auto *t = s.table();
                  ASSERT_STS(s.open_server(), STS_OK) << s.transcript();
                  stspi_lsu_t lsu = s.lsu();
                  std::vector<stspi_lsu_repl_prop_t> a(3), b(3);
                  auto names = [](const std::vector<stspi_lsu_repl_prop_t> &v, size_t n) {
                      std::string out;
                      for (size_t i = 0; i < n; i++)
                          out += std::string(v[i].server_name) + "/" + v[i].lsu_name + " ";
                      return out;
                  };
                  // Room for everything: every entry in its array, names qualified.
                  EXPECT_STS(t->get_lsu_replication_prop(&lsu, 2, a.data(), 1, b.data()), STS_OK);
                  EXPECT_EQ(names(a, 2), "Korvane:srvA/lsuA Korvane:srvC/lsuC ");
                  EXPECT_EQ(names(b, 1), "Korvane:srvB/lsuB ");

                  // One type-1 entry more than the host made room for: what fits stays, the rest is
                  // never written, and the host learns it with 2060001.
                  std::fill(a.begin(), a.end(), stspi_lsu_repl_prop_t{});
                  std::fill(b.begin(), b.end(), stspi_lsu_repl_prop_t{});
                  s.mark();
                  EXPECT_STS(t->get_lsu_replication_prop(&lsu, 1, a.data(), 1, b.data()),
                             STS_ERR_INVALID_ARG);
                  EXPECT_EQ(names(a, 1), "Korvane:srvA/lsuA ");
                  EXPECT_EQ(names(b, 1), "Korvane:srvB/lsuB ");
                  EXPECT_EQ(a[1].server_name[0], '\0') << "past the host's count";
                  EXPECT_TRUE(s.said("more type 1 entries than the 1 the host's array holds"));
                  EXPECT_STS(t->get_lsu_replication_prop(&lsu, 0, nullptr, 0, nullptr),
                             STS_ERR_INVALID_ARG);
                  EXPECT_STS(t->get_lsu_replication_prop(&lsu, 5, nullptr, 0, b.data()),
                             STS_ERR_INVALID_ARG)
                      << "a missing array holds nothing, whatever its count";
                  EXPECT_STS(s.close(s.sh), STS_OK);

                  // An entry of another type ends the walk; the list is still closed.
                  ASSERT_STS(s.open(odd.name(), "backup", "s3cret", &s.sh), STS_OK)
                      << s.transcript();
                  stspi_lsu_t lsu2 = s.lsu();
                  EXPECT_STS(t->get_lsu_replication_prop(&lsu2, 3, a.data(), 3, b.data()),
                             STS_ERR_SOFTWARE);
                  EXPECT_STS(s.close(s.sh), STS_OK);
              }),
              0);
    EXPECT_EQ(received(zul.z, "OST_LSU_REPL_PROP_OPEN_V11"), 2u);
    EXPECT_EQ(received(zul.z, "OST_LSU_REPL_PROP_CLOSE_V11"), 2u) << "closed after a full array";
    EXPECT_EQ(received(odd.z, "OST_LSU_REPL_PROP_CLOSE_V11"), 1u) << "closed after a bad type";
}

TEST(ImageErrors, ACredentialLongerThanItsFieldIsRefused) {
    ShareZulsim dm({"--protocol", "6"}), nas({"--protocol", "0"});
    ASSERT_EQ(
        run_in_child([&] {
            ImageSession s(dm, {"IO_PATH=1"});
            stspi_server_t *sh = nullptr;
            // Authentication keeps each text in 64 bytes; the share mount in 512.
            EXPECT_STS(s.open(dm.name(), "backup", std::string(64, 's'), &sh), STS_ERR_INVALID_ARG);
            EXPECT_STS(s.open(dm.name(), std::string(64, 'u'), "s3cret", &sh), STS_ERR_INVALID_ARG);
            setenv("KORVANE_SHARE_ROOT", nas.share.path().c_str(), 1);
            EXPECT_STS(s.open(nas.name(), "backup", std::string(600, 's'), &sh),
                       STS_ERR_INVALID_ARG);
            ASSERT_STS(s.open(nas.name(), "backup", std::string(500, 's'), &sh), STS_OK)
                << s.transcript();
            EXPECT_STS(s.close(sh), STS_OK);
        }),
        0);
    EXPECT_EQ(dm.z.lines_with("recv OST_AUTHENTICATE_CLIENT").size(), 0u)
        << "refused before anything was sent";
}

// Only the appliance's end-of-list answer ends a walk: a request that found no answer, one
// answered with an error status, a header without a body or a body that does not decode fails
// the walk with its own number, so that a broken connection never passes a shorter list off as
// complete. Each fault strikes the second list request of its kind.
TEST(LsuErrors, AWalkEndsOnlyAtTheAppliancesEndOfList) {
    struct FaultCase {
        const char *action;
        sts_t expected;
    } faults[] = {
        {"drop", STS_ERR_ABORTED},
        {"status=0x21E00016", STS_ERR_SOFTWARE},
        {"header-status=5", STS_ERR_SOCKET},
        {"garbage", STS_ERR_SOFTWARE},
    };
    for (const auto &f : faults) {
        for (const char *message : {"OST_LIST_LSU", "OST_LIST_IMAGE"}) {
            SCOPED_TRACE(std::string(message) + ":" + f.action);
            ShareZulsim zul({"--lsu", "lsu1", "--lsu", "lsu2", "--fault",
                             std::string(message) + ":" + f.action + ",skip=1"});
            ASSERT_EQ(run_in_child([&] {
                          ImageSession s(zul, {"IO_PATH=1"});
                          const auto *t = s.table();
                          ASSERT_EQ(s.open_server(), STS_OK) << s.transcript();
                          stspi_lsu_t lsu = s.lsu();
                          sts_t end = STS_OK;
                          if (std::string(message) == "OST_LIST_LSU") {
                              stspi_lsu_list_t *list = nullptr;
                              ASSERT_EQ(t->open_lsu_list(s.sh, nullptr, &list), STS_OK);
                              EXPECT_EQ(lsu_names(t, list, &end).size(), 1u);
                          } else {
                              for (const char *name : {"one", "two"}) {
                                  stspi_image_def_v10_t def = image_def(name);
                                  stspi_image_t *im = nullptr;
                                  ASSERT_EQ(t->create_image(&lsu, &def, 0, &im), STS_OK);
                                  ASSERT_EQ(t->close_image(im, 1), STS_OK);
                              }
                              stspi_image_list_t *list = nullptr;
                              ASSERT_EQ(t->open_image_list(&lsu, 0, &list), STS_OK);
                              stspi_image_def_v10_t listed;
                              ASSERT_EQ(t->list_image(list, &listed), STS_OK);
                              end = t->list_image(list, &listed);
                          }
                          EXPECT_EQ(end, f.expected) << s.transcript();
                      }),
                      0);
        }
    }
}

// Links planted in the share are never followed: an LSU folder that leads elsewhere takes no
// new image outside the share, and an image file that was replaced by a link to another local
// file hands out none of that file's bytes. Both are refused with 2060037.
TEST(ImageErrors, LinksInTheShareAreNeverFollowed) {
    ShareZulsim zul({"--protocol", "0", "--lsu", "lsu1", "--lsu", "lsu2"});
    TempDir outside("korvane-outside");
    const std::string secret = outside.file("secret");
    std::ofstream(secret) << "not for the backup host";
    // lsu2 leads outside the share.
    ASSERT_EQ(::rmdir(zul.lsu_dir("lsu2").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), zul.lsu_dir("lsu2").c_str()), 0);
    const std::vector<uint8_t> data = random_bytes(4096, 9);
    ASSERT_EQ(run_in_child([&] {
                  ImageSession s(zul, {"IO_PATH=2"});
                  const auto *t = s.table();
                  ASSERT_EQ(s.open_server(), STS_OK) << s.transcript();
                  stspi_lsu_t lsu2 = s.lsu("lsu2");
                  stspi_image_def_v10_t def = image_def("planted");
                  stspi_image_t *im = nullptr;
                  s.mark();
                  EXPECT_EQ(t->create_image(&lsu2, &def, 0, &im), STS_ERR_ACCESS) << s.transcript();
                  EXPECT_TRUE(s.said("the path holds a symbolic link")) << s.transcript();

                  // An image whose file is then replaced by a link to another file.
                  stspi_lsu_t lsu = s.lsu();
                  ASSERT_EQ(t->create_image(&lsu, &def, 0, &im), STS_OK) << s.transcript();
                  ASSERT_EQ(write_all(t, im, data, data.size()), STS_OK);
                  ASSERT_EQ(t->close_image(im, 1), STS_OK);
                  const std::string file = zul.lsu_dir() + "/planted_20240101.img";
                  ASSERT_EQ(::unlink(file.c_str()), 0);
                  ASSERT_EQ(::symlink(secret.c_str(), file.c_str()), 0);
                  s.mark();
                  EXPECT_EQ(t->open_image(&lsu, &def, STS_O_READ, &im), STS_ERR_ACCESS)
                      << s.transcript();
                  EXPECT_TRUE(s.said("the path holds a symbolic link")) << s.transcript();
                  EXPECT_EQ(s.close(s.sh), STS_OK);
              }),
              0);
    struct stat st;
    EXPECT_NE(::stat(outside.file("planted_20240101.img").c_str(), &st), 0)
        << "no file was made outside the share";
}

namespace {

// Mounts a tmpfs of the given size over dir in a mount namespace of this process alone (the
// child of a test); false where the machine does not allow it.
bool private_tmpfs(const std::string &dir, const char *size) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        return false;
    return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
}

} // namespace

// A name too long for the share's file system is an invalid argument with the system's text,
// not a software error.
TEST(ImageErrors, ANameTooLongForTheShareSaysSo) {
    ShareZulsim zul({"--protocol", "0"});
    ASSERT_EQ(run_in_child([&] {
                  ImageSession s(zul, {"IO_PATH=2"});
                  const auto *t = s.table();
                  ASSERT_EQ(s.open_server(), STS_OK) << s.transcript();
                  stspi_lsu_t lsu = s.lsu();
                  stspi_image_def_v10_t def = image_def(std::string(300, 'n'));
                  stspi_image_t *im = nullptr;
                  s.mark();
                  EXPECT_EQ(t->create_image(&lsu, &def, 0, &im), STS_ERR_INVALID_ARG);
                  EXPECT_TRUE(s.said("File name too long")) << s.transcript();
                  EXPECT_EQ(s.close(s.sh), STS_OK);
              }),
              0);
}

// A share that is full answers 2060031 (out of space), as the data mover does, not 2060022.
TEST(ImageErrors, AFullShareIsOutOfSpace) {
    if (run_in_child([] { ::_exit(private_tmpfs("/mnt", "64k") ? 0 : 1); }) != 0)
        GTEST_SKIP() << "no private tmpfs mounts here";
    ShareZulsim zul({"--protocol", "0"});
    const std::vector<uint8_t> data = random_bytes(1u << 20, 6);
    ASSERT_EQ(run_in_child([&] {
                  ImageSession s(zul, {"IO_PATH=2"});
                  const auto *t = s.table();
                  ASSERT_TRUE(private_tmpfs(zul.lsu_dir(), "64k"));
                  ASSERT_EQ(s.open_server(), STS_OK) << s.transcript();
                  stspi_lsu_t lsu = s.lsu();
                  stspi_image_def_v10_t def = image_def("full");
                  stspi_image_t *im = nullptr;
                  ASSERT_EQ(t->create_image(&lsu, &def, 0, &im), STS_OK) << s.transcript();
                  // The first write fills the share and reports what did not fit; the next one
                  // meets the full share at once.
                  uint64_t count = 0;
                  EXPECT_EQ(t->write_image(im, nullptr, data.data(), data.size(), 0, &count),
                            STS_OK);
                  EXPECT_LT(count, data.size());
                  s.mark();
                  EXPECT_EQ(t->write_image(im, nullptr, data.data(), data.size(), count, &count),
                            STS_ERR_NO_SPACE)
                      << s.transcript();
                  EXPECT_EQ(t->close_image(im, 0), STS_OK);
                  EXPECT_EQ(s.close(s.sh), STS_OK);
              }),
              0);
}

// zulsim as an appliance: an image open for writing on one connection is busy for a delete from
// another (which left the writer's close answering success for an image that was gone), and an
// image becomes complete only once its state is saved.
TEST(ImageErrors, TheApplianceKeepsImagesBeingWrittenAndSavesBeforeComplete) {
    ShareZulsim zul({"--protocol", "6"});
    const std::vector<uint8_t> data = random_bytes(100000, 15);
    ASSERT_EQ(run_in_child([&] {
                  ImageSession s(zul, {"IO_PATH=1"});
                  const auto *t = s.table();
                  ASSERT_EQ(s.open_server(), STS_OK) << s.transcript();
                  stspi_server_t *other = nullptr;
                  ASSERT_EQ(s.open(zul.name(), "backup", "s3cret", &other), STS_OK);
                  stspi_lsu_t lsu = s.lsu(), lsu_other = s.lsu();
                  lsu_other.sh = other;
                  stspi_image_def_v10_t def = image_def("written");
                  stspi_image_t *im = nullptr;
                  ASSERT_EQ(t->create_image(&lsu, &def, 0, &im), STS_OK) << s.transcript();
                  ASSERT_EQ(write_all(t, im, data, data.size()), STS_OK);
                  EXPECT_EQ(t->delete_image(&lsu_other, &def), STS_ERR_BUSY) << s.transcript();

                  // The state file cannot be replaced: the close fails and the image stays
                  // incomplete.
                  const std::string blocker = zul.z.root() + "/zulsim.state.new";
                  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
                  EXPECT_EQ(t->close_image(im, 1), STS_ERR_SYSCALL) << s.transcript();
                  auto info = std::make_unique<stspi_image_info_v10_t>();
                  ASSERT_EQ(t->get_image_prop_byname(&lsu, &def, info.get()), STS_OK);
                  EXPECT_EQ(info->flags & OST_IMG_INFO_COMPLETE, 0u);
                  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
                  // Closed, the image is no longer busy.
                  EXPECT_EQ(t->delete_image(&lsu_other, &def), STS_OK) << s.transcript();
                  EXPECT_EQ(s.close(other), STS_OK);
                  EXPECT_EQ(s.close(s.sh), STS_OK);
              }),
              0);
}

// A data mover that stops answering mid-put (the appliance frozen with SIGSTOP) ends the write
// as a time-out, not as exhausted memory, and once one wait has reached its bound the data-mover
// connection is dropped: the synchronize, the drain and the close that follow end at once
// instead of each waiting its whole bound. The bounds are scaled to a hundredth and keep the
// floor of a wait for a peer: the data mover's 300 s become 5 s, an OST reply's 600 s become 6 s.
// Every check after the freeze follows from the order of the plugin's own calls, not from time;
// only the exchanges before the freeze run against a live appliance under these shorter bounds.
TEST(ImageErrors, AFrozenDataMoverIsATimeOutAndLaterWaitsEndAtOnce) {
    ShareZulsim zul({"--protocol", "6"});
    const std::vector<uint8_t> data = random_bytes(8u << 20, 16);
    const int rc = run_in_child([&] {
        setenv("KORVANE_TEST_TIME_SCALE", "0.01", 1);
        ImageSession s(zul, {"IO_PATH=1"});
        const auto *t = s.table();
        // A failure's message tells when it came, since the test began: a step before the
        // freeze that outlasted its bound shows here, beside the plugin's account of the wait.
        const auto began = std::chrono::steady_clock::now();
        auto told = [&] {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - began)
                                .count();
            return "at " + std::to_string(ms) + " ms:\n" + s.transcript();
        };
        ASSERT_EQ(s.open_server(), STS_OK) << told();
        stspi_lsu_t lsu = s.lsu();
        stspi_image_def_v10_t def = image_def("frozen");
        stspi_image_t *im = nullptr;
        ASSERT_EQ(t->create_image(&lsu, &def, 0, &im), STS_OK) << told();
        uint64_t count = 0;
        ASSERT_EQ(t->write_image(im, nullptr, data.data(), data.size(), 0, &count), STS_OK)
            << told();
        ASSERT_EQ(::kill(zul.z.pid(), SIGSTOP), 0);
        s.mark();
        sts_t written = STS_OK;
        for (uint64_t off = data.size(); written == STS_OK && off < (512u << 20);
             off += data.size())
            written = t->write_image(im, nullptr, data.data(), data.size(), off, &count);
        EXPECT_EQ(written, STS_ERR_ABORTED) << told();
        EXPECT_NE(t->close_image(im, 1), STS_OK) << told();
        const std::string said = s.transcript();
        size_t drops = 0;
        for (size_t at = 0; (at = said.find("dropping its connection", at)) != std::string::npos;
             at++)
            drops++;
        EXPECT_EQ(drops, 1u) << said;
        EXPECT_EQ(said.find("no reply to req"), std::string::npos) << said;
        EXPECT_EQ(said.find("unanswered"), std::string::npos) << said;
        ::kill(zul.z.pid(), SIGCONT);
        // The OST connection was dropped at the time-out of the image's close: the handle is
        // freed all the same.
        s.close(s.sh);
        EXPECT_EQ(s.terminate(), STS_OK);
    });
    ::kill(zul.z.pid(), SIGCONT);
    EXPECT_EQ(rc, 0);
}
