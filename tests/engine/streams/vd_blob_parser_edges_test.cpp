// The BLOB parser's edges over a scripted stream filter (registered through the filter package's
// seam) and a parser whose cuts the test chooses: meta-data longer than a piece, stretches
// sharing a blocklet, holding back, the empty pattern blocklet, bad and overhanging locations,
// boundaries, pattern blocklets, creation refusals and locations that claim gigabytes.
#include "engine/streams/vd_blob_parser.h"

#include "engine/index/vd_pattern_blocklet_matcher.h"
#include "filters/compress/cf_playback.h"
#include "filters/signature/signature.h"
#include "filters/stream/vd_master_filter.h"
#include "filters/stream/vfst_filter.h"
#include "tests/engine/streams/blob_parser_harness.h"
#include "tests/engine/streams/blocklets_test_support.h"
#include "tests/filters/stream/stream_filter_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// The scripted format: "<MD>" then a u32 LE length L; the L bytes from the magic are meta-data.
// The script adds a boundary at the header and extra markers after it.
struct script_t {
    uint32_t header_size = 64; // read when the package starts
    uint32_t need = 8;         // bytes a header is judged from
    bool boundary_at_header = false;
    std::deque<vd_filter_marker_t> extra;
} script;

uint32_t create(zr_log_t *, const vd_filter_option_text_t *, uint32_t *, void **state) {
    *state = nullptr;
    return 0;
}

void destroy(void *, zr_log_t *, uint32_t *) {}

uint32_t process(void *, zr_log_t *, vd_filter_context_t *c, uint32_t *, int64_t pos,
                 const uint8_t *b, uint32_t count) {
    if (count < script.need) {
        c->code = VD_FILTER_PARTIAL_HEADER;
        return 0;
    }
    const uint32_t length = vfst_filter_le32(b + 4);
    if (memcmp(b, "<MD>", 4) != 0 || length == 0) {
        c->code = VD_FILTER_NO_HEADER;
        return 0;
    }
    vfst_filter_header(c, length, pos + length);
    if (script.boundary_at_header)
        vfst_filter_boundary(c, pos);
    return 0;
}

uint32_t extra(void *, zr_log_t *, uint32_t *, uint32_t, uint32_t, vd_filter_marker_t *m) {
    if (script.extra.empty())
        return VD_FILTER_ERROR;
    *m = script.extra.front();
    script.extra.pop_front();
    return 0;
}

int64_t magic_offset(void *, zr_log_t *, uint32_t *, uint64_t, const uint8_t *, uint32_t) {
    return 0;
}

void describe(vd_filter_registration_t *r) {
    vfst_filter_describe(r, "tar", 10, "1", 0x5A, "<MD>", 4, script.header_size);
    r->create = create;
    r->destroy = destroy;
    r->process_header = process;
    r->additional_information = extra;
    r->advance_offsets = vfst_filter_stateless_advance;
    r->get_magic_offset = magic_offset;
}

const vd_filter_describe_t table[] = {describe, nullptr};

// Filler without the magic, with headers of the given lengths at the given offsets.
std::vector<uint8_t> stream_of(size_t n, std::vector<std::pair<size_t, uint32_t>> headers) {
    std::vector<uint8_t> s = blocklets_test::seeded_bytes(n, static_cast<uint32_t>(n));
    for (auto [at, length] : headers) {
        memcpy(s.data() + at, "<MD>", 4);
        for (int i = 0; i < 4; ++i)
            s[at + 4 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    return s;
}

struct handed_out {
    uint32_t flags, length, input, unfiltered, pattern;
    std::string hash;
};

std::string md5_text(const uint8_t *data, size_t n) {
    std::array<uint8_t, 16> d = blocklets_test::md5(data, n);
    return std::string(d.begin(), d.end());
}

class VdBlobParserEdges : public ::testing::Test {
protected:
    void SetUp() override {
        vd_master_filter_set_settings_reader(vd_settings_get);
        settings = vd_settings_create();
        set(VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 4096);
        set(VD_SETTING_MINIMUM_FILTER_BLOCKLET_LENGTH, 512);
        parser = blocklet_parser_create(blocklets_test::chosen_parser);
        *blocklets_test::chosen_of(parser) = {1, 2048, 4096, &cuts, 0, nullptr};
    }
    void TearDown() override {
        if (p != nullptr)
            vd_blob_parser_destroy(p);
        blocklet_parser_destroy(parser);
        vd_settings_destroy(settings);
        vd_master_filter_set_settings_reader(nullptr);
        script = script_t{};
    }
    void set(uint32_t id, int64_t value) { vd_settings_set(settings, id, value); }
    void start(uint8_t filter_type = 3, vd_pattern_blocklet_matcher_t *matcher = nullptr,
               uint32_t verify = 1) {
        ASSERT_EQ(vd_blob_parser_create(settings, parser, matcher, verify, log.log(), filter_type,
                                        nullptr, &p),
                  nullptr);
    }
    // One cycle: what it hands out, and what it consumed.
    std::vector<handed_out> cycle(std::vector<uint8_t> &buffer, uint32_t carried, uint32_t n,
                                  bool final, uint32_t *consumed = nullptr) {
        EXPECT_EQ(vd_blob_parser_add_data(p, buffer.data(), carried, n, final ? 1 : 0), nullptr);
        std::vector<handed_out> out;
        vd_parsed_blocklet_t b;
        while (vd_blob_parser_next(p, &b))
            out.push_back({b.flags, b.blocklet_length, b.input_length, b.unfiltered_length,
                           b.pattern, std::string(b.hash.bytes, b.hash.bytes + b.hash.width)});
        const uint32_t c = vd_blob_parser_get_consumed(p);
        if (consumed != nullptr)
            *consumed = c;
        return out;
    }
    std::vector<uint32_t> lengths(const std::vector<handed_out> &h, uint32_t flag) {
        std::vector<uint32_t> out;
        for (const handed_out &b : h)
            if ((b.flags & VD_PARSED_BLOCKLET_META_DATA) == (flag & VD_PARSED_BLOCKLET_META_DATA))
                out.push_back(flag == VD_PARSED_BLOCKLET_META_DATA ? b.length : b.unfiltered);
        return out;
    }
    zr_test::log_capture log;
    std::vector<uint32_t> cuts = {1 << 20};
    vd_settings_t *settings = nullptr;
    blocklet_parser_t *parser = nullptr;
    vd_blob_parser_t *p = nullptr;
};

class VdBlobParserScripted : public VdBlobParserEdges {
protected:
    stream_filter_test::package filters{table};
};

// m = 4096, so the piece size is 4077. Each row is one final cycle over a scripted stream.
TEST_F(VdBlobParserScripted, MetaDataBlockletsAndTheSpansOfDataBlocklets) {
    const uint32_t piece = 4096 - 19;
    struct row {
        const char *name;
        size_t n;
        std::vector<std::pair<size_t, uint32_t>> headers;
        std::vector<uint32_t> cuts;
        std::vector<uint32_t> meta_lengths, meta_inputs, spans;
    };
    const row rows[] = {
        {"2 × (m − 19) + 100 bytes: three records in blocklets of m, m and 119",
         2 * piece + 100 + 1000, {{0, 2 * piece + 100}}, {1 << 20},
         {4096, 4096, 119}, {piece, piece, 100}, {2 * piece + 100 + 1000}},
        {"two stretches of 100 share a blocklet of 238 with input 200", 3000,
         {{0, 100}, {500, 100}}, {1 << 20}, {238}, {200}, {3000}},
        {"a stretch at a blocklet's end belongs to it", 300, {{100, 50}}, {100}, {69}, {50},
         {150, 100, 50}},
        {"only meta-data: then the empty pattern blocklet", 300, {{0, 300}}, {1 << 20}, {319},
         {300}, {300}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        cuts = r.cuts;
        blocklets_test::chosen_of(parser)->next = 0;
        start();
        std::vector<uint8_t> buffer = stream_of(r.n, r.headers);
        uint32_t consumed = 0;
        std::vector<handed_out> h = cycle(buffer, 0, static_cast<uint32_t>(r.n), true, &consumed);
        EXPECT_EQ(consumed, r.n);
        std::vector<uint32_t> inputs;
        for (const handed_out &b : h)
            if (b.flags & VD_PARSED_BLOCKLET_META_DATA)
                inputs.push_back(b.input);
        EXPECT_EQ(lengths(h, VD_PARSED_BLOCKLET_META_DATA), r.meta_lengths);
        EXPECT_EQ(inputs, r.meta_inputs);
        EXPECT_EQ(lengths(h, 0), r.spans);
        if (r.spans.size() == 1 && r.spans[0] == r.n && r.headers[0].second == r.n) {
            const handed_out &empty = h.back();
            EXPECT_EQ(empty.flags, VD_PARSED_BLOCKLET_PATTERN);
            EXPECT_EQ(empty.length, 0u);
            EXPECT_EQ(empty.hash, md5_text(nullptr, 0));
        }
        EXPECT_EQ(vd_blob_parser_get_filter_type(p), 10);
        vd_blob_parser_destroy(p);
        p = nullptr;
    }
}

TEST_F(VdBlobParserScripted, HoldingBackTheLastBlocklet) {
    // Unfiltered: a 20000-byte blocklet waits for more bytes, and comes out in a final cycle.
    set(VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 32768);
    *blocklets_test::chosen_of(parser) = {1, 16384, 32768, &cuts, 0, nullptr};
    cuts = {20000};
    start(VD_BLOB_PARSER_UNFILTERED);
    std::vector<uint8_t> buffer = stream_of(20000, {});
    uint32_t consumed = 99;
    EXPECT_TRUE(cycle(buffer, 0, 20000, false, &consumed).empty());
    EXPECT_EQ(consumed, 0u);
    std::vector<handed_out> h = cycle(buffer, 20000, 0, true, &consumed);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].length, 20000u);
    EXPECT_EQ(h[0].flags, VD_PARSED_BLOCKLET_SKIPPED_FILTER);
    EXPECT_EQ(consumed, 20000u);
    vd_blob_parser_destroy(p);
    p = nullptr;

    // Filtered, m = 4096: a last blocklet whose span exceeds 2 × m − 19 is handed out.
    set(VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 4096);
    *blocklets_test::chosen_of(parser) = {1, 2048, 4096, &cuts, 0, nullptr};
    cuts = {4000};
    start();
    buffer = stream_of(8200, {{0, 4200}});
    h = cycle(buffer, 0, 8200, false, &consumed);
    ASSERT_EQ(lengths(h, 0), std::vector<uint32_t>{8200});
    EXPECT_EQ(consumed, 8200u);
}

const char BAD_PREFIX[] = "The tar filter returned bad metadata. No data loss occurred. ";

std::vector<std::string> bad_reasons(const zr_test::log_capture &log) {
    std::vector<std::string> reasons;
    for (const std::string &line : log.at(ZR_LOG_DEBUG))
        if (line.rfind(BAD_PREFIX, 0) == 0)
            reasons.push_back(line.substr(sizeof BAD_PREFIX - 1));
    return reasons;
}

TEST_F(VdBlobParserScripted, BadAndOverhangingLocationsAreDroppedAndTheirBytesStayData) {
    script.extra = {
        {VD_FILTER_MARKER_META_DATA, 400, 20},  // good
        {VD_FILTER_MARKER_META_DATA, 300, 5},   // before the one before
        {VD_FILTER_MARKER_META_DATA, 410, 5},   // inside it
        {0x1234, 500, 5},                       // a marker type nobody knows
        {VD_FILTER_MARKER_META_DATA, 600, 0},   // no bytes
        {VD_FILTER_MARKER_META_DATA, 950, 100}, // runs past the end of a final cycle
    };
    std::vector<uint8_t> stream = stream_of(1000, {{100, 50}});
    cuts = {300};
    start();
    std::vector<uint8_t> buffer = stream;
    std::vector<handed_out> h = cycle(buffer, 0, 1000, true);
    EXPECT_EQ(lengths(h, VD_PARSED_BLOCKLET_META_DATA), std::vector<uint32_t>{19 + 50 + 19 + 20});
    EXPECT_EQ(lengths(h, 0), (std::vector<uint32_t>{350, 320, 300, 30}));
    EXPECT_EQ(bad_reasons(log),
              (std::vector<std::string>{"Metadata is out of order.", "Metadata overlaps.",
                                        "Unknown metadata kind.",
                                        "Zero length metadata block found."}));
}

// A header that began in a piece whose bytes were consumed before it could be judged (it is
// longer than the piece size, so it did not hold the cut back): its location lies before the
// buffer and is dropped; its bytes were stored as data.
TEST_F(VdBlobParserEdges, AHeaderJudgedAfterItsBytesWereHandedOut) {
    script.header_size = 100;
    script.need = 100;
    stream_filter_test::package filters{table};
    set(VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 64); // piece size 45
    *blocklets_test::chosen_of(parser) = {1, 10, 64, &cuts, 0, nullptr};
    cuts = {10};
    start();
    std::vector<uint8_t> buffer = stream_of(300, {{140, 80}});
    uint32_t consumed = 0;
    cycle(buffer, 0, 200, false, &consumed);
    EXPECT_EQ(consumed, 190u);
    memmove(buffer.data(), buffer.data() + 190, 110);
    std::vector<handed_out> h = cycle(buffer, 10, 100, true, &consumed);
    EXPECT_TRUE(lengths(h, VD_PARSED_BLOCKLET_META_DATA).empty());
    EXPECT_EQ(consumed, 110u);
    EXPECT_EQ(bad_reasons(log), std::vector<std::string>{"Metadata offset is negative."});
    vd_blob_parser_destroy(p);
    p = nullptr;
}

// What the cut is told: boundaries in the data that remains once the meta-data is out.
TEST_F(VdBlobParserScripted, BoundariesInTheDataBeingCut) {
    script.boundary_at_header = true;
    struct row {
        const char *name;
        std::vector<std::pair<size_t, uint32_t>> headers;
        std::vector<vd_filter_marker_t> extra;
        std::vector<uint64_t> boundaries;
    };
    const row rows[] = {
        {"offset 0 in the data is not used", {{0, 50}}, {{VD_FILTER_MARKER_BOUNDARY, 50, 0}}, {}},
        {"two at one offset in the data give one", {{1000, 50}},
         {{VD_FILTER_MARKER_BOUNDARY, 1050, 0}}, {1000}},
        {"after two headers", {{100, 50}, {600, 40}},
         {{VD_FILTER_MARKER_BOUNDARY, 150, 0}}, {100, 550}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        script.extra.assign(r.extra.begin(), r.extra.end());
        start();
        std::vector<uint8_t> buffer = stream_of(3000, r.headers);
        ASSERT_EQ(vd_blob_parser_add_data(p, buffer.data(), 0, 3000, 1), nullptr);
        std::vector<uint64_t> got;
        for (uint32_t i = 0; i < zr_array_count(p->boundaries); ++i)
            got.push_back(*static_cast<uint64_t *>(zr_array_get(p->boundaries, i)));
        EXPECT_EQ(got, r.boundaries);
        vd_parsed_blocklet_t b;
        while (vd_blob_parser_next(p, &b)) {
        }
        vd_blob_parser_destroy(p);
        p = nullptr;
    }
}

// A location that claims nearly 4 GiB is split only as far as the buffer reaches; its pieces
// are the same grid in every cycle, and the bytes past the stream's end stay data.
TEST_F(VdBlobParserScripted, ALocationClaimingGigabytes) {
    const uint32_t piece = 4096 - 19;
    std::vector<uint8_t> stream = stream_of(60000, {{10, 0xFFFFFF00u}});
    cuts = {3000};
    start();
    std::vector<uint8_t> buffer(vd_blob_parser_buffer_size(settings));
    memcpy(buffer.data(), stream.data(), buffer.size());
    ASSERT_EQ(vd_blob_parser_add_data(p, buffer.data(), 0, static_cast<uint32_t>(buffer.size()), 0),
              nullptr);
    EXPECT_LE(zr_array_count(p->locations), buffer.size() / piece + 2);
    vd_parsed_blocklet_t b;
    while (vd_blob_parser_next(p, &b)) {
    }
    vd_blob_parser_destroy(p);
    p = nullptr;

    blob_parser_harness::result r = blob_parser_harness::parse(
        settings, parser, 3, stream, blob_parser_harness::random_writes(5000, 9));
    ASSERT_EQ(r.failure, "");
    EXPECT_TRUE(r.rebuilt_ok);
    vd_meta_data_array_t *records = vd_meta_data_array_create();
    for (const auto &m : r.meta_data)
        ASSERT_EQ(vd_meta_data_array_deserialise(records, m.data(), m.size()), nullptr);
    ASSERT_GT(vd_meta_data_array_get_count(records), 10u);
    for (uint32_t i = 0; i < vd_meta_data_array_get_count(records); ++i) {
        EXPECT_EQ(vd_meta_data_array_get(records, i)->offset, 10u + uint64_t{i} * piece);
        EXPECT_EQ(vd_meta_data_array_get(records, i)->length, piece);
    }
    vd_meta_data_array_destroy(records);
}

// Patterns are recognised before a blocklet is handed out; with a hash that a stream can choose
// the bytes are checked, whatever the caller asked.
TEST_F(VdBlobParserEdges, PatternBlocklets) {
    cuts = {4096};
    vd_pattern_blocklet_matcher_t *md5 = vd_pattern_blocklet_matcher_create(4096, SGF_MD5);
    std::vector<uint8_t> buffer(3 * 4096, 0);
    std::vector<uint8_t> other = blocklets_test::seeded_bytes(4096, 3);
    other[0] = 0;
    std::copy(other.begin(), other.end(), buffer.begin() + 4096);
    start(VD_BLOB_PARSER_UNFILTERED, md5, 1);
    EXPECT_EQ(p->verify_patterns, 0u); // unfiltered: by length, hash and first byte
    std::vector<handed_out> h = cycle(buffer, 0, static_cast<uint32_t>(buffer.size()), true);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].flags, VD_PARSED_BLOCKLET_SKIPPED_FILTER | VD_PARSED_BLOCKLET_PATTERN);
    EXPECT_EQ(h[0].pattern, 0u);
    EXPECT_EQ(h[1].flags, VD_PARSED_BLOCKLET_SKIPPED_FILTER);
    EXPECT_EQ(h[2].flags, VD_PARSED_BLOCKLET_SKIPPED_FILTER | VD_PARSED_BLOCKLET_PATTERN);
    vd_blob_parser_destroy(p);
    p = nullptr;
    vd_pattern_blocklet_matcher_destroy(md5);

    // Playback_MD5 takes a playback record's hash as its digest: a record that carries the
    // digest of 4096 bytes of its own first byte looks like that fill pattern by its hash.
    set(VD_SETTING_HASH_FUNCTION, 9);
    vd_pattern_blocklet_matcher_t *playback =
        vd_pattern_blocklet_matcher_create(4096, SGF_PLAYBACK_MD5);
    std::vector<uint8_t> fill(4096, 0x44);
    playback_record_t record{4096, 0, 0, 16, {}};
    std::array<uint8_t, 16> fill_hash = blocklets_test::md5(fill.data(), fill.size());
    memcpy(record.hash, fill_hash.data(), 16);
    std::vector<uint8_t> forged(4096);
    playback_fill(forged.data(), 4096);
    ASSERT_TRUE(playback_record_write(forged.data(), &record, 4096));
    ASSERT_EQ(forged[0], 0x44);
    uint8_t digest[16];
    sgf_t *sgf = sgf_create(SGF_PLAYBACK_MD5);
    sgf_hash_buffer(sgf, forged.data(), 4096, digest);
    sgf_destroy(sgf);
    uint32_t pattern = 0;
    EXPECT_TRUE(vd_pattern_blocklet_matcher_match(playback, digest, 16, forged.data(), 4096,
                                                  false, &pattern)); // the danger
    blocklets_test::chosen_of(parser)->next = 0;
    start(VD_BLOB_PARSER_UNFILTERED, playback, 0);
    EXPECT_EQ(p->verify_patterns, 1u);
    h = cycle(forged, 0, 4096, true);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].flags, VD_PARSED_BLOCKLET_SKIPPED_FILTER); // stored as the data it is
    vd_blob_parser_destroy(p);
    p = nullptr;
    vd_pattern_blocklet_matcher_destroy(playback);
}

TEST_F(VdBlobParserEdges, RefusalsAndSizes) {
    struct row {
        uint32_t id;
        int64_t value;
        const char *line;
    };
    const row rows[] = {
        {VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 19,
         "MaximumBlockletLength 19 is outside 20 to 4294967295 bytes: no meta-data record fits."},
        {VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 1ll << 32,
         "MaximumBlockletLength 4294967296 is outside 20 to 4294967295 bytes: no meta-data record "
         "fits."},
        {VD_SETTING_HASH_FUNCTION, 2, "HashFunction 2 selects no signature function."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        vd_settings_t *s = vd_settings_create();
        vd_settings_set(s, r.id, r.value);
        vd_blob_parser_t *refused = reinterpret_cast<vd_blob_parser_t *>(1);
        zr_errstack_t *error =
            vd_blob_parser_create(s, parser, nullptr, 0, nullptr, 3, nullptr, &refused);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(zr_errstack_get_code(error), 9u);
        EXPECT_NE(zr_test::stack_lines(error).find(r.line), std::string::npos)
            << zr_test::stack_lines(error);
        EXPECT_EQ(refused, nullptr);
        zr_errstack_destroy(error);
        vd_settings_destroy(s);
    }
    set(VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 20); // the smallest: pieces of one byte
    start(VD_BLOB_PARSER_UNFILTERED);
    std::vector<uint8_t> buffer(10, 1);
    ASSERT_EQ(vd_blob_parser_add_data(p, buffer.data(), 0, 10, 1), nullptr);
    {
        zr_test::assert_capture asserts;
        zr_errstack_t *error = vd_blob_parser_add_data(p, buffer.data(), 0, 10, 1);
        EXPECT_EQ(asserts.only(), "Not all previous parsed blocklets returned.");
        ASSERT_NE(error, nullptr);
        zr_errstack_destroy(error);
    }
    vd_blob_parser_wait(p); // the first cycle still reads the buffer

    EXPECT_EQ(vd_blob_parser_buffer_size(settings), 20u + 2u);
    EXPECT_EQ(vd_blob_parser_buffer_size_for(32768), 32768u + 2u * 32749u);
    EXPECT_EQ(vd_blob_parser_buffer_size_for(19), 19u);
    const struct {
        uint32_t a, n, power;
    } powers[] = {{2, 0, 1}, {2, 32, 0}, {3, 4, 81}, {0, 0, 1}, {10, 9, 1000000000}, {7, 1, 7}};
    for (const auto &w : powers)
        EXPECT_EQ(vd_int_power(w.a, w.n), w.power) << w.a << "^" << w.n;
}

} // namespace
