// The settings file: its byte layout, reading, refusals and upgrades.
#include "engine/settings/vd_settings.h"

#include "engine/settings/vd_param.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/testsupport.h"
#include "utility/core/zr_version.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using bytes_t = std::vector<uint8_t>;

// Writes v at offset at with the most significant byte first: i = 0 shifts by 24 and i = 3 by 0,
// so 170 becomes 00 00 00 AA. The bytes must already exist, as b is neither grown nor
// range-checked.
void be32(bytes_t &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The 64-bit counterpart of be32, shifting from 56 down to 0. Setting values reach it cast from
// int64_t, so -1 is stored as eight FF bytes.
void be64(bytes_t &b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// Writes the MD5 of everything but the last 16 bytes into those 16 bytes. The buffer must hold at
// least 16 bytes, or the length subtraction wraps. Any later change to the covered bytes makes the
// digest stale, so seal again after each edit unless a mismatch is wanted.
void seal(bytes_t &b) {
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size() - 16, b.data() + b.size() - 16, &n, EVP_md5(), nullptr);
}

// Header fields that a test may vary; the initialisers describe a file of the current version,
// 127.1, without an upgrader.
struct file_fields {
    uint32_t version = 127, sub_version = 1;
    uint32_t creator_version = 0, creator_date = 0, creator_revision = 0;
    // Eight different bytes, so that a wrong byte order or offset would show in a comparison.
    uint64_t repository = 0x0102030405060708;
    uint32_t upgrader_version = 0, upgrader_date = 0, upgrader_revision = 0;
    uint32_t creation = 0, upgrade = 0;
};

// A settings file as its layout gives it: big-endian fields at their offsets, the reserved
// bytes zero, the count at 164, the values from 168 and the MD5 (OpenSSL's) of all before it.
bytes_t file_image(const file_fields &f, const std::vector<int64_t> &values) {
    // 168 header bytes, 8 per value and 16 for the digest: 171 values give 168 + 1368 + 16 = 1552
    // bytes. Zero filling supplies the reserved bytes from 56 to 163.
    bytes_t b(168 + 8 * values.size() + 16, 0);
    be32(b, 0, f.version);
    be32(b, 4, f.sub_version);
    be32(b, 8, f.creator_version);
    be32(b, 12, f.creator_date);
    be32(b, 16, f.creator_revision);
    be32(b, 20, 1);
    be32(b, 24, 1);
    be64(b, 28, f.repository);
    be32(b, 36, f.upgrader_version);
    be32(b, 40, f.upgrader_date);
    be32(b, 44, f.upgrader_revision);
    be32(b, 48, f.creation);
    be32(b, 52, f.upgrade);
    be32(b, 164, static_cast<uint32_t>(values.size()));
    for (size_t i = 0; i < values.size(); ++i)
        be64(b, 168 + 8 * i, static_cast<uint64_t>(values[i]));
    // Sealing has to come last, since the digest covers every field written above.
    seal(b);
    return b;
}

// Returns the first n defaults from the engine's own table, so an n below 171 stands for a file
// with fewer settings. Entries past 170 would stay zero, as the loop stops at the table's end.
std::vector<int64_t> defaults(size_t n = 171) {
    std::vector<int64_t> v(n);
    for (size_t i = 0; i < n && i < 171; ++i)
        v[i] = vd_settings_table[i].default_value;
    return v;
}

void write_bytes(const std::string &path, const bytes_t &data) {
    // The stream is a temporary, so it is flushed and closed when this statement ends, and the
    // file is complete before the caller reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

// Reads the whole file in binary mode; a file that cannot be opened gives an empty vector.
bytes_t read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(in), {});
}

// Compares the serialiser with an image built separately by file_image, then sends the same record
// through a write and a read to show that nothing is lost on the way.
TEST(VdSettingsFile, TheImageIsTheLayoutByteForByte) {
    vd_settings_t *s = vd_settings_create();
    s->creator_version = zr_version_pack(0, 3, 9, 7);
    s->creator_release_date = 0xB1EA0000;
    s->creator_revision = 51088;
    s->creation_time = 0xB1EA1234;
    s->repository_id = 0xFEDCBA9876543210;
    vd_settings_set(s, VD_SETTING_STORE_MAXIMUM_BLOBS_TO_EXAMINE, -1); // not its default, negative
    zr_rope_t *image = vd_settings_serialise(s);
    // The length is passed explicitly because the image contains zero bytes, which would end a C
    // string early. The copy must be made before the rope is destroyed.
    bytes_t got(zr_rope_text(image), zr_rope_text(image) + zr_rope_length(image));
    zr_rope_destroy(image);
    file_fields f;
    f.creator_version = s->creator_version;
    f.creator_date = 0xB1EA0000;
    f.creator_revision = 51088;
    f.creation = 0xB1EA1234;
    f.repository = 0xFEDCBA9876543210;
    std::vector<int64_t> values = defaults();
    values[VD_SETTING_STORE_MAXIMUM_BLOBS_TO_EXAMINE] = -1;
    ASSERT_EQ(got.size(), 1552u);
    EXPECT_EQ(got, file_image(f, values));
    // Spells out the two constant words at 20 and 24 as literal bytes, so this check does not
    // depend on be32.
    EXPECT_EQ(bytes_t(got.begin() + 20, got.begin() + 28), (bytes_t{0, 0, 0, 1, 0, 0, 0, 1}));

    // Written through the file replacement and read back as it was.
    korvane_test::TempDir dir;
    std::string path = dir.file("settings.dat");
    vd_test::statistics_record stats;
    ASSERT_ZR_OK(vd_settings_write_file(stats.s, nullptr, s, path.c_str()));
    EXPECT_EQ(read_bytes(path), got);
    struct stat st;
    // No settings.dat.new may be left beside the finished file.
    EXPECT_NE(stat((path + ".new").c_str(), &st), 0);
    EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_WRITE_BYTES), 1552);
    vd_settings_t *back = vd_settings_create();
    // Starts as true so that the read has to clear it; a file of the current version is not an
    // upgrade.
    bool upgraded = true;
    ASSERT_ZR_OK(vd_settings_read_file(stats.s, nullptr, back, path.c_str(), &upgraded));
    EXPECT_FALSE(upgraded);
    uint32_t first = 0;
    // Mode 0 compares the run-time settings too, and first names the differing id if the check
    // fails.
    EXPECT_TRUE(vd_settings_compare(s, back, 0, &first)) << first;
    // The header fields are checked one by one, since compare reports its result as a setting id.
    EXPECT_EQ(back->repository_id, s->repository_id);
    EXPECT_EQ(back->creator_revision, 51088u);
    EXPECT_EQ(back->creation_time, 0xB1EA1234u);
    EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_READ_BYTES), 1552);
    vd_settings_destroy(back);
    vd_settings_destroy(s);
}

// Each row damages one aspect of an otherwise good file and expects a particular refusal. Apart
// from the deliberate digest mismatch, edited images are sealed again so that the checksum is not
// what refuses them.
TEST(VdSettingsFile, DamagedAndForeignFiles) {
    bytes_t changed = file_image({}, defaults());
    // Offset 400 is the first byte of value 29, as 168 + 8 * 29 = 400. The digest is taken with
    // that byte at 1, and the second flip makes it 3.
    changed[400] ^= 0x01;
    seal(changed);
    changed[400] ^= 0x02; // now the digest no longer matches
    bytes_t short_count = file_image({}, defaults(171));
    // 170 values would need 168 + 1360 + 16 = 1544 bytes, 8 fewer than the file has.
    be32(short_count, 164, 170); // the count asks for fewer values than the file holds
    seal(short_count);
    bytes_t long_count = file_image({}, defaults(171));
    // The largest 32-bit count; its size would be 34359738544 bytes, which does not fit in 32
    // bits, so the size check must not be done in 32-bit arithmetic.
    be32(long_count, 164, 0xFFFFFFFF);
    seal(long_count);
    // The count's offset, 164, lies beyond these 100 bytes, and the refusal reports a count of 0.
    bytes_t between(100, 0); // past the far-too-small test, too short for the count
    seal(between);
    file_fields old_fields;
    // Version 109 is refused although 120 is accepted as an upgrade in the next test, so being
    // older is not enough to be readable.
    old_fields.version = 109;
    file_fields new_fields;
    new_fields.version = 128;
    std::vector<int64_t> unknown = defaults();
    unknown[VD_SETTING_COMPRESSION_FUNCTION] = 11;
    std::vector<int64_t> invalid = defaults();
    // The file itself is well formed here; the refusal comes from checking the settings, hence
    // code 9 instead of a file error.
    invalid[VD_SETTING_CLUSTER_TREE_DEPTH] = 1;

    struct row {
        const char *what;
        bool exists;
        bytes_t content;
        uint32_t code;
        // The first and last lines of the error stack; an empty string leaves that line unchecked.
        std::string first_line;
        std::string last_line;
    };
    const row rows[] = {
        {"missing", false, {}, 10001, "", "The settings file is missing."},
        {"35 bytes", true, bytes_t(35, 1), 10001,
         "The settings file is far too small. Is the Vollerand corrupt?", ""},
        {"one changed byte", true, changed, 10001, "Settings file checksum mismatch.", ""},
        {"a count below the file", true, short_count, 10001,
         "The settings file's count of 170 values does not fit its length of 1552 bytes.", ""},
        {"a count beyond the buffer", true, long_count, 10001,
         "The settings file's count of 4294967295 values does not fit its length of 1552 "
         "bytes.",
         ""},
        {"100 bytes", true, between, 10001,
         "The settings file's count of 0 values does not fit its length of 100 bytes.", ""},
        {"version 109", true, file_image(old_fields, defaults()), 10005,
         "This Vollerand was created with an unknown older version.You need an older version of "
         "this program to read this Vollerand. ", // the final line feed, folded
         ""},
        {"version 128", true, file_image(new_fields, defaults()), 10004,
         "This Vollerand was created with an unknown older version.You need a newer version of "
         "this program to read this Vollerand. ", // the final line feed, folded
         ""},
        {"an unknown method", true, file_image({}, unknown), 10004, "Unknown compression function.",
         ""},
        {"invalid settings", true, file_image({}, invalid), 9, "",
         "The settings are not valid for this system configuration or program version."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        korvane_test::TempDir dir;
        std::string path = dir.file("settings.dat");
        if (r.exists)
            write_bytes(path, r.content);
        vd_settings_t *s = vd_settings_create();
        // Starts as true, so a refused read must also clear it.
        bool upgraded = true;
        // Both the statistics and the log are null here, so reading has to work without either.
        zr_errstack_t *error = vd_settings_read_file(nullptr, nullptr, s, path.c_str(), &upgraded);
        EXPECT_FALSE(upgraded);
        ASSERT_NE(error, nullptr);
        if (!r.first_line.empty()) {
            EXPECT_EQ(zr_errstack_get_line(error, 0), r.first_line);
        }
        if (!r.last_line.empty()) {
            EXPECT_EQ(zr_errstack_get_line(error, zr_errstack_get_depth(error) - 1), r.last_line);
        }
        EXPECT_ZR_CODE(error, r.code);
        vd_settings_destroy(s);
    }
}

TEST(VdSettingsFile, AnOlderFileIsReadAsAnUpgrade) {
    // Runs in a child process, so whatever process state vd_param_apply changes ends with it; the
    // result must be 0.
    EXPECT_EQ(korvane_test::run_in_child([] {
                  vd_param_t p;
                  vd_param_fill_defaults(&p);
                  vd_param_apply(&p);
                  korvane_test::TempDir dir;
                  std::string path = dir.file("settings.dat");
                  file_fields f;
                  f.version = 120;
                  f.sub_version = 4;
                  f.creator_version = zr_version_pack(0, 3, 5, 2);
                  f.creator_date = 0xB1EA0000;
                  f.creator_revision = 40000;
                  // The file holds ids 0 to 159, which leaves the reader to supply 160 to 170. Its
                  // size is 168 + 1280 + 16 = 1464 bytes.
                  std::vector<int64_t> values = defaults(160);
                  // Differs from the default of 8192, so a value kept from the file can be told
                  // from one reset to its default.
                  values[VD_SETTING_MINIMUM_BLOCKLET_LENGTH] = 4096;
                  bytes_t image = file_image(f, values);
                  ASSERT_EQ(image.size(), 1464u);
                  write_bytes(path, image);
                  vd_settings_t *s = vd_settings_create();
                  vd_test::statistics_record stats;
                  vd_test::log_capture log;
                  bool upgraded = false;
                  ASSERT_ZR_OK(
                      vd_settings_read_file(stats.s, log.log(), s, path.c_str(), &upgraded));
                  EXPECT_TRUE(upgraded);
                  EXPECT_EQ(s->count, 171u);
                  // The record takes the current version and sub-version, while the loaded version
                  // still tells what the file said.
                  EXPECT_EQ(vd_settings_get_version(s), 127u);
                  EXPECT_EQ(vd_settings_get_sub_version(s), 1u);
                  EXPECT_EQ(vd_settings_get_loaded_version(s), 120u);
                  EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_DISK), 176);
                  // Values 160 to 170 take the older program's behaviour or their defaults.
                  EXPECT_EQ(vd_settings_get(s, VD_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT), 0);
                  EXPECT_EQ(vd_settings_get(s, VD_SETTING_SCRUB_INTERVAL), 1);
                  EXPECT_EQ(vd_settings_get(s, VD_SETTING_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE), -1);
                  EXPECT_EQ(vd_settings_get(s, VD_SETTING_VERIFY_BLOCKLETS_THREAD_COUNT), 2);
                  EXPECT_EQ(vd_settings_get(s, VD_SETTING_MINIMUM_BLOCKLET_LENGTH), 4096);
                  // The file names no upgrader, and the previous revision comes out as its
                  // creator's.
                  EXPECT_EQ(s->previous_revision, 40000u);
                  EXPECT_EQ(s->upgrader_revision, 51088u);
                  std::vector<std::string> notices = log.at(ZR_LOG_NOTICE);
                  ASSERT_EQ(notices.size(), 1u);
                  EXPECT_EQ(notices[0], "Upgraded repository from V3.5.2 (21-Aug-2014) r40000 to "
                                        "V3.9.7 (21-Aug-2014) r51088.");
                  zr_rope_t *text = vd_settings_describe_versions(s);
                  EXPECT_STREQ(zr_rope_text(text),
                               "This Vollerand was created with V3.5.2 (21-Aug-2014) r40000,\nand "
                               "upgraded with V3.9.7 (21-Aug-2014) r51088.");
                  zr_rope_destroy(text);
                  vd_settings_destroy(s);
              }),
              0);
}

// Fills the settings from id 81 up as for a file that ended at id 80, where some values differ
// from the defaults of a new record.
TEST(VdSettingsFile, NewSettingsOfAnOlderFile) {
    vd_settings_t *s = vd_settings_create();
    vd_settings_set(s, VD_SETTING_MINIMUM_BLOCKLET_LENGTH, 2048);
    // Marks every slot to be filled, so one that is skipped shows as 12345 and not as the default
    // that creation left there. The array is written directly because vd_settings_set leaves
    // deprecated settings unchanged.
    for (uint32_t id = 81; id < 171; ++id)
        s->values[id] = 12345;
    vd_settings_fill_new_settings(s, 81);
    struct row {
        uint32_t id;
        int64_t value;
    };
    // Five rows differ from the defaults: 81 is 1 instead of 4, 104 is 1 instead of 32, 140 is -1
    // instead of 10, 156 is 0 instead of 1, and 89 follows the minimum blocklet length of 2048 set
    // above instead of 16384.
    const row rows[] = {{81, 1},  {82, 0},  {83, 1},  {84, 0},   {89, 2048},   {92, 18},
                        {103, 1}, {104, 1}, {105, 1}, {108, 3},  {109, 32768}, {120, 1024},
                        {121, 6}, {128, 2}, {137, 0}, {140, -1}, {141, 0},     {153, 0},
                        {154, 1}, {156, 0}, {162, 0}, {166, -1}, {85, 0},      {170, 2}};
    for (const row &r : rows)
        EXPECT_EQ(vd_settings_get(s, r.id), r.value) << vd_settings_get_name(r.id);
    vd_settings_destroy(s);
}

} // namespace
