// Images and LSUs through the plugin's entry table on a zulsim, on each of the DM, DM-NAS and
// NAS paths: LSU lists, properties and labels; create, write, close, open, read, list,
// properties and delete of an image, with the bytes compared.
#include "tests/e2e/image_session.h"
#include "tests/support/gtest/expect_sts.h"
#include "tests/support/tls_certs.h"
#include "transport/ost_records.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace korvane_test;

namespace {

struct PathCase {
    const char *name;
    const char *protocol;   // of the appliance
    const char *io_path;    // IO_PATH of the plugin
    const char *ingest;     // the INFO line of the create
    const char *opened;     // the INFO line of the open for read
    bool checksums = false; // COMP_DATA_CHECKSUMS=1 in the plugin's settings
};

const PathCase paths[] = {
    {"DM", "6", "1", "Ingest using DM transport.", "Image opened using DM transport."},
    {"DmChecksums", "6", "1", "Ingest using DM transport.", "Image opened using DM transport.",
     true},
    {"DmNas", "0", "3", "Ingest using DM-NAS transport.", "Image opened using DM-NAS transport."},
    {"Nas", "0", "2", "Ingest using NAS transport.", "Image opened using NAS transport."},
};

void PrintTo(const PathCase &c, std::ostream *os) {
    *os << c.name;
}

class ImagePath : public ::testing::TestWithParam<PathCase> {};

std::string prop_label(const stspi_lsu_prop_v11_t &p) {
    return std::string(p.def.def.short_text, strnlen(p.def.def.short_text, 64));
}

} // namespace

TEST_P(ImagePath, LsusAndAnImageRoundTrip) {
    const PathCase &c = GetParam();
    ShareZulsim zul({"--protocol", c.protocol, "--lsu", "lsu1", "--lsu", "lsu2"});
    const std::vector<uint8_t> data = random_bytes(64u << 20, 8);
    ASSERT_EQ(
        run_in_child([&] {
            std::vector<std::string> ini = {std::string("IO_PATH=") + c.io_path};
            if (c.checksums)
                ini.push_back("COMP_DATA_CHECKSUMS=1");
            ImageSession s(zul, ini);
            const auto *t = s.table();
            ASSERT_STS(s.open_server(), STS_OK) << s.transcript();

            // The LSU walk ends at 2060013 and the list handle counts until it is closed.
            stspi_lsu_list_t *list = nullptr;
            ASSERT_STS(t->open_lsu_list(s.sh, nullptr, &list), STS_OK);
            sts_t rc;
            std::vector<std::string> names = lsu_names(t, list, &rc);
            EXPECT_STS(rc, STS_ERR_NO_MORE);
            EXPECT_EQ(names, (std::vector<std::string>{"lsu1", "lsu2"}));
            EXPECT_STS(t->close_lsu_list(list), STS_OK);

            // A label of 63 characters is kept whole; a longer one is cut to 63.
            stspi_lsu_t lsu = s.lsu();
            const std::string label63(63, 'L');
            ASSERT_STS(t->label_lsu(&lsu, (label63 + "beyond").c_str()), STS_OK);
            auto prop11 = std::make_unique<stspi_lsu_prop_v11_t>();
            prop11->version = 11;
            ASSERT_STS(t->get_lsu_prop_byname(&lsu, prop11.get()), STS_OK);
            EXPECT_EQ(prop_label(*prop11), label63);
            EXPECT_STREQ(prop11->def.def.lsu_name, "lsu1");
            EXPECT_EQ(prop11->def.def.value2, 262144u);
            // Servers of version 4 and later answer the version-11 form; older ones the
            // version-9 form, converted (the appliances of protocol 0 here).
            EXPECT_EQ(prop11->version, std::string(c.protocol) == "0" ? 9u : 11u);
            EXPECT_STREQ(prop11->server_name, "store1");
            EXPECT_EQ(prop11->capacity, 1ull << 40);

            // Create, write in host pieces that are no multiples of 512, close complete.
            s.mark();
            stspi_image_def_v10_t def = image_def("backup1");
            stspi_image_t *im = nullptr;
            ASSERT_STS(t->create_image(&lsu, &def, 0, &im), STS_OK) << s.transcript();
            EXPECT_TRUE(s.said(c.ingest)) << s.transcript();
            EXPECT_STS(write_all(t, im, data, 1000003), STS_OK) << s.transcript();
            EXPECT_STS(s.terminate(), STS_ERR_BUSY) << "the image counts as an open handle";
            EXPECT_STS(s.close(s.sh), STS_ERR_BUSY) << "the image holds the server";
            ASSERT_STS(t->close_image(im, 1), STS_OK) << s.transcript();

            // Listed with its properties; LSU use follows the bytes.
            stspi_image_list_t *images = nullptr;
            ASSERT_STS(t->open_image_list(&lsu, 0, &images), STS_OK);
            stspi_image_def_v10_t listed;
            ASSERT_STS(t->list_image(images, &listed), STS_OK);
            EXPECT_STREQ(listed.def.basename, "backup1");
            EXPECT_STREQ(listed.def.img_date, "20240101");
            EXPECT_STS(t->list_image(images, &listed), STS_ERR_NO_MORE);
            EXPECT_STS(t->close_image_list(images), STS_OK);
            auto info = std::make_unique<stspi_image_info_v10_t>();
            ASSERT_STS(t->get_image_prop_byname(&lsu, &def, info.get()), STS_OK);
            EXPECT_EQ(info->value1, data.size());
            EXPECT_EQ(info->flags & OST_IMG_INFO_COMPLETE, OST_IMG_INFO_COMPLETE) << "complete";
            ASSERT_STS(t->get_lsu_prop_byname(&lsu, prop11.get()), STS_OK);
            EXPECT_EQ(prop11->used, data.size());

            // Read back in other pieces and compare.
            s.mark();
            ASSERT_STS(t->open_image(&lsu, &def, STS_O_READ, &im), STS_OK) << s.transcript();
            EXPECT_TRUE(s.said(c.opened)) << s.transcript();
            ASSERT_STS(t->get_image_prop(im, info.get()), STS_OK);
            EXPECT_STREQ(info->def.def.basename, "backup1");
            std::vector<uint8_t> back;
            EXPECT_STS(read_all(t, im, 777777, &back), STS_OK) << s.transcript();
            EXPECT_TRUE(back == data) << "read " << back.size() << " of " << data.size();
            uint64_t count = 1;
            EXPECT_STS(t->write_image(im, nullptr, data.data(), 10, 0, &count), STS_ERR_INVALID_ARG)
                << "a read-opened image takes no writes";
            ASSERT_STS(t->close_image(im, 1), STS_OK);

            ASSERT_STS(t->delete_image(&lsu, &def), STS_OK);
            EXPECT_NE(t->get_image_prop_byname(&lsu, &def, info.get()), STS_OK);
            ASSERT_STS(t->get_lsu_prop_byname(&lsu, prop11.get()), STS_OK);
            EXPECT_EQ(prop11->used, 0u);
            EXPECT_STS(s.close(s.sh), STS_OK);
            EXPECT_STS(s.terminate(), STS_OK);
        }),
        0);
    struct stat st;
    EXPECT_NE(::stat((zul.lsu_dir() + "/backup1_20240101.img").c_str(), &st), 0)
        << "the data file went with the image";
}

INSTANTIATE_TEST_SUITE_P(Paths, ImagePath, ::testing::ValuesIn(paths),
                         [](const auto &info) { return std::string(info.param.name); });

// An appliance whose data mover serves TLS grants the image's encryption: the data-mover
// session then runs TLS with the plugin's certificate directory.
TEST(ImageTls, AnImageRoundTripsOverTheTlsDataMover) {
    const std::string ip = loopback_address();
    TestPki pki;
    pki.issue("server", "zul", "IP:" + ip);
    pki.issue("client", "backup host");
    TempDir certs("korvane-tls");
    pki.fill_dir(certs.file("srv"), "server");
    ShareZulsim zul({"--tls-dir", certs.file("srv")}, ip);
    const std::vector<uint8_t> data = random_bytes((2u << 20) + 5, 12);
    ASSERT_EQ(run_in_child([&] {
                  ImageSession s(zul, {"IO_PATH=1"});
                  pki.fill_dir(std::string(getenv("KORVANE_SYSTEM_DIR")) + "/Korvane", "client");
                  const auto *t = s.table();
                  ASSERT_STS(s.open_server(), STS_OK) << s.transcript();
                  stspi_lsu_t lsu = s.lsu();
                  stspi_image_def_v10_t def = image_def("secret");
                  stspi_image_t *im = nullptr;
                  s.mark();
                  ASSERT_STS(t->create_image(&lsu, &def, 0, &im), STS_OK) << s.transcript();
                  EXPECT_TRUE(s.said("encryption_required=1")) << s.transcript();
                  ASSERT_STS(write_all(t, im, data, 100000), STS_OK) << s.transcript();
                  ASSERT_STS(t->close_image(im, 1), STS_OK);
                  ASSERT_STS(t->open_image(&lsu, &def, STS_O_READ, &im), STS_OK) << s.transcript();
                  std::vector<uint8_t> back;
                  EXPECT_STS(read_all(t, im, 1u << 20, &back), STS_OK);
                  EXPECT_TRUE(back == data);
                  EXPECT_STS(t->close_image(im, 1), STS_OK);
                  EXPECT_STS(s.close(s.sh), STS_OK);
              }),
              0);
}
