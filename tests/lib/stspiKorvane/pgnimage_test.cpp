// The parts of the image bodies that need no appliance: the names that may become image paths,
// the flag texts, the Backup Exec date repair, the credential texts that authentication and the
// share mount read, and a transfer that stops part way.
#include "lib/stspiKorvane/pgnimage.h"
#include "lib/stspiKorvane/platforms/posix/osdep.h"
#include "tests/support/testsupport.h"
#include "transport/md5.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The whole record is zeroed first, so fields that a test does not set read as empty, and longer
// texts are cut to fit their fields.
stspi_image_def_t def_of(const char *basename, const char *date) {
    stspi_image_def_t d;
    std::memset(&d, 0, sizeof d);
    snprintf(d.basename, sizeof d.basename, "%s", basename);
    snprintf(d.img_date, sizeof d.img_date, "%s", date);
    return d;
}

} // namespace

// Host, server and LSU each become a path component of their own, so "." and ".." are refused
// there, as is an empty LSU. Basename and date are joined into one file name, where dots do no
// harm and an empty date is accepted. Either kind of slash is refused in every field.
TEST(ImageNames, OnlySinglePathComponentsReachAPath) {
    struct Case {
        const char *host, *server, *lsu, *basename, *date;
        bool safe;
    };
    const Case cases[] = {
        {"10.0.0.1", "store1", "lsu1", "img", "20240101", true},
        {"10.0.0.1", "store1", "lsu1", "..", "..", true}, // joined as ".._...img": harmless
        {"10.0.0.1", "store1", "lsu1", "a..b", "", true},
        {"..", "store1", "lsu1", "img", "d", false},
        {".", "store1", "lsu1", "img", "d", false},
        {"a/b", "store1", "lsu1", "img", "d", false},
        {"a\\b", "store1", "lsu1", "img", "d", false},
        {"10.0.0.1", "st/ore", "lsu1", "img", "d", false},
        {"10.0.0.1", "..", "lsu1", "img", "d", false},
        {"10.0.0.1", "store1", "..", "img", "d", false},
        {"10.0.0.1", "store1", ".", "img", "d", false},
        {"10.0.0.1", "store1", "", "img", "d", false},
        {"10.0.0.1", "store1", "l\\su", "img", "d", false},
        {"10.0.0.1", "store1", "lsu1", "../../etc/x", "d", false},
        {"10.0.0.1", "store1", "lsu1", "..\\x", "d", false},
        {"10.0.0.1", "store1", "lsu1", "img", "2024/01", false},
        {"10.0.0.1", "store1", "lsu1", "img", "2024\\01", false},
    };
    for (const auto &c : cases) {
        stspi_server_s sh;
        snprintf(sh.host_name, sizeof sh.host_name, "%s", c.host);
        snprintf(sh.server_part, sizeof sh.server_part, "%s", c.server);
        stspi_image_def_t def = def_of(c.basename, c.date);
        EXPECT_EQ(pgn_image_names_safe(&sh, c.lsu, &def, nullptr), c.safe)
            << c.host << " " << c.server << " " << c.lsu << " " << c.basename << " " << c.date;
    }
}

// Known bits are named and joined with bars, while all unknown bits are gathered into one
// hexadecimal remainder: 0x1 | 0x10 | 0x400 gives one name and then 0x410. With unknown bits alone
// there must be no leading bar.
TEST(ImageNames, FlagTextsAndTheBackupExecDate) {
    char buf[1024];
    EXPECT_STREQ(pgn_image_flags_text(0, buf), "NONE");
    EXPECT_STREQ(pgn_image_flags_text(0x182, buf),
                 "OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_DM_ENCRYPTION | OST_IMG_FLAG_DM_FALLBACK");
    EXPECT_STREQ(pgn_image_flags_text(0x1 | 0x10 | 0x400, buf),
                 "OST_IMG_FLAG_HYBRID | UNKNOWN (0x410)");
    EXPECT_STREQ(pgn_image_flags_text(0x10, buf), "UNKNOWN (0x10)");
    EXPECT_STREQ(pgn_io_path_name(3), "DM-NAS");
    EXPECT_STREQ(pgn_io_path_name(9), "Unknown");

    // The date is filled with ten zeros only when the name is a Backup Exec one and the date is
    // empty; the other two records each miss one of these conditions and must come back unchanged.
    stspi_image_def_t be = def_of("BEOST_SDATA", ""), dated = def_of("BEOST_X", "123"),
                      other = def_of("img", "");
    BackupExecImageDateFixup(&be, nullptr);
    BackupExecImageDateFixup(&dated, nullptr);
    BackupExecImageDateFixup(&other, nullptr);
    EXPECT_STREQ(be.img_date, "0000000000");
    EXPECT_STREQ(dated.img_date, "123");
    EXPECT_STREQ(other.img_date, "");
}

// The field size includes the terminator, so 63 characters fit into 64 bytes and 64 do not; the
// same 64 characters fit into a field of 512.
TEST(Credentials, TextsAreReadAsTwoTerminatedFieldsAndRefusedWhenTooLong) {
    struct Case {
        std::string user, secret;
        size_t field;
        bool fits;
    };
    const Case cases[] = {
        {"backup", "s3cret", 64, true},
        {"backup", "two words", 64, true}, // a blank is part of the secret
        {std::string(63, 'u'), std::string(63, 's'), 64, true},
        {std::string(64, 'u'), "s", 64, false},
        {"u", std::string(64, 's'), 64, false},
        {std::string(64, 'u'), std::string(64, 's'), 512, true},
        {"", "", 64, true},
    };
    for (const auto &c : cases) {
        stspi_credential_t cred{};
        // The terminator is copied along and the secret starts right behind it: for the user
        // backup, six characters long, the secret begins at byte 7.
        std::memcpy(cred.data, c.user.c_str(), c.user.size() + 1);
        std::memcpy(cred.data + c.user.size() + 1, c.secret.c_str(), c.secret.size() + 1);
        char user[512], secret[512];
        // Filled with a visible character so that a refusal that forgets to clear the field shows
        // up.
        std::memset(user, 'x', sizeof user);
        int rc = sys_credential_texts(&cred, user, c.field, secret, c.field);
        EXPECT_EQ(rc == 0, c.fits) << c.user.size() << " " << c.secret.size();
        if (c.fits) {
            EXPECT_EQ(user, c.user);
            EXPECT_EQ(secret, c.secret);
        } else {
            // Both fields are emptied even if only one was too long, so a valid user name is not
            // left beside a refused secret.
            EXPECT_STREQ(user, "") << "nothing half-read is handed on";
            EXPECT_STREQ(secret, "");
        }
    }
    // A record whose text never ends stops at its 1024 bytes.
    stspi_credential_t full;
    // Without any terminator the scan is bounded by the record alone: the output fields hold 2048
    // bytes, yet the user gets 1024 characters and nothing remains for the secret.
    std::memset(&full, 'a', sizeof full);
    char user[2048], secret[2048];
    EXPECT_EQ(sys_credential_texts(&full, user, sizeof user, secret, sizeof secret), 0);
    EXPECT_EQ(std::string(user).size(), 1024u);
    EXPECT_STREQ(secret, "");
    // No credential at all is not an error, even with fields that have room for the terminator
    // only.
    EXPECT_EQ(sys_credential_texts(nullptr, user, 1, secret, 1), 0);
}

// Runs in a child because the signal setting and the file size limit apply to the whole process,
// and a lowered hard limit cannot be raised again without privilege.
TEST(OsdepChunks, AWriteStoppedPartWayCountsWhatReachedTheFile) {
    korvane_test::TempDir dir;
    const std::string path = dir.file("f");
    EXPECT_EQ(korvane_test::run_in_child([&] {
                  // Passing the limit raises SIGXFSZ, which kills the process by default; when it
                  // is ignored, the write fails with EFBIG instead.
                  signal(SIGXFSZ, SIG_IGN);
                  rlimit limit{4096, 4096};
                  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
                  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  ASSERT_GE(fd, 0);
                  std::string data(10000, 'd');
                  // Of 10000 bytes the first 4096 fit. The error met after them must not hide that
                  // they are already in the file, so the count is returned and not -1.
                  EXPECT_EQ(sys_write_chunks(fd, data.data(), data.size()), 4096);
                  // Nothing more fits: now the call fails outright.
                  EXPECT_EQ(sys_write_chunks(fd, data.data(), data.size()), -1);
                  // Reads the error of the write just above, so no other call may come between
                  // them.
                  EXPECT_EQ(errno, EFBIG);
                  close(fd);
              }),
              0);
}

// The data mover's page digests taken side by side in vector lanes equal the MD5 of each
// buffer taken alone, for counts on either side of the lanes' groups.
TEST(ImageDigests, VectorLanesGiveEachBufferItsOwnMd5) {
    // Switches md5_many to the data mover's vector routine for the whole program; the reset at the
    // end keeps that from leaking into other tests.
    pgn_dm_vector_digests();
    // 262144 is a multiple of MD5's 64-byte block, so its padding takes a block of its own; 1000
    // leaves 40 bytes over, which share the last block with the padding.
    for (uint32_t length : {262144u, 1000u}) {
        for (uint32_t count : {1u, 4u, 12u, 13u, 17u}) {
            SCOPED_TRACE(std::to_string(length) + " bytes, " + std::to_string(count) + " buffers");
            std::vector<std::vector<uint8_t>> buffers(count, std::vector<uint8_t>(length));
            std::vector<const uint8_t *> data;
            for (uint32_t i = 0; i < count; i++) {
                // The i * 7 term stays below 256 for 17 buffers, so any two buffers differ at
                // every position and swapped lanes cannot go unnoticed. The k >> 9 term keeps the
                // pattern from repeating every 256 bytes.
                for (uint32_t k = 0; k < length; k++)
                    buffers[i][k] = uint8_t(k * 13 + i * 7 + (k >> 9));
                data.push_back(buffers[i].data());
            }
            // Sized for the largest count in the list above; a larger count needs more rows here.
            uint8_t got[17][16];
            md5_many(data.data(), length, got, count);
            for (uint32_t i = 0; i < count; i++) {
                uint8_t want[16];
                md5_digest(buffers[i].data(), length, want);
                EXPECT_EQ(std::memcmp(got[i], want, 16), 0) << i;
            }
        }
    }
    md5_set_many(nullptr);
}
