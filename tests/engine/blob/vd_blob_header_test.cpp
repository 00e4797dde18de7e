// BLOB headers: stored forms of the three versions written here byte by byte from their
// layouts, version detection, counting, flags, widening of old short headers and the refusal
// of damaged stored data.
#include "engine/blob/vd_blob_header.h"

#include "engine/settings/vd_settings.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Key of the setting that SetUp sets to 1, which goes with tags of TAG bytes.
constexpr uint32_t HASH_FUNCTION = 6;
constexpr uint32_t TAG = 20; // sha1 pools

// Stores the low width bytes of value with the most significant first, filling from the last byte
// backwards. For example be(b, 4, 3, 4) puts 0, 0, 0, 3 at offsets 4 to 7. The vector must already
// reach at + width, as nothing here grows it.
void be(bytes &b, size_t at, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        b[at + i] = static_cast<uint8_t>(value);
}

// Takes the digest straight from OpenSSL, so the expected checksums do not depend on the header
// code being tested.
bytes md5(const uint8_t *data, size_t n) {
    bytes digest(16);
    unsigned int length = 0;
    EVP_Digest(data, n, digest.data(), &length, EVP_md5(), nullptr);
    return digest;
}

// Counts up from 0xC0 to 0xD3, so a shifted, cut or zeroed tag cannot compare equal. The log line
// expected in FlagsTheirNamesAndTheTag spells out these same bytes.
bytes tag_bytes() {
    bytes t(TAG);
    for (uint32_t i = 0; i < TAG; ++i)
        t[i] = static_cast<uint8_t>(0xC0 + i);
    return t;
}

// Body, tag and MD5 of the body and tag.
bytes stored_form(const bytes &body) {
    // With the 20-byte tag and 16-byte digest a stored form is 36 bytes longer than its body: 41,
    // 81 and 104 bytes become 77, 117 and 140.
    bytes out = body;
    bytes t = tag_bytes();
    out.insert(out.end(), t.begin(), t.end());
    bytes sum = md5(out.data(), out.size());
    out.insert(out.end(), sum.begin(), sum.end());
    return out;
}

// The version-3 body of the header the tests fill in.
bytes body_v3() {
    // The fields end at offset 80 and the last 24 bytes stay zero as padding. Most values have a
    // different digit pair in each byte, so a wrong offset or byte order shows up in the
    // comparison.
    bytes b(104, 0);
    be(b, 0, 0xEAEBE84E, 4);
    be(b, 4, 3, 4);
    be(b, 8, 0x0102030405060708, 8);  // length
    be(b, 16, 0x1112131415161718, 8); // blocklet count
    be(b, 24, 7, 4);                  // BLOB references
    be(b, 28, 0x40000, 4);            // unique clusters
    be(b, 32, 0x21222324, 4);         // lowest
    be(b, 36, 0x31323334, 4);         // highest
    be(b, 40, 0x4142434445464748, 8); // sequence number
    be(b, 48, 9, 4);                  // blocklet references
    be(b, 52, 0x5152535455565758, 8); // meta-data blocklets
    be(b, 60, 0x6162636465666768, 8); // filtered bytes
    // All eleven flag bits, 1 to 1024.
    be(b, 68, 0x7FF, 4);              // flags
    be(b, 72, 0x7172737475767778, 8); // non-linear steps
    return b;
}

// Without magic the first 8 bytes stay zero and the version argument has no effect. The default
// size of 41 ends right after the last field, 4 bytes at offset 37; a larger size leaves zeros
// behind it, which body_v2 builds on.
bytes body_v1(bool magic, uint32_t version = 1, size_t size = 41) {
    bytes b(size, 0);
    if (magic) {
        be(b, 0, 0xEAEBE84E, 4);
        be(b, 4, version, 4);
    }
    be(b, 8, 0x0102030405060708, 8);
    be(b, 16, 0x1112131415161718, 8);
    be(b, 24, 5, 4);
    // The flags take a single byte in this layout, which puts the three fields after it at the odd
    // offsets 29, 33 and 37.
    b[28] = 0xA5;
    be(b, 29, 0x12345, 4);
    be(b, 33, 0x21222324, 4);
    be(b, 37, 0x31323334, 4);
    return b;
}

// The version-1 fields at the same offsets, then the sequence number at 41. Bytes 49 to 80 stay
// zero, the 32 bytes of padding that version 2 has.
bytes body_v2(bool magic) {
    bytes b = body_v1(magic, 2, 81);
    be(b, 41, 0x4142434445464748, 8);
    return b;
}

// Copies the contents, so the result stays valid after the block is destroyed.
bytes block_bytes(const zr_block_t *block) {
    return bytes(zr_block_get_address(block),
                 zr_block_get_address(block) + zr_block_get_length(block));
}

// Holds the settings each test needs and the helpers that turn bytes into headers and back. A
// failed read comes back as one string of code and text, such as "-1 BLOB header checksum
// failed.", so a test can compare both at once.
class VdBlobHeader : public ::testing::Test {
protected:
    // Set before any header is made, since headers are created and read with the tag length that
    // follows from these settings.
    void SetUp() override {
        settings = vd_settings_create();
        vd_settings_set(settings, HASH_FUNCTION, 1);
    }
    void TearDown() override { vd_settings_destroy(settings); }

    // Reads a stored form: the header, or the error's code and lines.
    vd_blob_header_t *read(const bytes &stored, std::string *failure = nullptr) {
        // The cursor has to end exactly behind the stored form on success, and the header pointer
        // has to stay null on failure. The 77 is an arbitrary store id that the golden test
        // expects to get back. The caller destroys the returned header.
        const uint8_t *cursor = stored.data();
        vd_blob_header_t *header = nullptr;
        zr_errstack_t *error = vd_blob_header_deserialise(
            settings, nullptr, &cursor, static_cast<uint32_t>(stored.size()), 77, &header);
        if (error != nullptr) {
            if (failure != nullptr)
                *failure = std::to_string(static_cast<int32_t>(zr_errstack_get_code(error))) + " " +
                           zr_test::stack_lines(error);
            zr_errstack_destroy(error);
            EXPECT_EQ(header, nullptr);
            return nullptr;
        }
        EXPECT_EQ(cursor, stored.data() + stored.size()); // each input is one stored form
        return header;
    }
    // A bare body read with the tag bytes: the header, or the failure as above.
    vd_blob_header_t *read_body(const bytes &body, std::string *failure = nullptr) {
        // A bare body carries neither tag nor checksum, so the tag is handed over separately and
        // damage can only show in the fields themselves. The 3 is the store id, checked in
        // VersionDetectionInBothModes.
        bytes t = tag_bytes();
        zr_block_t b, tb;
        zr_block_set(&b, const_cast<uint8_t *>(body.data()), static_cast<uint32_t>(body.size()));
        zr_block_set(&tb, t.data(), TAG);
        vd_blob_header_t *header = nullptr;
        zr_errstack_t *error =
            vd_blob_header_deserialise_body(settings, &b, &tb, 3, nullptr, &header);
        if (error != nullptr) {
            if (failure != nullptr)
                *failure = std::to_string(static_cast<int32_t>(zr_errstack_get_code(error))) + " " +
                           zr_test::stack_lines(error);
            zr_errstack_destroy(error);
            return nullptr;
        }
        return header;
    }
    // Produces both written forms: stored is body, tag and MD5, while brief is the body alone,
    // filled with zeros to 104 bytes. With keep the header is written in the version it was read
    // in, otherwise as version 3. The blocks belong to the caller, so they are freed once copied.
    void serialise(vd_blob_header_t *header, bool keep, bytes *stored, bytes *brief) {
        zr_block_t *s = nullptr, *b = nullptr;
        vd_blob_header_serialise(header, keep, &s, &b);
        *stored = block_bytes(s);
        *brief = block_bytes(b);
        zr_block_destroy(s);
        zr_block_destroy(b);
    }

    vd_settings_t *settings = nullptr;
};

TEST_F(VdBlobHeader, GoldenStoredFormsOfTheThreeVersions) {
    // Version 3 from the fields.
    vd_blob_header_t *header = vd_blob_header_create(settings);
    bytes t = tag_bytes();
    vd_blob_header_set_tag(header, t.data());
    vd_blob_header_set_length(header, 0x0102030405060708);
    header->blocklet_count = 0x1112131415161718;
    vd_blob_header_set_references(header, 7, 9);
    vd_blob_header_set_cluster_statistics(header, 0x40000, 0x21222324, 0x31323334);
    vd_blob_header_set_sequence_number(header, 0x4142434445464748);
    header->meta_data_blocklet_count = 0x5152535455565758;
    header->filtered_bytes = 0x6162636465666768;
    // Visits the eleven flag bits and leaves out the two whose setter zeroes the tag. Together
    // with the direct write below, the flags reach the 0x7FF of body_v3.
    for (uint32_t bit = 1; bit <= 1024; bit <<= 1)
        if (bit != VD_BLOB_FLAG_CANCELLED && bit != VD_BLOB_FLAG_PARTIAL)
            vd_blob_header_set_flag(header, nullptr, bit, true);
    header->flags |= VD_BLOB_FLAG_CANCELLED | VD_BLOB_FLAG_PARTIAL; // keeps the tag
    header->non_linear_steps = 0x7172737475767778;
    bytes stored, brief;
    serialise(header, false, &stored, &brief);
    EXPECT_EQ(stored.size(), 104u + TAG + 16);
    EXPECT_EQ(stored, stored_form(body_v3()));
    EXPECT_EQ(brief, body_v3());
    // Reading the bytes and writing them again must give the same bytes, and a header fresh from
    // storage must not count as modified.
    vd_blob_header_t *back = read(stored);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(vd_blob_header_get_store_id(back), 77u);
    EXPECT_FALSE(vd_blob_header_is_modified(back));
    bytes again, brief_again;
    serialise(back, true, &again, &brief_again);
    EXPECT_EQ(again, stored);
    vd_blob_header_destroy(back);
    vd_blob_header_destroy(header);

    // Versions 2 and 1, with and without magic, read and written back in their own version.
    struct row {
        const char *name;
        bytes body;
        uint64_t version;
    };
    const row rows[] = {
        {"v2", body_v2(true), 2},
        {"v2 without magic", body_v2(false), 2},
        {"v1", body_v1(true), 1},
        {"v1 without magic", body_v1(false), 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vd_blob_header_t *h = read(stored_form(r.body));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(vd_blob_header_get_version(h), r.version);
        EXPECT_EQ(vd_blob_header_get_length(h), 0x0102030405060708u);
        EXPECT_EQ(vd_blob_header_get_blocklet_count(h), 0x1112131415161718u);
        EXPECT_EQ(vd_blob_header_get_blob_references(h), 5u);
        // The old layouts hold one reference count, 5 here, and reading gives it to both counters.
        EXPECT_EQ(vd_blob_header_get_blocklet_references(h), 5u);
        EXPECT_EQ(vd_blob_header_get_flags(h), 0xA5u);
        EXPECT_EQ(vd_blob_header_get_unique_cluster_count(h), 0x12345u);
        EXPECT_EQ(vd_blob_header_get_lowest_cluster(h), 0x21222324u);
        EXPECT_EQ(vd_blob_header_get_highest_cluster(h), 0x31323334u);
        // Version 1 has no place for a sequence number, so it reads as 0.
        EXPECT_EQ(vd_blob_header_get_sequence_number(h), r.version == 2 ? 0x4142434445464748u : 0);
        EXPECT_EQ(vd_blob_header_get_meta_data_blocklet_count(h), 0u);
        EXPECT_EQ(bytes(vd_blob_header_get_tag_data(h), vd_blob_header_get_tag_data(h) + TAG), t);
        // Written back it carries its version explicitly.
        bytes with_magic = r.version == 2 ? body_v2(true) : body_v1(true);
        // The brief form has the same 104 bytes for every version: version 1 gets 63 zeros behind
        // its 41 bytes and version 2 gets 23 behind its 81.
        bytes padded = with_magic;
        padded.resize(104, 0);
        serialise(h, true, &stored, &brief);
        EXPECT_EQ(stored, stored_form(with_magic));
        EXPECT_EQ(brief, padded);
        vd_blob_header_destroy(h);
    }
}

TEST_F(VdBlobHeader, OldVersionsKeepWhatTheirLayoutHolds) {
    // A version-1 header keeps the low 8 bits of its flags and one reference count.
    vd_blob_header_t *h = read(stored_form(body_v1(true)));
    ASSERT_NE(h, nullptr);
    // This flag lies above the low byte, so it is lost when the header is written as version 1 and
    // the flags come back as the original 0xA5.
    vd_blob_header_set_flag(h, nullptr, VD_BLOB_FLAG_NEW_STATS, true);
    // Two different counts show which one survives: 12 is stored and comes back for both, 30 is
    // dropped.
    vd_blob_header_set_references(h, 12, 30);
    bytes stored, brief;
    serialise(h, true, &stored, &brief);
    vd_blob_header_destroy(h);
    h = read(stored);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vd_blob_header_get_flags(h), 0xA5u);
    EXPECT_EQ(vd_blob_header_get_blob_references(h), 12u);
    EXPECT_EQ(vd_blob_header_get_blocklet_references(h), 12u);
    // Without keeping the version it becomes a version-3 header.
    serialise(h, false, &stored, &brief);
    // Writing without keep changes the header object too, not just the bytes: it was read as
    // version 1 and now reports 3.
    EXPECT_EQ(vd_blob_header_get_version(h), 3u);
    EXPECT_EQ(stored.size(), 104u + TAG + 16);
    EXPECT_EQ(bytes(stored.begin(), stored.begin() + 8),
              (bytes{0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, 3}));
    // The version-3 padding must be written as zeros.
    EXPECT_EQ(bytes(stored.begin() + 80, stored.begin() + 104), bytes(24, 0));
    vd_blob_header_destroy(h);

    // A magic-less version-2 form with a damaged MD5 is tried as version 1 and refused.
    bytes v2 = stored_form(body_v2(false));
    v2.back() ^= 1;
    std::string failure;
    EXPECT_EQ(read(v2, &failure), nullptr);
    EXPECT_EQ(failure, "-1 BLOB header checksum failed.");
}

TEST_F(VdBlobHeader, VersionDetectionInBothModes) {
    // The 0x5A filler leaves no matching MD5 behind the two words, so the stored mode has to
    // answer 0 for these inputs.
    auto with_word = [](uint32_t magic, uint32_t word, size_t size) {
        bytes b(size, 0x5A);
        be(b, 0, magic, 4);
        be(b, 4, word, 4);
        return b;
    };
    // Eight zero bytes are how a header without magic begins; the filler again rules out a
    // checksum match, which leaves only the size to go by in body mode.
    auto zeros = [](size_t size) {
        bytes b(size, 0x5A);
        std::fill(b.begin(), b.begin() + 8, 0);
        return b;
    };
    struct row {
        const char *name;
        bytes data;
        // The stored mode names a version only if the MD5 fits at that version's length, and 0
        // means none did. The body mode goes by the first 8 bytes: after the magic it returns the
        // version word as it stands, even 7, and for 8 zero bytes it answers 1 at exactly 41 bytes
        // and 2 at any other size tried here. That is why a stored version-1 form without magic,
        // 77 bytes long, gives 1 and 2.
        uint64_t stored, body; // the answers of the two modes
    };
    bytes v3 = stored_form(body_v3());
    bytes v2 = stored_form(body_v2(false));
    bytes v1 = stored_form(body_v1(false));
    // At 116 bytes it is too short for version 2 but still longer than the 77 of version 1, so a
    // version-1 match is possible by length and has to fail on the checksum.
    bytes v2_short(v2.begin(), v2.end() - 1);
    // stored_form computes the MD5 after this change, so the checksum is right and the version
    // word is the only thing wrong.
    bytes v3_word7 = body_v3();
    be(v3_word7, 4, 7, 4);
    const row rows[] = {
        {"stored v3", v3, 3, 3},
        {"stored v3, one byte short", bytes(v3.begin(), v3.end() - 1), 0, 3},
        {"stored v2 without magic", v2, 2, 2},
        {"stored v2 one short: not v1 either", v2_short, 0, 2},
        {"stored v1 without magic", v1, 1, 2},
        {"stored v2 with magic", stored_form(body_v2(true)), 2, 2},
        {"stored v1 with magic", stored_form(body_v1(true)), 1, 1},
        {"magic, version 7, checksum right", stored_form(v3_word7), 0, 7},
        {"magic, version 0", with_word(0xEAEBE84E, 0, 200), 0, 0},
        {"magic, version 4", with_word(0xEAEBE84E, 4, 200), 0, 4},
        {"8 zero bytes, 41", zeros(41), 0, 1},
        {"8 zero bytes, 81", zeros(81), 0, 2},
        {"8 zero bytes, 40", zeros(40), 0, 2},
        {"8 zero bytes, 104", zeros(104), 0, 2},
        {"garbage", with_word(0x12345678, 3, 200), 0, 0},
        {"magic byte-swapped", with_word(0x4EE8EBEA, 3, 200), 0, 0},
        {"7 bytes", bytes(7, 0), 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto n = static_cast<uint32_t>(r.data.size());
        // The tag length is passed in because the place of the MD5 depends on it.
        EXPECT_EQ(vd_blob_header_detect_version(r.data.data(), n, VD_BLOB_HEADER_DETECT_STORED, TAG,
                                                nullptr),
                  r.stored);
        EXPECT_EQ(vd_blob_header_detect_version(r.data.data(), n, VD_BLOB_HEADER_DETECT_BODY, TAG,
                                                nullptr),
                  r.body);
    }
    // A bare body of 8 zero bytes reads as version 1 at 41 bytes and as version 2 at 81.
    vd_blob_header_t *h = read_body(body_v1(false));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vd_blob_header_get_version(h), 1u);
    vd_blob_header_destroy(h);
    h = read_body(body_v2(false));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vd_blob_header_get_version(h), 2u);
    EXPECT_EQ(vd_blob_header_get_store_id(h), 3u);
    vd_blob_header_destroy(h);
}

// Every way stored data can be damaged is refused with its code; none asserts.
TEST_F(VdBlobHeader, DamagedStoredDataIsRefused) {
    // Collects assertions for the whole test; the last line expects none, since bad stored data
    // has to come back as an error.
    zr_test::assert_capture capture;
    for (const bytes &body :
         {body_v3(), body_v2(true), body_v2(false), body_v1(true), body_v1(false)}) {
        bytes stored = stored_form(body);
        // Flips the lowest and the highest bit of each byte in turn, in the body, the tag and the
        // MD5 itself. The five forms have 528 bytes together, which makes 1056 reads. Damage to
        // the magic or version word must end in the same checksum error as damage anywhere else.
        for (size_t i = 0; i < stored.size(); ++i) {
            for (uint8_t bit : {0x01, 0x80}) {
                bytes flipped = stored;
                flipped[i] ^= bit;
                std::string failure;
                vd_blob_header_t *h = read(flipped, &failure);
                EXPECT_EQ(h, nullptr) << "byte " << i << " of " << stored.size();
                if (h != nullptr)
                    vd_blob_header_destroy(h);
                else
                    EXPECT_EQ(failure, "-1 BLOB header checksum failed.") << i;
            }
        }
    }
    bytes word7 = body_v3();
    be(word7, 4, 7, 4);
    bytes broken = body_v3();
    // BLOB references above 0 need blocklet references above 0. The setter asserts on this pair,
    // so the bytes are written directly to see what reading does with it.
    be(broken, 24, 4, 4); // BLOB references 4
    be(broken, 48, 0, 4); // blocklet references 0
    bytes garbage = body_v3();
    garbage[0] = 0xEB;
    bytes short_v3 = body_v3();
    // One byte less than a version-3 body needs.
    short_v3.resize(103);
    struct row {
        const char *name;
        bytes data;
        bool stored; // a stored form, else a bare body
        std::string failure;
    };
    // Code -1 means no version matched the checksum, and code 6 means the contents were read and
    // refused. The broken references in stored form carry a right MD5, so they get past the
    // checksum and fail with 6. The 60 zero bytes are not 41 long, so they are taken for version 2
    // and are then too short for its 81.
    const row rows[] = {
        {"stored, version word 7, right MD5", stored_form(word7), true,
         "-1 BLOB header checksum failed."},
        {"stored, shorter than its version", bytes(10, 0), true, "-1 BLOB header checksum failed."},
        {"stored, nothing", bytes(), true, "-1 BLOB header checksum failed."},
        {"stored v3, references without blocklet references", stored_form(broken), true,
         "6 BLOB header holds 4 BLOB references and no blocklet references."},
        {"body, garbage magic", garbage, false, "6 BLOB header magic number mismatch."},
        {"body, version word 7", word7, false, "6 Unsupported BLOB header version 7."},
        {"body, version word 0",
         [] {
             bytes b = body_v3();
             be(b, 4, 0, 4);
             return b;
         }(),
         false, "6 Unsupported BLOB header version 0."},
        {"body, references without blocklet references", broken, false,
         "6 BLOB header holds 4 BLOB references and no blocklet references."},
        {"body, version 3 cut short", short_v3, false,
         "6 BLOB header body of 103 bytes is too short for its version."},
        {"body, zeros too short for version 2", bytes(60, 0), false,
         "6 BLOB header body of 60 bytes is too short for its version."},
        {"body, 5 bytes", bytes(5, 0), false, "6 BLOB header magic number mismatch."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string failure;
        vd_blob_header_t *h = r.stored ? read(r.data, &failure) : read_body(r.data, &failure);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(failure, r.failure);
    }
    EXPECT_EQ(capture.count(), 0u) << capture.message();
}

TEST_F(VdBlobHeader, CountingBlocklets) {
    vd_blob_header_t *h = vd_blob_header_create(settings);
    // The arguments after the header are offset, flags, stored length and span in the BLOB. A
    // blocklet is linear when its offset is where the previous span ended: 0, then 100, then 150.
    vd_blob_header_add_blocklet(h, 0, 0, 100, 100);
    vd_blob_header_add_blocklet(h, 100, 0, 40, 50);
    // A meta-data blocklet has a span of 0 and does not move the end, so the next one at 150 is
    // still linear. Its 200 stored bytes do not enter the filtered sum, which is just the 50 - 40
    // = 10 of the second blocklet.
    vd_blob_header_add_blocklet(h, 150, VD_BLOB_BLOCKLET_FLAG_META_DATA, 200, 0);
    vd_blob_header_add_blocklet(h, 150, 0, 50, 50);
    EXPECT_FALSE(vd_blob_header_test_flag(h, VD_BLOB_FLAG_NON_LINEAR));
    // The end so far is 200, so offset 300 is a jump: it counts one non-linear step, sets the flag
    // and moves the length to 310.
    vd_blob_header_add_blocklet(h, 300, 0, 10, 10);
    EXPECT_EQ(vd_blob_header_get_length(h), 310u);
    EXPECT_EQ(vd_blob_header_get_non_linear_count(h), 1u);
    EXPECT_TRUE(vd_blob_header_test_flag(h, VD_BLOB_FLAG_NON_LINEAR));
    EXPECT_EQ(vd_blob_header_get_blocklet_count(h), 5u);
    EXPECT_EQ(vd_blob_header_get_meta_data_blocklet_count(h), 1u);
    EXPECT_EQ(vd_blob_header_get_filtered_bytes(h), 10u);
    // Stored longer than its span (a compressed blocklet that grew): nothing filtered.
    vd_blob_header_add_blocklet(h, 310, 0, 0xFFFFFFFF, 16);
    EXPECT_EQ(vd_blob_header_get_filtered_bytes(h), 10u);
    EXPECT_EQ(vd_blob_header_get_length(h), 326u);
    // 64-bit sums: four blocklets of 4 GiB - 1 each.
    for (int i = 0; i < 4; ++i)
        vd_blob_header_add_blocklet(h, vd_blob_header_get_length(h), 0, 0, 0xFFFFFFFF);
    // Nothing was stored for these four, so their whole spans count as filtered. Both sums pass 32
    // bits, and since each offset was the current length the non-linear count stays at 1.
    EXPECT_EQ(vd_blob_header_get_filtered_bytes(h), 10u + 4ull * 0xFFFFFFFF);
    EXPECT_EQ(vd_blob_header_get_length(h), 326u + 4ull * 0xFFFFFFFF);
    EXPECT_EQ(vd_blob_header_get_non_linear_count(h), 1u);

    // After reading, the first blocklet is linear only at offset 0.
    bytes stored, brief;
    serialise(h, false, &stored, &brief);
    // Where the last blocklet ended is not kept in the stored form, so a header that was read
    // expects offset 0 next. The stored count of 1 survives, and 326 adds a second step.
    for (uint64_t offset : {0ull, 326ull}) {
        vd_blob_header_t *back = read(stored);
        ASSERT_NE(back, nullptr);
        vd_blob_header_add_blocklet(back, offset, 0, 1, 1);
        EXPECT_EQ(vd_blob_header_get_non_linear_count(back), offset == 0 ? 1u : 2u);
        vd_blob_header_destroy(back);
    }
    vd_blob_header_destroy(h);
}

TEST_F(VdBlobHeader, FlagsTheirNamesAndTheTag) {
    const char *const names[] = {"Possibly Corrupt", "Cancelled",          "Partial",
                                 "Filtered",         "Full hash",          "Skipped filter",
                                 "Budget limited",   "Support non-linear", "Non-linear",
                                 "New stats",        "References required"};
    // The name at index i belongs to the bit 1 << i.
    for (uint32_t i = 0; i < 11; ++i)
        EXPECT_STREQ(vd_blob_header_flag_name(1u << i), names[i]);
    // Only a single known bit has a name: 0 has no bit, 3 has two, and the others lie above the
    // last flag, 1024.
    for (uint32_t other : {0u, 3u, 2048u, 0x80000000u})
        EXPECT_EQ(vd_blob_header_flag_name(other), nullptr);

    vd_test::log_capture capture_log;
    zr_log_t *log = capture_log.log();
    vd_blob_header_t *h = vd_blob_header_create(settings);
    bytes t = tag_bytes();
    // Setting either flag zeroes the tag, so each round sets the tag again first. Clearing the
    // modified state makes the check below prove that the flag change itself marked the header.
    // The flag is taken off at the end so that the flags finish at 0.
    for (uint32_t flag : {VD_BLOB_FLAG_PARTIAL, VD_BLOB_FLAG_CANCELLED}) {
        vd_blob_header_set_tag(h, t.data());
        vd_blob_header_clear_modified(h);
        vd_blob_header_set_flag(h, log, flag, true);
        EXPECT_TRUE(vd_blob_header_is_modified(h));
        EXPECT_EQ(bytes(h->tag, h->tag + TAG), bytes(TAG, 0));
        vd_blob_header_set_flag(h, log, flag, false);
    }
    // The loop left the tag zeroed, and the log line below prints it.
    vd_blob_header_set_tag(h, t.data());
    vd_blob_header_set_flag(h, log, VD_BLOB_FLAG_POSSIBLY_CORRUPT, false); // not set: no line
    EXPECT_TRUE(capture_log.all().empty());
    vd_blob_header_set_flag(h, log, VD_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    // Only clearing a flag that was set writes the line; setting it wrote nothing, which the count
    // of 1 confirms.
    vd_blob_header_set_flag(h, log, VD_BLOB_FLAG_POSSIBLY_CORRUPT, false);
    EXPECT_EQ(capture_log.at(ZR_LOG_INFORMATION),
              std::vector<std::string>{
                  "BLOB C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3 has been repaired."});
    EXPECT_EQ(capture_log.all().size(), 1u);
    EXPECT_EQ(vd_blob_header_get_flags(h), 0u);

    zr_test::assert_capture capture;
    // Three values with two calls each give the 6 assertions. The flags stay 0, so 3 is not taken
    // as two flags at once.
    for (uint32_t bad : {0u, 3u, 2048u}) {
        vd_blob_header_set_flag(h, log, bad, true);
        vd_blob_header_test_flag(h, bad);
    }
    EXPECT_EQ(capture.count(), 6u);
    EXPECT_EQ(capture.message(), "Unknown BLOB flag.");
    EXPECT_EQ(vd_blob_header_get_flags(h), 0u);
    vd_blob_header_destroy(h);
}

TEST_F(VdBlobHeader, ReferencesModifiedStateAndEquality) {
    vd_blob_header_t *a = vd_blob_header_create(settings);
    EXPECT_EQ(vd_blob_header_get_blob_references(a), 1u);
    EXPECT_EQ(vd_blob_header_get_blocklet_references(a), 1u);
    // Only the BLOB count moves here, from 1 to 2. Changing the blocklet count as well, from 1 to
    // 3 below, turns it into a full modification.
    vd_blob_header_set_references(a, 2, 1);
    EXPECT_TRUE(vd_blob_header_only_references_modified(a));
    vd_blob_header_set_references(a, 2, 3);
    EXPECT_TRUE(vd_blob_header_is_modified(a));
    EXPECT_FALSE(vd_blob_header_only_references_modified(a));
    vd_blob_header_clear_modified(a);
    EXPECT_FALSE(vd_blob_header_is_modified(a));
    // Both counts at 0 are allowed. The refused pair 1 and 0 below must leave them as they are.
    vd_blob_header_set_references(a, 0, 0);
    {
        zr_test::assert_capture capture;
        vd_blob_header_set_references(a, 1, 0);
        EXPECT_EQ(capture.only(),
                  "Cannot have a BLOB with BLOB references > 0, blocklet references 0.");
        capture.clear();
        // One more than 0x40000, the count that the golden test sets without an assertion.
        vd_blob_header_set_cluster_statistics(a, 0x40001, 1, 2);
        EXPECT_EQ(capture.only(), "Unique cluster count is too large.");
    }
    EXPECT_EQ(vd_blob_header_get_blob_references(a), 0u);

    vd_blob_header_t *b = vd_blob_header_duplicate(a);
    // The copy has its own tag buffer, so each header can be destroyed by itself.
    EXPECT_NE(b->tag, a->tag);
    EXPECT_TRUE(vd_blob_header_is_equal(a, b));
    // Cluster figures are compared only where both are known.
    vd_blob_header_set_cluster_statistics(a, 4, 10, 0);
    vd_blob_header_set_cluster_statistics(b, 0, 10, 99);
    EXPECT_TRUE(vd_blob_header_is_equal(a, b));
    vd_blob_header_set_cluster_statistics(b, 5, 10, 99);
    EXPECT_FALSE(vd_blob_header_is_equal(a, b));
    // Makes the cluster figures agree again, so the next check depends on the blocklet count
    // alone.
    vd_blob_header_set_cluster_statistics(b, 4, 10, 99);
    b->blocklet_count = 1;
    EXPECT_FALSE(vd_blob_header_is_equal(a, b));
    b->blocklet_count = 0;
    bytes t = tag_bytes();
    vd_blob_header_set_tag(b, t.data());
    EXPECT_FALSE(vd_blob_header_is_equal(a, b));
    // Copies the contents into the tag buffer that a already has, so the headers are equal while
    // their tag pointers stay different.
    vd_blob_header_assign(a, b);
    EXPECT_TRUE(vd_blob_header_is_equal(a, b));
    EXPECT_NE(a->tag, b->tag);
    vd_blob_header_destroy(a);
    vd_blob_header_destroy(b);

    // Lengths of the versions.
    EXPECT_EQ(vd_blob_header_get_stored_length(1, 20), 77u);
    EXPECT_EQ(vd_blob_header_get_stored_length(2, 20), 117u);
    EXPECT_EQ(vd_blob_header_get_stored_length(3, 20), 140u);
    // The padding is part of the body length: 81 - 49 for version 2 and 104 - 80 for version 3.
    EXPECT_EQ(vd_blob_header_get_padding_length(2), 32u);
    EXPECT_EQ(vd_blob_header_get_padding_length(3), 24u);
}

TEST_F(VdBlobHeader, OldShortHeadersAreWidened) {
    vd_test::log_capture capture_log;
    // A version-1 layout whose magic is right but whose version word is unknown.
    bytes magic7 = body_v1(true, 7);
    const bytes v3 = body_v3();
    struct row {
        const char *name;
        bytes old;
        // What vd_blob_header_reserialise returns; 0 means the version was not recognised.
        uint8_t version;
        bytes head; // the first 8 bytes afterwards
    };
    const bytes v1_head{0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, 1};
    const bytes v2_head{0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, 2};
    const row rows[] = {
        {"v1 without magic", body_v1(false), 1, v1_head},
        {"v2 without magic", body_v2(false), 2, v2_head},
        {"v1 with magic", body_v1(true), 1, v1_head},
        {"v3", v3, 3, bytes(v3.begin(), v3.begin() + 8)},
        {"magic, version 7", magic7, 0, bytes(magic7.begin(), magic7.begin() + 8)},
        {"garbage", bytes(41, 0x77), 0, bytes(8, 0x77)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one log, so it is emptied to let each see only its own lines.
        capture_log.clear();
        zr_block_t old, wide;
        zr_block_set(&old, const_cast<uint8_t *>(r.old.data()),
                     static_cast<uint32_t>(r.old.size()));
        zr_block_initialise_zeroed(&wide, 104);
        // Fills the target with a value other than zero, so the zeros expected behind the old
        // bytes must come from the call itself.
        memset(zr_block_get_address(&wide), 0xEE, 104);
        EXPECT_EQ(vd_blob_header_reserialise(&old, &wide, capture_log.log()), r.version);
        bytes got = block_bytes(&wide);
        // Forms without magic gain the magic and their version here. At 104 bytes a body starting
        // with 8 zero bytes is taken for version 2, so a widened version-1 header would be misread
        // without them. Unrecognised input keeps its own first 8 bytes.
        EXPECT_EQ(bytes(got.begin(), got.begin() + 8), r.head);
        EXPECT_EQ(bytes(got.begin() + 8, got.begin() + r.old.size()),
                  bytes(r.old.begin() + 8, r.old.end()));
        EXPECT_EQ(bytes(got.begin() + r.old.size(), got.end()), bytes(104 - r.old.size(), 0));
        // The widened body reads as its version, or is refused with code 6.
        std::string failure;
        vd_blob_header_t *h = read_body(got, &failure);
        if (r.version != 0) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(vd_blob_header_get_version(h), r.version);
            EXPECT_EQ(vd_blob_header_get_length(h), 0x0102030405060708u);
            vd_blob_header_destroy(h);
            EXPECT_TRUE(capture_log.all().empty());
        } else {
            EXPECT_EQ(h, nullptr);
            // Only the code is compared, because the two refused rows fail for different reasons,
            // one on the version word and one on the magic.
            EXPECT_EQ(failure.substr(0, 2), "6 ");
            auto warnings = capture_log.at(ZR_LOG_WARNING);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("copied unchanged"), std::string::npos);
        }
        // Only wide has memory of its own; old just points into the row's bytes.
        zr_block_free_memory(&wide);
    }
}

} // namespace
