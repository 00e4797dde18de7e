// The Parvel layer's own rules: VFST statuses as STS numbers, the timed call's failure line and
// slow-call alert, the security method and virtual server an image's flags choose, the password
// file, and the images the layer refuses to start.
#include "lib/stspiKorvane/pgnvfst.h"
#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/pgnvfst_int.h"
#include "tests/lib/stspiKorvane/plugin_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

using plugin_test::Recorder;

namespace {

// Exercises the Parvel layer through its entry points: the status map as a plain table, then
// initialization, timed calls and a connection on an image handle. The image tests build an Image,
// let pgnvfst_initialize attach im.vfst, and judge the layer by its results and by what it
// reported through the host callback. Those messages land in Recorder's one static list, which
// every test shares, so it is cleared just before the calls being judged. Severity 4 is read as an
// error and 2 as a warning. The password test runs in a child process because it needs a system
// directory of its own.
TEST(PgnVfstStatus, MapsToTheHostsNumbers) {
    // Several statuses may share one STS number. A status without a row of its own falls back to
    // STS_ERR_SOFTWARE, which the last three rows pin.
    const std::vector<std::pair<vfst2_status_t, sts_t>> rows = {
        {0, STS_OK},
        {0x014E34CD, STS_ERR_NO_SPACE},   // out of disk space accessing file
        {0x03570080, STS_ERR_NO_SPACE},   // VFST is full
        {0x02D21900, STS_ERR_CONN_LIMIT}, // network busy
        {0x0DAB673F, STS_ERR_CONN_LIMIT}, // busy
        {0x07B500FA, STS_ERR_PROTOCOL},
        {0x096C29AB, STS_ERR_AUTH},
        {0x09E7552D, STS_ERR_ABORTED},
        {0x0A1C21E6, STS_ERR_NOT_INIT},
        {0x0E80B2B3, STS_ERR_NOT_FOUND},
        {0x0FE07465, STS_ERR_NOMEM},
        {0x08853DB5, STS_ERR_SOFTWARE}, // invalid argument: not in the table
        {0x00A8F065, STS_ERR_SOFTWARE},
        {0xFFFFFFFF, STS_ERR_SOFTWARE},
    };
    for (auto [status, sts] : rows)
        EXPECT_EQ(pgn_vfst_error_to_sts(status), sts) << std::hex << status;
}

// An image handle with just the fields these tests need. im.host_context points at ctx inside the
// same object, so an Image has to stay where it was built.
struct Image {
    stspi_host_context_t ctx = Recorder::context();
    pgn_image_handle_t im{};
    explicit Image(uint32_t flags = 0) {
        im.host_context = &ctx;
        // Has to be set before pgnvfst_initialize, which derives the security method from it.
        im.reply_flags = flags;
        snprintf(im.image_name, sizeof im.image_name, "img1");
    }
    // Runs on an early return from a failed ASSERT too. After a refused initialization vfst is
    // null and there is nothing to finalize.
    ~Image() {
        if (im.vfst)
            pgnvfst_finalize(&im);
    }
};

// Copies the texts in order of arrival, so index 0 belongs to the first call made and the result
// outlives a later clear of the list.
std::vector<std::string> texts(int32_t severity) {
    std::vector<std::string> out;
    for (const auto &m : Recorder::all())
        if (m.severity == severity)
            out.push_back(m.text);
    return out;
}

// A lambda stands in for the VFST call, so status and message text are scripted while
// PGNVFST_TIMED does the real counting, logging and alerting.
TEST(PgnVfstTimedCall, CountsLogsFailuresAndAlertsFromTheThreshold) {
    struct Case {
        int32_t alert_time;
        vfst2_status_t status;
        bool message;
        size_t errors, alerts;
    };
    // errors and alerts are counts per call. At 300 seconds an instant call stays below the
    // threshold; at 0 an elapsed time of 0 seconds already reaches it, so even a success alerts.
    // The last row shows that the failure line and the alert are independent.
    const std::vector<Case> cases = {
        {300, 0, false, 0, 0},
        {300, VFST2_INVALID_ARGUMENT, true, 1, 0},
        {300, VFST2_INVALID_ARGUMENT, false, 1, 0}, // no message text: still one line
        {0, 0, false, 0, 1},                        // 0: every call alerts
        {0, VFST2_OUT_OF_MEMORY, false, 1, 1},
    };
    for (const auto &c : cases) {
        Image image;
        ASSERT_EQ(pgnvfst_initialize(&image.im, 1024), STS_OK);
        ost_settings.admin_alert_time = c.alert_time;
        // Drops what the previous case and this initialization reported, which would spoil the
        // counts below.
        Recorder::all().clear();
        for (pgnvfst_call_t call : {PGNVFST_STORE_START, PGNVFST_RETRIEVE_CREATE}) {
            const vfst2_status_t got = PGNVFST_TIMED(&image.im, call, [&](char **m) {
                if (c.message) {
                    *m = static_cast<char *>(malloc(8));
                    // Seven letters and the terminator fill the 8 bytes exactly.
                    strcpy(*m, "because");
                }
                return c.status;
            });
            EXPECT_EQ(got, c.status);
            // Timings are kept per kind of call, so each slot holds 1 although both calls run on
            // the same image.
            EXPECT_EQ(image.im.vfst->call_timings[call].calls, 1u);
        }
        const auto errors = texts(4), warnings = texts(2);
        // Two calls were made, so one error per call gives two lines: the store's first, then the
        // retrieve's.
        ASSERT_EQ(errors.size(), 2 * c.errors);
        if (c.errors) {
            char expected[200];
            snprintf(expected, sizeof expected, "VFST store start failed.: 0x%X [%s]: %s\n",
                     c.status, vfst2_status_name(c.status), c.message ? "because" : "(null)");
            EXPECT_EQ(errors[0], expected);
            // rfind from position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(errors[1].rfind("VFST retrieve create failed.: ", 0), 0u) << errors[1];
        }
        ASSERT_EQ(warnings.size(), 2 * c.alerts);
        if (c.alerts) {
            // The alert names the place where PGNVFST_TIMED is used, hence this file and the
            // TestBody function that TEST generates.
            EXPECT_NE(warnings[0].find("pgnvfst_test.cpp:"), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find(", TestBody(): vfst2_store_start is slow, took 0 seconds"),
                      std::string::npos)
                << warnings[0];
            // Unlike the store text, this one has no space after the colon; both are matched
            // exactly as logged.
            EXPECT_NE(warnings[1].find(", TestBody():vfst2_retrieve_create is slow"),
                      std::string::npos)
                << warnings[1];
        }
    }
    // The setting is shared by the whole process; the last case's 0 would make later timed calls
    // alert.
    ost_settings.admin_alert_time = 300;
}

TEST(PgnVfstState, FlagsChooseTheMethodAndTheVirtualServer) {
    struct Case {
        uint32_t flags;
        uint32_t method;
        bool warned;
        const char *v6, *v5;
    };
    // Without 0x2 the other bits tried here change nothing and the method is
    // VFST2_SECURITY_SHA_NONE. With 0x2, the remaining bits pick the method; 0x2 alone names none,
    // so the layer takes VFST2_SECURITY_SHA256_AES256 and logs one warning.
    const std::vector<Case> cases = {
        {0x0, VFST2_SECURITY_SHA_NONE, false, "ost-no-encrypt", "hybrid-dedupe-no-encrypt"},
        {0x4 | 0x8 | 0x20, VFST2_SECURITY_SHA_NONE, false, "ost-no-encrypt",
         "hybrid-dedupe-no-encrypt"},
        {0x2 | 0x4 | 0x8, VFST2_SECURITY_SHA_AES, false, "ost", "hybrid-dedupe"},
        {0x2 | 0x8 | 0x20, VFST2_SECURITY_SHA256_AES256, false, "ost", "hybrid-dedupe"},
        {0x2 | 0x20, VFST2_SECURITY_TLS_SHA256_AES256, false, "ost", "hybrid-dedupe"},
        {0x2, VFST2_SECURITY_SHA256_AES256, true, "ost", "hybrid-dedupe"},
    };
    for (const auto &c : cases) {
        Image image(c.flags);
        Recorder::all().clear();
        ASSERT_EQ(pgnvfst_initialize(&image.im, 4 << 20), STS_OK);
        EXPECT_EQ(image.im.vfst->security_method, c.method) << c.flags;
        EXPECT_EQ(image.im.vfst->max_blob_size, uint64_t(4) << 20);
        EXPECT_EQ(texts(2).size(), c.warned ? 1u : 0u) << c.flags;
        // The name depends on the version, 6 or 5, and on whether the method encrypts, but not on
        // which of the encrypting methods it is.
        EXPECT_STREQ(pgnvfst_virtual_server(c.method, 6), c.v6);
        EXPECT_STREQ(pgnvfst_virtual_server(c.method, 5), c.v5);
    }
}

// A size of 0 is refused with a single error, and im.vfst stays null.
TEST(PgnVfstState, AnApplianceWithoutABlobSizeTakesNoParvelImage) {
    Image image;
    Recorder::all().clear();
    EXPECT_EQ(pgnvfst_initialize(&image.im, 0), STS_ERR_SOFTWARE);
    EXPECT_EQ(image.im.vfst, nullptr);
    ASSERT_EQ(texts(4).size(), 1u);
    EXPECT_NE(texts(4)[0].find("no maximum BLOB size"), std::string::npos);
}

class PgnVfstSecret : public plugin_test::PluginTest {};

TEST_F(PgnVfstSecret, PasswordsComeFromAnOwnerOnlyFile) {
    in_child([&] {
        const std::string secret_dir = sys() + "/Korvane", path = secret_dir + "/parvel.secret";
        ASSERT_EQ(mkdir(secret_dir.c_str(), 0700), 0);
        char password[256];
        struct Case {
            const char *name;
            const char *text; // null: no file
            mode_t mode;
            uint32_t method;
            sts_t rc;
            const char *password;
        };
        // One line ends in CRLF and the other in LF; the expected "abcdefgh" shows that the
        // carriage return does not become part of the password.
        const char *both = "password=abcdefgh\r\npassword_sha256_aes256=0123456789ABCDEF0123456789"
                           "ABCDEF\n";
        // Modes 0600 and 0400 are accepted, while one group or other bit is enough for a refusal,
        // be it read (0640) or write (0602).
        const std::vector<Case> cases = {
            {"no file", nullptr, 0600, VFST2_SECURITY_SHA_AES, STS_ERR_AUTH, ""},
            {"SHA-AES", both, 0600, VFST2_SECURITY_SHA_AES, STS_OK, "abcdefgh"},
            {"SHA-None", both, 0400, VFST2_SECURITY_SHA_NONE, STS_OK, "abcdefgh"},
            {"SHA256-AES256", both, 0600, VFST2_SECURITY_SHA256_AES256, STS_OK,
             "0123456789ABCDEF0123456789ABCDEF"},
            {"readable by the group", both, 0640, VFST2_SECURITY_SHA_AES, STS_ERR_AUTH, ""},
            {"writable by others", both, 0602, VFST2_SECURITY_SHA_AES, STS_ERR_AUTH, ""},
            {"no line for the method", "password=abcdefgh\n", 0600, VFST2_SECURITY_SHA256_AES256,
             STS_ERR_AUTH, ""},
            {"an empty text", "password=\n", 0600, VFST2_SECURITY_SHA_AES, STS_ERR_AUTH, ""},
        };
        for (const auto &c : cases) {
            // The first case needs the file absent, and a file left at 0400 could not be opened
            // for writing by an ordinary owner in the next case.
            unlink(path.c_str());
            if (c.text) {
                plugin_test::write_file(path, c.text);
                // Sets the exact bits, since the mode of a newly created file depends on the
                // umask.
                ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
            }
            Recorder::all().clear();
            EXPECT_EQ(pgnvfst_credential_password(c.method, password, nullptr), c.rc) << c.name;
            // The buffer is reused, so an empty string after a refusal means it was cleared: the
            // 0640 case follows one that left 32 characters in it.
            EXPECT_STREQ(password, c.password) << c.name;
            const stspi_host_context_t ctx = Recorder::context();
            Recorder::all().clear();
            // Repeats the call with a context, so that its messages reach Recorder and can be
            // checked.
            pgnvfst_credential_password(c.method, password, &ctx);
            const auto errors = texts(4);
            if (c.rc == STS_OK) {
                EXPECT_TRUE(errors.empty()) << c.name;
                continue;
            }
            ASSERT_EQ(errors.size(), 1u) << c.name;
            EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
            // In the 0640 and 0602 cases the file does hold this password, and the error may name
            // the path but not the content.
            EXPECT_EQ(errors[0].find("abcdefgh"), std::string::npos) << errors[0];
        }

        // The connection answers the file's refusal before it makes anything.
        unlink(path.c_str());
        Image image(0x2 | 0x4);
        auto *sh = new stspi_server_s{};
        snprintf(sh->host_name, sizeof sh->host_name, "127.0.0.1");
        image.im.server = sh;
        ASSERT_EQ(pgnvfst_initialize(&image.im, 1 << 20), STS_OK);
        EXPECT_EQ(pgnvfst_connect_new_session(&image.im), STS_ERR_AUTH);
        EXPECT_EQ(image.im.vfst->credential, nullptr);
        EXPECT_EQ(image.im.vfst->handle, nullptr);
        delete sh;
    });
}

} // namespace
